// The tray icon's logic: which icon and menu state goes with which connection state, and what the
// menu items do. It drives the notification-area icon through the small Indicator interface, so
// that it carries no toolkit code (the Linux indicator is in indicator_linux.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/shell.h"
#include "base/task_set.h"
#include "ipc/state.h"
#include "logger/logger.h"

namespace orvel::app {
class App;
}

namespace orvel::shell {

// The notification-area icon and its menu, as the tray logic uses them. Calls may come from any
// thread; an implementation moves them onto its toolkit's thread without waiting for them, in the
// order they were made. Click handlers run on the indicator's own thread.
class Indicator {
 public:
  using ItemId = int;
  virtual ~Indicator() = default;

  // The connected icon (the emblem with a green fill) or the plain emblem.
  virtual void SetIcon(bool connected) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Appends a menu item; `on_click` runs when the user picks it.
  virtual ItemId AddItem(const std::string& title, const std::string& tooltip,
                         std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetItemTitle(ItemId item, const std::string& title) = 0;
  virtual void SetItemEnabled(ItemId item, bool enabled) = 0;
  // Handlers for a left click and a double click on the icon itself. Indicators that have no such
  // events (app indicators show their menu on any click) ignore them.
  virtual void SetClickHandlers(std::function<void()> on_left_click,
                                std::function<void()> on_double_click) = 0;
  // Removes the icon; the indicator does nothing after this.
  virtual void Quit() = 0;
};

// What the tray asks of the application object.
class TrayApp {
 public:
  virtual ~TrayApp() = default;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  // Asks the service to stop; returns when it answered or gave up (at most 5 s).
  virtual void ShutdownService() = 0;
};

// TrayApp over the real application object.
std::unique_ptr<TrayApp> NewAppTrayAdapter(std::shared_ptr<app::App> app);

// The tray: built by the start-up, told about every state change of App (UpdateState), and
// driving App and the shell from its menu. Each menu action runs on a task of its own, so the
// indicator's thread never waits for a connect, a dialog or the service's shutdown; an exception
// that escapes a task is caught and logged ("tray <name> panic: <what>"). The tasks are joined by
// Close and by the destructor.
class Tray {
 public:
  Tray(std::shared_ptr<TrayApp> app, logger::LoggerPtr logger,
       std::shared_ptr<Indicator> indicator);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The running shell, set from the shell's start-up hook (before App's Startup). Without it,
  // showing the window does nothing and quitting asks nothing and leaves the shell alone.
  void SetContext(app::Shell* shell);

  // The indicator is up: icon, tooltip and menu with their first values.
  void OnReady();

  // App's state callback: records the state and updates icon and menu (once the menu exists).
  void UpdateState(State state);

  // Shows the window and brings it to the front (the second-start handler uses it too).
  void ShowWindow();

  State GetLastState() const;

  // Joins the running menu tasks and refuses new ones.
  void Close();

  // The menu's texts.
  static constexpr const char* kTooltip = "Orvel VPN";
  static constexpr const char* kShowTitle = "Show";
  static constexpr const char* kShowTooltip = "Show Orvel VPN";
  static constexpr const char* kConnectTitle = "Connect";
  static constexpr const char* kDisconnectTitle = "Disconnect";
  static constexpr const char* kToggleTooltip = "Connect VPN";
  static constexpr const char* kQuitTitle = "Quit";
  static constexpr const char* kQuitTooltip = "Quit Orvel VPN";
  static constexpr const char* kQuitQuestion = "VPN is still active. Quit anyway?";

 private:
  // Runs `action` on a task of its own under the failure guard named `name`.
  void Go(const char* name, std::function<void()> action);
  void RecoverPanic(const char* name, const std::function<void()>& action);
  void OnToggleClicked();
  void QuitTask();
  void QuitIndicatorOnce();
  void ApplyStateLocked(State state);

  const std::shared_ptr<TrayApp> app_;
  const logger::LoggerPtr logger_;
  const std::shared_ptr<Indicator> indicator_;
  std::atomic<app::Shell*> ctx_{nullptr};

  // Guards the menu items and orders the indicator updates: held while a state is recorded and
  // handed to the indicator, so that the indicator sees the states in the order they arrived.
  // Indicator calls only post work, so nothing waits under it.
  std::mutex update_mu_;
  bool menu_ready_ = false;
  Indicator::ItemId connect_toggle_ = -1;
  Indicator::ItemId show_ = -1;
  Indicator::ItemId quit_ = -1;

  mutable std::mutex mu_;  // guards last_state_
  State last_state_ = State::kIdle;

  std::atomic<bool> indicator_quit_{false};
  TaskSet tasks_;
};

}  // namespace orvel::shell
