// The Clash API client's transfers through libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "clashapi/transport.h"

namespace orvel::clashapi {
namespace {

// libcurl's write callback. It reports the whole chunk as taken even when part of it is dropped,
// because a smaller count would make libcurl abort the transfer. With 1,048,000 bytes kept and a
// chunk of 1,000, 576 are appended and 1,000 returned.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() < kMaxKeptBody) body->append(data, std::min(n, kMaxKeptBody - body->size()));
  return n;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none of them goes on
  // with libcurl half set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<> ParseURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Fail(Error("out of memory"));
  // With flags 0 no scheme is guessed, so a URL without one is an error.
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(Error(curl_url_strerror(rc)));
  return Ok();
}

Result<Client::Response> Transfer(const Context& ctx, const char* method, const std::string& url,
                                  const std::string* body, const std::string& secret,
                                  std::chrono::milliseconds timeout) {
  auto fail = [](std::string_view cause) { return Fail(Error(std::string(cause))); };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  // The "create request: " prefix makes Do pass this error on without adding the method and URL.
  if (!easy || !multi) return Fail(Error("create request: cannot create an HTTP handle"));
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Client::Response response;

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the API is local; never go through a proxy
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no limit at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  // Changes only the method word. Setting a body below would otherwise make libcurl send a POST.
  if (std::string_view(method) != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body != nullptr) {
    // libcurl keeps this pointer without copying, so the caller's string must stay unchanged until
    // the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A header name without a value removes the header: libcurl then does not send "Expect:
    // 100-continue" and wait for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
  }
  if (!secret.empty()) {
    headers = curl_slist_append(headers, ("Authorization: Bearer " + secret).c_str());
  }
  if (headers != nullptr) {
    // The list is not copied by libcurl either, so header_list holds it until the function
    // returns.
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
    // May run on another thread, which curl_multi_wakeup allows. The enclosing block ends the
    // registration while the multi handle still exists.
    ContextCallback wake(ctx, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      // Tested before the context, so a transfer that has just finished counts even if the context
      // ended meanwhile. Zero means finished, not successful; the outcome comes from the message
      // queue below.
      if (running == 0) break;
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Sleeps until there is socket activity, a wakeup or one second has passed. A wakeup sent
      // just before this call is not lost: it makes the poll return at once.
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
    return fail(fmt::format("Client.Timeout exceeded ({} ms)", timeout.count()));
  }
  // The buffer often has more detail than the code's general text, but libcurl may leave it empty.
  if (result != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(result));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace orvel::clashapi
