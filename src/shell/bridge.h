// The page's side of the desktop shell, without toolkit code: reading a call from the page,
// writing the scripts that answer it and that deliver events, the files of the built page, and the
// page's language.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvel::shell {

// One call of an App method from the page: {"id": 17, "method": "Connect", "args": []}.
struct BridgeCall {
  std::int64_t id = 0;
  std::string method;
  nlohmann::json args = nlohmann::json::array();
};

// Reads a message of the page. An id of 0 in a failed result means the message cannot be answered
// at all (not JSON, or no positive integer id); otherwise the call is answered with the error.
struct BridgeError {
  std::int64_t id = 0;
  std::string message;
};
std::expected<BridgeCall, BridgeError> ParseBridgeMessage(std::string_view text);

// The script that answers call `id`: window.orvel.__resolve(id, true, <result>) or, for an error,
// window.orvel.__resolve(id, false, "<error text>").
std::string ResolveScript(std::int64_t id, const Result<nlohmann::json>& result);

// The script that delivers event `name` with `payload`: window.orvel.__emit(name, payload).
std::string EmitScript(std::string_view name, const nlohmann::json& payload);

// JSON text that is valid JavaScript; invalid UTF-8 in texts is replaced rather than failing.
std::string ScriptJson(const nlohmann::json& value);

// The language tag for a POSIX locale name: "ru_RU.UTF-8" -> "ru-RU", "de_DE@euro" -> "de-DE",
// "uk" -> "uk"; "C", "POSIX" and empty -> "en-US".
std::string LanguageTagFromLocale(std::string_view locale);

// --- The built page, embedded into the program ---

struct Asset {
  std::string_view path;  // relative to the page's folder, e.g. "assets/index-abc.js"
  std::string_view data;
};

// Every file of the built page (generated at build time from frontend/dist).
std::span<const Asset> FrontendAssets();

// The file for the path of an orvel://app/ address ("/" and "" give index.html); nullptr when
// there is none or the path tries to leave the page's folder.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view uri_path);

// The address prefix of the page on Linux (a scheme of its own) and on Windows (https on a host of
// the reserved .invalid domain, which no resolver answers, so a request for it can never leave
// the machine; the web view answers it from memory).
inline constexpr std::string_view kLinuxPageOrigin = "orvel://app";
inline constexpr std::string_view kWindowsPageOrigin = "https://app.orvel.invalid";

// The path of an address of the page under `origin`, without query and fragment
// ("https://app.orvel.invalid/assets/x.js?v=2" -> "/assets/x.js", the origin alone -> "/");
// nullopt when the address is not the page's.
std::optional<std::string_view> PagePath(std::string_view url, std::string_view origin);

// What the window does with a navigation: the page's own addresses load; any other address is
// refused, and an https one that the user asked for (a click) opens in the default browser.
enum class NavigationDecision { kAllow, kOpenInBrowser, kRefuse };
NavigationDecision DecideNavigation(std::string_view url, std::string_view origin,
                                    bool user_initiated, bool new_window);

// The raw header block of an answer with a file of the page ("Name: value" lines).
std::string PageResponseHeaders(std::string_view content_type);

// The content type by file ending ("text/javascript; charset=utf-8" for ".js", ...);
// "application/octet-stream" when the ending is unknown.
std::string_view ContentType(std::string_view path);

}  // namespace orvel::shell
