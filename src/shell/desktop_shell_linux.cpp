// The desktop shell on Linux: a GtkApplication (one instance per session bus) with one GTK 3
// window holding a WebKitGTK web view. The built page is served from memory under orvel://app/,
// the page's calls arrive through the script message handler "orvel" and run on worker threads,
// and answers and events go back as scripts evaluated on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/app.h"
#include "base/file.h"
#include "base/task_set.h"
#include "orvel_shell_embedded.h"
#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/page_calls.h"
#include "shell/ui_thread_linux.h"

namespace orvel::shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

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

// Settings of GTK and of WebKit's processes that are read from the environment only; the web and
// network processes inherit them from this one. Each one's effect on the memory of the program
// and its web processes was measured with bench/desktop_memory.sh.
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

// Which settings of kRenderingEnvironment this program made (a value the user set is left as it
// is, and goes on to the programs that this one starts).
class RenderingEnvironment {
 public:
  // Made while the program starts, before any thread runs: setenv is not safe beside a getenv of
  // another thread, and the settings must be in place before GTK starts and WebKit's first
  // process does.
  RenderingEnvironment() {
    for (std::size_t i = 0; i < std::size(kRenderingEnvironment); ++i) {
      const EnvSetting& setting = kRenderingEnvironment[i];
      made_[i] =
          std::getenv(setting.name) == nullptr && setenv(setting.name, setting.value, 0) == 0;
    }
  }
  // Takes the settings that this program made out of what `launch` gives a program it starts.
  void UnsetMade(GAppLaunchContext* launch) const {
    for (std::size_t i = 0; i < std::size(kRenderingEnvironment); ++i) {
      if (made_[i]) g_app_launch_context_unsetenv(launch, kRenderingEnvironment[i].name);
    }
  }

 private:
  bool made_[std::size(kRenderingEnvironment)] = {};
};
const RenderingEnvironment kRenderingEnvironmentSet;

template <typename T>
struct GFreeDeleter {
  void operator()(T* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter<gchar>>;

struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string Text() const { return error != nullptr ? error->message : "unknown error"; }
};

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

class GtkShell final : public app::Shell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {}
  ~GtkShell() override = default;

  Result<> Run();

  // --- app::Shell ---
  void EmitEvent(std::string_view name, const json& payload) override {
    Evaluate(EmitScript(name, payload));
  }
  Result<fs::path> SaveFileDialog(const app::SaveDialogOptions& options) override;
  Result<> OpenURL(const std::string& url) override;
  void ShowWindow() override {
    ui::Post([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void SetAlwaysOnTop(bool on_top) override {
    ui::Post([this, on_top] {
      if (window_ != nullptr) gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    });
  }
  bool AskQuestion(const std::string& title, const std::string& message) override;
  void Quit() override {
    ui::Post([this] {
      if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
    });
  }

 private:
  // Signal handlers of the application.
  static void OnStartup(GApplication*, gpointer self);
  static void OnActivate(GApplication*, gpointer self);
  static gboolean OnQuitSignal(gpointer self);

  void BuildWindow();
  WebKitWebView* BuildWebView();
  void Evaluate(std::string script);

  // The page's files and its navigation.
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;  // no browser menu (reload, back, inspect) in the application's window
  }

  // The bridge.
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void OnRefusedMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer self);
  void HandleMessage(const std::string& text);

  // Dialogs: each open one is remembered so that the end of the shell can answer it.
  struct OpenDialog {
    GtkWidget* dialog = nullptr;               // a GtkMessageDialog, or
    GtkFileChooserNative* chooser = nullptr;   // a file chooser
    std::function<void(int response)> finish;  // called once, with the response
  };
  void TrackDialog(std::shared_ptr<OpenDialog> dialog);
  void FinishDialog(const std::shared_ptr<OpenDialog>& dialog, int response);
  void CancelOpenDialogs();
  GtkWindow* DialogParent() const;

  // The text probe for tests.
  static gboolean OnProbeTick(gpointer self);

  ShellOptions options_;
  // UI thread only.
  GtkApplication* application_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  bool started_ = false;
  int page_reloads_ = 0;
  std::list<std::shared_ptr<OpenDialog>> dialogs_;
  std::shared_ptr<TextProbe> probe_;
  guint probe_source_ = 0;

  TaskSet workers_;  // one task per call of the page
};

// --- Running ---

Result<> GtkShell::Run() {
  // Software rendering is set on the web view; without a working GL context (virtual displays,
  // some drivers) accelerated compositing would leave the window empty.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = std::getenv("DISPLAY");
    return Failf("cannot open display {}", display != nullptr ? display : "(DISPLAY not set)");
  }
  ui::Open();

  application_ = gtk_application_new(options_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "startup", G_CALLBACK(OnStartup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(OnActivate), this);

  ErrorText error;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error.error)) {
    g_object_unref(application_);
    application_ = nullptr;
    ui::Close();
    return Failf("register application {}: {}", options_.app_id, error.Text());
  }
  if (g_application_get_is_remote(G_APPLICATION(application_))) {
    // Another instance runs: it shows its window; this one ends.
    options_.logger->Info("Orvel VPN is already running: showing its window");
    g_application_activate(G_APPLICATION(application_));
    // The request leaves through the bus connection's own thread; without a flush this process
    // may end before it has been sent, and the running instance never hears of it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
      ErrorText flush;
      if (!g_dbus_connection_flush_sync(bus, nullptr, &flush.error)) {
        options_.logger->Warn("Failed to reach the running instance: " + flush.Text());
      }
    }
    g_object_unref(application_);
    application_ = nullptr;
    ui::Close();
    return Ok();
  }

  const guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, this);
  const guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, this);
  // Only the program's path: the shell has no options of its own ("--minimized" is main's).
  char program[] = "orvel-vpn";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(application_), 1, argv);
  g_source_remove(sigterm);
  g_source_remove(sigint);

  // The loop has ended. Work from other threads is refused from now on; what was queued runs.
  ui::Close();
  CancelOpenDialogs();
  // Calls of the page may still take a while to end (a download has no way to be cut short);
  // the window goes away now.
  if (window_ != nullptr) gtk_widget_hide(window_);
  if (probe_source_ != 0) {
    g_source_remove(probe_source_);
    probe_source_ = 0;
  }
  if (started_ && options_.on_shutdown) options_.on_shutdown();
  // Calls of the page still under way end here (their answers are dropped).
  workers_.CloseAndJoin();
  ui::Close();
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    web_view_ = nullptr;
  }
  g_object_unref(application_);
  application_ = nullptr;
  ui::Close();
  if (status != 0) return Failf("application ended with status {}", status);
  return Ok();
}

void GtkShell::OnStartup(GApplication* application, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The window may be hidden for a long time; the application stays until Quit.
  g_application_hold(application);
  if (self->options_.on_loop_started) self->options_.on_loop_started();
}

void GtkShell::OnActivate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->window_ != nullptr) {
    // A second start of the program.
    self->options_.logger->Info("Second instance started: showing the window");
    if (self->options_.on_second_instance) self->options_.on_second_instance();
    return;
  }
  self->BuildWindow();
}

gboolean GtkShell::OnQuitSignal(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->options_.logger->Info("Termination signal received, quitting");
  if (self->application_ != nullptr) g_application_quit(G_APPLICATION(self->application_));
  return G_SOURCE_CONTINUE;
}

void GtkShell::BuildWindow() {
  const WindowOptions& w = options_.window;
  window_ = gtk_application_window_new(application_);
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

  started_ = true;
  if (options_.on_startup) options_.on_startup(this);

  if (const char* probe = std::getenv(kTextProbeEnv); probe != nullptr && probe[0] != '\0') {
    probe_ = std::make_shared<TextProbe>();
    probe_->path = probe;
    probe_source_ = g_timeout_add(200, OnProbeTick, this);
  }

  webkit_web_view_load_uri(web_view_, kStartPage);
  if (!w.start_hidden) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
}

WebKitWebView* GtkShell::BuildWebView() {
  WebKitWebContext* context = webkit_web_context_get_default();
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
  // Software drawing (see Run); accelerated compositing would also cost the web process about
  // 80 MB more under a software GL.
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

  const WindowOptions& w = options_.window;
  const GdkRGBA background{w.background_red / 255.0, w.background_green / 255.0,
                           w.background_blue / 255.0, w.background_alpha};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  return view;
}

gboolean GtkShell::OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing hides the window; the program goes on in the tray.
  gtk_widget_hide(widget);
  return TRUE;
}

void GtkShell::OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // An empty window is of no use: load the page again (it asks for the state on load).
  self->options_.logger->Errorf("shell: the web process ended ({})",
                                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                    ? "memory limit"
                                    : "terminated by the program");
  // A page that brings its process down every time is not loaded for ever.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->page_reloads_ < 3) {
    ++self->page_reloads_;
    webkit_web_view_load_uri(view, kStartPage);
  }
}

void GtkShell::Evaluate(std::string script) {
  ui::Post([this, script = std::move(script)] {
    if (web_view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// --- The page's files and navigation ---

void GtkShell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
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

gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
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
      (void)self->OpenURL(uri);
      return TRUE;
    case NavigationDecision::kRefuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  self->options_.logger->Debugf("shell: navigation to {} refused", uri);
  return TRUE;
}

// --- The bridge ---

void GtkShell::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The top document must be the page: the relay runs in whatever the window shows.
  const gchar* shown =
      self->web_view_ != nullptr ? webkit_web_view_get_uri(self->web_view_) : nullptr;
  if (shown == nullptr || !PagePath(shown, kLinuxPageOrigin)) {
    self->options_.logger->Warnf("bridge: refused a call from {}",
                                 shown != nullptr ? shown : "no page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    self->options_.logger->Warn("bridge: ignoring a message that is not a text");
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  self->HandleMessage(text.get() != nullptr ? text.get() : "");
}

void GtkShell::OnRefusedMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  GCharPtr origin(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  // Not answered: the frame learns nothing, and the page's own calls go on.
  self->options_.logger->Warnf("bridge: refused a call from a frame (origin {})",
                               origin ? origin.get() : "unknown");
}

void GtkShell::HandleMessage(const std::string& text) {
  RunPageCall(text, *options_.app, options_.logger, workers_,
              [this](std::string script) { Evaluate(std::move(script)); });
}

// --- Dialogs ---

GtkWindow* GtkShell::DialogParent() const {
  if (window_ != nullptr && gtk_widget_get_visible(window_)) return GTK_WINDOW(window_);
  return nullptr;
}

void GtkShell::TrackDialog(std::shared_ptr<OpenDialog> dialog) {
  dialogs_.push_back(std::move(dialog));
}

void GtkShell::FinishDialog(const std::shared_ptr<OpenDialog>& dialog, int response) {
  auto finish = std::move(dialog->finish);
  dialog->finish = nullptr;
  if (finish) finish(response);  // reads the chosen file before the chooser goes
  if (dialog->chooser != nullptr) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog->chooser));
    g_object_unref(dialog->chooser);
    dialog->chooser = nullptr;
  }
  if (dialog->dialog != nullptr) {
    gtk_widget_destroy(dialog->dialog);
    dialog->dialog = nullptr;
  }
  dialogs_.remove(dialog);
}

void GtkShell::CancelOpenDialogs() {
  while (!dialogs_.empty()) {
    FinishDialog(std::shared_ptr<OpenDialog>(dialogs_.front()), GTK_RESPONSE_CANCEL);
  }
}

Result<fs::path> GtkShell::SaveFileDialog(const app::SaveDialogOptions& options) {
  // The dialog's answer arrives through the UI thread's loop, which must not be waiting here.
  if (ui::OnUiThread()) return Failf("save dialog: called on the UI thread");
  auto waiter = std::make_shared<Waiter<std::optional<fs::path>>>();
  const bool posted = ui::Post([this, options, waiter] {
    if (window_ == nullptr) {
      waiter->Set(std::nullopt);
      return;
    }
    auto open = std::make_shared<OpenDialog>();
    open->chooser = gtk_file_chooser_native_new(options.title.c_str(), DialogParent(),
                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // The Downloads folder: App's proposal when it exists, else the user's download folder.
    fs::path folder = options.default_directory;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) {
      const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder = downloads != nullptr ? fs::path(downloads) : fs::path(g_get_home_dir());
    }
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, options.default_filename.c_str());
    if (!options.filter_pattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, options.filter_display_name.c_str());
      gtk_file_filter_add_pattern(filter, options.filter_pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    open->finish = [waiter, chooser = open->chooser](int response) {
      fs::path chosen;
      if (response == GTK_RESPONSE_ACCEPT) {
        GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
        if (name) chosen = name.get();
      }
      waiter->Set(chosen);
    };
    TrackDialog(open);
    struct Context {
      GtkShell* shell;
      std::shared_ptr<OpenDialog> dialog;
    };
    g_signal_connect_data(
        open->chooser, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
          auto* ctx = static_cast<Context*>(data);
          ctx->shell->FinishDialog(std::shared_ptr<OpenDialog>(ctx->dialog), response);
        }),
        new Context{this, open},
        [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
  });
  if (!posted) return fs::path();  // the shell is closing: as if cancelled
  std::optional<fs::path> chosen = waiter->Wait();
  if (!chosen) return Failf("save dialog: no window");
  return *chosen;
}

bool GtkShell::AskQuestion(const std::string& title, const std::string& message) {
  if (ui::OnUiThread()) {
    options_.logger->Warn("shell: question asked on the UI thread; answering No");
    return false;
  }
  auto waiter = std::make_shared<Waiter<bool>>();
  const bool posted = ui::Post([this, title, message, waiter] {
    auto open = std::make_shared<OpenDialog>();
    open->dialog = gtk_message_dialog_new(DialogParent(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_YES_NO, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(open->dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(open->dialog), GTK_RESPONSE_NO);
    gtk_window_set_keep_above(GTK_WINDOW(open->dialog), TRUE);
    open->finish = [waiter](int response) { waiter->Set(response == GTK_RESPONSE_YES); };
    TrackDialog(open);
    struct Context {
      GtkShell* shell;
      std::shared_ptr<OpenDialog> dialog;
    };
    g_signal_connect_data(
        open->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
          auto* ctx = static_cast<Context*>(data);
          ctx->shell->FinishDialog(std::shared_ptr<OpenDialog>(ctx->dialog), response);
        }),
        new Context{this, open},
        [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(open->dialog);
    gtk_window_present(GTK_WINDOW(open->dialog));
  });
  if (!posted) return false;  // the shell is closing: the default answer
  return waiter->Wait();
}

Result<> GtkShell::OpenURL(const std::string& url) {
  // The browser starts without the settings meant for this program's web processes.
  GAppLaunchContext* launch = g_app_launch_context_new();
  kRenderingEnvironmentSet.UnsetMade(launch);
  ErrorText error;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error.error);
  g_object_unref(launch);
  if (!opened) return Failf("open {}: {}", url, error.Text());
  return Ok();
}

// --- Text probe ---

gboolean GtkShell::OnProbeTick(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->web_view_ == nullptr || !self->probe_) return G_SOURCE_CONTINUE;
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

Result<> RunShell(ShellOptions options) {
  GtkShell shell(std::move(options));
  return shell.Run();
}

}  // namespace orvel::shell
