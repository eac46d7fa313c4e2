// The real desktop program (orvel-vpn.exe) where the WebView2 runtime is missing, as under wine:
// it says so in a message with the choices to open the download page, look again or quit, logs
// the cause with its HRESULT, and quitting there ends the program with status 1. Started with
// --minimized it asks nothing until its window is wanted; a second start hands over to the
// running instance, which then asks, and ends itself at once.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "process/child_process.h"
#include "program_under_test.h"
#include "screenshot.h"
#include "shell/window_names.h"
#include "support/program_support.h"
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
class DesktopUnderTest : public wintest::ProgramUnderTest {
 public:
  explicit DesktopUnderTest(const fs::path& data_dir, std::vector<std::string> args = {})
      : ProgramUnderTest(
            process::ProgramPath()->parent_path().parent_path() / "bin" / "orvel-vpn.exe",
            std::move(args), data_dir) {}
  // Waits for the program's message box and returns it.
  HWND WaitForMessage(std::chrono::milliseconds limit) {
    HWND box = nullptr;
    WaitUntil(
        [&] {
          auto boxes = MessageBoxesOf(pid());
          if (!boxes.empty() && ::IsWindowVisible(boxes.front())) box = boxes.front();
          return box != nullptr;
        },
        limit);
    return box;
  }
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
  ASSERT_TRUE(
      WaitUntil([&] { return ::FindWindowW(window_class.c_str(), nullptr) != nullptr; }, 60s))
      << "ui.log:\n"
      << UiLog(data);
  ASSERT_TRUE(WaitUntil(
      [&] { return UiLog(data).find("cannot show the window") != std::string::npos; }, 20s))
      << "ui.log:\n"
      << UiLog(data);
  EXPECT_TRUE(MessageBoxesOf(first.pid()).empty()) << "a minimised start asked something";

  // A second start: it hands over and ends; the first one now wants its window and asks.
  DesktopUnderTest second(data);
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.child().WaitFor(60s)) << "the second instance did not end";
  EXPECT_EQ(second.child().Status()->exit_code, 0);
  EXPECT_TRUE(MessageBoxesOf(second.pid()).empty());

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

// --- With a runtime: the stand-in for the runtime's DLL plays the page ---

constexpr wchar_t kClientKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char kRuntimeVersion[] = "120.0.2210.91";

// A runtime installed for the user, as Edge Update records one, whose DLL is the stand-in. The key
// goes again at the end, so that the other tests of this prefix find no runtime.
class PlantedRuntime {
 public:
  explicit PlantedRuntime(const fs::path& location) {
    const fs::path build = process::ProgramPath()->parent_path().parent_path();
    const fs::path version_dir = location / kRuntimeVersion;
    fs::create_directories(version_dir / "EBWebView" / "x64");
    std::FILE* exe = ::_wfopen((version_dir / "msedgewebview2.exe").c_str(), L"wb");
    if (exe != nullptr) std::fclose(exe);
    std::error_code ec;
    fs::copy_file(build / "standins" / "webview2" / "EmbeddedBrowserWebView.dll",
                  version_dir / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", ec);
    EXPECT_FALSE(ec) << ec.message();
    HKEY key = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kClientKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring pv = win::Utf8ToWide(kRuntimeVersion);
    const std::wstring where = location.wstring();
    ::RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(pv.c_str()),
                     static_cast<DWORD>((pv.size() + 1) * sizeof(wchar_t)));
    ::RegSetValueExW(key, L"location", 0, REG_SZ, reinterpret_cast<const BYTE*>(where.c_str()),
                     static_cast<DWORD>((where.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  ~PlantedRuntime() { ::RegDeleteKeyW(HKEY_CURRENT_USER, kClientKey); }
};

// The first line of `log` that starts with `start`; empty when there is none.
std::string LineStartingWith(const std::string& log, const std::string& start) {
  const auto at = ("\n" + log).find("\n" + start);
  if (at == std::string::npos) return {};
  return log.substr(at, log.find('\n', at) - at);
}

bool HasLine(const std::string& log, const std::string& line) {
  return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

TEST(DesktopWindowsTest, WithARuntimeThePageIsServedAndItsCallsAnswered) {
  wintest::ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  const fs::path standin_log = scratch.path() / "webview2.log";
  PlantedRuntime runtime(scratch.path() / "runtime");
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", standin_log.c_str());
  DesktopUnderTest desktop(data);
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", nullptr);
  ASSERT_TRUE(desktop.started());

  auto log = [&] { return progtest::ReadFile(standin_log); };
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = log();
        // The page's calls are answered on workers of their own, in either order.
        return text.find("script window.orvel&&window.orvel.__resolve(1,") != std::string::npos &&
               text.find("script window.orvel&&window.orvel.__resolve(2,") != std::string::npos &&
               text.find("\nplayed\n") != std::string::npos;
      },
      60s))
      << "stand-in log:\n"
      << log() << "\nui.log:\n"
      << UiLog(data);
  const std::string seen = log();

  // Started through the runtime's own entry point, with the user's folder and language.
  EXPECT_THAT(seen, HasSubstr("create check=1 type=0 language="));
  EXPECT_THAT(seen, testing::Not(HasSubstr("language= ")));  // a language was given
  EXPECT_THAT(seen, HasSubstr("\\OrvelVPN\\WebView2\n"));
  EXPECT_THAT(seen, HasSubstr("controller parent=" + shell::WindowClassName(kAppId)));
  EXPECT_TRUE(HasLine(seen, "background 15,20,16,255")) << seen;
  EXPECT_TRUE(HasLine(seen, "setting DevTools 0")) << seen;
  EXPECT_TRUE(HasLine(seen, "setting HostObjects 0")) << seen;
  EXPECT_TRUE(HasLine(seen, "filter https://app.orvel.invalid/* 0")) << seen;

  // The page's files from memory, with their types; nothing outside the page.
  EXPECT_TRUE(HasLine(seen, "navigate https://app.orvel.invalid/index.html")) << seen;
  const std::string index = LineStartingWith(seen, "fetch https://app.orvel.invalid/index.html ");
  EXPECT_THAT(index, HasSubstr(" 200 "));
  EXPECT_THAT(index, HasSubstr("[Content-Type: text/html; charset=utf-8||Cache-Control: no-cache"));
  // The script the page names in index.html.
  const std::string script =
      LineStartingWith(seen, "fetch https://app.orvel.invalid/assets/index-");
  EXPECT_THAT(script, HasSubstr(" 200 "));
  EXPECT_THAT(script, HasSubstr("[Content-Type: text/javascript; charset=utf-8||"));
  EXPECT_THAT(seen, HasSubstr("fetch https://app.orvel.invalid/assets/no-such-file.js 404 0"));
  EXPECT_THAT(seen, HasSubstr("fetch https://app.orvel.invalid/../index.html 404 0"));

  // Navigation stays on the page; no second window.
  EXPECT_TRUE(HasLine(seen, "navigation https://app.orvel.invalid/index.html user=0 allowed"));
  EXPECT_TRUE(HasLine(seen, "navigation https://example.com/elsewhere user=0 cancelled"));
  EXPECT_TRUE(HasLine(seen, "navigation http://example.com/ user=1 cancelled"));
  EXPECT_TRUE(HasLine(seen, "navigation file:///C:/windows/win.ini user=1 cancelled"));
  EXPECT_TRUE(HasLine(seen, "new-window https://example.com/popup handled"));
  EXPECT_TRUE(HasLine(seen, "new-window https://app.orvel.invalid/index.html handled"));

  // The page's calls reach App and are answered once each; a foreign frame's call is not.
  EXPECT_TRUE(HasLine(seen, "script window.orvel&&window.orvel.__resolve(1,true,\"v0.2.2\")"))
      << seen;
  EXPECT_THAT(seen, HasSubstr("script window.orvel&&window.orvel.__resolve(2,false,"));
  EXPECT_THAT(seen, testing::Not(HasSubstr("__resolve(7,")));

  // The window shows, without any message; closing it only hides it.
  const std::wstring window_class = win::Utf8ToWide(shell::WindowClassName(kAppId));
  HWND window = ::FindWindowW(window_class.c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }, 10s));
  EXPECT_TRUE(MessageBoxesOf(desktop.pid()).empty());
  RECT client{};
  ::GetClientRect(window, &client);
  EXPECT_TRUE(
      HasLine(seen, "bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom)))
      << seen;
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }, 10s));
  EXPECT_FALSE(desktop.child().Finished());
  EXPECT_THAT(UiLog(data), HasSubstr("WebView2 runtime 120.0.2210.91"));

  // Another program (the installer) asks it to end: it ends in order, closing the web view.
  const UINT quit =
      ::RegisterWindowMessageW(win::Utf8ToWide(shell::QuitMessageName(kAppId)).c_str());
  ::PostMessageW(window, quit, 0, 0);
  ASSERT_TRUE(desktop.child().WaitFor(30s));
  EXPECT_EQ(desktop.child().Status()->exit_code, 0);
  EXPECT_TRUE(HasLine(log(), "closed")) << log();
  EXPECT_THAT(UiLog(data), HasSubstr("Asked to quit by another program"));
}

}  // namespace
}  // namespace orvel
