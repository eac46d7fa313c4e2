// Names and texts of the Windows window that other processes rely on: a second start of the
// program finds the running one through them, and the tests find the window and its messages.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvel::shell {

// The named mutex that marks the running instance in the user's session.
inline std::string InstanceMutexName(std::string_view app_id) {
  return fmt::format("Local\\{}", app_id);
}

// The window class of the main window (found by a second instance).
inline std::string WindowClassName(std::string_view app_id) {
  return fmt::format("OrvelVPN.Window:{}", app_id);
}

// The registered window message by which a second instance asks for the window.
inline std::string ShowWindowMessageName(std::string_view app_id) {
  return fmt::format("OrvelVPN.ShowWindow:{}", app_id);
}

// The registered window message by which another program (the installer, before it replaces the
// program's files) asks the running instance to end, as the tray's Quit does but without asking
// or stopping the service.
inline std::string QuitMessageName(std::string_view app_id) {
  return fmt::format("OrvelVPN.Quit:{}", app_id);
}

// Where the WebView2 runtime is downloaded.
inline constexpr const char* kWebView2DownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The message shown while the window cannot show the page; `reason` is the detail for support.
inline std::string MissingRuntimeMessage(std::string_view reason) {
  return fmt::format(
      "Microsoft Edge WebView2 Runtime is required to show the Orvel VPN window, and it could not "
      "be started on this computer.\n\n"
      "Continue: open the download page of the runtime.\n"
      "Try Again: look for the runtime again (after installing it).\n"
      "Cancel: quit Orvel VPN.\n\n"
      "Details: {}",
      reason);
}

}  // namespace orvel::shell
