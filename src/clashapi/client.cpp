/*
 * Talks to the routing engine's API and turns each answer into a plain result or an error that
 * says which step failed. Each request takes the same path: a URL built on base_url_, the CheckURL
 * test, Do, then a status check by the caller, because Do hands back whatever status arrives.
 * Where the body matters, DecodeMember picks one string out of it. SetMode makes two requests,
 * since it reads the mode back through getMode before it reports success. The methods are const
 * and store nothing, so no request depends on an earlier one.
 */
#include "clashapi/client.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/json_error.h"
#include "base/quote.h"
#include "clashapi/transport.h"

namespace orvel::clashapi {
namespace {

using json = nlohmann::json;

// Reads one string member of a JSON object answer; a missing member (or null) is empty.
Result<std::string> DecodeMember(const std::string& body, const char* member) {
  json doc;
  try {
    // An empty body is not valid JSON, so it fails here, while "{}" parses and gives an empty
    // string below.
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
  // Indent -1 writes the JSON on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8; the default handler would throw out of the calling method.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The checks that building a request makes: a well-formed absolute URL.
Result<> CheckURL(const std::string& url) {
  if (auto parsed = ParseURL(url); !parsed) {
    return Failf("create request: parse {}: {}", Quote(url), parsed.error().message());
  }
  return Ok();
}

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// Go-style method names in error texts ("Get \"http://...\": ...").
std::string MethodTitle(const char* method) {
  std::string m(method);
  // Starts at 1 so that the first letter stays a capital: "PATCH" becomes "Patch".
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(m[i]));
  return m;
}

}  // namespace

Client::Client(std::string base_url, std::chrono::milliseconds timeout, std::string secret)
    : base_url_(std::move(base_url)), timeout_(timeout), secret_(std::move(secret)) {
  // Must come before the first transfer, so every constructor asks for it.
  GlobalInit();
}

Result<Client::Response> Client::Do(const Context& ctx, const char* method, const std::string& url,
                                    const std::string* body) const {
  auto fail = [&](std::string_view cause) {
    return Fail(Errorf("{} {}: {}", MethodTitle(method), Quote(url), cause));
  };
  // A context that has already ended starts no transfer, and its error gets the same form as a
  // failed one.
  if (ctx.Done()) return fail(ctx.Err().message());

  auto response = Transfer(ctx, method, url, body, secret_, timeout_);
  if (!response) {
    // Failures to build the request stand alone; transfer failures name the request.
    if (response.error().message().starts_with("create request: ")) return response;
    return fail(response.error().message());
  }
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
  // A 2xx status only shows that the request was accepted; reading the mode back shows whether it
  // took effect.
  auto applied = getMode(ctx);
  if (!applied) return Fail(Wrap("verify mode after set", applied.error()));
  // The case of letters counts: "Global" requested and "global" reported is a failure. An answer
  // without "mode" reads as empty and so fails for a non-empty request.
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
  // Stricter than Ping, because the body is needed: a 204, for example, has none to decode.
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
  // The answer's body is ignored, and unlike SetMode nothing is read back; a caller that needs
  // proof of the switch can ask GetCurrentSelection.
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
  // An answer without "now" is a success with an empty string, so callers must tell an empty
  // selection from a real outbound name.
  auto now = DecodeMember(resp->body, "now");
  if (!now) return Fail(Wrap("decode response", now.error()));
  return now;
}

}  // namespace orvel::clashapi
