/*
 * Turns the page's JSON text into calls, turns answers and events into JavaScript source, and
 * decides which files and addresses belong to the page. ParseBridgeMessage yields the id that
 * ResolveScript later writes back, so the page can match an answer to its call. Both script
 * builders pass their values through ScriptJson, and DecideNavigation relies on PagePath to
 * recognise the page's own addresses. The functions keep no state between calls.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace orvel::shell {

using json = nlohmann::json;

std::string ScriptJson(const json& value) {
  // With the default strict handler, dump throws on invalid UTF-8; replace puts U+FFFD there
  // instead.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<BridgeCall, BridgeError> ParseBridgeMessage(std::string_view text) {
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return std::unexpected(BridgeError{0, "bridge: message is not JSON"});
  if (!message.is_object()) {
    return std::unexpected(BridgeError{0, "bridge: message is not a JSON object"});
  }
  BridgeCall call;
  const auto id = message.find("id");
  if (id == message.end()) return std::unexpected(BridgeError{0, "bridge: message has no id"});
  // The parser stores 17 as unsigned and -3 as signed. is_number_integer is true for both, so the
  // unsigned case comes first, to be range-checked before the cast.
  if (id->is_number_unsigned()) {
    const auto u = id->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(BridgeError{0, "bridge: id out of range"});
    }
    call.id = static_cast<std::int64_t>(u);
  } else if (id->is_number_integer()) {
    call.id = id->get<std::int64_t>();
  }
  // An id that is a string or a fraction matched neither branch and left call.id at 0, so this
  // check refuses it along with zero and negative ids.
  if (call.id <= 0) {
    return std::unexpected(BridgeError{0, "bridge: id must be a positive integer"});
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string() || method->get<std::string>().empty()) {
    // From here the id is known to be valid, so the error carries it and the page's call can be
    // answered.
    return std::unexpected(BridgeError{call.id, "bridge: message has no method name"});
  }
  call.method = method->get<std::string>();
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    call.args = *args;  // App checks that it is an array of the right values
  }
  return call;
}

std::string ResolveScript(std::int64_t id, const Result<json>& result) {
  const std::string value =
      result ? ScriptJson(*result) : ScriptJson(json(result.error().message()));
  // The window.orvel&& guard makes the script do nothing, rather than throw, on a page that has
  // not defined the object.
  return "window.orvel&&window.orvel.__resolve(" + std::to_string(id) + "," +
         (result ? "true" : "false") + "," + value + ")";
}

std::string EmitScript(std::string_view name, const json& payload) {
  return "window.orvel&&window.orvel.__emit(" + ScriptJson(json(std::string(name))) + "," +
         ScriptJson(payload) + ")";
}

std::string LanguageTagFromLocale(std::string_view locale) {
  // The cut comes before the comparison, so "C.UTF-8" becomes "C" and gives "en-US".
  const auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

const Asset* FindAsset(std::span<const Asset> assets, std::string_view uri_path) {
  while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  if (uri_path.empty()) uri_path = "index.html";
  // Only plain relative paths: no way out of the page's folder.
  for (std::size_t start = 0; start <= uri_path.size();) {
    // In the last part find returns npos, which min turns into the size; start then passes the
    // size and the loop ends. The <= in the loop lets "assets/" (size 7) reach start 7, where the
    // empty last part is refused.
    const auto end = std::min(uri_path.find('/', start), uri_path.size());
    const auto part = uri_path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return nullptr;
    start = end + 1;
  }
  for (const Asset& asset : assets) {
    if (asset.path == uri_path) return &asset;
  }
  return nullptr;
}

// The result is a view into `url`, or a literal "/", so it must not outlive the text behind `url`.
std::optional<std::string_view> PagePath(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  // "https://app.orvel.invalid.example/" or "...invalid:8080/" is another origin.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return rest;
}

NavigationDecision DecideNavigation(std::string_view url, std::string_view origin,
                                    bool user_initiated, bool new_window) {
  if (!new_window && PagePath(url, origin)) return NavigationDecision::kAllow;
  // A page address reaches this line only for a new window; the second PagePath test keeps it out
  // of the browser, so it is refused. The scheme is compared exactly, so http addresses are
  // refused too.
  if (user_initiated && url.starts_with("https://") && !PagePath(url, origin)) {
    return NavigationDecision::kOpenInBrowser;
  }
  return NavigationDecision::kRefuse;
}

std::string PageResponseHeaders(std::string_view content_type) {
  return fmt::format(
      "Content-Type: {}\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"
      "X-Content-Type-Options: nosniff",
      content_type);
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ending, type] : kTypes) {
    // The size test keeps the subtraction from wrapping on short paths. The dot is part of each
    // ending, so "x.mjs" does not match ".js"; case counts, so "A.PNG" gets the fallback.
    if (path.size() >= ending.size() && path.substr(path.size() - ending.size()) == ending) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace orvel::shell
