// The desktop shell on Windows: one Win32 window holding a WebView2 web view with the built page,
// run by the program's main thread (a single-threaded apartment with the window's message loop).
// The page's calls arrive through the web view's message channel and run on worker threads;
// answers and events go back as scripts run on the window's thread. One instance per session: a
// named mutex, and a message that asks the first instance to show its window.
//
// Without the WebView2 runtime the window cannot show the page: the program says so in a message
// with the choices to open the runtime's download page, to look again, or to quit; the tray and
// the service keep working meanwhile.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/task_set.h"
#include "base/win32.h"
#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/dpi_windows.h"
#include "shell/page_calls.h"
#include "shell/webview2_host_windows.h"
#include "shell/webview2_runtime_windows.h"
#include "shell/window_names.h"

namespace orvel::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Posted to the window: run the queued work.
constexpr UINT kRunQueued = WM_APP + 1;
// The timer that ends a hidden window's web view after kWebViewGracePeriod.
constexpr UINT_PTR kWebViewGraceTimer = 1;
// The program's own icon (resource 1 of orvel-vpn.exe).
constexpr int kAppIconResource = 1;

// COM for the calling thread, for as long as the object lives.
class ComApartment {
 public:
  explicit ComApartment(DWORD model)
      : ok_(SUCCEEDED(::CoInitializeEx(nullptr, model | COINIT_DISABLE_OLE1DDE))) {}
  ~ComApartment() {
    if (ok_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool ok_;
};

std::wstring Wide(std::string_view text) { return win::Utf8ToWide(text); }

fs::path KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) result = path;
  ::CoTaskMemFree(path);
  return result;
}

// The user's display language as a language tag ("ru-RU"); "en-US" when it cannot be read.
std::string UserLanguageTag() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const LCID lcid = MAKELCID(::GetUserDefaultUILanguage(), SORT_DEFAULT);
  if (::LCIDToLocaleName(lcid, name, LOCALE_NAME_MAX_LENGTH, 0) > 0 && name[0] != L'\0') {
    return win::WideToUtf8(name);
  }
  return "en-US";
}

fs::path ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

class Win32Shell final : public app::Shell {
 public:
  explicit Win32Shell(ShellOptions options) : options_(std::move(options)) {}

  Result<> Run();

  // --- app::Shell ---
  void EmitEvent(std::string_view name, const json& payload) override {
    // To the page shown when the event arrives; while there is none, the next page asks App for
    // the state as it loads.
    Post([this, script = EmitScript(name, payload)] {
      if (host_) host_->ExecuteScript(script);
    });
  }
  Result<fs::path> SaveFileDialog(const app::SaveDialogOptions& options) override;
  Result<> OpenURL(const std::string& url) override;
  void ShowWindow() override {
    Post([this] { ShowOnThread(); });
  }
  void SetAlwaysOnTop(bool on_top) override {
    Post([this, on_top] {
      ::SetWindowPos(hwnd_, on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    });
  }
  bool AskQuestion(const std::string& title, const std::string& message) override;
  void Quit() override {
    Post([this] { QuitOnThread(); });
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);

  bool HandOverToRunningInstance();
  Result<> CreateMainWindow();
  bool Post(std::function<void()> work);
  void RunQueued();
  bool OnUiThread() const { return ::GetCurrentThreadId() == ui_thread_; }

  // The web view, with the runtime's browser processes, lives only while the window is shown:
  // started when it is shown (and again when the user retries), ended kWebViewGracePeriod after
  // it was hidden.
  bool StartWebView();
  void EndWebView();
  void OnWebViewFailed(const std::string& what);
  // The message shown while the window cannot show the page; loops until a choice settles it.
  void AskAboutMissingWindow();
  void ShowOnThread();
  void QuitOnThread();
  // The end of the shell's work: queued work, open questions, the shutdown hook, the page's calls
  // and the web view; once only (after the loop, or at the session's end).
  void ShutDownOnThread();
  // Lets a second start of the program reach this window when it runs elevated.
  void AllowShowMessageFromOtherLevels();
  void HandleMessage(const std::string& text);
  void CancelOpenQuestions();

  ShellOptions options_;
  const UINT show_message_ =
      ::RegisterWindowMessageW(Wide(ShowWindowMessageName(options_.app_id)).c_str());
  const UINT quit_message_ =
      ::RegisterWindowMessageW(Wide(QuitMessageName(options_.app_id)).c_str());

  // Window thread only.
  DWORD ui_thread_ = ::GetCurrentThreadId();
  HWND hwnd_ = nullptr;
  HBRUSH background_ = nullptr;
  std::unique_ptr<WebView2Host> host_;
  // Counts the web views made: the answer to a call of one page never goes to a later one, whose
  // calls are numbered anew.
  std::uint64_t page_ = 0;
  std::optional<std::string> unavailable_;  // why the page cannot be shown, while it cannot
  bool asking_ = false;                     // the message about it is open
  bool quitting_ = false;
  bool shut_down_ = false;
  bool started_ = false;
  std::optional<std::string> fatal_;  // the user chose to quit over a missing window
  IFileDialog* open_file_dialog_ = nullptr;

  std::mutex queue_mu_;  // guards queue_ and closed_
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;

  std::mutex questions_mu_;  // guards question_threads_ and questions_closed_
  std::set<DWORD> question_threads_;
  bool questions_closed_ = false;

  TaskSet workers_;  // one task per call of the page
};

// --- Running ---

Result<> Win32Shell::Run() {
  // One running instance per session, named by the application identifier.
  const std::wstring mutex_name = Wide(InstanceMutexName(options_.app_id));
  win::UniqueHandle instance(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  if (!instance) return Failf("single instance: {}", win::ErrorText(::GetLastError()));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (HandOverToRunningInstance()) {
      options_.logger->Info("Orvel VPN is already running: showing its window");
    } else {
      options_.logger->Warn("Orvel VPN is already running, but its window did not answer");
    }
    return Ok();
  }

  ComApartment com(COINIT_APARTMENTTHREADED);
  if (auto made = CreateMainWindow(); !made) return made;

  started_ = true;
  if (options_.on_loop_started) options_.on_loop_started();
  if (options_.on_startup) options_.on_startup(this);
  // Started hidden, the program makes no web view until the window is first shown.
  if (!options_.window.start_hidden && StartWebView()) ShowOnThread();
  if (unavailable_ && !options_.window.start_hidden) Post([this] { AskAboutMissingWindow(); });

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  // The loop has ended (or the session's end did this already).
  ShutDownOnThread();
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  hwnd_ = nullptr;
  if (background_ != nullptr) ::DeleteObject(background_);
  if (fatal_) return Fail(Error(*fatal_));
  return Ok();
}

void Win32Shell::ShutDownOnThread() {
  if (shut_down_) return;
  shut_down_ = true;
  // Work from other threads is refused from now on; what was queued runs.
  {
    std::lock_guard lock(queue_mu_);
    closed_ = true;
  }
  RunQueued();
  CancelOpenQuestions();
  if (hwnd_ != nullptr) ::ShowWindow(hwnd_, SW_HIDE);
  if (options_.on_shutdown) options_.on_shutdown();
  // Calls of the page still under way end here (their answers are dropped).
  workers_.CloseAndJoin();
  if (host_) host_->Close();
  host_.reset();
}

bool Win32Shell::HandOverToRunningInstance() {
  // The first instance may still be starting (finding the service comes before its window).
  const std::wstring window_class = Wide(WindowClassName(options_.app_id));
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (HWND running = ::FindWindowW(window_class.c_str(), nullptr)) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(running, &pid);
      // Lets the running instance bring its window to the front.
      ::AllowSetForegroundWindow(pid);
      return ::PostMessageW(running, show_message_, 0, 0) != FALSE;
    }
    ::Sleep(100);
  }
  return false;
}

Result<> Win32Shell::CreateMainWindow() {
  const WindowOptions& w = options_.window;
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  background_ = ::CreateSolidBrush(RGB(w.background_red, w.background_green, w.background_blue));
  HICON icon = ::LoadIconW(instance, MAKEINTRESOURCEW(kAppIconResource));
  if (icon == nullptr) icon = ::LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring window_class = Wide(WindowClassName(options_.app_id));
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = WindowProc;
  cls.hInstance = instance;
  cls.hIcon = icon;
  cls.hIconSm = icon;
  cls.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  cls.hbrBackground = background_;
  cls.lpszClassName = window_class.c_str();
  if (::RegisterClassExW(&cls) == 0) {
    return Failf("register the window class: {}", win::ErrorText(::GetLastError()));
  }
  // A fixed-size window with the normal frame: no resizing border, no maximise button.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (w.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  hwnd_ = ::CreateWindowExW(0, window_class.c_str(), Wide(w.title).c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, w.width, w.height, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) return Failf("create the window: {}", win::ErrorText(::GetLastError()));
  AllowShowMessageFromOtherLevels();

  // The page's size in device-independent pixels, scaled to the window's screen, centred on the
  // work area.
  const UINT dpi = DpiForWindow(hwnd_);
  RECT frame{0, 0, ::MulDiv(w.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
             ::MulDiv(w.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectForDpi(&frame, style, FALSE, 0, dpi);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work{};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  if (::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    work = monitor.rcWork;
  }
  ::SetWindowPos(hwnd_, nullptr, work.left + ((work.right - work.left) - width) / 2,
                 work.top + ((work.bottom - work.top) - height) / 2, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  return Ok();
}

void Win32Shell::AllowShowMessageFromOtherLevels() {
  // A second start runs at the user's integrity level. When this instance runs elevated (started
  // by an elevated installer, or "as administrator"), Windows drops messages from lower levels
  // unless the window lets one in by name: only the show message is, nothing else. Windows 7 has
  // the call; it is looked up so that the program states no more than it needs.
  using ChangeFilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  constexpr DWORD kAllow = 1;  // MSGFLT_ALLOW
  auto change = reinterpret_cast<ChangeFilterFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")));
  if (change == nullptr) {
    options_.logger->Warn("shell: ChangeWindowMessageFilterEx is missing: a second start cannot "
                          "reach an elevated window");
    return;
  }
  if (!change(hwnd_, show_message_, kAllow, nullptr)) {
    options_.logger->Warnf("shell: let the show message through: {}",
                           win::ErrorText(::GetLastError()));
  }
}

LRESULT CALLBACK Win32Shell::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || self->hwnd_ != hwnd) {
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return self->Handle(message, wparam, lparam);
}

LRESULT Win32Shell::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == show_message_) {
    // A second start of the program.
    options_.logger->Info("Second instance started: showing the window");
    if (options_.on_second_instance) options_.on_second_instance();
    return 0;
  }
  if (message == quit_message_) {
    options_.logger->Info("Asked to quit by another program");
    QuitOnThread();
    return 0;
  }
  switch (message) {
    case kRunQueued:
      RunQueued();
      return 0;
    case WM_CLOSE:
      // Closing hides the window; the program goes on in the tray, and the web view ends after
      // the grace period.
      ::ShowWindow(hwnd_, SW_HIDE);
      if (host_) {
        ::SetTimer(hwnd_, kWebViewGraceTimer, static_cast<UINT>(kWebViewGracePeriod.count()),
                   nullptr);
      }
      return 0;
    case WM_TIMER:
      if (wparam != kWebViewGraceTimer) return ::DefWindowProcW(hwnd_, message, wparam, lparam);
      ::KillTimer(hwnd_, kWebViewGraceTimer);
      if (!::IsWindowVisible(hwnd_)) EndWebView();
      return 0;
    case WM_SIZE:
      if (host_) host_->Resize();
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ENDSESSION:
      // Windows is logging off or shutting down, and may end the process as soon as this
      // returns: the shutdown hook runs now (it closes the logs last), not after the loop.
      if (wparam != FALSE) {
        options_.logger->Info("shell: the session is ending: shutting down");
        QuitOnThread();
        ShutDownOnThread();
      }
      return 0;
    case WM_SETFOCUS:
      // Activation (Alt+Tab, a click on the frame) gives the focus to the window: it belongs in
      // the page, so that the keyboard works there at once.
      if (host_) host_->MoveFocus();
      return 0;
    case WM_DESTROY:
      return 0;
    default:
      return ::DefWindowProcW(hwnd_, message, wparam, lparam);
  }
}

bool Win32Shell::Post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mu_);
    if (closed_) return false;
    queue_.push_back(std::move(work));
  }
  ::PostMessageW(hwnd_, kRunQueued, 0, 0);
  return true;
}

void Win32Shell::RunQueued() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// --- The web view ---

bool Win32Shell::StartWebView() {
  auto runtime = FindWebView2Runtime();
  if (!runtime) {
    // What Microsoft's loader answers when no runtime is installed.
    OnWebViewFailed(fmt::format("{} ({})", runtime.error().message(),
                                HresultText(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))));
    return false;
  }
  WebViewSetup setup;
  setup.parent = hwnd_;
  setup.runtime = *runtime;
  setup.program_folder = ProgramFolder();
  // Per user, never beside the program (Program Files is not writable, and the page's storage
  // belongs to the user).
  const fs::path local = KnownFolder(FOLDERID_LocalAppData);
  setup.user_data_folder =
      (local.empty() ? fs::temp_directory_path() : local) / "OrvelVPN" / "WebView2";
  setup.language = UserLanguageTag();
  setup.background_red = options_.window.background_red;
  setup.background_green = options_.window.background_green;
  setup.background_blue = options_.window.background_blue;

  WebViewEvents events;
  events.on_ready = [this] {
    unavailable_.reset();
    options_.logger->Info("shell: the page is loading");
  };
  events.on_failed = [this](const std::string& what) {
    // Called from the runtime's callbacks on this thread.
    OnWebViewFailed(what);
    if (::IsWindowVisible(hwnd_)) Post([this] { AskAboutMissingWindow(); });
  };
  events.on_message = [this](std::string text) { HandleMessage(text); };
  events.on_open_in_browser = [this](const std::string& url) { (void)OpenURL(url); };
  events.on_log = [this](const std::string& line) { options_.logger->Debug(line); };

  options_.logger->Infof("shell: WebView2 runtime {} in {}", runtime->version,
                         runtime->folder.string());
  auto host = WebView2Host::Create(setup, std::move(events));
  if (!host) {
    OnWebViewFailed(host.error().message());
    return false;
  }
  host_ = std::move(*host);
  ++page_;
  unavailable_.reset();
  return true;
}

void Win32Shell::EndWebView() {
  if (!host_) return;
  // The controller and the environment go: the runtime ends the browser processes.
  host_->Close();
  host_.reset();
  ++page_;
  options_.logger->Info("shell: the hidden window's web view has ended");
}

void Win32Shell::OnWebViewFailed(const std::string& what) {
  options_.logger->Errorf("shell: cannot show the window: {}", what);
  if (host_) host_->Close();
  host_.reset();
  unavailable_ = what;
  if (hwnd_ != nullptr) ::ShowWindow(hwnd_, SW_HIDE);
}

void Win32Shell::AskAboutMissingWindow() {
  if (asking_ || quitting_ || !unavailable_) return;
  asking_ = true;
  while (unavailable_ && !quitting_) {
    const std::wstring text = Wide(MissingRuntimeMessage(*unavailable_));
    const int choice =
        ::MessageBoxW(nullptr, text.c_str(), Wide(options_.window.title).c_str(),
                      MB_CANCELTRYCONTINUE | MB_ICONERROR | MB_DEFBUTTON3 | MB_SETFOREGROUND);
    if (quitting_) break;
    if (choice == IDCONTINUE) {
      if (auto opened = OpenURL(kWebView2DownloadPage); !opened) {
        options_.logger->Warnf("shell: {}", opened.error().message());
      }
      continue;  // asked again, so that Try Again follows the installation
    }
    if (choice == IDTRYAGAIN) {
      options_.logger->Info("shell: looking for the WebView2 runtime again");
      if (StartWebView()) ::ShowWindow(hwnd_, SW_SHOW);
      continue;
    }
    // Cancel (or the box closed): the program cannot do what it is for; it ends.
    fatal_ = *unavailable_;
    options_.logger->Info("shell: quitting without a window, as the user chose");
    QuitOnThread();
    break;
  }
  asking_ = false;
}

void Win32Shell::ShowOnThread() {
  ::KillTimer(hwnd_, kWebViewGraceTimer);  // shown within the grace period: the page stays
  if (!host_ && !unavailable_) (void)StartWebView();  // a failure is recorded in unavailable_
  if (unavailable_) {
    AskAboutMissingWindow();
    return;
  }
  if (::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  ::ShowWindow(hwnd_, SW_SHOW);
  ::SetForegroundWindow(hwnd_);
  // Also when the window was active already (no WM_SETFOCUS follows then).
  if (host_) host_->MoveFocus();
}

void Win32Shell::QuitOnThread() {
  if (quitting_) return;
  quitting_ = true;
  // An open save dialog ends as cancelled.
  if (open_file_dialog_ != nullptr) open_file_dialog_->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
  ::PostQuitMessage(0);
}

void Win32Shell::HandleMessage(const std::string& text) {
  // The answer goes to the page that asked, and to no other.
  const std::uint64_t page = page_;
  RunPageCall(text, *options_.app, options_.logger, workers_, [this, page](std::string script) {
    Post([this, page, script = std::move(script)] {
      if (host_ && page == page_) host_->ExecuteScript(script);
    });
  });
}

// --- Dialogs and the browser ---

Result<fs::path> Win32Shell::SaveFileDialog(const app::SaveDialogOptions& options) {
  // The dialog runs its own loop on the window's thread, which must not be waiting here.
  if (OnUiThread()) return Failf("save dialog: called on the window's thread");
  auto waiter = std::make_shared<Waiter<Result<fs::path>>>();
  const bool posted = Post([this, options, waiter] {
    IFileSaveDialog* dialog = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&dialog));
    if (FAILED(hr) || dialog == nullptr) {
      waiter->Set(Failf("save dialog: {}", HresultText(hr)));
      return;
    }
    dialog->SetTitle(Wide(options.title).c_str());
    dialog->SetFileName(Wide(options.default_filename).c_str());
    std::wstring filter_name = Wide(options.filter_display_name);
    std::wstring filter_pattern = Wide(options.filter_pattern);
    if (!filter_pattern.empty()) {
      const COMDLG_FILTERSPEC file_type{filter_name.c_str(), filter_pattern.c_str()};
      dialog->SetFileTypes(1, &file_type);
      // "*.zip" -> "zip": a name typed without its ending gets it.
      if (const auto dot = filter_pattern.rfind(L'.'); dot != std::wstring::npos) {
        dialog->SetDefaultExtension(filter_pattern.substr(dot + 1).c_str());
      }
    }
    // App's proposal when it exists, else the user's Downloads folder.
    fs::path folder = options.default_directory;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) folder = KnownFolder(FOLDERID_Downloads);
    IShellItem* item = nullptr;
    if (!folder.empty() &&
        SUCCEEDED(::SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(&item)))) {
      dialog->SetFolder(item);
      item->Release();
    }
    FILEOPENDIALOGOPTIONS flags = 0;
    dialog->GetOptions(&flags);
    dialog->SetOptions(flags | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                       FOS_NOREADONLYRETURN);
    open_file_dialog_ = dialog;
    hr = dialog->Show(::IsWindowVisible(hwnd_) ? hwnd_ : nullptr);
    open_file_dialog_ = nullptr;
    fs::path chosen;
    if (SUCCEEDED(hr)) {
      IShellItem* result = nullptr;
      if (SUCCEEDED(dialog->GetResult(&result)) && result != nullptr) {
        PWSTR name = nullptr;
        if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &name))) chosen = name;
        ::CoTaskMemFree(name);
        result->Release();
      }
      waiter->Set(chosen);
    } else if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      waiter->Set(chosen);  // cancelled: an empty path
    } else {
      waiter->Set(Failf("save dialog: {}", HresultText(hr)));
    }
    dialog->Release();
  });
  if (!posted) return fs::path();  // the shell is closing: as if cancelled
  return waiter->Wait();
}

bool Win32Shell::AskQuestion(const std::string& title, const std::string& message) {
  // A message box runs its own loop on the asking thread, so it needs nothing of the window's
  // thread; the end of the shell answers it with "No" (CancelOpenQuestions).
  const DWORD thread = ::GetCurrentThreadId();
  {
    std::lock_guard lock(questions_mu_);
    if (questions_closed_) return false;
    question_threads_.insert(thread);
  }
  const int answer =
      ::MessageBoxW(nullptr, Wide(message).c_str(), Wide(title).c_str(),
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST);
  {
    std::lock_guard lock(questions_mu_);
    question_threads_.erase(thread);
  }
  return answer == IDYES;
}

void Win32Shell::CancelOpenQuestions() {
  std::lock_guard lock(questions_mu_);
  questions_closed_ = true;
  for (DWORD thread : question_threads_) {
    ::EnumThreadWindows(
        thread,
        [](HWND window, LPARAM) -> BOOL {
          ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
          return TRUE;
        },
        0);
  }
}

Result<> Win32Shell::OpenURL(const std::string& url) {
  // The shell's handlers may start COM servers on this thread.
  ComApartment com(COINIT_APARTMENTTHREADED);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    return Failf("open {}: {}", url, win::ErrorText(static_cast<DWORD>(::GetLastError())));
  }
  return Ok();
}

}  // namespace

Result<> RunShell(ShellOptions options) {
  Win32Shell shell(std::move(options));
  return shell.Run();
}

}  // namespace orvel::shell
