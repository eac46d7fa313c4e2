// The Windows shell of this build: the program's core runs (store, logger, App, the service's
// discovery and start through the SCM), but the WebView2 window and the notification-area icon are
// not part of it yet. RunShell says so, in the log and, unless started minimised, in a message box,
// and returns; the tray's indicator does nothing.
#include <windows.h>

#include <string>

#include "base/win32.h"
#include "shell/desktop_shell.h"

namespace orvel::shell {
namespace {

constexpr const char* kNoWindow =
    "The desktop window is not part of this Windows build yet; the service runs on its own";

// App and the tray see a shell whose window never shows.
class WindowlessShell final : public app::Shell {
 public:
  void EmitEvent(std::string_view, const nlohmann::json&) override {}
  Result<std::filesystem::path> SaveFileDialog(const app::SaveDialogOptions&) override {
    return Fail(Error(kNoWindow));
  }
  Result<> OpenURL(const std::string&) override { return Fail(Error(kNoWindow)); }
  void ShowWindow() override {}
  void SetAlwaysOnTop(bool) override {}
  bool AskQuestion(const std::string&, const std::string&) override { return false; }
  void Quit() override {}
};

}  // namespace

Result<> RunShell(ShellOptions options) {
  // One running instance per session, named by the application identifier.
  const std::wstring mutex_name = L"Local\\" + win::Utf8ToWide(options.app_id);
  win::UniqueHandle instance(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  if (instance && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (options.on_second_instance) options.on_second_instance();
    return Ok();
  }
  WindowlessShell shell;
  if (options.on_loop_started) options.on_loop_started();
  if (options.on_startup) options.on_startup(&shell);
  if (options.logger) options.logger->Warn(kNoWindow);
  if (!options.window.start_hidden) {
    ::MessageBoxW(nullptr, win::Utf8ToWide(kNoWindow).c_str(),
                  win::Utf8ToWide(options.window.title).c_str(), MB_OK | MB_ICONINFORMATION);
  }
  if (options.on_shutdown) options.on_shutdown();
  return Ok();
}

}  // namespace orvel::shell
