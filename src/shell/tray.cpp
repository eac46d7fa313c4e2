/*
 * Turns connection states into icon and menu changes, and menu picks into calls on the application
 * and the shell. States come in through UpdateState, which records them under one lock and passes
 * them on under another that also covers the menu's construction. Menu picks go the other way: Go
 * moves them onto tasks, which read the recorded state and the shell pointer. OnReady has to run
 * before state changes reach the indicator.
 */
#include "shell/tray.h"

#include <exception>
#include <utility>

#include "app/app.h"

namespace orvel::shell {

namespace {

class AppTrayAdapter final : public TrayApp {
 public:
  explicit AppTrayAdapter(std::shared_ptr<app::App> app) : app_(std::move(app)) {}
  void Connect() override { (void)app_->Connect(); }
  void Disconnect() override { (void)app_->Disconnect(); }
  void ShutdownService() override { app_->ShutdownService(); }

 private:
  std::shared_ptr<app::App> app_;
};

}  // namespace

std::unique_ptr<TrayApp> NewAppTrayAdapter(std::shared_ptr<app::App> app) {
  return std::make_unique<AppTrayAdapter>(std::move(app));
}

Tray::Tray(std::shared_ptr<TrayApp> app, logger::LoggerPtr logger,
           std::shared_ptr<Indicator> indicator)
    : app_(std::move(app)), logger_(std::move(logger)), indicator_(std::move(indicator)) {}

Tray::~Tray() { Close(); }

// Also run by the destructor, since the tasks use `this` and must end before the members go.
void Tray::Close() { tasks_.CloseAndJoin(); }

void Tray::SetContext(app::Shell* shell) { ctx_.store(shell); }

State Tray::GetLastState() const {
  std::lock_guard lock(mu_);
  return last_state_;
}

// Holds update_mu_ throughout, so an UpdateState from another thread sees either no menu or the
// finished one with valid item ids.
void Tray::OnReady() {
  std::lock_guard lock(update_mu_);
  indicator_->SetIcon(false);
  indicator_->SetTooltip(kTooltip);
  show_ = indicator_->AddItem(kShowTitle, kShowTooltip,
                              [this] { Go("show", [this] { ShowWindow(); }); });
  indicator_->AddSeparator();
  connect_toggle_ =
      indicator_->AddItem(kConnectTitle, kToggleTooltip, [this] { OnToggleClicked(); });
  indicator_->AddSeparator();
  quit_ =
      indicator_->AddItem(kQuitTitle, kQuitTooltip, [this] { Go("quit", [this] { QuitTask(); }); });
  // Unlike the menu items, these handlers call ShowWindow directly on the indicator's thread,
  // without a task.
  indicator_->SetClickHandlers([this] { ShowWindow(); }, [this] { ShowWindow(); });
  menu_ready_ = true;
}

void Tray::UpdateState(State state) {
  std::lock_guard order(update_mu_);
  {
    std::lock_guard lock(mu_);
    last_state_ = state;
  }
  // Before the menu exists only the state is kept; the menu starts with its defaults.
  if (!menu_ready_) return;
  ApplyStateLocked(state);
}

void Tray::ApplyStateLocked(State state) {
  indicator_->SetIcon(state == State::kRunning);
  switch (state) {
    case State::kIdle:
    case State::kFailed:
      indicator_->SetItemTitle(connect_toggle_, kConnectTitle);
      indicator_->SetItemEnabled(connect_toggle_, true);
      break;
    // The title stays as it was: going from running to stopping leaves a disabled "Disconnect",
    // from idle to starting a disabled "Connect".
    case State::kStarting:
    case State::kStopping:
      indicator_->SetItemEnabled(connect_toggle_, false);
      break;
    case State::kRunning:
      indicator_->SetItemTitle(connect_toggle_, kDisconnectTitle);
      indicator_->SetItemEnabled(connect_toggle_, true);
      break;
    default:
      break;  // an unknown state leaves the item as it is
  }
}

void Tray::ShowWindow() {
  app::Shell* shell = ctx_.load();
  if (shell == nullptr) return;
  shell->ShowWindow();
  // On top and at once back again: raises the window without keeping it above the others.
  shell->SetAlwaysOnTop(true);
  shell->SetAlwaysOnTop(false);
}

void Tray::OnToggleClicked() {
  // The state at the moment of the click decides, not the state when the task runs.
  const State state = GetLastState();
  Go("connect-toggle", [this, state] {
    switch (state) {
      case State::kIdle:
      case State::kFailed:
        app_->Connect();
        break;
      case State::kRunning:
        app_->Disconnect();
        break;
      default:
        break;  // starting, stopping: the item is disabled; nothing to do
    }
  });
}

// Runs on a task because the question and the service's shutdown both block. The state is read
// once, before the question, so a change while the dialog is open does not alter the course.
void Tray::QuitTask() {
  const State state = GetLastState();
  app::Shell* shell = ctx_.load();
  if (shell != nullptr && (state == State::kRunning || state == State::kStarting)) {
    if (!shell->AskQuestion(kTooltip, kQuitQuestion)) return;  // "No": keep running
  }
  // Reached without a question when the VPN is idle, failed or stopping, or when no shell is set.
  // The shell quits last, after the service has answered or given up and the icon is gone.
  app_->ShutdownService();
  QuitIndicatorOnce();
  if (shell != nullptr) shell->Quit();
}

void Tray::QuitIndicatorOnce() {
  // exchange returns the old value: the first caller gets false and goes on, a second quit task
  // gets true and leaves.
  if (indicator_quit_.exchange(true)) return;
  indicator_->Quit();
}

// `name` is kept as a bare pointer and read when the task runs, so pass a string literal or
// something that lives as long.
void Tray::Go(const char* name, std::function<void()> action) {
  if (!tasks_.Go([this, name, action = std::move(action)](const Context&) {
        RecoverPanic(name, action);
      })) {
    logger_->Debugf("tray {}: ignored, the tray is closing", name);
  }
}

void Tray::RecoverPanic(const char* name, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    logger_->Errorf("tray {} panic: {}", name, e.what());
  } catch (...) {
    logger_->Errorf("tray {} panic: {}", name, "unknown exception");
  }
}

}  // namespace orvel::shell
