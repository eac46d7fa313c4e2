// The desktop shell: one window with the built page in a web view, the page's calls to App and
// App's events to the page, dialogs, opening addresses, and a single running instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/shell.h"
#include "base/error.h"
#include "logger/logger.h"
#include "shell/tray.h"

namespace orvel::app {
class App;
}

namespace orvel::shell {

// How long a hidden window keeps its web view. The web view, with its processes, exists only while
// the window is shown: hiding the window ends it after this pause (a window closed and shown again
// at once keeps its page), and showing it builds it anew, the page then asking App for its screen
// and state.
inline constexpr std::chrono::milliseconds kWebViewGracePeriod{5000};

struct WindowOptions {
  std::string title = "Orvel VPN";
  int width = 420;
  int height = 680;
  bool resizable = false;
  bool start_hidden = false;
  // Window and web view background while the page paints.
  std::uint8_t background_red = 15;
  std::uint8_t background_green = 20;
  std::uint8_t background_blue = 16;
  double background_alpha = 1.0;
};

struct ShellOptions {
  // The single-instance identifier (reverse-domain notation).
  std::string app_id;
  WindowOptions window;
  // The object whose methods the page calls (App::Invoke).
  std::shared_ptr<app::App> app;
  logger::LoggerPtr logger;
  // Called on the UI thread once the shell's loop runs in the first instance, before the window
  // is made: the tray's indicator comes up here, as it shares the loop.
  std::function<void()> on_loop_started;
  // Start-up hook, with the running shell, before the page loads.
  std::function<void(app::Shell* shell)> on_startup;
  // Shutdown hook, after the loop has ended and before the shell returns.
  std::function<void()> on_shutdown;
  // The program was started again: the running instance shows its window.
  std::function<void()> on_second_instance;
};

// Runs the shell until it quits (Shell::Quit, or SIGINT/SIGTERM). In a second instance it hands
// the start over to the running one and returns at once. Fails when no window can be shown (no
// display) or the instance cannot be registered.
Result<> RunShell(ShellOptions options);

// The tray's notification-area icon on this platform. Its calls may come from any thread; it
// comes up with Start, called from ShellOptions::on_loop_started, and calls `on_ready` on the
// indicator's thread: the shell's UI thread on Linux (the indicator shares its loop), a thread of
// its own on Windows.
class PlatformIndicator : public Indicator {
 public:
  virtual void Start(std::function<void()> on_ready) = 0;
};
std::shared_ptr<PlatformIndicator> NewPlatformIndicator(logger::LoggerPtr logger);

}  // namespace orvel::shell
