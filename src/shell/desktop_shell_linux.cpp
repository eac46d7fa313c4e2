// The desktop shell on Linux: a GtkApplication (one instance per session bus) that owns the
// window's life, the dialogs and the opening of addresses. The window itself, with the page in a
// WebKitGTK web view, runs in a process of its own (orvel-vpn-window, web_window_linux.cpp),
// started when the window is shown and ended kWebViewGracePeriod after it was hidden: the program
// in the tray then holds neither WebKit nor its web and network processes. The page's calls come
// over the window channel (window_channel.h) and run on worker threads; answers and events go
// back over it as scripts.
#include <gtk/gtk.h>

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "app/app.h"
#include "base/task_set.h"
#include "shell/bridge.h"
#include "shell/channel_linux.h"
#include "shell/desktop_shell.h"
#include "shell/page_calls.h"
#include "shell/ui_thread_linux.h"
#include "shell/web_window.h"
#include "shell/window_channel.h"

namespace orvel::shell {

namespace {

namespace fs = std::filesystem;
namespace wc = window_channel;
using json = nlohmann::json;

// The window's program, beside this one.
constexpr const char* kWindowProgram = "orvel-vpn-window";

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

// The running window process and this program's end of its channel.
struct WindowProcess {
  GSubprocess* process = nullptr;  // owned
  std::unique_ptr<ChannelEnd> channel;
  // Which window process this is: answers of calls made by the page of an earlier one are not
  // sent to a later one, whose page numbers its calls anew.
  std::uint64_t number = 0;
  ~WindowProcess() {
    channel.reset();
    if (process != nullptr) g_object_unref(process);
  }
};

class GtkShell final : public app::Shell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {}
  ~GtkShell() override { *alive_ = false; }

  Result<> Run();

  // --- app::Shell ---
  void EmitEvent(std::string_view name, const json& payload) override {
    // To the page shown at the time the event arrives; while there is none, the next page asks
    // App for the state as it loads.
    ui::Post([this, script = EmitScript(name, payload)] {
      SendToWindow(0, wc::Evaluate{script, std::nullopt});
    });
  }
  Result<fs::path> SaveFileDialog(const app::SaveDialogOptions& options) override;
  Result<> OpenURL(const std::string& url) override;
  void ShowWindow() override {
    ui::Post([this] { ShowWindowNow(); });
  }
  void SetAlwaysOnTop(bool on_top) override {
    ui::Post([this, on_top] { SendToWindow(0, wc::KeepAbove{on_top}); });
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

  // The window's life, UI thread only: shown (a window process, no end pending), hidden within
  // the grace period (a window process, its end pending), hidden (none).
  void ShowWindowNow();
  bool StartWindowProcess();
  // Ends the window process; with `wait`, waits for it here (at most 5 s, then it is killed).
  void EndWindowProcess(bool wait);
  static gboolean OnGracePeriodEnded(gpointer self);
  static void OnWindowProcessExited(GObject* source, GAsyncResult* result, gpointer self);
  void OnWindowLine(std::uint64_t number, const std::string& line);
  // Sends `message` to the window process numbered `number` (0: whichever runs).
  void SendToWindow(std::uint64_t number, const wc::ToWindow& message);

  // Dialogs: each open one is remembered so that the end of the shell can answer it.
  struct OpenDialog {
    GtkWidget* dialog = nullptr;               // a message dialog or a file chooser dialog
    std::function<void(int response)> finish;  // called once, with the response
  };
  void TrackDialog(std::shared_ptr<OpenDialog> dialog);
  void FinishDialog(const std::shared_ptr<OpenDialog>& dialog, int response);
  void CancelOpenDialogs();

  ShellOptions options_;
  bool gdk_gl_set_ = false;  // this program turned GDK's OpenGL off (set before the loop starts)
  // UI thread only.
  GtkApplication* application_ = nullptr;
  bool started_ = false;
  std::unique_ptr<WindowProcess> window_;
  std::uint64_t windows_started_ = 0;
  guint grace_source_ = 0;  // the pending end of a hidden window's process
  // False once this object has gone: a window process's exit may be reported after that.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  struct ShellRef {
    GtkShell* shell;
    std::shared_ptr<bool> alive;
  };
  std::list<std::shared_ptr<OpenDialog>> dialogs_;

  TaskSet workers_;  // one task per call of the page
};

// --- Running ---

// GDK's OpenGL support, which nothing in this program draws with: on X11 GTK otherwise loads the
// GL driver (with Mesa, its LLVM) when it opens the display, only to choose the visuals, and the
// program in the tray keeps it mapped: about 8 MB of private memory and its start-up time.
// Programs this one opens (the browser) do not get the setting.
constexpr const char* kGdkGlEnv = "GDK_GL";
constexpr const char* kGdkGlOff = "disable";

Result<> GtkShell::Run() {
  // A value the user set is left as it is (and passed on).
  if (std::getenv(kGdkGlEnv) == nullptr) gdk_gl_set_ = setenv(kGdkGlEnv, kGdkGlOff, 1) == 0;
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
  if (grace_source_ != 0) {
    g_source_remove(grace_source_);
    grace_source_ = 0;
  }
  // The window goes away now (calls of the page may still take a while to end: a download has no
  // way to be cut short).
  EndWindowProcess(/*wait=*/true);
  if (started_ && options_.on_shutdown) options_.on_shutdown();
  // Calls of the page still under way end here (their answers are dropped).
  workers_.CloseAndJoin();
  ui::Close();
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
  if (self->started_) {
    // A second start of the program.
    self->options_.logger->Info("Second instance started: showing the window");
    if (self->options_.on_second_instance) self->options_.on_second_instance();
    return;
  }
  self->started_ = true;
  if (self->options_.on_startup) self->options_.on_startup(self);
  // Started hidden, the program starts no window until it is first shown.
  if (!self->options_.window.start_hidden) self->ShowWindowNow();
}

gboolean GtkShell::OnQuitSignal(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->options_.logger->Info("Termination signal received, quitting");
  if (self->application_ != nullptr) g_application_quit(G_APPLICATION(self->application_));
  return G_SOURCE_CONTINUE;
}

// --- The window process ---

void GtkShell::ShowWindowNow() {
  if (!started_) return;
  if (grace_source_ != 0) {
    // Shown again within the grace period: the page is still there.
    g_source_remove(grace_source_);
    grace_source_ = 0;
  }
  if (window_ != nullptr) {
    SendToWindow(window_->number, wc::Show{});
    return;
  }
  (void)StartWindowProcess();  // shows its window as it starts
}

bool GtkShell::StartWindowProcess() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    options_.logger->Errorf("shell: cannot find this program: {}", ec.message());
    return false;
  }
  const fs::path program = self.parent_path() / kWindowProgram;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    options_.logger->Errorf("shell: window channel: {}", std::strerror(errno));
    return false;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  g_subprocess_launcher_take_fd(launcher, fds[1], kWindowChannelFd);
  ErrorText error;
  GSubprocess* process =
      g_subprocess_launcher_spawn(launcher, &error.error, program.c_str(), nullptr);
  g_object_unref(launcher);  // closes this process's copy of the window's end
  if (process == nullptr) {
    close(fds[0]);
    options_.logger->Errorf("shell: cannot start the window ({}): {}", program.string(),
                            error.Text());
    return false;
  }
  auto window = std::make_unique<WindowProcess>();
  window->process = process;
  window->number = ++windows_started_;
  const std::uint64_t number = window->number;
  window->channel = std::make_unique<ChannelEnd>(
      fds[0], [this, number](std::string line) { OnWindowLine(number, line); },
      [this, number](const std::string& reason) {
        // The window process ended or broke the channel: it is gone for this program.
        if (window_ == nullptr || window_->number != number) return;
        options_.logger->Debugf("shell: the window's channel closed ({})", reason);
        EndWindowProcess(/*wait=*/false);
      });
  g_subprocess_wait_async(process, nullptr, OnWindowProcessExited,
                          new ShellRef{this, alive_});
  window_ = std::move(window);
  options_.logger->Debugf("shell: window started (pid {})",
                          g_subprocess_get_identifier(process) != nullptr
                              ? g_subprocess_get_identifier(process)
                              : "?");
  return true;
}

void GtkShell::EndWindowProcess(bool wait) {
  if (window_ == nullptr) return;
  std::unique_ptr<WindowProcess> window = std::move(window_);
  // Closing the channel ends the window process; a process that does not go is ended.
  window->channel.reset();
  GSubprocess* process = window->process;
  g_object_ref(process);
  window.reset();
  struct Reaper {
    GSubprocess* process;
    guint timeout;
  };
  // When it has not ended within a few seconds, it is killed; the wait started with it reaps it.
  auto* reaper = new Reaper{process, 0};
  reaper->timeout = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 5,
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Reaper*>(data);
        g_subprocess_force_exit(r->process);
        return G_SOURCE_REMOVE;
      },
      reaper,
      +[](gpointer data) {
        auto* r = static_cast<Reaper*>(data);
        g_object_unref(r->process);
        delete r;
      });
  if (wait) {
    GCancellable* cancel = g_cancellable_new();
    std::thread timer([cancel] {
      for (int i = 0; i < 50 && !g_cancellable_is_cancelled(cancel); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      g_cancellable_cancel(cancel);
    });
    if (!g_subprocess_wait(process, cancel, nullptr)) g_subprocess_force_exit(process);
    g_cancellable_cancel(cancel);
    timer.join();
    g_object_unref(cancel);
    g_source_remove(reaper->timeout);
  }
}

void GtkShell::OnWindowProcessExited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ShellRef> ref(static_cast<ShellRef*>(data));
  GSubprocess* process = G_SUBPROCESS(source);
  (void)g_subprocess_wait_finish(process, result, nullptr);
  if (!*ref->alive) return;
  GtkShell* self = ref->shell;
  if (self->window_ != nullptr && self->window_->process == process) {
    self->options_.logger->Warnf("shell: the window ended unexpectedly (status {})",
                                 g_subprocess_get_status(process));
    self->window_.reset();
  }
}

gboolean GtkShell::OnGracePeriodEnded(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->grace_source_ = 0;
  self->EndWindowProcess(/*wait=*/false);
  self->options_.logger->Debug("shell: the hidden window has ended");
  return G_SOURCE_REMOVE;
}

void GtkShell::SendToWindow(std::uint64_t number, const wc::ToWindow& message) {
  if (window_ == nullptr || (number != 0 && window_->number != number)) return;
  window_->channel->Send(wc::Encode(message));
}

void GtkShell::OnWindowLine(std::uint64_t number, const std::string& line) {
  if (window_ == nullptr || window_->number != number) return;
  auto message = wc::ParseFromWindow(line);
  if (!message) {
    options_.logger->Warnf("shell: {}", message.error().message());
    return;
  }
  if (const auto* call = std::get_if<wc::PageCall>(&*message)) {
    const std::uint64_t page = call->page;
    RunPageCall(call->text, *options_.app, options_.logger, workers_,
                [this, number, page](std::string script) {
                  ui::Post([this, number, page, script = std::move(script)] {
                    SendToWindow(number, wc::Evaluate{script, page});
                  });
                });
  } else if (std::holds_alternative<wc::Hidden>(*message)) {
    if (grace_source_ == 0) {
      grace_source_ = g_timeout_add(static_cast<guint>(kWebViewGracePeriod.count()),
                                    OnGracePeriodEnded, this);
    }
  } else if (const auto* open = std::get_if<wc::OpenInBrowser>(&*message)) {
    if (auto opened = OpenURL(open->url); !opened) {
      options_.logger->Warnf("shell: {}", opened.error().message());
    }
  } else if (const auto* log = std::get_if<wc::LogLine>(&*message)) {
    options_.logger->Log(log->level, log->text);
  }
}

// --- Dialogs ---

void GtkShell::TrackDialog(std::shared_ptr<OpenDialog> dialog) {
  dialogs_.push_back(std::move(dialog));
}

void GtkShell::FinishDialog(const std::shared_ptr<OpenDialog>& dialog, int response) {
  auto finish = std::move(dialog->finish);
  dialog->finish = nullptr;
  if (finish) finish(response);  // reads the chosen file before the chooser goes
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
    auto open = std::make_shared<OpenDialog>();
    // A dialog of this process's own, above the window of another: it is raised and takes the
    // keyboard itself (the window it belongs to is not this process's to name as its parent).
    open->dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr,
                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                               nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(open->dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_default_size(GTK_WINDOW(open->dialog), 760, 520);
    gtk_window_set_position(GTK_WINDOW(open->dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(open->dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->dialog);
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
    open->finish = [waiter, chooser](int response) {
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
        open->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
          auto* ctx = static_cast<Context*>(data);
          ctx->shell->FinishDialog(std::shared_ptr<OpenDialog>(ctx->dialog), response);
        }),
        new Context{this, open},
        [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(open->dialog);
    gtk_window_present(GTK_WINDOW(open->dialog));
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
    open->dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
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
  ErrorText error;
  GAppLaunchContext* launch = g_app_launch_context_new();
  if (gdk_gl_set_) g_app_launch_context_unsetenv(launch, kGdkGlEnv);
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error.error);
  g_object_unref(launch);
  if (!opened) return Failf("open {}: {}", url, error.Text());
  return Ok();
}

}  // namespace

Result<> RunShell(ShellOptions options) {
  GtkShell shell(std::move(options));
  return shell.Run();
}

}  // namespace orvel::shell
