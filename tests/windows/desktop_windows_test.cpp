// The real desktop program (orvel-vpn.exe) where the WebView2 runtime is missing, as under wine:
// it says so in a message with the choices to open the download page, look again or quit, logs
// the cause with its HRESULT, and quitting there ends the program with status 1. Started with
// --minimized it asks nothing until its window is wanted; a second start hands over to the
// running instance, which then asks, and ends itself at once.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "process/child_process.h"
#include "shell/window_names.h"
#include "support/program_support.h"
#include "screenshot.h"
#include "test_util.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using progtest::WaitUntil;
using testing::HasSubstr;

constexpr char kAppId[] = "example.orvelvpn.desktop";

// The message boxes of process `pid`.
std::vector<HWND> MessageBoxesOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        wchar_t cls[64] = {};
        ::GetClassNameW(window, cls, 64);
        if (owner == s->pid && std::wstring(cls) == L"#32770") s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string WindowText(HWND window) {
  wchar_t text[256] = {};
  ::GetWindowTextW(window, text, 256);
  return win::WideToUtf8(text);
}

// A message box's own text (its static control has the id 0xFFFF).
std::string MessageText(HWND box) {
  wchar_t text[2048] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 2048);
  return win::WideToUtf8(text);
}

// orvel-vpn.exe with a data folder of its own and no service to find.
class DesktopUnderTest {
 public:
  explicit DesktopUnderTest(const fs::path& data_dir, std::vector<std::string> args = {}) {
    const fs::path build = process::ProgramPath()->parent_path().parent_path();
    process::Options options;
    options.executable = build / "bin" / "orvel-vpn.exe";
    options.args = std::move(args);
    options.extra_env = {{"ORVEL_DATA_DIR", data_dir.string()}};
    options.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      stderr_ += std::string(line) + "\n";
    };
    auto child = process::ChildProcess::Start(std::move(options));
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
  }
  ~DesktopUnderTest() {
    if (child_ && !child_->Finished()) (void)child_->Terminate();
  }

  bool started() const { return child_ != nullptr; }
  DWORD Pid() const { return static_cast<DWORD>(child_->Pid()); }
  process::ChildProcess& child() { return *child_; }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // Waits for the program's message box and returns it.
  HWND WaitForMessage(std::chrono::milliseconds limit) {
    HWND box = nullptr;
    WaitUntil(
        [&] {
          auto boxes = MessageBoxesOf(Pid());
          if (!boxes.empty() && ::IsWindowVisible(boxes.front())) box = boxes.front();
          return box != nullptr;
        },
        limit);
    return box;
  }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  std::mutex mu_;
  std::string stderr_;
};

std::string UiLog(const fs::path& data_dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "ui.log") return progtest::ReadFile(it->path());
  }
  return {};
}

// The message the program shows, answered with `choice` (IDCANCEL, IDTRYAGAIN, IDCONTINUE).
void Answer(HWND box, int choice) {
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(choice, BN_CLICKED), 0);
}

TEST(DesktopWindowsTest, MissingRuntimeIsReportedAndQuittingThereEndsWithStatusOne) {
  wintest::ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  DesktopUnderTest desktop(data);
  ASSERT_TRUE(desktop.started());

  // Finding no service takes the bootstrap's ten tries first.
  HWND box = desktop.WaitForMessage(60s);
  ASSERT_NE(box, nullptr) << "no message box; ui.log:\n" << UiLog(data);
  EXPECT_EQ(WindowText(box), "Orvel VPN");
  EXPECT_THAT(MessageText(box), HasSubstr("Microsoft Edge WebView2 Runtime is required"));
  EXPECT_THAT(MessageText(box), HasSubstr("Try Again"));
  const fs::path screenshots = ORVEL_SCREENSHOT_DIR;
  fs::create_directories(screenshots);
  EXPECT_TRUE(wintest::SaveScreenPng(screenshots / "windows-runtime-missing.png"));

  // Looking again finds nothing either: the question comes back.
  Answer(box, IDTRYAGAIN);
  ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }, 10s));
  HWND again = desktop.WaitForMessage(20s);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(desktop.child().Finished());

  Answer(again, IDCANCEL);
  ASSERT_TRUE(desktop.child().WaitFor(30s)) << "still running after Cancel";
  EXPECT_EQ(desktop.child().Status()->exit_code, 1);

  const std::string log = UiLog(data);
  EXPECT_THAT(log, HasSubstr("cannot show the window: WebView2 runtime not installed"));
  EXPECT_THAT(log, HasSubstr("HRESULT 0x80070002"));
  EXPECT_THAT(log, HasSubstr("looking for the WebView2 runtime again"));
  EXPECT_THAT(desktop.Stderr(), HasSubstr("fatal: WebView2 runtime not installed"));
}

TEST(DesktopWindowsTest, MinimizedAsksNothingUntilASecondStartWantsTheWindow) {
  wintest::ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  DesktopUnderTest first(data, {"--minimized"});
  ASSERT_TRUE(first.started());
  // The window is up (hidden) once its class can be found: the shell runs.
  const std::wstring window_class = win::Utf8ToWide(shell::WindowClassName(kAppId));
  ASSERT_TRUE(WaitUntil([&] { return ::FindWindowW(window_class.c_str(), nullptr) != nullptr; },
                        60s))
      << "ui.log:\n" << UiLog(data);
  ASSERT_TRUE(WaitUntil(
      [&] { return UiLog(data).find("cannot show the window") != std::string::npos; }, 20s))
      << "ui.log:\n" << UiLog(data);
  EXPECT_TRUE(MessageBoxesOf(first.Pid()).empty()) << "a minimised start asked something";

  // A second start: it hands over and ends; the first one now wants its window and asks.
  DesktopUnderTest second(data);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.child().WaitFor(60s)) << "the second instance did not end";
  EXPECT_EQ(second.child().Status()->exit_code, 0);
  EXPECT_TRUE(MessageBoxesOf(second.Pid()).empty());

  HWND box = first.WaitForMessage(20s);
  ASSERT_NE(box, nullptr) << "ui.log:\n" << UiLog(data);
  EXPECT_THAT(MessageText(box), HasSubstr("Microsoft Edge WebView2 Runtime is required"));
  const std::string log = UiLog(data);
  EXPECT_THAT(log, HasSubstr("Orvel VPN is already running: showing its window"));
  EXPECT_THAT(log, HasSubstr("Second instance started: showing the window"));

  Answer(box, IDCANCEL);
  ASSERT_TRUE(first.child().WaitFor(30s));
  EXPECT_EQ(first.child().Status()->exit_code, 1);
}

}  // namespace
}  // namespace orvel
