// Stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, used only by tests: the runtime
// cannot run under wine, so this DLL plays its part towards the desktop program. It exports the
// runtime's environment entry point, hands out an environment, a controller and a web view that
// do what the window asks of them, and then plays a page: it requests the page's files through
// the window's resource handler, tries navigations the window must refuse, and posts messages as
// the page would. Everything it sees is written, a line each, to the file named by
// ORVEL_WEBVIEW2_STANDIN_LOG, which the test reads.
//
// The objects are plain structs whose first member is a vtable we fill ourselves: every slot
// answers E_NOTIMPL except the ones the window uses, found through the program's own interface
// declarations. Callbacks are called on the creating thread through its message loop (a thread
// timer), as the runtime does.
#include <windows.h>

#include <objidl.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/webview2_abi_windows.h"

namespace wv2 = orvel::shell::wv2;

namespace {

// --- The record the test reads ---

std::string Narrow(const wchar_t* text) {
  // A null pointer gives an empty string, so optional texts can be recorded without a check at the
  // call.
  if (text == nullptr) return {};
  // With length -1 the count includes the terminating null: "abc" gives n = 4 and a string of 3. A
  // failed conversion gives 0 and an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The way back from Narrow, with the same counting of the terminator. Text ends at its first null
// character.
std::wstring Widen(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

// Appends one line and closes the file again, so the test can read the record while the program
// still runs. The mutex keeps lines from different threads whole. Without the environment variable
// the line is dropped.
void Record(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  wchar_t path[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"ORVEL_WEBVIEW2_STANDIN_LOG", path, MAX_PATH) == 0) return;
  // Binary mode keeps the line end a single line feed instead of a carriage return and line feed.
  if (std::FILE* f = ::_wfopen(path, L"ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// Copies a text for a caller that will free it with CoTaskMemFree, as COM expects of returned
// strings, hence this allocator. The extra character is the terminator.
LPWSTR CoCopy(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

// --- Work on the creating thread's message loop ---

std::mutex queue_mu;
// Guarded by queue_mu and run first in, first out, so events reach the window in the order they
// were queued.
std::deque<std::function<void()>> queue;

// The first timer to fire empties the whole queue, including work that the running work adds.
// Timers set for those items then find the queue empty and only remove themselves.
void CALLBACK RunQueued(HWND, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(nullptr, timer);
  for (;;) {
    std::function<void()> work;
    {
      // The lock covers only taking the item. Work often calls Later, which locks the same mutex,
      // so holding it during work() would deadlock.
      std::lock_guard lock(queue_mu);
      if (queue.empty()) return;
      work = std::move(queue.front());
      queue.pop_front();
    }
    work();
  }
}

// A timer without a window belongs to the thread that sets it, so this must be called on the
// thread whose message loop is to run the work. The item is queued before the timer is set, so the
// timer finds it.
void Later(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mu);
    queue.push_back(std::move(work));
  }
  ::SetTimer(nullptr, 0, 1, RunQueued);
}

// --- Objects with vtables of our own ---

// Itanium C++ ABI (GCC, also for mingw): a pointer to a virtual member function holds one plus
// the byte offset of its vtable slot.
template <typename Method>
std::size_t SlotOf(Method method) {
  // On a 64-bit build slot 3 is held as ptr = 25, and (25 - 1) / 8 gives 3 back.
  struct Representation {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  // Stops the build where member pointers have another size, since the slot numbers would then be
  // wrong.
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation r;
  std::memcpy(&r, &method, sizeof(r));
  return (r.ptr - 1) / sizeof(void*);
}

// Sits in slots of many signatures. That works where the caller cleans up the arguments, as in the
// x64 Windows convention.
HRESULT STDMETHODCALLTYPE NotImplemented() { return E_NOTIMPL; }

struct Object {
  // Must stay the first member, and the struct must have no virtual functions: a COM caller reads
  // the vtable pointer from the object's first word.
  void* const* vtable;
  // Starts at one, the reference owned by whoever called NewObject.
  std::atomic<ULONG> refs{1};
  std::vector<IID> iids;  // besides IUnknown
  // Runs just before the object is deleted, while its fields can still be read.
  std::function<void()> on_last_release;
  void (*destroy)(Object*) = nullptr;  // deletes the object as the type it was made as
};

// Gives out the same pointer for each interface the object lists, since one vtable serves them
// all. Any other id gets E_NOINTERFACE and a null pointer.
HRESULT STDMETHODCALLTYPE QueryInterface(Object* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  bool known = IsEqualIID(iid, IID_IUnknown);
  for (const IID& own : self->iids) known = known || IsEqualIID(iid, own);
  if (!known) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The caller owns this added reference and must release it.
  ++self->refs;
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE AddRef(Object* self) { return ++self->refs; }
ULONG STDMETHODCALLTYPE Release(Object* self);

// Starts with every slot answering E_NOTIMPL, then puts the three IUnknown methods in slots 0 to
// 2, the order COM fixes. Set replaces further slots by interface method.
struct VTable {
  void* slots[128];
  VTable() {
    for (void*& slot : slots) slot = reinterpret_cast<void*>(&NotImplemented);
    slots[0] = reinterpret_cast<void*>(&QueryInterface);
    slots[1] = reinterpret_cast<void*>(&AddRef);
    slots[2] = reinterpret_cast<void*>(&Release);
  }
  template <typename Method, typename Fn>
  VTable& Set(Method method, Fn* fn) {
    // The cast drops the type, so the compiler does not compare signatures. The function must take
    // the object first and then the method's own parameters. The slot index must stay below 128.
    slots[SlotOf(method)] = reinterpret_cast<void*>(fn);
    return *this;
  }
};

template <typename Interface>
Interface* As(Object* object) {
  // Only reinterprets the pointer and adds no reference. It works because the vtable pointer is at
  // the object's start.
  return reinterpret_cast<Interface*>(object);
}

// --- Plain value objects: event arguments, requests, responses, settings ---

struct Args : Object {
  // One struct serves several kinds of event, and each uses only the fields its vtable reaches: a
  // navigation uses uri, user_initiated and cancel, a message uses source and message.
  std::wstring uri;
  std::wstring source;
  std::wstring message;
  BOOL user_initiated = FALSE;
  // Set by the window's handler through put_Cancel. It stays FALSE when no handler objects, which
  // is recorded as allowed.
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
  Object* request = nullptr;   // web resource request
  Object* response = nullptr;  // the window's answer
};

// The count is copied to `left` because the object may be gone by the return. The callback comes
// before destroy since it still reads the object's fields.
ULONG STDMETHODCALLTYPE Release(Object* self) {
  const ULONG left = --self->refs;
  if (left == 0) {
    if (self->on_last_release) self->on_last_release();
    self->destroy(self);
  }
  return left;
}

// Shared by the navigation, new-window and request tables, all of which keep their address in
// Args::uri. The caller gets its own copy to free.
HRESULT STDMETHODCALLTYPE GetUri(Args* self, LPWSTR* out) {
  *out = CoCopy(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GetSource(Args* self, LPWSTR* out) {
  *out = CoCopy(self->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GetMessageText(Args* self, LPWSTR* out) {
  *out = CoCopy(self->message);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GetUserInitiated(Args* self, BOOL* out) {
  *out = self->user_initiated;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutCancel(Args* self, BOOL cancel) {
  self->cancel = cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutHandled(Args* self, BOOL handled) {
  self->handled = handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GetRequest(Args* self, Object** out) {
  // A returned interface pointer carries a reference, which the caller releases.
  ++self->request->refs;
  *out = self->request;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutResponse(Args* self, Object* response) {
  // The new reference is taken before the old one is dropped. Setting the same response twice then
  // goes from 1 to 2 and back to 1, instead of reaching 0 and deleting it.
  if (response != nullptr) ++response->refs;
  if (self->response != nullptr) Release(self->response);
  self->response = response;
  return S_OK;
}

struct Response : Args {
  // Holds a reference taken in CreateResponse and dropped by on_last_release, so Fetch can read
  // the stream after the window has let go of it.
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
};

const VTable& MessageArgsTable() {
  // Set returns a reference to the temporary, which is copied into `table` before it ends. Objects
  // point into this static copy, so it must live as long as they do. The other tables are built
  // the same way.
  static const VTable table =
      VTable()
          .Set(&wv2::ICoreWebView2WebMessageReceivedEventArgs::get_Source, &GetSource)
          .Set(&wv2::ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString,
               &GetMessageText);
  return table;
}
const VTable& NavigationArgsTable() {
  static const VTable table =
      VTable()
          .Set(&wv2::ICoreWebView2NavigationStartingEventArgs::get_Uri, &GetUri)
          .Set(&wv2::ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated,
               &GetUserInitiated)
          .Set(&wv2::ICoreWebView2NavigationStartingEventArgs::put_Cancel, &PutCancel);
  return table;
}
const VTable& NewWindowArgsTable() {
  static const VTable table =
      VTable()
          .Set(&wv2::ICoreWebView2NewWindowRequestedEventArgs::get_Uri, &GetUri)
          .Set(&wv2::ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated,
               &GetUserInitiated)
          .Set(&wv2::ICoreWebView2NewWindowRequestedEventArgs::put_Handled, &PutHandled);
  return table;
}
const VTable& RequestTable() {
  static const VTable table = VTable().Set(&wv2::ICoreWebView2WebResourceRequest::get_Uri, &GetUri);
  return table;
}
const VTable& ResourceArgsTable() {
  static const VTable table =
      VTable()
          .Set(&wv2::ICoreWebView2WebResourceRequestedEventArgs::get_Request, &GetRequest)
          .Set(&wv2::ICoreWebView2WebResourceRequestedEventArgs::put_Response, &PutResponse);
  return table;
}
const VTable& ResponseTable() {
  static const VTable table;  // the window only creates and hands it back
  return table;
}

template <typename T = Args>
T* NewObject(const VTable& table, IID iid) {
  // The new object has one reference, owned by the caller.
  auto* object = new T();
  object->vtable = table.slots;
  // Remembers T, as Object has no virtual destructor and deleting through the base would not
  // destroy the strings and lists of T. Without captures the lambda converts to a plain function
  // pointer.
  object->destroy = [](Object* o) { delete static_cast<T*>(o); };
  object->iids = {iid};
  return object;
}

// Accepts a setting without recording it. The three settings with functions of their own below
// leave a line, such as "setting DevTools 0".
HRESULT STDMETHODCALLTYPE SettingsPut(Object*, BOOL) { return S_OK; }
struct Settings : Args {};
// Made on the first GetSettings and then shared. Its first reference is never given away, so the
// window's releases do not delete it.
Settings* settings_object = nullptr;

HRESULT STDMETHODCALLTYPE PutDevTools(Object*, BOOL on) {
  Record("setting DevTools " + std::to_string(on));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutContextMenus(Object*, BOOL on) {
  Record("setting ContextMenus " + std::to_string(on));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutHostObjects(Object*, BOOL on) {
  Record("setting HostObjects " + std::to_string(on));
  return S_OK;
}

const VTable& SettingsTable() {
  using S = wv2::ICoreWebView2Settings;
  static const VTable table = VTable()
                                  .Set(&S::put_IsScriptEnabled, &SettingsPut)
                                  .Set(&S::put_IsWebMessageEnabled, &SettingsPut)
                                  .Set(&S::put_AreDefaultScriptDialogsEnabled, &SettingsPut)
                                  .Set(&S::put_IsStatusBarEnabled, &SettingsPut)
                                  .Set(&S::put_AreDevToolsEnabled, &PutDevTools)
                                  .Set(&S::put_AreDefaultContextMenusEnabled, &PutContextMenus)
                                  .Set(&S::put_AreHostObjectsAllowed, &PutHostObjects)
                                  .Set(&S::put_IsZoomControlEnabled, &SettingsPut)
                                  .Set(&S::put_IsBuiltInErrorPageEnabled, &SettingsPut);
  return table;
}

// --- The web view ---

struct WebView : Args {
  // AddHandler takes a reference for each entry in these lists, and events call them in the order
  // they were added.
  std::vector<wv2::ICoreWebView2WebMessageReceivedEventHandler*> on_message;
  std::vector<wv2::ICoreWebView2NavigationStartingEventHandler*> on_navigation;
  std::vector<wv2::ICoreWebView2NewWindowRequestedEventHandler*> on_new_window;
  std::vector<wv2::ICoreWebView2WebResourceRequestedEventHandler*> on_resource;
  std::vector<std::wstring> filters;
  // Set by the first navigation, so that the page is played once only.
  bool played = false;
};
struct Environment : Args {};
Environment* environment_object = nullptr;
// Keeps the reference from NewObject. Queued work holds plain pointers to the view and relies on
// this reference to keep it alive.
WebView* webview_object = nullptr;

template <typename Handler>
HRESULT STDMETHODCALLTYPE AddHandler(std::vector<Handler*>& list, Handler* handler,
                                     wv2::EventRegistrationToken* token) {
  // The caller may release its own reference as soon as the registration returns, so the list
  // needs one.
  handler->AddRef();
  list.push_back(handler);
  // The token is the handler's position counted from one, so the first gets 1 and none gets 0.
  if (token != nullptr) token->value = static_cast<std::int64_t>(list.size());
  return S_OK;
}
// A vtable slot needs a function of its exact signature, so each event has a small one that picks
// its list and leaves the rest to AddHandler.
HRESULT STDMETHODCALLTYPE AddMessage(WebView* self,
                                     wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                     wv2::EventRegistrationToken* t) {
  return AddHandler(self->on_message, h, t);
}
HRESULT STDMETHODCALLTYPE AddNavigation(WebView* self,
                                        wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                        wv2::EventRegistrationToken* t) {
  return AddHandler(self->on_navigation, h, t);
}
HRESULT STDMETHODCALLTYPE AddNewWindow(WebView* self,
                                       wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                                       wv2::EventRegistrationToken* t) {
  return AddHandler(self->on_new_window, h, t);
}
HRESULT STDMETHODCALLTYPE AddResource(WebView* self,
                                      wv2::ICoreWebView2WebResourceRequestedEventHandler* h,
                                      wv2::EventRegistrationToken* t) {
  return AddHandler(self->on_resource, h, t);
}
HRESULT STDMETHODCALLTYPE AddProcessFailed(WebView*, IUnknown* h, wv2::EventRegistrationToken* t) {
  h->AddRef();  // kept for the life of the process; the page's process never fails here
  if (t != nullptr) t->value = 1;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE AddFilter(WebView* self, LPCWSTR uri,
                                    wv2::COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  Record("filter " + Narrow(uri) + " " + std::to_string(static_cast<int>(context)));
  // Keeps a copy for Matches, which decides whether a fetch reaches the window's handlers at all.
  self->filters.push_back(uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GetSettings(WebView*, Object** out) {
  if (settings_object == nullptr) {
    settings_object = NewObject<Settings>(SettingsTable(), wv2::ICoreWebView2Settings::kIid);
  }
  ++settings_object->refs;
  *out = settings_object;
  return S_OK;
}
void PostFromPage(WebView* view, const std::wstring& source, const std::string& message);

// The page's part in the desktop program's self-test (orvel-vpn --self-test), played as the page's
// bridge would: the self-test's script asks the page to call GetVersion of App; the call goes to
// the program like any of the page's calls, and what its answering script carries goes back to
// the program in the self-test's message.
constexpr int kSelfTestCallId = 9001;
std::wstring page_start;  // the page's address, as the window navigated to it

// Plays two steps, told apart by the script's text. The self-test's script makes the page call
// GetVersion with id 9001; the script that answers that id makes it post the result. Other scripts
// are ignored.
void PlaySelfTest(WebView* view, const std::string& script) {
  if (script.find("__orvelSelfTest") != std::string::npos) {
    // Queued so that ExecuteScript returns first; otherwise the window's message handler would run
    // inside its own call.
    Later([view] {
      PostFromPage(view, page_start,
                   R"({"id":)" + std::to_string(kSelfTestCallId) +
                       R"(,"method":"GetVersion","args":[]})");
    });
    return;
  }
  // "window.orvel&&window.orvel.__resolve(9001,true,<value>)"
  const std::string answer = "__resolve(" + std::to_string(kSelfTestCallId) + ",";
  // The searched text ends with a comma, so an answer to id 90010 is not taken for 9001.
  const auto at = script.find(answer);
  if (at == std::string::npos || script.empty() || script.back() != ')') return;
  // For "__resolve(9001,true,[1,2])" this leaves "true,[1,2])", and dropping the last character
  // gives "true,[1,2]".
  std::string rest = script.substr(at + answer.size());
  rest.pop_back();
  const bool ok = rest.rfind("true,", 0) == 0;
  // Only the first comma separates, so the value "[1,2]" keeps its own. Without a comma, npos + 1
  // wraps to 0 and the whole rest is the value.
  const std::string value = rest.substr(rest.find(',') + 1);
  // The value goes into the message unquoted, as it is already JSON text in the script.
  Later([view, ok, value] {
    PostFromPage(view, page_start,
                 std::string(R"({"orvelSelfTest":"GetVersion","ok":)") + (ok ? "true" : "false") +
                     R"(,"value":)" + value + "}");
  });
}

HRESULT STDMETHODCALLTYPE ExecuteScript(WebView* self, LPCWSTR script,
                                        wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) {
  // No script is run: the text is recorded, checked for the self-test, and completed with the
  // result "null".
  Record("script " + Narrow(script));
  PlaySelfTest(self, Narrow(script));
  if (done != nullptr) {
    // Keeps the completion handler alive until the queued call has used it; the matching Release
    // follows the Invoke. A self-test message was queued earlier and so arrives before this
    // completion.
    done->AddRef();
    Later([done] {
      done->Invoke(S_OK, L"null");
      done->Release();
    });
  }
  return S_OK;
}

// A filter "https://host/*" matches what starts with "https://host/".
bool Matches(const std::vector<std::wstring>& filters, const std::wstring& uri) {
  for (const std::wstring& f : filters) {
    // rfind from position 0 can match only at the start, which makes this a prefix test. A filter
    // without a star at its end matches nothing here.
    if (!f.empty() && f.back() == L'*' && uri.rfind(f.substr(0, f.size() - 1), 0) == 0) {
      return true;
    }
  }
  return false;
}

// Asks the window for `uri` as the page would; records what it answered and returns the body.
std::string Fetch(WebView* view, const std::wstring& uri) {
  // An address outside the filters never reaches the handlers, and the caller gets an empty body.
  if (!Matches(view->filters, uri)) {
    Record("fetch " + Narrow(uri.c_str()) + " unfiltered");
    return {};
  }
  auto* request = NewObject(RequestTable(), wv2::ICoreWebView2WebResourceRequest::kIid);
  request->uri = uri;
  auto* args =
      NewObject(ResourceArgsTable(), wv2::ICoreWebView2WebResourceRequestedEventArgs::kIid);
  args->request = request;
  // Handlers run synchronously, so an answer must be in args->response when the loop ends. Later
  // answers are not waited for.
  for (auto* handler : view->on_resource) {
    handler->Invoke(As<wv2::ICoreWebView2>(view),
                    As<wv2::ICoreWebView2WebResourceRequestedEventArgs>(args));
  }
  std::string body;
  // The cast relies on the window answering with an object made by CreateResponse.
  if (auto* response = static_cast<Response*>(args->response)) {
    if (response->content != nullptr) {
      char buffer[4096];
      ULONG got = 0;
      // A stream may report its end with S_FALSE, which still counts as success, so the loop also
      // stops when no bytes came.
      while (SUCCEEDED(response->content->Read(buffer, sizeof(buffer), &got)) && got > 0) {
        body.append(buffer, got);
      }
    }
    std::string headers = Narrow(response->headers.c_str());
    // Keeps the record to one line per fetch: "A: 1\r\nB: 2" becomes "A: 1||B: 2".
    for (char& c : headers) {
      if (c == '\r' || c == '\n') c = '|';
    }
    Record("fetch " + Narrow(uri.c_str()) + " " + std::to_string(response->status) + " " +
           std::to_string(body.size()) + " [" + headers + "]");
  } else {
    Record("fetch " + Narrow(uri.c_str()) + " no-response");
  }
  // args->request took no reference of its own, so the request is released separately.
  Release(args);
  Release(request);
  return body;
}

// Asks the handlers about a navigation and records the verdict; nothing is loaded. The window's
// own call to navigate arrives in NavigateTo instead.
void Navigate(WebView* view, const std::wstring& uri, BOOL user) {
  auto* args =
      NewObject(NavigationArgsTable(), wv2::ICoreWebView2NavigationStartingEventArgs::kIid);
  args->uri = uri;
  args->user_initiated = user;
  for (auto* handler : view->on_navigation) {
    handler->Invoke(As<wv2::ICoreWebView2>(view),
                    As<wv2::ICoreWebView2NavigationStartingEventArgs>(args));
  }
  Record("navigation " + Narrow(uri.c_str()) + " user=" + std::to_string(user) +
         (args->cancel ? " cancelled" : " allowed"));
  Release(args);
}

// Like Navigate, but the handler answers through put_Handled. No window opens in either case.
void NewWindow(WebView* view, const std::wstring& uri, BOOL user) {
  auto* args = NewObject(NewWindowArgsTable(), wv2::ICoreWebView2NewWindowRequestedEventArgs::kIid);
  args->uri = uri;
  args->user_initiated = user;
  for (auto* handler : view->on_new_window) {
    handler->Invoke(As<wv2::ICoreWebView2>(view),
                    As<wv2::ICoreWebView2NewWindowRequestedEventArgs>(args));
  }
  Record("new-window " + Narrow(uri.c_str()) + (args->handled ? " handled" : " open"));
  Release(args);
}

// Delivers a message with `source` as the address the window sees for its sender. Nothing is
// recorded here; an answer shows up when the window calls ExecuteScript.
void PostFromPage(WebView* view, const std::wstring& source, const std::string& message) {
  auto* args = NewObject(MessageArgsTable(), wv2::ICoreWebView2WebMessageReceivedEventArgs::kIid);
  args->source = source;
  args->message = Widen(message);
  for (auto* handler : view->on_message) {
    handler->Invoke(As<wv2::ICoreWebView2>(view),
                    As<wv2::ICoreWebView2WebMessageReceivedEventArgs>(args));
  }
  Release(args);
}

// What the page does once loaded, the way a page and its user would.
void PlayThePage(WebView* view, const std::wstring& start) {
  Navigate(view, start, FALSE);
  // An empty body, from a refused or failed fetch, contains no asset name, so the asset requests
  // below are skipped.
  const std::string index = Fetch(view, start);
  // The page's first script or style sheet, as the page names it ("./assets/index-abc.js").
  const auto at = index.find("./assets/");
  if (at != std::string::npos) {
    const auto end = index.find('"', at);
    // Skips the "./" and stops before the closing quote, so "./assets/index-abc.js" becomes
    // "assets/index-abc.js".
    const std::string asset = index.substr(at + 2, end - at - 2);
    const std::wstring origin = start.substr(0, start.find(L'/', 8));
    Fetch(view, origin + L"/" + Widen(asset));
    // A missing file and then a path that climbs above the root, to record how the resource
    // handler answers each.
    Fetch(view, origin + L"/assets/no-such-file.js");
    Fetch(view, origin + L"/../index.html");
  }
  // Foreign addresses come both with and without a user's click, since the handler can read that
  // flag and treat them differently.
  Navigate(view, L"https://example.com/elsewhere", FALSE);
  Navigate(view, L"http://example.com/", TRUE);
  Navigate(view, L"file:///C:/windows/win.ini", TRUE);
  NewWindow(view, L"https://example.com/popup", FALSE);
  // The page's own address is tried as a popup too, to show whether the window treats it
  // differently from a foreign one.
  NewWindow(view, start, FALSE);
  // Calls: one from a frame that is not the page's, then the page's own.
  PostFromPage(view, L"https://evil.example/", R"({"id":7,"method":"GetVersion","args":[]})");
  PostFromPage(view, start, R"({"id":1,"method":"GetVersion","args":[]})");
  // An unknown method and text that is not JSON are delivered like any other message.
  PostFromPage(view, start, R"({"id":2,"method":"NoSuchMethod","args":[]})");
  PostFromPage(view, start, R"(not json)");
  // Marks the end of the page's own steps. Completions queued meanwhile run after this line,
  // unless a handler runs a message loop itself.
  Record("played");
}

HRESULT STDMETHODCALLTYPE NavigateTo(WebView* self, LPCWSTR uri) {
  Record("navigate " + Narrow(uri));
  // Follows each navigation, while the page being played keeps the address it started with.
  page_start = uri;
  if (!self->played) {
    self->played = true;
    // Copied because the caller's string may be gone when the queued work runs.
    std::wstring start = uri;
    Later([self, start] { PlayThePage(self, start); });
  }
  return S_OK;
}

const VTable& WebViewTable() {
  using W = wv2::ICoreWebView2;
  // No method that removes a handler is set, so a registered handler stays in its list.
  static const VTable table = VTable()
                                  .Set(&W::get_Settings, &GetSettings)
                                  .Set(&W::Navigate, &NavigateTo)
                                  .Set(&W::add_NavigationStarting, &AddNavigation)
                                  .Set(&W::add_ProcessFailed, &AddProcessFailed)
                                  .Set(&W::ExecuteScript, &ExecuteScript)
                                  .Set(&W::add_WebMessageReceived, &AddMessage)
                                  .Set(&W::add_NewWindowRequested, &AddNewWindow)
                                  .Set(&W::add_WebResourceRequested, &AddResource)
                                  .Set(&W::AddWebResourceRequestedFilter, &AddFilter);
  return table;
}

// --- The controller ---

struct Controller : Args {};

HRESULT STDMETHODCALLTYPE PutVisible(Controller*, BOOL visible) {
  Record("visible " + std::to_string(visible));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutBounds(Controller*, RECT bounds) {
  // Only the size is recorded: left 10, right 810, top 0 and bottom 600 give "bounds 800x600".
  Record("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
         std::to_string(bounds.bottom - bounds.top));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE GetWebView(Controller*, Object** out) {
  // CreateController makes the view before it hands out the controller, so there is one to return
  // here.
  ++webview_object->refs;
  *out = webview_object;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE CloseController(Controller*) {
  // Only leaves a line; the view and its handlers stay as they are.
  Record("closed");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE MoveFocus(Controller*, wv2::COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  Record("focus " + std::to_string(static_cast<int>(reason)));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE PutBackground(Controller*, wv2::COREWEBVIEW2_COLOR color) {
  // Written as red, green, blue and then alpha, so opaque black reads "0,0,0,255".
  Record("background " + std::to_string(color.R) + "," + std::to_string(color.G) + "," +
         std::to_string(color.B) + "," + std::to_string(color.A));
  return S_OK;
}

const VTable& ControllerTable() {
  using C = wv2::ICoreWebView2Controller2;
  // Filled from the second controller interface, which extends the first, so the same slots serve
  // callers of either one.
  static const VTable table = VTable()
                                  .Set(&C::put_IsVisible, &PutVisible)
                                  .Set(&C::put_Bounds, &PutBounds)
                                  .Set(&C::Close, &CloseController)
                                  .Set(&C::get_CoreWebView2, &GetWebView)
                                  .Set(&C::MoveFocus, &MoveFocus)
                                  .Set(&C::put_DefaultBackgroundColor, &PutBackground);
  return table;
}

// --- The environment ---

HRESULT STDMETHODCALLTYPE
CreateController(Environment*, HWND parent,
                 wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  // Stays empty when the class name cannot be read. The recorded name tells the test which window
  // was given as parent.
  wchar_t cls[128] = {};
  ::GetClassNameW(parent, cls, 128);
  Record("controller parent=" + Narrow(cls));
  // Must exist before the callback below runs, because the window asks the controller for it. A
  // further call replaces it.
  webview_object = NewObject<WebView>(WebViewTable(), wv2::ICoreWebView2::kIid);
  auto* controller = NewObject<Controller>(ControllerTable(), wv2::ICoreWebView2Controller::kIid);
  // Lets the window query for the extended interface, through which it sets the background colour.
  controller->iids.push_back(wv2::ICoreWebView2Controller2::kIid);
  done->AddRef();
  // Runs after this function has returned S_OK, so the window gets its controller from the message
  // loop.
  Later([done, controller] {
    done->Invoke(S_OK, As<wv2::ICoreWebView2Controller>(controller));
    done->Release();
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CreateResponse(Environment*, IStream* content, int status, LPCWSTR reason,
                                         LPCWSTR headers, Object** out) {
  auto* response =
      NewObject<Response>(ResponseTable(), wv2::ICoreWebView2WebResourceResponse::kIid);
  response->content = content;
  if (content != nullptr) content->AddRef();
  response->status = status;
  // A wide string cannot be built from a null pointer, so a missing text becomes an empty one.
  response->reason = reason != nullptr ? reason : L"";
  response->headers = headers != nullptr ? headers : L"";
  // Captures the plain pointer. A counted reference to itself would keep the count from ever
  // reaching zero.
  response->on_last_release = [response] {
    if (response->content != nullptr) response->content->Release();
  };
  *out = response;
  return S_OK;
}

const VTable& EnvironmentTable() {
  using E = wv2::ICoreWebView2Environment;
  static const VTable table = VTable()
                                  .Set(&E::CreateCoreWebView2Controller, &CreateController)
                                  .Set(&E::CreateWebResourceResponse, &CreateResponse);
  return table;
}

}  // namespace

// Exported with C linkage so that the program can look it up by its plain name. It records the
// arguments, creates the environment and returns; the completion handler gets the environment
// later, from the message loop.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  std::string language = "(no options)";
  if (options != nullptr) {
    wv2::ICoreWebView2EnvironmentOptions* typed = nullptr;
    // The query adds a reference, released below. If it or get_Language fails, the record keeps
    // "(no options)".
    if (SUCCEEDED(options->QueryInterface(wv2::ICoreWebView2EnvironmentOptions::kIid,
                                          reinterpret_cast<void**>(&typed)))) {
      LPWSTR value = nullptr;
      if (SUCCEEDED(typed->get_Language(&value))) language = Narrow(value);
      ::CoTaskMemFree(value);
      typed->Release();
    }
  }
  // Recorded before the handler is checked, so a call without one still leaves a line.
  Record("create check=" + std::to_string(check_running_instance) +
         " type=" + std::to_string(runtime_type) + " language=" + language +
         " data=" + Narrow(user_data_folder));
  if (done == nullptr) return E_POINTER;
  environment_object =
      NewObject<Environment>(EnvironmentTable(), wv2::ICoreWebView2Environment::kIid);
  // Held for the queued call, as the caller may drop its own reference once this function returns.
  done->AddRef();
  Later([done] {
    done->Invoke(S_OK, As<wv2::ICoreWebView2Environment>(environment_object));
    done->Release();
  });
  return S_OK;
}
