// The self-test's Windows checks: the WebView2 runtime, the page in a hidden window of its own
// through that runtime with one call of App answered, the notification-area icon added and
// removed, and the service as the Service Control Manager knows it.
#include <windows.h>

#include <io.h>
#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/platform.h"
#include "base/task_set.h"
#include "base/win32.h"
#include "self_test.h"
#include "shell/indicator_windows.h"
#include "shell/page_calls.h"
#include "shell/webview2_host_windows.h"
#include "shell/webview2_runtime_windows.h"

namespace orvel::selftest {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPageLimit = 30s;
constexpr auto kProbeInterval = 500ms;
constexpr auto kTrayLimit = 10s;
constexpr UINT_PTR kProbeTimer = 1;
constexpr UINT kRunQueued = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"OrvelVPN.SelfTest";

// Run in the page until it has asked: once the page's bridge is there, it calls GetVersion of App
// through it, as the page's own code does, and posts what came back. Host scripts are not bound by
// the page's Content-Security-Policy. Answers "waiting" (no bridge yet) or "asked".
constexpr char kProbeScript[] =
    "(function(){var w=window,o=w.orvel;"
    "if(!o||!w.chrome||!w.chrome.webview)return 'waiting';"
    "if(w.__orvelSelfTest)return 'asked';w.__orvelSelfTest=1;"
    "function post(ok,v){w.chrome.webview.postMessage(JSON.stringify("
    "{orvelSelfTest:'GetVersion',ok:ok,value:v}));}"
    "o.call('GetVersion').then(function(v){post(true,v);},"
    "function(e){post(false,String(e&&e.message||e));});return 'asked';})()";

fs::path KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) result = path;
  ::CoTaskMemFree(path);
  return result;
}

fs::path ProgramFolder() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return n == 0 ? fs::path() : fs::path(std::wstring(path, n)).parent_path();
}

// The page in a hidden window, on this thread (a single-threaded apartment with a message loop),
// until its GetVersion round trip has come back or the time is up.
class PageProbe {
 public:
  PageProbe(const Env& env, shell::WebView2Runtime runtime)
      : env_(env), runtime_(std::move(runtime)) {}

  Check Run() {
    Check check{"page", false, {}};
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (auto made = MakeWindow(); !made) {
      check.detail = made.error().message();
    } else {
      check = Load();
    }
    workers_.CloseAndJoin();
    if (host_) host_->Close();
    host_.reset();
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (SUCCEEDED(com)) ::CoUninitialize();
    return check;
  }

 private:
  Result<> MakeWindow() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = WindowProc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&cls) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return Failf("register the window class: {}", win::ErrorText(::GetLastError()));
    }
    // The program's window size; never shown.
    window_ = ::CreateWindowExW(0, kWindowClass, L"Orvel VPN self-test", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 420, 680, nullptr, nullptr,
                                cls.hInstance, this);
    if (window_ == nullptr) {
      return Failf("create the window: {}", win::ErrorText(::GetLastError()));
    }
    return Ok();
  }

  Check Load() {
    shell::WebViewSetup setup;
    setup.parent = window_;
    setup.runtime = runtime_;
    setup.program_folder = ProgramFolder();
    // A folder of its own, so that a running window's web view is left alone.
    const fs::path local = KnownFolder(FOLDERID_LocalAppData);
    setup.user_data_folder =
        (local.empty() ? fs::temp_directory_path() : local) / "OrvelVPN" / "WebView2-self-test";
    setup.language = "en-US";

    shell::WebViewEvents events;
    events.on_ready = [this] { loading_ = true; };
    events.on_failed = [this](const std::string& what) { Finish(false, what); };
    events.on_message = [this](std::string text) { OnMessage(text); };
    events.on_log = [this](const std::string& line) { env_.logger->Debug(line); };
    auto host = shell::WebView2Host::Create(setup, std::move(events));
    if (!host) return Check{"page", false, host.error().message()};
    host_ = std::move(*host);

    ::SetTimer(window_, kProbeTimer, static_cast<UINT>(kProbeInterval.count()), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    while (!result_ && std::chrono::steady_clock::now() < deadline) {
      MSG message;
      // The timer wakes the loop at least every probe interval.
      if (::GetMessageW(&message, nullptr, 0, 0) <= 0) break;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::KillTimer(window_, kProbeTimer);
    if (!result_) {
      return Check{"page", false,
                   loading_ ? fmt::format("no answer from the page within {} s", kPageLimit.count())
                            : fmt::format("the web view did not come up within {} s",
                                          kPageLimit.count())};
    }
    return *result_;
  }

  void Finish(bool ok, std::string detail) {
    if (!result_) result_ = Check{"page", ok, std::move(detail)};
  }

  void OnMessage(const std::string& text) {
    // The probe's answer, else one of the page's calls (the page asks App for its screen as it
    // loads; they are answered as the window answers them).
    json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.contains("orvelSelfTest")) {
      const json value = message.value("value", json());
      if (message.value("ok", false) && value == expected_version_) {
        Finish(true, fmt::format("loaded through the runtime; GetVersion answered {}",
                                 value.dump()));
      } else {
        Finish(false, fmt::format("GetVersion through the page answered {} (App says {})",
                                  value.dump(), expected_version_.dump()));
      }
      return;
    }
    shell::RunPageCall(text, *env_.app, env_.logger, workers_, [this](std::string script) {
      Post([this, script = std::move(script)] {
        if (host_) host_->ExecuteScript(script);
      });
    });
  }

  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    ::PostMessageW(window_, kRunQueued, 0, 0);
  }

  void RunQueued() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<PageProbe*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (message == kRunQueued) {
        self->RunQueued();
        return 0;
      }
      if (message == WM_TIMER && wparam == kProbeTimer) {
        if (self->host_ && self->host_->ready()) self->host_->ExecuteScript(kProbeScript);
        return 0;
      }
      if (message == WM_SIZE && self->host_) self->host_->Resize();
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  const Env& env_;
  shell::WebView2Runtime runtime_;
  const json expected_version_ = json(env_.app->GetVersion());
  HWND window_ = nullptr;
  std::unique_ptr<shell::WebView2Host> host_;
  bool loading_ = false;
  std::optional<Check> result_;
  std::mutex mu_;  // guards queue_
  std::deque<std::function<void()>> queue_;
  TaskSet workers_;  // the page's calls
};

Check CheckTray(const Env& env) {
  Check check{"tray icon", false, {}};
  shell::NotifyIconIndicator indicator(env.logger);
  indicator.Start(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kTrayLimit;
  while (indicator.ShownIcon() == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const bool added = indicator.ShownIcon() != nullptr;
  indicator.Quit();
  if (!added) {
    check.detail = fmt::format("the notification area took no icon within {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(kTrayLimit).count());
    return check;
  }
  if (indicator.ShownIcon() != nullptr || indicator.Window() != nullptr) {
    check.detail = "added, but not removed";
    return check;
  }
  check.ok = true;
  check.detail = "added and removed";
  return check;
}

// A service handle's configuration: its program's path (the command line's first word).
std::optional<fs::path> ServiceProgram(SC_HANDLE service) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::string buffer(needed, '\0');
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, needed, &needed) ||
      config->lpBinaryPathName == nullptr) {
    return std::nullopt;
  }
  std::wstring command = config->lpBinaryPathName;
  if (!command.empty() && command.front() == L'"') {
    const auto end = command.find(L'"', 1);
    return fs::path(command.substr(1, end == std::wstring::npos ? end : end - 1));
  }
  // Unquoted: up to ".exe" (a path with spaces and no quotes is what Windows reads the same way).
  const auto exe = command.find(L".exe");
  return fs::path(exe == std::wstring::npos ? command : command.substr(0, exe + 4));
}

std::string ServiceStateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
    default: return fmt::format("state {}", state);
  }
}

}  // namespace

void CheckWindow(const Env& env, const std::function<void(Check)>& report) {
  auto runtime = shell::FindWebView2Runtime();
  if (!runtime) {
    report(Check{"webview2 runtime", false, runtime.error().message()});
    report(Check{"page", false, "not loaded: no WebView2 runtime"});
  } else {
    report(Check{"webview2 runtime", true,
                 fmt::format("{} in {}", runtime->version, runtime->folder.string())});
    report(PageProbe(env, *runtime).Run());
  }
  report(CheckTray(env));
}

InstalledService CheckInstalledService() {
  InstalledService out;
  out.check.name = "service installed";
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    out.check.detail = "scm connect: " + win::ErrorText(::GetLastError());
    return out;
  }
  const std::wstring name = win::Utf8ToWide(app::kServiceName);
  SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS |
                                                                SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    out.check.detail =
        fmt::format("open service \"{}\": {}", app::kServiceName, win::ErrorText(::GetLastError()));
    ::CloseServiceHandle(manager);
    return out;
  }
  SERVICE_STATUS status{};
  out.program = ServiceProgram(service);
  if (!::QueryServiceStatus(service, &status)) {
    out.check.detail = "query service: " + win::ErrorText(::GetLastError());
  } else {
    out.check.ok = true;
    out.check.detail = fmt::format(
        "\"{}\" {}, {}", app::kServiceName, ServiceStateText(status.dwCurrentState),
        out.program ? out.program->string() : std::string("its program unknown"));
  }
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return out;
}

std::FILE* TakeStandardOutput() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) == FILE_TYPE_UNKNOWN) {
    // A window program has no console; started from one (cmd, PowerShell) it reports there.
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
      if (std::FILE* console = ::_wfopen(L"CONOUT$", L"w")) return console;
    }
    return stdout;
  }
  // Redirected to a file or pipe: the report keeps it, the log lines go nowhere.
  std::fflush(stdout);
  const int copy = ::_dup(::_fileno(stdout));
  std::FILE* report = copy >= 0 ? ::_fdopen(copy, "w") : nullptr;
  if (report == nullptr) return stdout;
  (void)std::freopen("NUL", "w", stdout);
  return report;
}

}  // namespace orvel::selftest
