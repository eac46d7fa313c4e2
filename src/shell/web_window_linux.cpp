// The window process: one GTK 3 window holding a WebKitGTK web view. The built page is served
// from memory under orvel://app/; the page's calls arrive through the script message handler
// "orvel" and go to the program over the window channel, whose answers and events come back as
// scripts evaluated here. The web view has a web context of its own, and the process ends when
// the program closes the channel: its web process and network process end with it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/file.h"
#include "orvel_web_window_embedded.h"
#include "shell/bridge.h"
#include "shell/channel_linux.h"
#include "shell/desktop_shell.h"
#include "shell/web_window.h"
#include "shell/window_channel.h"

namespace orvel::shell {

namespace {

namespace fs = std::filesystem;
namespace wc = window_channel;

constexpr const char* kScheme = "orvel";
constexpr const char* kPagePrefix = "orvel://app/";
constexpr const char* kStartPage = "orvel://app/index.html";
constexpr const char* kMessageHandler = "orvel";
// The page's calls reach the shell only from the top document. The message handlers live in a
// script world of the shell's own, which no script of any frame can reach; the one script in that
// world runs in the top document only and hands on what the top document itself posts, as
// {orvel: "<call>"}, with window.postMessage. The same message posted by a frame (any frame: of
// another origin, sandboxed, or the page's own) is reported to the shell as refused, and never
// answered.
constexpr const char* kBridgeWorld = "orvel-bridge";
constexpr const char* kRefusedHandler = "orvelRefused";
constexpr const char* kRelayScript = R"JS((function () {
  var handlers = window.webkit.messageHandlers;
  window.addEventListener('message', function (event) {
    var data = event.data;
    if (data === null || typeof data !== 'object' || typeof data.orvel !== 'string') return;
    if (event.source === window) {
      handlers.orvel.postMessage(data.orvel);
    } else {
      handlers.orvelRefused.postMessage(String(event.origin));
    }
  }, true);
})();)JS";
// The page's side of the channel, in the top document's own world: window.orvelShell.postMessage
// (text) posts {orvel: text} to the top document itself (frames do not get it).
constexpr const char* kChannelScript = R"JS((function () {
  var post = window.postMessage.bind(window);
  Object.defineProperty(window, 'orvelShell', {
    value: Object.freeze({ postMessage: function (text) { post({ orvel: String(text) }, '*'); } })
  });
})();)JS";
// When set, the page's visible text is written to this file whenever it changes (used by the
// program's tests to follow what the page shows).
constexpr const char* kTextProbeEnv = "ORVEL_UI_TEXT_PROBE";
// How long the window process waits at its end for WebKit's processes to end.
constexpr auto kChildrenEndLimit = std::chrono::seconds(5);

// Settings of GTK and of WebKit's processes that are read from the environment only; the web and
// network processes inherit them from this one. Each one's effect on the memory of the window
// and its web processes was measured with bench/desktop_memory.sh. A value the user set is left
// as it is. This process starts no other program, so they stay in its environment.
struct EnvSetting {
  const char* name;
  const char* value;
};
constexpr EnvSetting kRenderingEnvironment[] = {
    // JavaScriptCore's interpreter alone: the page is small, and without the compilers the web
    // process holds about 10 MB less.
    {"JSC_useJIT", "false"},
    // The page is drawn in software (see BuildWebView); without the DMA-BUF renderer this process
    // shows the web process's pictures with cairo instead of uploading them into a GL context
    // of its own, about 4 MB less.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    // Nothing in the window draws with GL then, and GTK need not set it up: about 1 MB less.
    {"GDK_GL", "disable"},
};

template <typename T>
struct GFreeDeleter {
  void operator()(T* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter<gchar>>;

// Writes the page's text to the probe file whenever it changes.
struct TextProbe {
  fs::path path;
  std::string last;
  bool has_last = false;

  void Write(const std::string& text) {
    if (has_last && text == last) return;
    last = text;
    has_last = true;
    (void)WriteFileAtomic(path, text);
  }
};

class WebWindow {
 public:
  explicit WebWindow(int channel_fd);
  int Run();

 private:
  void Log(logger::Level level, std::string text) {
    channel_->Send(wc::Encode(wc::LogLine{level, std::move(text)}));
  }
  void OnLine(const std::string& line);
  void Present();
  void BuildWindow();
  WebKitWebView* BuildWebView();

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;  // no browser menu (reload, back, inspect) in the application's window
  }
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void OnRefusedMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer self);
  static gboolean OnProbeTick(gpointer self);

  std::unique_ptr<ChannelEnd> channel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  // The page loaded now: 1 for the first, one more for each reload after its process ended.
  std::uint64_t page_ = 1;
  int page_reloads_ = 0;
  std::shared_ptr<TextProbe> probe_;
};

WebWindow::WebWindow(int channel_fd) {
  channel_ = std::make_unique<ChannelEnd>(
      channel_fd, [this](std::string line) { OnLine(line); },
      [](const std::string&) {
        // The program has ended the window (or itself): so does this process.
        gtk_main_quit();
      });
}

int WebWindow::Run() {
  BuildWindow();
  Present();
  gtk_main();
  // The web view, and with it its web context, goes; WebKit then ends its web and network
  // processes. They are waited for here, so that none outlives this process and falls to the
  // system's init.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = nullptr;
  web_view_ = nullptr;
  const auto until = std::chrono::steady_clock::now() + kChildrenEndLimit;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const pid_t ended = waitpid(-1, nullptr, WNOHANG);
    if (ended < 0 && errno == ECHILD) break;
    if (ended <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

void WebWindow::OnLine(const std::string& line) {
  if (web_view_ == nullptr) return;  // ending
  auto message = wc::ParseToWindow(line);
  if (!message) {
    Log(logger::Level::kWarn, "shell: window: " + message.error().message());
    return;
  }
  if (std::holds_alternative<wc::Show>(*message)) {
    Present();
  } else if (const auto* evaluate = std::get_if<wc::Evaluate>(&*message)) {
    // An answer goes to the page that asked, and to no other.
    if (evaluate->page && *evaluate->page != page_) return;
    webkit_web_view_evaluate_javascript(web_view_, evaluate->script.c_str(),
                                        static_cast<gssize>(evaluate->script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  } else if (const auto* above = std::get_if<wc::KeepAbove>(&*message)) {
    gtk_window_set_keep_above(GTK_WINDOW(window_), above->on ? TRUE : FALSE);
  }
}

void WebWindow::Present() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::BuildWindow() {
  const WindowOptions w;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable ? TRUE : FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "orvel-vpn");
  {
    GList* icons = nullptr;
    for (std::string_view png :
         {icons::kWindowIcon16, icons::kWindowIcon24, icons::kWindowIcon32, icons::kWindowIcon48,
          icons::kWindowIcon64, icons::kWindowIcon256}) {
      GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
      if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
        icons = g_list_append(icons, pixbuf);
      }
      g_object_unref(stream);
    }
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
  }
  {
    const std::string css =
        fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", w.background_red,
                    w.background_green, w.background_blue, w.background_alpha);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);

  web_view_ = BuildWebView();
  // Not resizable: the window takes the web view's requested size.
  gtk_widget_set_size_request(GTK_WIDGET(web_view_), w.width, w.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));

  if (const char* probe = std::getenv(kTextProbeEnv); probe != nullptr && probe[0] != '\0') {
    probe_ = std::make_shared<TextProbe>();
    probe_->path = probe;
    g_timeout_add(200, OnProbeTick, this);
  }
  webkit_web_view_load_uri(web_view_, kStartPage);
}

WebKitWebView* WebWindow::BuildWebView() {
  WebKitWebContext* context = webkit_web_context_new();
  // One local page with no history: no memory or disk caches sized for browsing.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // The page picks its language from navigator.language.
  const gchar* const* languages = g_get_language_names();
  const std::string tag =
      LanguageTagFromLocale(languages != nullptr && languages[0] != nullptr ? languages[0] : "");
  const gchar* preferred[] = {tag.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context, preferred);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::orvel", G_CALLBACK(OnScriptMessage), this);
  g_signal_connect(content, "script-message-received::orvelRefused", G_CALLBACK(OnRefusedMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kMessageHandler,
                                                                       kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kRefusedHandler,
                                                                       kBridgeWorld);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  WebKitUserScript* channel =
      webkit_user_script_new(kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, channel);
  webkit_user_script_unref(channel);

  WebKitSettings* settings = webkit_settings_new();
  // Software drawing; accelerated compositing would also cost the web process about 80 MB more
  // under a software GL, and leaves the window empty without a working GL context (virtual
  // displays, some drivers).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page reports its remote-configuration fetch on the console only.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // The page never navigates away (nothing to keep for going back) and shows no 3D canvas,
  // video or sound.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);  // the view keeps it

  const WindowOptions w;
  const GdkRGBA background{w.background_red / 255.0, w.background_green / 255.0,
                           w.background_blue / 255.0, w.background_alpha};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  return view;
}

gboolean WebWindow::OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Closing hides the window; the program decides when this process ends.
  gtk_widget_hide(widget);
  static_cast<WebWindow*>(data)->channel_->Send(wc::Encode(wc::Hidden{}));
  return TRUE;
}

void WebWindow::OnWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // An empty window is of no use: load the page again (it asks for the state on load).
  self->Log(logger::Level::kError,
            fmt::format("shell: the web process ended ({})",
                        reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                            ? "memory limit"
                            : "terminated by the program"));
  // A page that brings its process down every time is not loaded for ever.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->page_reloads_ < 3) {
    ++self->page_reloads_;
    ++self->page_;
    webkit_web_view_load_uri(view, kStartPage);
  }
}

void WebWindow::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = nullptr;
  if (uri.rfind(kPagePrefix, 0) == 0) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = FindAsset(FrontendAssets(), path != nullptr ? path : "");
  }
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The data is part of the program and never freed.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  const std::string type(ContentType(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean WebWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  switch (DecideNavigation(uri, kLinuxPageOrigin, webkit_navigation_action_is_user_gesture(action),
                           type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case NavigationDecision::kAllow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationDecision::kOpenInBrowser:
      // The page stays where it is; the outside page goes to the browser instead.
      webkit_policy_decision_ignore(decision);
      self->channel_->Send(wc::Encode(wc::OpenInBrowser{uri}));
      return TRUE;
    case NavigationDecision::kRefuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  self->Log(logger::Level::kDebug, "shell: navigation to " + uri + " refused");
  return TRUE;
}

void WebWindow::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The top document must be the page: the relay runs in whatever the window shows.
  const gchar* shown = webkit_web_view_get_uri(self->web_view_);
  if (shown == nullptr || !PagePath(shown, kLinuxPageOrigin)) {
    self->Log(logger::Level::kWarn,
              std::string("bridge: refused a call from ") + (shown != nullptr ? shown : "no page"));
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    self->Log(logger::Level::kWarn, "bridge: ignoring a message that is not a text");
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  self->channel_->Send(
      wc::Encode(wc::PageCall{self->page_, text.get() != nullptr ? text.get() : ""}));
}

void WebWindow::OnRefusedMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr origin(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  // Not answered: the frame learns nothing, and the page's own calls go on.
  self->Log(logger::Level::kWarn, std::string("bridge: refused a call from a frame (origin ") +
                                      (origin ? origin.get() : "unknown") + ")");
}

gboolean WebWindow::OnProbeTick(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->web_view_ == nullptr) return G_SOURCE_REMOVE;
  static constexpr const char* kScript = "document.body ? document.body.innerText : ''";
  webkit_web_view_evaluate_javascript(
      self->web_view_, kScript, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<TextProbe>> probe(
            static_cast<std::shared_ptr<TextProbe>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        if (jsc_value_is_string(value)) {
          GCharPtr text(jsc_value_to_string(value));
          (*probe)->Write(text ? text.get() : "");
        }
        g_object_unref(value);
      },
      new std::shared_ptr<TextProbe>(self->probe_));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int RunWebWindow(int channel_fd) {
  struct stat st {};
  int type = 0;
  socklen_t type_size = sizeof type;
  if (fstat(channel_fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(channel_fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) {
    std::fprintf(stderr, "orvel-vpn-window: the window of orvel-vpn, started by it only\n");
    return 2;
  }
  // Neither WebKit's processes nor anything else this process starts get the channel.
  fcntl(channel_fd, F_SETFD, FD_CLOEXEC);
  for (const EnvSetting& setting : kRenderingEnvironment) setenv(setting.name, setting.value, 0);
  // The window belongs to the desktop program (its .desktop file names this class).
  g_set_prgname("orvel-vpn");
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "orvel-vpn-window: cannot open display %s\n",
                 display != nullptr ? display : "(DISPLAY not set)");
    return 1;
  }
  WebWindow window(channel_fd);
  return window.Run();
}

}  // namespace orvel::shell
