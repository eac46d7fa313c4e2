// The real desktop program (orvel-vpn.exe) where the WebView2 runtime is missing, as under wine:
// it says so in a message with the choices to open the download page, look again or quit, logs
// the cause with its HRESULT, and quitting there ends the program with status 1. Started with
// --minimized it asks nothing until its window is wanted; a second start hands over to the
// running instance, which then asks, and ends itself at once.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "process/child_process.h"
#include "shell/window_names.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/helpers_windows.h"
#include "support/program_under_test_windows.h"
#include "support/screenshot_windows.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using test::WaitUntil;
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
          auto boxes = MessageBoxesOf(WinPid());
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
    if (it->path().filename() == "ui.log") return test::ReadFile(it->path());
  }
  return {};
}

// Whether the missing runtime's message is on screen as drawn: its text and each of its three
// buttons (Cancel, Try Again, Continue) show their letters where they are. A box that has just
// become visible may not have painted yet.
bool MissingRuntimeMessageDrawn(HWND box) {
  std::vector<HWND> parts;
  for (int id : {0xFFFF, IDCANCEL, IDTRYAGAIN, IDCONTINUE}) {
    HWND part = ::GetDlgItem(box, id);
    if (part == nullptr || !::IsWindowVisible(part)) return false;
    parts.push_back(part);
  }
  for (HWND part : parts) {
    RECT area{};
    if (!::GetWindowRect(part, &area) || wintest::CountDarkPixels(area) < 10) return false;
  }
  return true;
}

// The message the program shows, answered with `choice` (IDCANCEL, IDTRYAGAIN, IDCONTINUE).
void Answer(HWND box, int choice) {
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(choice, BN_CLICKED), 0);
}

TEST(DesktopWindowsTest, MissingRuntimeIsReportedAndQuittingThereEndsWithStatusOne) {
  test::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  DesktopUnderTest desktop(data);
  ASSERT_TRUE(desktop.Started());

  // Finding no service takes the bootstrap's ten tries first.
  HWND box = desktop.WaitForMessage(60s);
  ASSERT_NE(box, nullptr) << "no message box; ui.log:\n" << UiLog(data);
  EXPECT_EQ(WindowText(box), "Orvel VPN");
  EXPECT_THAT(MessageText(box), HasSubstr("Microsoft Edge WebView2 Runtime is required"));
  EXPECT_THAT(MessageText(box), HasSubstr("Try Again"));
  const fs::path screenshots = ORVEL_SCREENSHOT_DIR;
  fs::create_directories(screenshots);
  // The picture once the box is drawn, text and all three buttons.
  EXPECT_TRUE(WaitUntil([&] { return MissingRuntimeMessageDrawn(box); }, 20s))
      << "the message never showed its text and three buttons";
  EXPECT_TRUE(wintest::SaveScreenPng(screenshots / "windows-runtime-missing.png"));

  // Looking again finds nothing either: the question comes back.
  Answer(box, IDTRYAGAIN);
  ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }, 10s));
  HWND again = desktop.WaitForMessage(20s);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(desktop.Process().Finished());

  Answer(again, IDCANCEL);
  ASSERT_TRUE(desktop.Process().WaitFor(30s)) << "still running after Cancel";
  EXPECT_EQ(desktop.Process().Status()->exit_code, 1);

  const std::string log = UiLog(data);
  EXPECT_THAT(log, HasSubstr("cannot show the window: WebView2 runtime not installed"));
  EXPECT_THAT(log, HasSubstr("HRESULT 0x80070002"));
  EXPECT_THAT(log, HasSubstr("looking for the WebView2 runtime again"));
  EXPECT_THAT(desktop.Stderr(), HasSubstr("fatal: WebView2 runtime not installed"));
}

TEST(DesktopWindowsTest, MinimizedAsksNothingUntilASecondStartWantsTheWindow) {
  test::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  DesktopUnderTest first(data, {"--minimized"});
  ASSERT_TRUE(first.Started());
  // The window is up (hidden) once its class can be found: the shell runs.
  const std::wstring window_class = win::Utf8ToWide(shell::WindowClassName(kAppId));
  ASSERT_TRUE(
      WaitUntil([&] { return ::FindWindowW(window_class.c_str(), nullptr) != nullptr; }, 60s))
      << "ui.log:\n"
      << UiLog(data);
  // Hidden, it makes no web view, so it has not even looked for the runtime (a pause, as nothing
  // would announce that it had).
  std::this_thread::sleep_for(2s);
  EXPECT_THAT(UiLog(data), testing::Not(HasSubstr("cannot show the window")));
  EXPECT_TRUE(MessageBoxesOf(first.WinPid()).empty()) << "a minimised start asked something";

  // A second start: it hands over and ends; the first one now wants its window and asks.
  DesktopUnderTest second(data);
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(second.Process().WaitFor(60s)) << "the second instance did not end";
  EXPECT_EQ(second.Process().Status()->exit_code, 0);
  EXPECT_TRUE(MessageBoxesOf(second.WinPid()).empty());

  HWND box = first.WaitForMessage(20s);
  ASSERT_NE(box, nullptr) << "ui.log:\n" << UiLog(data);
  EXPECT_THAT(MessageText(box), HasSubstr("Microsoft Edge WebView2 Runtime is required"));
  const std::string log = UiLog(data);
  EXPECT_THAT(log, HasSubstr("Orvel VPN is already running: showing its window"));
  EXPECT_THAT(log, HasSubstr("Second instance started: showing the window"));
  EXPECT_THAT(log, HasSubstr("cannot show the window"));

  Answer(box, IDCANCEL);
  ASSERT_TRUE(first.Process().WaitFor(30s));
  EXPECT_EQ(first.Process().Status()->exit_code, 1);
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
  test::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  const fs::path standin_log = scratch.path() / "webview2.log";
  PlantedRuntime runtime(scratch.path() / "runtime");
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", standin_log.c_str());
  DesktopUnderTest desktop(data);
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", nullptr);
  ASSERT_TRUE(desktop.Started());

  auto log = [&] { return test::ReadFile(standin_log); };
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
  EXPECT_TRUE(MessageBoxesOf(desktop.WinPid()).empty());
  RECT client{};
  ::GetClientRect(window, &client);
  EXPECT_TRUE(
      HasLine(seen, "bounds " + std::to_string(client.right) + "x" + std::to_string(client.bottom)))
      << seen;
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }, 10s));
  EXPECT_FALSE(desktop.Process().Finished());
  EXPECT_THAT(UiLog(data), HasSubstr("WebView2 runtime 120.0.2210.91"));

  // Another program (the installer) asks it to end: it ends in order, closing the web view.
  const UINT quit =
      ::RegisterWindowMessageW(win::Utf8ToWide(shell::QuitMessageName(kAppId)).c_str());
  ::PostMessageW(window, quit, 0, 0);
  ASSERT_TRUE(desktop.Process().WaitFor(30s));
  EXPECT_EQ(desktop.Process().Status()->exit_code, 0);
  EXPECT_TRUE(HasLine(log(), "closed")) << log();
  EXPECT_THAT(UiLog(data), HasSubstr("Asked to quit by another program"));
}


// --- Keyboard focus, the session's end, and the self-test ---

// Lines of the stand-in's record equal to `line`.
int CountLines(const std::string& log, const std::string& line) {
  int count = 0;
  const std::string text = "\n" + log;
  for (auto at = text.find("\n" + line + "\n"); at != std::string::npos;
       at = text.find("\n" + line + "\n", at + 1)) {
    ++count;
  }
  return count;
}

TEST(DesktopWindowsTest, ShowingOrFocusingTheWindowPutsTheKeyboardFocusIntoThePage) {
  test::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  const fs::path standin_log = scratch.path() / "webview2.log";
  PlantedRuntime runtime(scratch.path() / "runtime");
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", standin_log.c_str());
  DesktopUnderTest desktop(data);
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", nullptr);
  ASSERT_TRUE(desktop.Started());
  auto log = [&] { return test::ReadFile(standin_log); };
  // "focus 0": ICoreWebView2Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC).
  constexpr char kFocus[] = "focus 0";

  // Shown at start: the page gets the focus once the web view is there.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log(), kFocus) >= 1; }, 60s))
      << "stand-in log:\n" << log() << "\nui.log:\n" << UiLog(data);
  const std::wstring window_class = win::Utf8ToWide(shell::WindowClassName(kAppId));
  HWND window = ::FindWindowW(window_class.c_str(), nullptr);
  ASSERT_NE(window, nullptr);

  // Closed (hidden), then shown by a second start, as the tray's Show does.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }, 10s));
  int before = CountLines(log(), kFocus);
  DesktopUnderTest second(data);
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(second.Process().WaitFor(60s));
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log(), kFocus) > before; }, 30s))
      << "no MoveFocus after a second start; stand-in log:\n" << log();
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }, 10s));

  // Activation gives the window the focus (WM_SETFOCUS): it is passed on into the page.
  before = CountLines(log(), kFocus);
  ::SendMessageTimeoutW(window, WM_SETFOCUS, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log(), kFocus) > before; }, 10s))
      << "no MoveFocus after WM_SETFOCUS; stand-in log:\n" << log();

  const UINT quit =
      ::RegisterWindowMessageW(win::Utf8ToWide(shell::QuitMessageName(kAppId)).c_str());
  ::PostMessageW(window, quit, 0, 0);
  ASSERT_TRUE(desktop.Process().WaitFor(30s));
}

// The web view lives only while the window is shown: closed, the window's controller is closed
// after the grace period (the runtime then ends its browser processes); shown again, a new one is
// made and the page loads anew (it asks App for its screen and state). Prints the hidden program's
// process count and private bytes as figures for scripts/bench.sh.
TEST(DesktopWindowsTest, HiddenWindowEndsItsWebViewAndShowingMakesItAgain) {
  test::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  const fs::path standin_log = scratch.path() / "webview2.log";
  PlantedRuntime runtime(scratch.path() / "runtime");
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", standin_log.c_str());
  DesktopUnderTest desktop(data);
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", nullptr);
  ASSERT_TRUE(desktop.Started());
  auto log = [&] { return test::ReadFile(standin_log); };
  auto controllers = [&] {
    const std::string text = "\n" + log();
    int count = 0;
    for (auto at = text.find("\ncontroller parent="); at != std::string::npos;
         at = text.find("\ncontroller parent=", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log(), "played") == 1; }, 60s))
      << "stand-in log:\n" << log() << "\nui.log:\n" << UiLog(data);
  const std::wstring window_class = win::Utf8ToWide(shell::WindowClassName(kAppId));
  HWND window = ::FindWindowW(window_class.c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(controllers(), 1);

  // Closed: hidden at once; the controller closed after the grace period, not before.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }, 10s));
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log(), "closed") == 1; }, 40s))
      << "the hidden window's web view stayed; stand-in log:\n" << log();
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 4500ms);
  EXPECT_FALSE(desktop.Process().Finished());
  EXPECT_THAT(UiLog(data), HasSubstr("shell: the hidden window's web view has ended"));

  // The hidden program as the system sees it: its processes and its private bytes.
  {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                   desktop.WinPid());
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (process != nullptr &&
        ::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
      // Private bytes (what wine does not count there, it counts as committed).
      const SIZE_T private_bytes =
          counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
      std::printf("figure windows_hidden_private_kb %.0f\n",
                  static_cast<double>(private_bytes) / 1024.0);
      std::printf("figure windows_hidden_working_set_kb %.0f\n",
                  static_cast<double>(counters.WorkingSetSize) / 1024.0);
    }
    if (process != nullptr) ::CloseHandle(process);
    int processes = 1;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ParentProcessID == desktop.WinPid()) ++processes;
    }
    ::CloseHandle(snapshot);
    std::printf("figure windows_hidden_processes %d\n", processes);
    std::fflush(stdout);
  }

  // Shown again (a second start, as the tray's Show does): a new controller and a new page.
  DesktopUnderTest second(data);
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(second.Process().WaitFor(60s));
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log(), "played") == 2; }, 60s))
      << "no new page after Show; stand-in log:\n" << log();
  EXPECT_EQ(controllers(), 2);
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }, 10s));

  // Closed and shown within the grace period: the same web view.
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) == FALSE; }, 10s));
  DesktopUnderTest third(data);
  ASSERT_TRUE(third.Started());
  ASSERT_TRUE(third.Process().WaitFor(60s));
  EXPECT_TRUE(WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }, 10s));
  std::this_thread::sleep_for(6s);  // past the grace period: nothing was ended
  EXPECT_EQ(controllers(), 2);
  EXPECT_EQ(CountLines(log(), "closed"), 1);

  const UINT quit =
      ::RegisterWindowMessageW(win::Utf8ToWide(shell::QuitMessageName(kAppId)).c_str());
  ::PostMessageW(window, quit, 0, 0);
  ASSERT_TRUE(desktop.Process().WaitFor(30s));
  EXPECT_EQ(desktop.Process().Status()->exit_code, 0);
}

TEST(DesktopWindowsTest, TheSessionsEndShutsDownAndClosesTheLogBeforeTheMessageReturns) {
  // Cases: the window's page up (a runtime), and a minimised start without a runtime.
  for (const bool with_runtime : {true, false}) {
    SCOPED_TRACE(with_runtime ? "with a runtime" : "minimised, no runtime");
    test::TempDir scratch;
    const fs::path data = scratch.path() / "data";
    std::optional<PlantedRuntime> runtime;
    if (with_runtime) runtime.emplace(scratch.path() / "runtime");
    DesktopUnderTest desktop(data, with_runtime ? std::vector<std::string>{}
                                                : std::vector<std::string>{"--minimized"});
    ASSERT_TRUE(desktop.Started());
    const std::wstring window_class = win::Utf8ToWide(shell::WindowClassName(kAppId));
    HWND window = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
          window = ::FindWindowW(window_class.c_str(), nullptr);
          return window != nullptr;
        },
        60s));
    // With a runtime, the page is up; minimised, the window exists (a message sent to it waits
    // for its loop).
    if (with_runtime) {
      ASSERT_TRUE(WaitUntil(
          [&] { return UiLog(data).find("shell: the page is loading") != std::string::npos; }, 30s))
          << UiLog(data);
    }

    // Windows sends the message and may end the process as soon as it has returned: nothing may
    // be left to do after it. The test ends the process at once, as Windows would.
    DWORD_PTR answer = 0;
    ASSERT_NE(::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                    SMTO_ABORTIFHUNG, 30000, &answer),
              0);
    (void)desktop.Process().Terminate();

    const std::string log = UiLog(data);
    EXPECT_THAT(log, HasSubstr("shell: the session is ending: shutting down"));
    // App's Shutdown, the last step of the shutdown hook, is in the file.
    EXPECT_THAT(log, HasSubstr("\tui\tShutdown\n")) << log;
  }
}

// orvel-vpn.exe --self-test with its standard output in a file: the exit status and the output.
struct SelfTestRun {
  DWORD exit_code = STILL_ACTIVE;
  std::string output;
};

SelfTestRun RunSelfTest(const fs::path& data, const fs::path& scratch,
                        const std::optional<fs::path>& standin_log = std::nullopt) {
  SelfTestRun run;
  const fs::path exe = process::ProgramPath()->parent_path().parent_path() / "bin" / "orvel-vpn.exe";
  const fs::path out_path = scratch / "self-test.out";
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE out = ::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  if (out == INVALID_HANDLE_VALUE) return run;
  ::SetEnvironmentVariableW(L"ORVEL_DATA_DIR", data.c_str());
  if (standin_log) ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", standin_log->c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  startup.hStdInput = nullptr;
  std::wstring command = L"\"" + exe.wstring() + L"\" --self-test";
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  ::SetEnvironmentVariableW(L"ORVEL_DATA_DIR", nullptr);
  ::SetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", nullptr);
  ::CloseHandle(out);
  EXPECT_TRUE(started) << win::ErrorText(::GetLastError());
  if (!started) return run;
  // Generous: the page's check alone may wait 30 s for an answer.
  if (::WaitForSingleObject(process.hProcess, 180000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process.hProcess, &run.exit_code);
  } else {
    ::TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "orvel-vpn.exe --self-test did not end";
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  run.output = test::ReadFile(out_path);
  return run;
}

bool HasTaskbar() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

TEST(DesktopWindowsTest, SelfTestSaysWhatIsMissingWithoutARuntimeOrAService) {
  test::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  const SelfTestRun run = RunSelfTest(data, scratch.path());
  EXPECT_EQ(run.exit_code, 1u) << run.output;
  // One line per check, in this order, each with its reason.
  const std::vector<std::string> expected = {
      "FAIL webview2 runtime: WebView2 runtime not installed (",
      "FAIL page: not loaded: no WebView2 runtime",
      HasTaskbar() ? "ok   tray icon: added and removed" : "FAIL tray icon: ",
      "FAIL service installed: open service \"OrvelVPN\": ",
      "FAIL service reachable: ",
      "FAIL engines: the service's program is unknown",
  };
  std::string::size_type at = 0;
  for (const std::string& line : expected) {
    const auto found = ("\n" + run.output).find("\n" + line, at);
    EXPECT_NE(found, std::string::npos) << "no line \"" << line << "\" in order in:\n" << run.output;
    if (found != std::string::npos) at = found + 1;
  }
  // It asked nothing and showed nothing, and started no service.
  EXPECT_FALSE(fs::exists(data / "service.json"));
}

// The service installed in the Service Control Manager as "OrvelVPN" for the length of a test
// (not started by it: the test runs the program itself), removed again at the end.
class InstalledService {
 public:
  explicit InstalledService(const fs::path& program) {
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    EXPECT_NE(manager_, nullptr) << win::ErrorText(::GetLastError());
    if (manager_ == nullptr) return;
    const std::wstring command = L"\"" + program.wstring() + L"\"";
    service_ = ::CreateServiceW(manager_, L"OrvelVPN", L"Orvel VPN", SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr);
    EXPECT_NE(service_, nullptr) << win::ErrorText(::GetLastError());
  }
  ~InstalledService() {
    if (service_ != nullptr) {
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  bool ok() const { return service_ != nullptr; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST(DesktopWindowsTest, SelfTestPassesWithARuntimeAndARunningService) {
  if (!HasTaskbar()) GTEST_SKIP() << "no taskbar: run through tests/windows/wine-desktop.sh";
  test::TempDir scratch;
  const fs::path build = process::ProgramPath()->parent_path().parent_path();
  const fs::path data = scratch.path() / "data";
  // An installation: the service program with the engines (their stand-ins) beside it.
  const fs::path installed = scratch.path() / "OrvelVPN";
  fs::create_directories(installed);
  fs::copy_file(build / "bin" / "orvel-service.exe", installed / "orvel-service.exe");
  for (const char* name : {"OrvelRouting.exe", "OrvelBypass.exe"}) {
    fs::copy_file(build / "standins" / name, installed / name);
  }
  InstalledService registered(installed / "orvel-service.exe");
  ASSERT_TRUE(registered.ok());
  wintest::ProgramUnderTest service(installed / "orvel-service.exe", {"run"}, data,
                                    scratch.path());
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(data / "service.json"); }, 60s))
      << service.Stderr();

  const fs::path standin_log = scratch.path() / "webview2.log";
  PlantedRuntime runtime(scratch.path() / "runtime");
  const SelfTestRun run = RunSelfTest(data, scratch.path(), standin_log);
  EXPECT_EQ(run.exit_code, 0u) << run.output << "\nstand-in log:\n"
                               << test::ReadFile(standin_log) << "\nui.log:\n"
                               << UiLog(data);
  const std::vector<std::string> expected = {
      "ok   webview2 runtime: 120.0.2210.91 in ",
      // GetVersion asked by the page, answered by App through the bridge, reported by the page.
      "ok   page: loaded through the runtime; GetVersion answered \"v0.2.2\"",
      "ok   tray icon: added and removed",
      "ok   service installed: \"OrvelVPN\" stopped, " + (installed / "orvel-service.exe").string(),
      "ok   service reachable: state idle",
      "ok   engines: " + (installed / "OrvelRouting.exe").string() + ", " +
          (installed / "OrvelBypass.exe").string(),
  };
  for (const std::string& line : expected) {
    EXPECT_THAT("\n" + run.output, HasSubstr("\n" + line)) << run.output;
  }
  const std::string seen = test::ReadFile(standin_log);
  EXPECT_THAT(seen, HasSubstr("__orvelSelfTest"));
  EXPECT_TRUE(HasLine(seen, "script window.orvel&&window.orvel.__resolve(9001,true,\"v0.2.2\")"))
      << seen;
  EXPECT_TRUE(HasLine(seen, "closed")) << "the self-test's web view was not closed";
}

}  // namespace
}  // namespace orvel
