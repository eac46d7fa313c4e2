// The page in a WebView2 web view inside a window of ours: creating the runtime's environment
// (through WebView2Loader.dll when one sits beside the program, else through the runtime's own
// EmbeddedBrowserWebView.dll), serving the built page from memory under kWindowsPageOrigin,
// keeping navigation on the page, and the page's message channel. Windows only.
//
// Everything here runs on the window's thread, which must be in a single-threaded apartment and
// run a message loop: the runtime calls back through that loop.
#pragma once

#ifndef _WIN32
#error "shell/webview2_host_windows.h is for Windows builds only"
#endif

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/webview2_runtime_windows.h"

namespace orvel::shell {

// "HRESULT 0x80070002 (The system cannot find the file specified.)"
std::string HresultText(HRESULT hr);

struct WebViewSetup {
  HWND parent = nullptr;
  WebView2Runtime runtime;
  // The folder beside the program, where a WebView2Loader.dll would sit.
  std::filesystem::path program_folder;
  std::filesystem::path user_data_folder;
  std::string language;  // "ru-RU"
  std::uint8_t background_red = 0, background_green = 0, background_blue = 0;
};

struct WebViewEvents {
  // The page is loading (the web view exists).
  std::function<void()> on_ready;
  // Creating the web view failed, or its browser process ended: `what` names the step and the
  // HRESULT.
  std::function<void(const std::string& what)> on_failed;
  // A text the page posted (window.chrome.webview.postMessage).
  std::function<void(std::string text)> on_message;
  // An outside https address the user asked for.
  std::function<void(const std::string& url)> on_open_in_browser;
  // Diagnostics for the log.
  std::function<void(const std::string& line)> on_log;
};

class WebView2Host {
 public:
  // Starts creating the web view; its events arrive later through the thread's message loop.
  // Fails at once when the runtime's entry point cannot be loaded or refuses to start.
  static Result<std::unique_ptr<WebView2Host>> Create(const WebViewSetup& setup,
                                                      WebViewEvents events);
  ~WebView2Host();
  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  // Runs `script` in the page (dropped while the web view is not there yet).
  void ExecuteScript(const std::string& script);
  // Follows the parent's client area.
  void Resize();
  // Puts the keyboard focus into the page (when its window is shown or activated). Before the web
  // view exists the focus goes in as soon as it does.
  void MoveFocus();
  bool ready() const;
  // Closes the web view; no event arrives after this.
  void Close();

  struct State;

 private:
  explicit WebView2Host(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel::shell
