// Our WebView2 declarations (shell/webview2_abi_windows.h) against the runtime's published ABI:
// each IID against its text form, and each vtable slot against the runtime's method order. A
// missing method or a wrong parameter type fails to compile (the fakes below override the
// runtime's methods by name and signature); a moved or extra method fails the slot test.
#include <windows.h>

#include <objbase.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/webview2_abi_windows.h"

namespace orvel::shell::wv2 {
namespace {

// ---- IIDs --------------------------------------------------------------------------------------

// "{4D00C0D1-...}" from the system's formatter, as lower case without braces.
std::string IidText(const IID& iid) {
  // The text form is 38 characters, braces and dashes included, plus a terminating null, so 39 of
  // the 40 elements are used.
  wchar_t buffer[40] = {};
  // StringFromGUID2 returns 0 when the buffer is too small. The marker returned then can equal no
  // uuid text, so such a failure shows up as a mismatch in the test and not as an empty string.
  if (::StringFromGUID2(iid, buffer, 40) == 0) return "<unformattable>";
  std::string text;
  for (const wchar_t* p = buffer; *p != L'\0'; ++p) {
    if (*p != L'{' && *p != L'}') {
      // tolower is defined just for values that fit an unsigned char (or EOF), hence the inner
      // cast. Narrowing loses nothing, because the formatter writes only hex digits and dashes
      // between the braces. With the braces dropped, 38 characters become 36, the length of the
      // strings in kIidCases.
      text += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
  }
  return text;
}

// One row of the IID test. The row holds a reference to the interface's own kIid and not a copy,
// so the test reads the very object the header declares.
struct IidCase {
  const char* interface_name;
  const IID& iid;
  // Must be lower case and without braces, since it is compared character by character with what
  // IidText returns.
  const char* published;  // the uuid attribute of the interface in WebView2.idl
};

// Nothing ties this table to SlotCases() below: an interface added to the header is checked only
// once it has a row here for its IID and a row there for its slots. Copy the text from the
// published IDL and not from the header, or the test would compare the header with itself.
const IidCase kIidCases[] = {
    {"ICoreWebView2Environment", ICoreWebView2Environment::kIid,
     "b96d755e-0319-4e92-a296-23436f46a1fc"},
    {"ICoreWebView2EnvironmentOptions", ICoreWebView2EnvironmentOptions::kIid,
     "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5"},
    {"ICoreWebView2Controller", ICoreWebView2Controller::kIid,
     "4d00c0d1-9434-4eb6-8078-8697a560334f"},
    {"ICoreWebView2Controller2", ICoreWebView2Controller2::kIid,
     "c979903e-d4ca-4228-92eb-47ee3fa96eab"},
    {"ICoreWebView2", ICoreWebView2::kIid, "76eceacb-0462-4d94-ac83-423a6793775e"},
    {"ICoreWebView2Settings", ICoreWebView2Settings::kIid, "e562e4f0-d7fa-43ac-8d71-c05150499f00"},
    {"ICoreWebView2WebMessageReceivedEventArgs", ICoreWebView2WebMessageReceivedEventArgs::kIid,
     "0f99a40c-e962-4207-9e92-e3d542eff849"},
    {"ICoreWebView2NavigationStartingEventArgs", ICoreWebView2NavigationStartingEventArgs::kIid,
     "5b495469-e119-438a-9b18-7604f25f2e49"},
    {"ICoreWebView2NewWindowRequestedEventArgs", ICoreWebView2NewWindowRequestedEventArgs::kIid,
     "34acb11c-fc37-4418-9132-f9c21d1eafb9"},
    {"ICoreWebView2WebResourceRequestedEventArgs", ICoreWebView2WebResourceRequestedEventArgs::kIid,
     "453e667f-12c7-49d4-be6d-ddbe7956f57a"},
    {"ICoreWebView2WebResourceRequest", ICoreWebView2WebResourceRequest::kIid,
     "97055cd4-512c-4264-8b5f-e3f446cea6a5"},
    {"ICoreWebView2WebResourceResponse", ICoreWebView2WebResourceResponse::kIid,
     "aafcc94f-fa27-48fd-97df-830ef75aaec9"},
    {"ICoreWebView2ProcessFailedEventArgs", ICoreWebView2ProcessFailedEventArgs::kIid,
     "8155a9a4-1474-4a86-8cae-151b0fa6b8ca"},
    {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid,
     "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
    {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
     ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIid,
     "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
    {"ICoreWebView2WebMessageReceivedEventHandler",
     ICoreWebView2WebMessageReceivedEventHandler::kIid, "57213f19-00e6-49fa-8e07-898ea01ecbd2"},
    {"ICoreWebView2NavigationStartingEventHandler",
     ICoreWebView2NavigationStartingEventHandler::kIid, "9adbe429-f36d-432b-9ddc-f8881fbd76e3"},
    {"ICoreWebView2NewWindowRequestedEventHandler",
     ICoreWebView2NewWindowRequestedEventHandler::kIid, "d4c185fe-c81c-4989-97af-2d3fa7ab5651"},
    {"ICoreWebView2WebResourceRequestedEventHandler",
     ICoreWebView2WebResourceRequestedEventHandler::kIid, "ab00b74c-15f1-4646-80e8-e76341d25d71"},
    {"ICoreWebView2ExecuteScriptCompletedHandler", ICoreWebView2ExecuteScriptCompletedHandler::kIid,
     "49511172-cc67-4bca-9923-137112f4c4cc"},
    {"ICoreWebView2ProcessFailedEventHandler", ICoreWebView2ProcessFailedEventHandler::kIid,
     "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1"},
};

// IidText returns a std::string, so the comparison with the published literal is by content and
// not by pointer. EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells
// which interface failed.
TEST(WebView2AbiTest, EveryIidMatchesItsPublishedText) {
  for (const IidCase& c : kIidCases) {
    EXPECT_EQ(IidText(c.iid), c.published) << c.interface_name;
  }
}

// ---- Vtable slots ------------------------------------------------------------------------------

// The runtime calls slot N of an object's vtable; these tests do the same. The first three slots of
// every interface are IUnknown's.
constexpr size_t kFirstOwnSlot = 3;

// Calls vtable slot `slot` of `object` as the runtime would, with pointers to zeroed scratch memory
// in the argument registers: the fakes ignore their arguments, and under the x64 convention the
// caller owns the stack, so a method of any signature can be called this way.
static_assert(sizeof(void*) == 8, "raw slot calls rely on the x64 calling convention");
// The object goes in the first argument register as `this`, and the three scratch pointers fill
// the other three. Nothing here bounds `slot`: the caller must keep it inside the vtable, as
// MethodsBySlot does by stopping after the methods its fake overrides.
HRESULT CallSlot(IUnknown* object, size_t slot) {
  // Aligned to 16 because x64 passes a structure of more than 8 bytes by address and expects that
  // alignment. For put_Bounds, for example, the callee takes the second argument as the address of
  // its RECT, which is then the start of this block.
  alignas(16) static unsigned char scratch[256] = {};
  using AnySlot = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, void*, void*, void*);
  // The object's first 8 bytes are its vtable pointer. That holds because the interfaces use
  // single inheritance from IUnknown, so the IUnknown pointer is also the address of the whole
  // fake. Reading the table directly, and not calling by name, is what makes the test depend on
  // declaration order.
  void* const* vtable = *reinterpret_cast<void* const* const*>(object);
  // The result is meaningful only for methods that return HRESULT, which is so for each method
  // defined through FAKE_METHOD. AddRef and Release return ULONG, one more reason to start at
  // kFirstOwnSlot.
  return reinterpret_cast<AnySlot>(vtable[slot])(object, scratch, scratch, scratch);
}

// A fake object for interface I: every method the fake defines with FAKE_METHOD records its own
// name when called, and counts itself in kMethods (through __COUNTER__ between FAKE_BEGIN and
// FAKE_END), so that the test sees a method the header declares beyond the runtime's last.
template <class I>
class Fake : public I {
 public:
  // The base of the count: FAKE_END in a derived fake declares a new kMethods that hides this one
  // and adds its own methods to it.
  static constexpr size_t kMethods = 0;
  // Points to a string literal made by FAKE_METHOD, so nothing has to be freed and the text
  // outlives the fake. Null means no recorded method has run since the last reset.
  const char* called = nullptr;

  // New virtual functions go behind those of the base class. For an interface with three methods
  // of its own, those take slots 3 to 5 and the destructor comes later, so it moves none of them
  // and the loop in MethodsBySlot ends before it.
  virtual ~Fake() = default;  // after the interface's slots

  // Fakes are never asked for another interface here, as the slot loop starts behind IUnknown's
  // three. The body still keeps the COM rule that the out pointer is null on failure; `out` itself
  // must not be null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant because lifetime is not reference counted: MethodsBySlot keeps each
  // fake on its stack, so Release must not delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

 protected:
  // Leaves two traces, the name in `called` and S_OK as the result. MethodsBySlot asks for both
  // before it accepts that a slot reached a recording method.
  HRESULT Record(const char* name) {
    called = name;
    return S_OK;
  }
};

// __COUNTER__ grows by one at each expansion in the translation unit, so only differences between
// its values mean anything. Using it elsewhere between FAKE_BEGIN and FAKE_END would inflate the
// count. The last declaration has no semicolon, because the line that uses the macro supplies it;
// the other two macros do the same.
#define FAKE_BEGIN(base) \
  using FakeBase = base; \
  static constexpr size_t kCounterAtBegin = __COUNTER__
// The variable arguments carry the whole parameter list, commas included, and may be empty, as for
// Reload. They are types without names, since the body ignores them. `override` turns a wrong name
// or signature into a compile error, and `this->` is needed to find Record when the base class
// depends on a template parameter.
#define FAKE_METHOD(name, ...)                                                         \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return this->Record(#name); } \
  static constexpr size_t kCounterAt_##name = __COUNTER__
// Worked example: if FAKE_BEGIN took 10, three methods take 11, 12 and 13, and this line takes 14,
// so 14 - 10 - 1 = 3. The base's count is added for fakes that extend another fake.
#define FAKE_END \
  static constexpr size_t kMethods = FakeBase::kMethods + (__COUNTER__ - kCounterAtBegin - 1)

// Fakes, one method per line in the runtime's order; each lists every method of its interface.
// (The order of overrides in a fake does not affect slots: the interface's declaration decides.)

class FakeEnvironmentOptions final : public Fake<ICoreWebView2EnvironmentOptions> {
 public:
  // The argument must name the direct base class, because FAKE_END reads kMethods from it.
  FAKE_BEGIN(Fake<ICoreWebView2EnvironmentOptions>);
  FAKE_METHOD(get_AdditionalBrowserArguments, LPWSTR*);
  FAKE_METHOD(put_AdditionalBrowserArguments, LPCWSTR);
  FAKE_METHOD(get_Language, LPWSTR*);
  FAKE_METHOD(put_Language, LPCWSTR);
  FAKE_METHOD(get_TargetCompatibleBrowserVersion, LPWSTR*);
  FAKE_METHOD(put_TargetCompatibleBrowserVersion, LPCWSTR);
  FAKE_METHOD(get_AllowSingleSignOnUsingOSPrimaryAccount, BOOL*);
  FAKE_METHOD(put_AllowSingleSignOnUsingOSPrimaryAccount, BOOL);
  FAKE_END;
};

// Nine get/put pairs with the same two signatures throughout. Swapping two pairs in the header
// would still compile here, so for this interface the order is guarded by the slot test alone.
class FakeSettings final : public Fake<ICoreWebView2Settings> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2Settings>);
  FAKE_METHOD(get_IsScriptEnabled, BOOL*);
  FAKE_METHOD(put_IsScriptEnabled, BOOL);
  FAKE_METHOD(get_IsWebMessageEnabled, BOOL*);
  FAKE_METHOD(put_IsWebMessageEnabled, BOOL);
  FAKE_METHOD(get_AreDefaultScriptDialogsEnabled, BOOL*);
  FAKE_METHOD(put_AreDefaultScriptDialogsEnabled, BOOL);
  FAKE_METHOD(get_IsStatusBarEnabled, BOOL*);
  FAKE_METHOD(put_IsStatusBarEnabled, BOOL);
  FAKE_METHOD(get_AreDevToolsEnabled, BOOL*);
  FAKE_METHOD(put_AreDevToolsEnabled, BOOL);
  FAKE_METHOD(get_AreDefaultContextMenusEnabled, BOOL*);
  FAKE_METHOD(put_AreDefaultContextMenusEnabled, BOOL);
  FAKE_METHOD(get_AreHostObjectsAllowed, BOOL*);
  FAKE_METHOD(put_AreHostObjectsAllowed, BOOL);
  FAKE_METHOD(get_IsZoomControlEnabled, BOOL*);
  FAKE_METHOD(put_IsZoomControlEnabled, BOOL);
  FAKE_METHOD(get_IsBuiltInErrorPageEnabled, BOOL*);
  FAKE_METHOD(put_IsBuiltInErrorPageEnabled, BOOL);
  FAKE_END;
};

class FakeWebMessageReceivedEventArgs final
    : public Fake<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2WebMessageReceivedEventArgs>);
  FAKE_METHOD(get_Source, LPWSTR*);
  FAKE_METHOD(get_WebMessageAsJson, LPWSTR*);
  FAKE_METHOD(TryGetWebMessageAsString, LPWSTR*);
  FAKE_END;
};

class FakeNavigationStartingEventArgs final
    : public Fake<ICoreWebView2NavigationStartingEventArgs> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2NavigationStartingEventArgs>);
  FAKE_METHOD(get_Uri, LPWSTR*);
  // This method and the next differ only in name. If the header had them the other way round, both
  // overrides would still compile, but slot 4 would record get_IsRedirected where the expected
  // list has get_IsUserInitiated.
  FAKE_METHOD(get_IsUserInitiated, BOOL*);
  FAKE_METHOD(get_IsRedirected, BOOL*);
  FAKE_METHOD(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**);
  FAKE_METHOD(get_Cancel, BOOL*);
  FAKE_METHOD(put_Cancel, BOOL);
  FAKE_METHOD(get_NavigationId, UINT64*);
  FAKE_END;
};

class FakeNewWindowRequestedEventArgs final
    : public Fake<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2NewWindowRequestedEventArgs>);
  FAKE_METHOD(get_Uri, LPWSTR*);
  // For both NewWindow and Handled the setter comes before the getter in this interface, unlike
  // the get/put pairs in the other fakes. Do not reorder them to match the others in the header or
  // in the expected list.
  FAKE_METHOD(put_NewWindow, ICoreWebView2*);
  FAKE_METHOD(get_NewWindow, ICoreWebView2**);
  FAKE_METHOD(put_Handled, BOOL);
  FAKE_METHOD(get_Handled, BOOL*);
  FAKE_METHOD(get_IsUserInitiated, BOOL*);
  // A pointer to a type that is only forward declared is enough for an override to match, so the
  // fakes need no definition of the interfaces they merely mention.
  FAKE_METHOD(GetDeferral, ICoreWebView2Deferral**);
  FAKE_METHOD(get_WindowFeatures, ICoreWebView2WindowFeatures**);
  FAKE_END;
};

class FakeWebResourceRequest final : public Fake<ICoreWebView2WebResourceRequest> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2WebResourceRequest>);
  FAKE_METHOD(get_Uri, LPWSTR*);
  FAKE_METHOD(put_Uri, LPCWSTR);
  FAKE_METHOD(get_Method, LPWSTR*);
  FAKE_METHOD(put_Method, LPCWSTR);
  FAKE_METHOD(get_Content, IStream**);
  FAKE_METHOD(put_Content, IStream*);
  // Request headers here and response headers in the next fake are distinct interface types. As
  // override matching is exact, mixing them up in the header fails to compile.
  FAKE_METHOD(get_Headers, ICoreWebView2HttpRequestHeaders**);
  FAKE_END;
};

class FakeWebResourceResponse final : public Fake<ICoreWebView2WebResourceResponse> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2WebResourceResponse>);
  FAKE_METHOD(get_Content, IStream**);
  FAKE_METHOD(put_Content, IStream*);
  FAKE_METHOD(get_Headers, ICoreWebView2HttpResponseHeaders**);
  FAKE_METHOD(get_StatusCode, int*);
  FAKE_METHOD(put_StatusCode, int);
  FAKE_METHOD(get_ReasonPhrase, LPWSTR*);
  FAKE_METHOD(put_ReasonPhrase, LPCWSTR);
  FAKE_END;
};

class FakeWebResourceRequestedEventArgs final
    : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2WebResourceRequestedEventArgs>);
  FAKE_METHOD(get_Request, ICoreWebView2WebResourceRequest**);
  FAKE_METHOD(get_Response, ICoreWebView2WebResourceResponse**);
  FAKE_METHOD(put_Response, ICoreWebView2WebResourceResponse*);
  FAKE_METHOD(GetDeferral, ICoreWebView2Deferral**);
  // The enum is reached through a pointer, so its size matters as well as its name.
  // PlainTypesHaveTheRuntimesLayout checks that size.
  FAKE_METHOD(get_ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT*);
  FAKE_END;
};

class FakeProcessFailedEventArgs final : public Fake<ICoreWebView2ProcessFailedEventArgs> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2ProcessFailedEventArgs>);
  FAKE_METHOD(get_ProcessFailedKind, COREWEBVIEW2_PROCESS_FAILED_KIND*);
  FAKE_END;
};

// The handlers have one method each; one template covers them.
template <class I, class... Args>
class FakeHandler final : public Fake<I> {
 public:
  FAKE_BEGIN(Fake<I>);
  // The pack expands to the handler's parameter types: for FakeEnvironmentCompleted this becomes
  // Invoke(HRESULT, ICoreWebView2Environment*). Every handler records the same name, "Invoke", so
  // what tells one handler's declaration from another's is the signature checked at compile time,
  // together with the IID test.
  FAKE_METHOD(Invoke, Args...);
  FAKE_END;
};
using FakeEnvironmentCompleted =
    FakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                ICoreWebView2Environment*>;
using FakeControllerCompleted =
    FakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                ICoreWebView2Controller*>;
using FakeWebMessageReceived =
    FakeHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                ICoreWebView2WebMessageReceivedEventArgs*>;
using FakeNavigationStarting =
    FakeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationStartingEventArgs*>;
using FakeNewWindowRequested =
    FakeHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2NewWindowRequestedEventArgs*>;
using FakeWebResourceRequested =
    FakeHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>;
using FakeExecuteScriptCompleted =
    FakeHandler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using FakeProcessFailed = FakeHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                      ICoreWebView2ProcessFailedEventArgs*>;

class FakeEnvironment final : public Fake<ICoreWebView2Environment> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2Environment>);
  FAKE_METHOD(CreateCoreWebView2Controller, HWND,
              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*);
  // With `this` there are six arguments, two more than fit in registers. CallSlot does not set the
  // last two, which is harmless only because the body never reads its parameters.
  FAKE_METHOD(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR,
              ICoreWebView2WebResourceResponse**);
  FAKE_METHOD(get_BrowserVersionString, LPWSTR*);
  FAKE_METHOD(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
              EventRegistrationToken*);
  // The token is passed by value. It is 8 bytes, so it travels in a register like a pointer and
  // not by address, which is why the layout test fixes its size.
  FAKE_METHOD(remove_NewBrowserVersionAvailable, EventRegistrationToken);
  FAKE_END;
};

// A template so that the fake of ICoreWebView2Controller2 reuses it.
template <class I>
class FakeControllerOf : public Fake<I> {
 public:
  // The macros expand once, when the template is read, so the counter differences are the same for
  // every I: 23 methods, slots 3 to 25.
  FAKE_BEGIN(Fake<I>);
  FAKE_METHOD(get_IsVisible, BOOL*);
  FAKE_METHOD(put_IsVisible, BOOL);
  FAKE_METHOD(get_Bounds, RECT*);
  FAKE_METHOD(put_Bounds, RECT);
  FAKE_METHOD(get_ZoomFactor, double*);
  // A double travels in a floating-point register, which CallSlot leaves unset. Fakes must go on
  // ignoring their arguments, or this method would see a stale value.
  FAKE_METHOD(put_ZoomFactor, double);
  FAKE_METHOD(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_ZoomFactorChanged, EventRegistrationToken);
  FAKE_METHOD(SetBoundsAndZoomFactor, RECT, double);
  FAKE_METHOD(MoveFocus, COREWEBVIEW2_MOVE_FOCUS_REASON);
  FAKE_METHOD(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_MoveFocusRequested, EventRegistrationToken);
  FAKE_METHOD(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*);
  FAKE_METHOD(remove_GotFocus, EventRegistrationToken);
  FAKE_METHOD(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*);
  FAKE_METHOD(remove_LostFocus, EventRegistrationToken);
  FAKE_METHOD(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_AcceleratorKeyPressed, EventRegistrationToken);
  FAKE_METHOD(get_ParentWindow, HWND*);
  FAKE_METHOD(put_ParentWindow, HWND);
  // No types follow the name, so the variable arguments are empty and the override takes no
  // parameters.
  FAKE_METHOD(NotifyParentWindowPositionChanged);
  FAKE_METHOD(Close);
  FAKE_METHOD(get_CoreWebView2, ICoreWebView2**);
  FAKE_END;
};
// Adds no methods, so it needs no FAKE_BEGIN and FAKE_END: kMethods is inherited from the
// template.
class FakeController final : public FakeControllerOf<ICoreWebView2Controller> {};

class FakeController2 final : public FakeControllerOf<ICoreWebView2Controller2> {
 public:
  // Naming FakeControllerOf and not Fake brings its 23 methods into the count: 23 + 2 = 25, so the
  // loop covers slots 3 to 27 and the two colour methods are expected at 26 and 27. With a base
  // count of 0 the loop would stop after slot 4.
  FAKE_BEGIN(FakeControllerOf<ICoreWebView2Controller2>);
  FAKE_METHOD(get_DefaultBackgroundColor, COREWEBVIEW2_COLOR*);
  FAKE_METHOD(put_DefaultBackgroundColor, COREWEBVIEW2_COLOR);
  FAKE_END;
};

// The largest interface: 58 methods, slots 3 to 60. Many of its add_ and remove_ methods come in
// pairs, and all the remove_ methods share one signature, so the compiler cannot notice when two
// of them change places.
class FakeWebView final : public Fake<ICoreWebView2> {
 public:
  FAKE_BEGIN(Fake<ICoreWebView2>);
  FAKE_METHOD(get_Settings, ICoreWebView2Settings**);
  FAKE_METHOD(get_Source, LPWSTR*);
  FAKE_METHOD(Navigate, LPCWSTR);
  FAKE_METHOD(NavigateToString, LPCWSTR);
  FAKE_METHOD(add_NavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_NavigationStarting, EventRegistrationToken);
  FAKE_METHOD(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_ContentLoading, EventRegistrationToken);
  FAKE_METHOD(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*);
  FAKE_METHOD(remove_SourceChanged, EventRegistrationToken);
  FAKE_METHOD(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_HistoryChanged, EventRegistrationToken);
  FAKE_METHOD(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_NavigationCompleted, EventRegistrationToken);
  // Takes the same handler type as add_NavigationStarting. Only the slot tells the two apart: 7
  // for the main event and 17 for the frame event.
  FAKE_METHOD(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_FrameNavigationStarting, EventRegistrationToken);
  FAKE_METHOD(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_FrameNavigationCompleted, EventRegistrationToken);
  FAKE_METHOD(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_ScriptDialogOpening, EventRegistrationToken);
  FAKE_METHOD(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_PermissionRequested, EventRegistrationToken);
  FAKE_METHOD(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*);
  FAKE_METHOD(remove_ProcessFailed, EventRegistrationToken);
  FAKE_METHOD(AddScriptToExecuteOnDocumentCreated, LPCWSTR,
              ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*);
  FAKE_METHOD(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR);
  FAKE_METHOD(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*);
  FAKE_METHOD(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
              ICoreWebView2CapturePreviewCompletedHandler*);
  FAKE_METHOD(Reload);
  FAKE_METHOD(PostWebMessageAsJson, LPCWSTR);
  FAKE_METHOD(PostWebMessageAsString, LPCWSTR);
  FAKE_METHOD(add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_WebMessageReceived, EventRegistrationToken);
  FAKE_METHOD(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
              ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*);
  FAKE_METHOD(get_BrowserProcessId, UINT32*);
  FAKE_METHOD(get_CanGoBack, BOOL*);
  FAKE_METHOD(get_CanGoForward, BOOL*);
  FAKE_METHOD(GoBack);
  FAKE_METHOD(GoForward);
  FAKE_METHOD(GetDevToolsProtocolEventReceiver, LPCWSTR,
              ICoreWebView2DevToolsProtocolEventReceiver**);
  FAKE_METHOD(Stop);
  FAKE_METHOD(add_NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_NewWindowRequested, EventRegistrationToken);
  FAKE_METHOD(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_DocumentTitleChanged, EventRegistrationToken);
  FAKE_METHOD(get_DocumentTitle, LPWSTR*);
  FAKE_METHOD(AddHostObjectToScript, LPCWSTR, VARIANT*);
  FAKE_METHOD(RemoveHostObjectFromScript, LPCWSTR);
  FAKE_METHOD(OpenDevToolsWindow);
  FAKE_METHOD(add_ContainsFullScreenElementChanged,
              ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*);
  FAKE_METHOD(remove_ContainsFullScreenElementChanged, EventRegistrationToken);
  FAKE_METHOD(get_ContainsFullScreenElement, BOOL*);
  FAKE_METHOD(add_WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_WebResourceRequested, EventRegistrationToken);
  FAKE_METHOD(AddWebResourceRequestedFilter, LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT);
  FAKE_METHOD(RemoveWebResourceRequestedFilter, LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT);
  FAKE_METHOD(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
              EventRegistrationToken*);
  FAKE_METHOD(remove_WindowCloseRequested, EventRegistrationToken);
  FAKE_END;
};

#undef FAKE_BEGIN
#undef FAKE_METHOD
#undef FAKE_END

// Calls every slot the fake's interface declares beyond IUnknown's, in slot order, and returns the
// names of the methods that ran.
template <class F>
std::vector<std::string> MethodsBySlot() {
  // F must be a concrete class, so a pure virtual method that the fake does not override stops the
  // build at this declaration.
  F fake;
  std::vector<std::string> names;
  // The upper bound comes from the number of FAKE_METHOD lines and not from the vtable, which has
  // no length to read. With three methods the loop visits slots 3, 4 and 5.
  for (size_t slot = kFirstOwnSlot; slot < kFirstOwnSlot + F::kMethods; ++slot) {
    // Without the reset, a slot that records nothing would be reported under the name left by the
    // slot before it.
    fake.called = nullptr;
    const HRESULT hr = CallSlot(&fake, slot);
    // A placeholder is added and not skipped, so that index i of the result always stands for slot
    // i + 3 and one bad slot does not shift the names after it. The name is copied into a
    // std::string, so the result does not depend on the fake.
    names.push_back(fake.called != nullptr && hr == S_OK ? fake.called : "<no method>");
  }
  return names;
}

// One row of the slot test. The names found come from calls through the vtable and the expected
// ones are written out by hand, so the two sides are independent.
struct SlotCase {
  const char* interface_name;
  // A plain function pointer gives every row the same type although each points to a different
  // instantiation of MethodsBySlot. No fake is created until the test calls it.
  std::vector<std::string> (*methods_by_slot)();
  std::vector<std::string> runtime_order;  // from WebView2.idl, slot 3 onwards
};

// Shared by the two controller rows, since ICoreWebView2Controller2 starts with the same slots.
// Index i is slot i + 3, so get_CoreWebView2 at index 22 is slot 25.
const std::vector<std::string> kControllerOrder = {
    "get_IsVisible",
    "put_IsVisible",
    "get_Bounds",
    "put_Bounds",
    "get_ZoomFactor",
    "put_ZoomFactor",
    "add_ZoomFactorChanged",
    "remove_ZoomFactorChanged",
    "SetBoundsAndZoomFactor",
    "MoveFocus",
    "add_MoveFocusRequested",
    "remove_MoveFocusRequested",
    "add_GotFocus",
    "remove_GotFocus",
    "add_LostFocus",
    "remove_LostFocus",
    "add_AcceleratorKeyPressed",
    "remove_AcceleratorKeyPressed",
    "get_ParentWindow",
    "put_ParentWindow",
    "NotifyParentWindowPositionChanged",
    "Close",
    "get_CoreWebView2",
};

// Takes `a` by value, so appending changes a copy and kControllerOrder stays as it is for the
// other row.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the table on each call instead of at namespace scope, so kControllerOrder is already
// initialized when it is copied: test bodies run after static initialization. Each expected list
// must follow the published order, not the order of the lines in the fake, which has no effect on
// slots.
std::vector<SlotCase> SlotCases() {
  return {
      {"ICoreWebView2EnvironmentOptions",
       &MethodsBySlot<FakeEnvironmentOptions>,
       {"get_AdditionalBrowserArguments", "put_AdditionalBrowserArguments", "get_Language",
        "put_Language", "get_TargetCompatibleBrowserVersion", "put_TargetCompatibleBrowserVersion",
        "get_AllowSingleSignOnUsingOSPrimaryAccount",
        "put_AllowSingleSignOnUsingOSPrimaryAccount"}},
      {"ICoreWebView2Settings",
       &MethodsBySlot<FakeSettings>,
       {"get_IsScriptEnabled", "put_IsScriptEnabled", "get_IsWebMessageEnabled",
        "put_IsWebMessageEnabled", "get_AreDefaultScriptDialogsEnabled",
        "put_AreDefaultScriptDialogsEnabled", "get_IsStatusBarEnabled", "put_IsStatusBarEnabled",
        "get_AreDevToolsEnabled", "put_AreDevToolsEnabled", "get_AreDefaultContextMenusEnabled",
        "put_AreDefaultContextMenusEnabled", "get_AreHostObjectsAllowed",
        "put_AreHostObjectsAllowed", "get_IsZoomControlEnabled", "put_IsZoomControlEnabled",
        "get_IsBuiltInErrorPageEnabled", "put_IsBuiltInErrorPageEnabled"}},
      {"ICoreWebView2WebMessageReceivedEventArgs",
       &MethodsBySlot<FakeWebMessageReceivedEventArgs>,
       {"get_Source", "get_WebMessageAsJson", "TryGetWebMessageAsString"}},
      {"ICoreWebView2NavigationStartingEventArgs",
       &MethodsBySlot<FakeNavigationStartingEventArgs>,
       {"get_Uri", "get_IsUserInitiated", "get_IsRedirected", "get_RequestHeaders", "get_Cancel",
        "put_Cancel", "get_NavigationId"}},
      {"ICoreWebView2NewWindowRequestedEventArgs",
       &MethodsBySlot<FakeNewWindowRequestedEventArgs>,
       {"get_Uri", "put_NewWindow", "get_NewWindow", "put_Handled", "get_Handled",
        "get_IsUserInitiated", "GetDeferral", "get_WindowFeatures"}},
      {"ICoreWebView2WebResourceRequest",
       &MethodsBySlot<FakeWebResourceRequest>,
       {"get_Uri", "put_Uri", "get_Method", "put_Method", "get_Content", "put_Content",
        "get_Headers"}},
      {"ICoreWebView2WebResourceResponse",
       &MethodsBySlot<FakeWebResourceResponse>,
       {"get_Content", "put_Content", "get_Headers", "get_StatusCode", "put_StatusCode",
        "get_ReasonPhrase", "put_ReasonPhrase"}},
      {"ICoreWebView2WebResourceRequestedEventArgs",
       &MethodsBySlot<FakeWebResourceRequestedEventArgs>,
       {"get_Request", "get_Response", "put_Response", "GetDeferral", "get_ResourceContext"}},
      {"ICoreWebView2ProcessFailedEventArgs",
       &MethodsBySlot<FakeProcessFailedEventArgs>,
       {"get_ProcessFailedKind"}},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
       &MethodsBySlot<FakeEnvironmentCompleted>,
       {"Invoke"}},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
       &MethodsBySlot<FakeControllerCompleted>,
       {"Invoke"}},
      {"ICoreWebView2WebMessageReceivedEventHandler",
       &MethodsBySlot<FakeWebMessageReceived>,
       {"Invoke"}},
      {"ICoreWebView2NavigationStartingEventHandler",
       &MethodsBySlot<FakeNavigationStarting>,
       {"Invoke"}},
      {"ICoreWebView2NewWindowRequestedEventHandler",
       &MethodsBySlot<FakeNewWindowRequested>,
       {"Invoke"}},
      {"ICoreWebView2WebResourceRequestedEventHandler",
       &MethodsBySlot<FakeWebResourceRequested>,
       {"Invoke"}},
      {"ICoreWebView2ExecuteScriptCompletedHandler",
       &MethodsBySlot<FakeExecuteScriptCompleted>,
       {"Invoke"}},
      {"ICoreWebView2ProcessFailedEventHandler", &MethodsBySlot<FakeProcessFailed>, {"Invoke"}},
      {"ICoreWebView2Environment",
       &MethodsBySlot<FakeEnvironment>,
       {"CreateCoreWebView2Controller", "CreateWebResourceResponse", "get_BrowserVersionString",
        "add_NewBrowserVersionAvailable", "remove_NewBrowserVersionAvailable"}},
      {"ICoreWebView2Controller", &MethodsBySlot<FakeController>, kControllerOrder},
      {"ICoreWebView2Controller2", &MethodsBySlot<FakeController2>,
       Concat(kControllerOrder, {"get_DefaultBackgroundColor", "put_DefaultBackgroundColor"})},
      {"ICoreWebView2",
       &MethodsBySlot<FakeWebView>,
       {"get_Settings",
        "get_Source",
        "Navigate",
        "NavigateToString",
        "add_NavigationStarting",
        "remove_NavigationStarting",
        "add_ContentLoading",
        "remove_ContentLoading",
        "add_SourceChanged",
        "remove_SourceChanged",
        "add_HistoryChanged",
        "remove_HistoryChanged",
        "add_NavigationCompleted",
        "remove_NavigationCompleted",
        "add_FrameNavigationStarting",
        "remove_FrameNavigationStarting",
        "add_FrameNavigationCompleted",
        "remove_FrameNavigationCompleted",
        "add_ScriptDialogOpening",
        "remove_ScriptDialogOpening",
        "add_PermissionRequested",
        "remove_PermissionRequested",
        "add_ProcessFailed",
        "remove_ProcessFailed",
        "AddScriptToExecuteOnDocumentCreated",
        "RemoveScriptToExecuteOnDocumentCreated",
        "ExecuteScript",
        "CapturePreview",
        "Reload",
        "PostWebMessageAsJson",
        "PostWebMessageAsString",
        "add_WebMessageReceived",
        "remove_WebMessageReceived",
        "CallDevToolsProtocolMethod",
        "get_BrowserProcessId",
        "get_CanGoBack",
        "get_CanGoForward",
        "GoBack",
        "GoForward",
        "GetDevToolsProtocolEventReceiver",
        "Stop",
        "add_NewWindowRequested",
        "remove_NewWindowRequested",
        "add_DocumentTitleChanged",
        "remove_DocumentTitleChanged",
        "get_DocumentTitle",
        "AddHostObjectToScript",
        "RemoveHostObjectFromScript",
        "OpenDevToolsWindow",
        "add_ContainsFullScreenElementChanged",
        "remove_ContainsFullScreenElementChanged",
        "get_ContainsFullScreenElement",
        "add_WebResourceRequested",
        "remove_WebResourceRequested",
        "AddWebResourceRequestedFilter",
        "RemoveWebResourceRequestedFilter",
        "add_WindowCloseRequested",
        "remove_WindowCloseRequested"}},
  };
}

TEST(WebView2AbiTest, EverySlotHoldsTheRuntimesMethod) {
  // The returned vector is a temporary that the range-for keeps alive until the loop ends, so the
  // references to its rows stay valid.
  for (const SlotCase& c : SlotCases()) {
    // Vectors compare by length and then by element, so a missing name, an extra name and two
    // swapped names all fail. The position in the printed lists plus 3 gives the slot.
    EXPECT_EQ(c.methods_by_slot(), c.runtime_order) << c.interface_name;
  }
}

// The plain types cross the boundary by value or through pointers the runtime fills in.
TEST(WebView2AbiTest, PlainTypesHaveTheRuntimesLayout) {
  // The checks in this test are static_asserts, so a mismatch breaks the build and the body does
  // nothing at run time.
  static_assert(sizeof(EventRegistrationToken) == 8);
  // Size alone would not catch two swapped channels, so each offset is fixed as well: alpha first,
  // then red, green and blue, one byte each.
  static_assert(sizeof(COREWEBVIEW2_COLOR) == 4 && offsetof(COREWEBVIEW2_COLOR, A) == 0 &&
                offsetof(COREWEBVIEW2_COLOR, R) == 1 && offsetof(COREWEBVIEW2_COLOR, G) == 2 &&
                offsetof(COREWEBVIEW2_COLOR, B) == 3);
  // The runtime writes these enums through pointers, as in get_ResourceContext and
  // get_ProcessFailedKind. If ours had a narrower underlying type, such a write would run past the
  // caller's variable.
  static_assert(sizeof(COREWEBVIEW2_WEB_RESOURCE_CONTEXT) == sizeof(int) &&
                sizeof(COREWEBVIEW2_PROCESS_FAILED_KIND) == sizeof(int));
  // Values the window passes or compares; the runtime's are its enums' positions from 0.
  static_assert(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL == 0 &&
                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT == 1 &&
                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER == 16);
  // Checking the value 9 also guards the members between: where the header leaves values implicit,
  // dropping or adding one before it shifts UNKNOWN_PROCESS_EXITED and fails here.
  static_assert(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED == 0 &&
                COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED == 1 &&
                COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE == 2 &&
                COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED == 9);
}

}  // namespace
}  // namespace orvel::shell::wv2
