#include "clashapi/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "base/quote.h"

namespace orvel::clashapi {
namespace {

using json = nlohmann::json;

// Answers are kept up to this size for decoding; the rest is read and dropped.
constexpr std::size_t kMaxKeptBody = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() < kMaxKeptBody) body->append(data, std::min(n, kMaxKeptBody - body->size()));
  return n;
}

// The text of a JSON library error without its "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Reads one string member of a JSON object answer; a missing member (or null) is empty.
Result<std::string> DecodeMember(const std::string& body, const char* member) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception& e) {
    return Fail(Error(JsonErrorText(e)));
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    return Failf("cannot decode {} into an object", std::string(doc.type_name()));
  }
  auto it = doc.find(member);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Failf("member {} is {}, not a string", Quote(member), std::string(it->type_name()));
  }
  return it->get<std::string>();
}

std::string CompactBody(const char* member, std::string_view value) {
  json body = json::object();
  body[member] = std::string(value);
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The checks that building a request makes: a well-formed absolute URL.
Result<> CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Fail(Error("create request: out of memory"));
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Failf("create request: parse {}: {}", Quote(url), curl_url_strerror(rc));
  }
  return Ok();
}

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// Go-style method names in error texts ("Get \"http://...\": ...").
std::string MethodTitle(const char* method) {
  std::string m(method);
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(m[i]));
  return m;
}

}  // namespace

Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {
  GlobalInit();
}

Result<Client::Response> Client::Do(const Context& ctx, const char* method, const std::string& url,
                                    const std::string* body) const {
  auto fail = [&](std::string_view cause) {
    return Fail(Errorf("{} {}: {}", MethodTitle(method), Quote(url), cause));
  };
  if (ctx.Done()) return fail(ctx.Err().message());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return Fail(Error("create request: cannot create an HTTP handle"));
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the API is local; never go through a proxy
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (std::string_view(method) != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    header_list.reset(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail(Error("create request: cannot add the HTTP handle"));
  }

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // The caller's cancellation or deadline wakes the transfer loop at once.
    CURLM* m = multi.get();
    std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      if (running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
    }
    if (!cancelled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (cancelled) return fail(ctx.Err().message());
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return fail(fmt::format("Client.Timeout exceeded ({} ms)", timeout_.count()));
  }
  if (result != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(result));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<> Client::Ping(const Context& ctx) const {
  std::string url = fmt::format("{}/configs", base_url_);
  ORVEL_TRY_VOID(CheckURL(url));
  auto resp = Do(ctx, "GET", url, nullptr);
  if (!resp) return Fail(Wrap("ping", resp.error()));
  if (!Is2xx(resp->status)) return Failf("ping: HTTP {}", resp->status);
  return Ok();
}

Result<> Client::SetMode(const Context& ctx, std::string_view mode) const {
  std::string body = CompactBody("mode", mode);
  std::string url = fmt::format("{}/configs", base_url_);
  ORVEL_TRY_VOID(CheckURL(url));
  auto resp = Do(ctx, "PATCH", url, &body);
  if (!resp) return Fail(Wrap(fmt::format("set mode {}", Quote(mode)), resp.error()));
  if (!Is2xx(resp->status)) return Failf("set mode: HTTP {}", resp->status);
  auto applied = getMode(ctx);
  if (!applied) return Fail(Wrap("verify mode after set", applied.error()));
  if (*applied != mode) {
    return Failf(
        "mode not applied: requested {} but sing-box reports {} (ensure clash_mode rules "
        "reference this mode)",
        Quote(mode), Quote(*applied));
  }
  return Ok();
}

Result<std::string> Client::getMode(const Context& ctx) const {
  std::string url = fmt::format("{}/configs", base_url_);
  ORVEL_TRY_VOID(CheckURL(url));
  auto resp = Do(ctx, "GET", url, nullptr);
  if (!resp) return Fail(Wrap("get mode", resp.error()));
  if (resp->status != 200) return Failf("get mode: HTTP {}", resp->status);
  auto mode = DecodeMember(resp->body, "mode");
  if (!mode) return Fail(Wrap("decode config", mode.error()));
  return mode;
}

Result<> Client::SelectOutbound(const Context& ctx, std::string_view selector,
                                std::string_view outbound) const {
  std::string body = CompactBody("name", outbound);
  std::string url = fmt::format("{}/proxies/{}", base_url_, selector);
  ORVEL_TRY_VOID(CheckURL(url));
  auto resp = Do(ctx, "PUT", url, &body);
  if (!resp) {
    return Fail(Wrap(fmt::format("select outbound {} for {}", Quote(outbound), Quote(selector)),
                     resp.error()));
  }
  if (!Is2xx(resp->status)) return Failf("select outbound: HTTP {}", resp->status);
  return Ok();
}

Result<std::string> Client::GetCurrentSelection(const Context& ctx,
                                                std::string_view selector) const {
  std::string url = fmt::format("{}/proxies/{}", base_url_, selector);
  ORVEL_TRY_VOID(CheckURL(url));
  auto resp = Do(ctx, "GET", url, nullptr);
  if (!resp) return Fail(Wrap(fmt::format("get selection for {}", Quote(selector)), resp.error()));
  if (resp->status != 200) return Failf("get selection: HTTP {}", resp->status);
  auto now = DecodeMember(resp->body, "now");
  if (!now) return Fail(Wrap("decode response", now.error()));
  return now;
}

}  // namespace orvel::clashapi
