/*
 * Shows the program's page in a WebView2 control inside a parent window, talking to the runtime
 * through its COM interfaces. Create starts an asynchronous chain: OnEnvironment receives the
 * environment and asks for a controller, then OnController sets up the web view, registers the
 * handlers and loads the page. From then on ServePage answers the page's requests from
 * FrontendAssets, and text messages from the page go to on_message. The host and the handlers
 * share one State, which the handlers reach through weak pointers. State has no lock, so the
 * host's methods and the runtime's callbacks must run on one thread.
 */
#include "shell/webview2_host_windows.h"

#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/win32.h"
#include "shell/bridge.h"
#include "shell/webview2_abi_windows.h"

namespace orvel::shell {

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kLoaderDll[] = L"WebView2Loader.dll";
// Reloads of the page after its renderer ended, before the window gives up on it.
constexpr int kMaxReloads = 3;

// An owned COM interface pointer.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Taking the argument by value serves copy and move alike: the swap leaves the old pointer in
  // the parameter, whose destructor releases it. Self-assignment is harmless because the copy
  // holds its own reference.
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }
  // Takes a reference the caller already holds.
  static ComPtr Attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr Share(T* p) {
    if (p != nullptr) p->AddRef();
    return Attach(p);
  }
  void Reset() {
    // The member is cleared before Release runs, so code reached from that Release finds an empty
    // pointer and cannot release it twice.
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For calls that return an interface through an out parameter. The callee overwrites the pointer
  // without releasing it, so the old reference is dropped first.
  T** Out() {
    Reset();
    return &p_;
  }
  // Asks the object for another of its interfaces. The result is empty both when this pointer is
  // empty and when the object lacks the interface, so callers need just one test.
  template <typename U>
  ComPtr<U> As() const {
    ComPtr<U> out;
    if (p_ != nullptr && FAILED(p_->QueryInterface(U::kIid, reinterpret_cast<void**>(out.Out())))) {
      out.Reset();
    }
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A string the runtime allocated for us.
class CoString {
 public:
  // Strings returned through COM out parameters belong to the caller and come from the COM task
  // allocator, so they must be freed with it. Freeing null does nothing, which covers a getter
  // that failed.
  ~CoString() { ::CoTaskMemFree(p_); }
  // Use it for one call per object: unlike ComPtr::Out it does not free an earlier string.
  LPWSTR* Out() { return &p_; }
  std::string Utf8() const { return p_ != nullptr ? win::WideToUtf8(p_) : std::string(); }

 private:
  LPWSTR p_ = nullptr;
};

// The IUnknown part of a COM object of ours implementing `Interface`; it deletes itself (as
// `Derived`) at its last Release.
template <typename Derived, typename Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::kIid)) {
      *out = static_cast<Interface*>(this);
      // A successful QueryInterface hands the caller a reference of its own, which the caller must
      // release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --refs_;
    // The destructor is not virtual, so the delete has to go through Derived for its members, such
    // as a callback's function, to be destroyed.
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ~ComObject() = default;

 private:
  // Starts at 1: the creator already owns a reference. Wrap a new object with ComPtr::Attach,
  // which takes that reference over; Share would add a second one and the object would never be
  // deleted.
  std::atomic<ULONG> refs_{1};
};

// A COM object implementing one handler interface by calling a function.
template <typename T>
struct InvokeSignature;
// Drops the class and the calling convention from a pointer to a member function. An Invoke taking
// (HRESULT, ICoreWebView2Environment*) yields the plain type HRESULT(HRESULT,
// ICoreWebView2Environment*), which std::function accepts.
template <typename C, typename... A>
struct InvokeSignature<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
  using type = HRESULT(A...);
};

template <typename Interface, typename Signature>
class Callback;
// The specialization exists to unpack the signature into A..., so that Invoke can be declared with
// exactly the parameters of the interface's own method and override it.
template <typename Interface, typename... A>
class Callback<Interface, HRESULT(A...)> final
    : public ComObject<Callback<Interface, HRESULT(A...)>, Interface> {
 public:
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(A...)> fn_;
};

// Derives the signature from Interface::Invoke, so a lambda whose parameters do not fit fails to
// compile. The result owns the sole reference. Where a caller passes a temporary's get(), that
// reference ends with the statement, and the handler lives on through the reference the runtime
// took.
template <typename Interface, typename Fn>
ComPtr<Interface> MakeCallback(Fn fn) {
  using Signature = typename InvokeSignature<decltype(&Interface::Invoke)>::type;
  return ComPtr<Interface>::Attach(
      new Callback<Interface, Signature>(std::function<Signature>(std::move(fn))));
}

// The options handed to the runtime: the page's language; everything else at its default.
class EnvironmentOptions final
    : public ComObject<EnvironmentOptions, wv2::ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring language) : language_(std::move(language)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return Copy(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    return Set(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return Copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return Set(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return Copy(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return Set(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = single_sign_on_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    single_sign_on_ = allow;
    return S_OK;
  }

 private:
  // Gives the caller a copy it must free with CoTaskMemFree. The size includes the terminator:
  // L"en" takes (2 + 1) * 2 = 6 bytes.
  static HRESULT Copy(const std::wstring& from, LPWSTR* to) {
    if (to == nullptr) return E_POINTER;
    const std::size_t bytes = (from.size() + 1) * sizeof(wchar_t);
    *to = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (*to == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*to, from.c_str(), bytes);
    return S_OK;
  }
  static HRESULT Set(std::wstring& to, LPCWSTR from) {
    // A std::wstring cannot be assigned from a null pointer, so null is stored as an empty string.
    to = from != nullptr ? from : L"";
    return S_OK;
  }

  std::wstring arguments_;
  std::wstring language_;
  // The oldest runtime that has every interface the window uses (ICoreWebView2Controller2 is the
  // newest of them).
  std::wstring target_version_ = L"87.0.664.8";
  BOOL single_sign_on_ = FALSE;
};

}  // namespace

// The cast to unsigned keeps the usual hexadecimal form, since failure codes are negative as
// HRESULT. Win32 error 2, for example, becomes 0x80070002 through HRESULT_FROM_WIN32 and is
// printed that way.
std::string HresultText(HRESULT hr) {
  return fmt::format("HRESULT 0x{:08X} ({})", static_cast<std::uint32_t>(hr),
                     win::ErrorText(static_cast<DWORD>(hr)));
}

struct WebView2Host::State {
  WebViewSetup setup;
  WebViewEvents events;
  // Set once by Close and never cleared. Callbacks that arrive late test it before they touch the
  // rest.
  bool closed = false;
  bool focus_wanted = false;  // MoveFocus came before the web view existed
  // Counts over the host's whole life; a reload that works does not set it back.
  int reloads = 0;
  // These three are filled in this order as the callbacks arrive, and are empty before that and
  // after Close. An empty pointer therefore means "not yet" or "no longer".
  ComPtr<wv2::ICoreWebView2Environment> environment;
  ComPtr<wv2::ICoreWebView2Controller> controller;
  ComPtr<wv2::ICoreWebView2> webview;
  ComPtr<wv2::ICoreWebView2ExecuteScriptCompletedHandler> script_done;

  void Log(const std::string& line) const {
    if (events.on_log) events.on_log(line);
  }
  // Reports failures that come after Create has returned its result. Once the host is closed they
  // are dropped, as the owner no longer waits for a web view.
  void Failed(const std::string& what) {
    if (closed) return;
    if (events.on_failed) events.on_failed(what);
  }
  void FitToParent() const {
    // Before the controller exists there is nothing to size; OnController calls this again once it
    // does. After Close the pointer is empty too, so a late Resize does nothing.
    if (!controller) return;
    RECT bounds{};
    ::GetClientRect(setup.parent, &bounds);
    // A client rectangle starts at (0, 0), so a parent with an 800 by 600 client area gives bounds
    // of 0, 0, 800, 600 and the web view fills it.
    controller->put_Bounds(bounds);
  }
  void OnEnvironment(HRESULT hr, wv2::ICoreWebView2Environment* created,
                     const std::weak_ptr<State>& self);
  void OnController(HRESULT hr, wv2::ICoreWebView2Controller* created,
                    const std::weak_ptr<State>& self);
  HRESULT ServePage(wv2::ICoreWebView2WebResourceRequestedEventArgs* args) const;
};

// Returns as soon as the runtime has accepted the request, normally before there is a web view.
// Errors up to that point come back in the Result; later ones go to on_failed, and success to
// on_ready.
Result<std::unique_ptr<WebView2Host>> WebView2Host::Create(const WebViewSetup& setup,
                                                           WebViewEvents events) {
  auto state = std::make_shared<State>();
  state->setup = setup;
  state->events = std::move(events);
  // Handlers capture this weak pointer. A strong one would form a cycle, State to web view to
  // handler and back to State, that keeps all of them alive. Once the host is gone, lock() gives
  // null and the callback returns without doing anything.
  std::weak_ptr<State> weak = state;

  std::error_code ec;
  // A folder that already exists is no error here, so later starts pass through as well.
  fs::create_directories(setup.user_data_folder, ec);
  if (ec) {
    return Failf("create the web view's data folder {}: {}", setup.user_data_folder.string(),
                 ec.message());
  }
  const std::wstring user_data = setup.user_data_folder.wstring();
  auto options = ComPtr<wv2::ICoreWebView2EnvironmentOptions>::Attach(
      new EnvironmentOptions(win::Utf8ToWide(setup.language)));
  auto done = MakeCallback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [weak](HRESULT hr, wv2::ICoreWebView2Environment* environment) -> HRESULT {
        if (auto s = weak.lock()) s->OnEnvironment(hr, environment, weak);
        return S_OK;
      });

  // Microsoft's loader, when the program ships one, knows every way a runtime can be installed;
  // without it the installed Evergreen runtime found in the registry is started directly.
  const fs::path loader_path = setup.program_folder / kLoaderDll;
  HRESULT started = E_FAIL;
  // This overload does not throw. If the check itself fails, the loader counts as absent and the
  // installed runtime is used.
  if (fs::exists(loader_path, ec)) {
    HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
      return Failf("load {}: {}", loader_path.string(), win::ErrorText(::GetLastError()));
    }
    auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(reinterpret_cast<void*>(
        ::GetProcAddress(loader, wv2::kCreateEnvironmentWithOptionsExport)));
    if (create == nullptr) {
      return Failf("{}: no {}: {}", loader_path.string(), wv2::kCreateEnvironmentWithOptionsExport,
                   win::ErrorText(::GetLastError()));
    }
    state->Log(fmt::format("shell: starting WebView2 through {}", loader_path.string()));
    // The null first argument names no particular browser folder, which leaves finding the runtime
    // to the loader. The runtime takes its own references to the options and the handler, so both
    // locals may go when Create returns.
    started = create(nullptr, user_data.c_str(), options.get(), done.get());
  } else {
    // Only this branch uses setup.runtime; with the loader present its folder and version are not
    // looked at.
    const fs::path dll = setup.runtime.folder / WebView2EmbeddedDllPath();
    // The runtime's DLL loads its own dependencies from its folder.
    HMODULE client = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (client == nullptr) {
      // Read at once, because building the message makes further calls that may overwrite the
      // thread's last error.
      const DWORD error = ::GetLastError();
      return Failf("load {}: {}", dll.string(), HresultText(HRESULT_FROM_WIN32(error)));
    }
    auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(::GetProcAddress(client, wv2::kCreateEnvironmentInternalExport)));
    if (create == nullptr) {
      const DWORD error = ::GetLastError();
      return Failf("{}: no {}: {}", dll.string(), wv2::kCreateEnvironmentInternalExport,
                   HresultText(HRESULT_FROM_WIN32(error)));
    }
    state->Log(
        fmt::format("shell: starting WebView2 {} from {}", setup.runtime.version, dll.string()));
    started =
        create(true, wv2::kRuntimeTypeInstalled, user_data.c_str(), options.get(), done.get());
  }
  // This covers only the request. Whether an environment was really created is told later, through
  // the HRESULT passed to OnEnvironment.
  if (FAILED(started)) return Failf("create the WebView2 environment: {}", HresultText(started));
  return std::unique_ptr<WebView2Host>(new WebView2Host(std::move(state)));
}

void WebView2Host::State::OnEnvironment(HRESULT hr, wv2::ICoreWebView2Environment* created,
                                        const std::weak_ptr<State>& self) {
  // The host may have been closed while the runtime was still working. Going on would build a web
  // view in a parent window that may be going away.
  if (closed) return;
  if (FAILED(hr) || created == nullptr) {
    // Success with a null object is treated as a failure too. It has no error code of its own, so
    // E_POINTER stands in; otherwise the message would report a success code.
    Failed("create the WebView2 environment: " + HresultText(FAILED(hr) ? hr : E_POINTER));
    return;
  }
  // The argument is only lent for the duration of the callback, so State takes a reference of its
  // own to keep it.
  environment = ComPtr<wv2::ICoreWebView2Environment>::Share(created);
  auto done = MakeCallback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self](HRESULT result, wv2::ICoreWebView2Controller* controller) -> HRESULT {
        if (auto s = self.lock()) s->OnController(result, controller, self);
        return S_OK;
      });
  const HRESULT started = environment->CreateCoreWebView2Controller(setup.parent, done.get());
  if (FAILED(started)) Failed("create the web view: " + HresultText(started));
}

// The order matters: settings, handlers and the request filter must be in place before Navigate,
// because the page's very first request is already answered by ServePage. Visibility comes before
// focus.
void WebView2Host::State::OnController(HRESULT hr, wv2::ICoreWebView2Controller* created,
                                       const std::weak_ptr<State>& self) {
  if (closed) return;
  if (FAILED(hr) || created == nullptr) {
    Failed("create the web view: " + HresultText(FAILED(hr) ? hr : E_POINTER));
    return;
  }
  controller = ComPtr<wv2::ICoreWebView2Controller>::Share(created);
  if (HRESULT got = controller->get_CoreWebView2(webview.Out()); FAILED(got) || !webview) {
    Failed("get the web view: " + HresultText(FAILED(got) ? got : E_POINTER));
    return;
  }
  // No white flash while the page paints.
  if (auto controller2 = controller.As<wv2::ICoreWebView2Controller2>()) {
    // The colour's first field is alpha, so 255 makes it opaque. A runtime without
    // ICoreWebView2Controller2 keeps its default background, and the page works all the same.
    controller2->put_DefaultBackgroundColor(
        {255, setup.background_red, setup.background_green, setup.background_blue});
  }
  ComPtr<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview->get_Settings(settings.Out())) && settings) {
    // The page's bridge needs scripts and web messages. The remaining lines turn off what belongs
    // to a browser rather than to a program's window. All are set before Navigate, as such
    // settings take effect with the next navigation.
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }

  // The handlers stay for the web view's life; Close ends them all.
  wv2::EventRegistrationToken t{};

  webview->add_WebMessageReceived(
      MakeCallback<wv2::ICoreWebView2WebMessageReceivedEventHandler>(
          [self](wv2::ICoreWebView2*,
                 wv2::ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            auto s = self.lock();
            if (!s || s->closed || args == nullptr) return S_OK;
            // Only the page's top document calls the program. This event carries the top
            // document's messages only: a frame's messages arrive on its own ICoreWebView2Frame,
            // whose events this host never takes (no FrameCreated handler). The document must
            // also be the page itself, not whatever else the web view might show.
            CoString source;
            if (FAILED(args->get_Source(source.Out())) ||
                !PagePath(source.Utf8(), kWindowsPageOrigin)) {
              s->Log("bridge: ignoring a message from " + source.Utf8());
              return S_OK;
            }
            CoString text;
            // Fails when the page posted something other than a string: postMessage("x") gets
            // through as x, while postMessage({a: 1}) is logged and dropped.
            if (FAILED(args->TryGetWebMessageAsString(text.Out()))) {
              s->Log("bridge: ignoring a message that is not a text");
              return S_OK;
            }
            if (s->events.on_message) s->events.on_message(text.Utf8());
            return S_OK;
          })
          .get(),
      &t);

  webview->add_NavigationStarting(
      MakeCallback<wv2::ICoreWebView2NavigationStartingEventHandler>(
          [self](wv2::ICoreWebView2*,
                 wv2::ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            auto s = self.lock();
            if (!s || args == nullptr) return S_OK;
            CoString uri;
            BOOL user = FALSE;
            args->get_Uri(uri.Out());
            args->get_IsUserInitiated(&user);
            const std::string url = uri.Utf8();
            // The last argument tells whether a new window is asked for: false here, true in the
            // handler for new windows below.
            const NavigationDecision decision =
                DecideNavigation(url, kWindowsPageOrigin, user != FALSE, false);
            if (decision == NavigationDecision::kAllow) return S_OK;
            // Cancelled before anything else, so a link that goes to the user's browser does not
            // also replace the page in this window.
            args->put_Cancel(TRUE);
            if (decision == NavigationDecision::kOpenInBrowser && s->events.on_open_in_browser) {
              s->events.on_open_in_browser(url);
            } else {
              s->Log("shell: navigation to " + url + " refused");
            }
            return S_OK;
          })
          .get(),
      &t);

  webview->add_NewWindowRequested(
      MakeCallback<wv2::ICoreWebView2NewWindowRequestedEventHandler>(
          [self](wv2::ICoreWebView2*,
                 wv2::ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            auto s = self.lock();
            if (!s || args == nullptr) return S_OK;
            // No second window, ever: handled without a new web view means none opens.
            args->put_Handled(TRUE);
            CoString uri;
            BOOL user = FALSE;
            args->get_Uri(uri.Out());
            args->get_IsUserInitiated(&user);
            const std::string url = uri.Utf8();
            // Only kOpenInBrowser has an effect here. Even kAllow ends in the refusal below, since
            // a second window is never opened.
            if (DecideNavigation(url, kWindowsPageOrigin, user != FALSE, true) ==
                    NavigationDecision::kOpenInBrowser &&
                s->events.on_open_in_browser) {
              s->events.on_open_in_browser(url);
            } else {
              s->Log("shell: new window for " + url + " refused");
            }
            return S_OK;
          })
          .get(),
      &t);

  const std::wstring filter = win::Utf8ToWide(std::string(kWindowsPageOrigin) + "/*");
  webview->AddWebResourceRequestedFilter(filter.c_str(),
                                         wv2::COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview->add_WebResourceRequested(
      MakeCallback<wv2::ICoreWebView2WebResourceRequestedEventHandler>(
          [self](wv2::ICoreWebView2*,
                 wv2::ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            auto s = self.lock();
            if (!s || args == nullptr) return S_OK;
            return s->ServePage(args);
          })
          .get(),
      &t);

  webview->add_ProcessFailed(
      MakeCallback<wv2::ICoreWebView2ProcessFailedEventHandler>(
          [self](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            auto s = self.lock();
            if (!s || s->closed || args == nullptr) return S_OK;
            wv2::COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            // Without the browser process this web view cannot be used again, so a reload would be
            // pointless and the owner is told instead.
            if (kind == wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              s->Failed("the WebView2 browser process ended");
              return S_OK;
            }
            // Other kinds of process failure are ignored here, without a reload or a log line.
            if (kind == wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              // An empty window is of no use: load the page again, a few times at most.
              s->Log(fmt::format("shell: the page's process failed (kind {})",
                                 static_cast<int>(kind)));
              // The first three failures each load the page again, taking the counter from 0 to 3;
              // the fourth is only logged. The limit stops a page that crashes its renderer on
              // every load from reloading forever.
              if (s->reloads < kMaxReloads) {
                ++s->reloads;
                const std::wstring start =
                    win::Utf8ToWide(std::string(kWindowsPageOrigin) + "/index.html");
                s->webview->Navigate(start.c_str());
              }
            }
            return S_OK;
          })
          .get(),
      &t);

  // One handler that discards the result, made once and reused by each ExecuteScript call.
  script_done = MakeCallback<wv2::ICoreWebView2ExecuteScriptCompletedHandler>(
      [](HRESULT, LPCWSTR) -> HRESULT { return S_OK; });

  FitToParent();
  controller->put_IsVisible(TRUE);
  // Carries out a MoveFocus that came too early. Several early calls set the same flag and lead to
  // a single move.
  if (focus_wanted) {
    focus_wanted = false;
    controller->MoveFocus(wv2::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  const std::wstring start = win::Utf8ToWide(std::string(kWindowsPageOrigin) + "/index.html");
  if (HRESULT navigated = webview->Navigate(start.c_str()); FAILED(navigated)) {
    Failed("load the page: " + HresultText(navigated));
    return;
  }
  // Tells that the web view exists and has begun to load the page, not that the page has finished
  // loading.
  if (events.on_ready) events.on_ready();
}

// Answers a request under the page's origin from the built-in assets. A path without an asset gets
// a 404 rather than being left to the network, which is where a request without a response would
// go.
HRESULT WebView2Host::State::ServePage(
    wv2::ICoreWebView2WebResourceRequestedEventArgs* args) const {
  ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
  // The environment is empty after Close, so a request that arrives late is left alone instead of
  // using a null pointer.
  if (FAILED(args->get_Request(request.Out())) || !request || !environment) return S_OK;
  CoString uri;
  request->get_Uri(uri.Out());
  // Kept in a named string because the path below is a string_view that may point into it.
  const std::string url = uri.Utf8();
  const std::optional<std::string_view> path = PagePath(url, kWindowsPageOrigin);
  const Asset* asset = path ? FindAsset(FrontendAssets(), *path) : nullptr;
  ComPtr<wv2::ICoreWebView2WebResourceResponse> response;
  if (asset == nullptr) {
    Log("shell: not found: " + url);
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", nullptr, response.Out());
  } else {
    // The stream holds its own copy; the page's files are small.
    auto stream = ComPtr<IStream>::Attach(::SHCreateMemStream(
        reinterpret_cast<const BYTE*>(asset->data.data()), static_cast<UINT>(asset->data.size())));
    const std::wstring headers = win::Utf8ToWide(PageResponseHeaders(ContentType(asset->path)));
    environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                           response.Out());
  }
  if (response) args->put_Response(response.get());
  return S_OK;
}

// Close may already have been called by the owner; the second call returns at once.
WebView2Host::~WebView2Host() { Close(); }

void WebView2Host::ExecuteScript(const std::string& script) {
  // Scripts sent before the web view exists are dropped, not queued, so callers should wait for
  // on_ready or check ready().
  if (state_->closed || !state_->webview) return;
  const std::wstring text = win::Utf8ToWide(script);
  state_->webview->ExecuteScript(text.c_str(), state_->script_done.get());
}

void WebView2Host::Resize() { state_->FitToParent(); }

void WebView2Host::MoveFocus() {
  if (state_->closed) return;
  if (!state_->controller) {
    state_->focus_wanted = true;
    return;
  }
  if (HRESULT hr = state_->controller->MoveFocus(wv2::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      FAILED(hr)) {
    state_->Log("shell: move the focus into the page: " + HresultText(hr));
  }
}

bool WebView2Host::ready() const { return !state_->closed && state_->webview; }

void WebView2Host::Close() {
  if (state_->closed) return;
  // Set before the controller is closed, so that callbacks raised during the shutdown already see
  // a closed host.
  state_->closed = true;
  // Closing the controller ends the web view and drops the runtime's references to our handlers.
  if (state_->controller) state_->controller->Close();
  // Released after the controller's Close, which needs the controller alive. The empty pointers
  // then turn later calls such as Resize into no-ops.
  state_->webview.Reset();
  state_->controller.Reset();
  state_->environment.Reset();
}

}  // namespace orvel::shell
