// The tray's notification-area icon on Windows (Shell_NotifyIconW), with its popup menu. Declared
// here so that the Windows tests can reach the icon's window, menu and current image; the program
// itself makes it through NewPlatformIndicator.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "shell/desktop_shell.h"

namespace orvel::shell {

// The icon lives on a thread of its own, started by Start, with a hidden top-level window that
// receives the icon's mouse events, the menu's commands and Explorer's "TaskbarCreated" broadcast
// (after which the icon is added again). `on_ready` and every click handler run on that thread;
// the other calls may come from any thread and are posted to it, in order, without waiting. Quit
// removes the icon, ends the thread's loop and joins the thread (unless called on that thread, in
// which case the next Quit or the destructor joins it); calls after Quit do nothing.
//
// Menu commands carry the item's ItemId as their command id; the items are numbered from
// kFirstItemId in the order they are added. The icon's callback message uses the version 4
// encoding: the event in the low word of lParam, the icon id in its high word.
class NotifyIconIndicator final : public PlatformIndicator {
 public:
  // The hidden window's class name, by which other programs (and tests) find the icon's window.
  static constexpr const wchar_t* kWindowClass = L"OrvelVPN.Tray";
  // The icon's id (uID) for Shell_NotifyIconW, together with the window.
  static constexpr UINT kIconId = 1;
  // The message the shell sends about the icon's mouse and keyboard events.
  static constexpr UINT kCallbackMessage = WM_APP + 1;
  static constexpr ItemId kFirstItemId = 100;

  explicit NotifyIconIndicator(logger::LoggerPtr logger);
  // Quits. Must not run on the indicator's own thread (from one of its click handlers).
  ~NotifyIconIndicator() override;
  NotifyIconIndicator(const NotifyIconIndicator&) = delete;
  NotifyIconIndicator& operator=(const NotifyIconIndicator&) = delete;

  void Start(std::function<void()> on_ready) override;
  void SetIcon(bool connected) override;
  void SetTooltip(const std::string& text) override;
  ItemId AddItem(const std::string& title, const std::string& tooltip,
                 std::function<void()> on_click) override;
  void AddSeparator() override;
  void SetItemTitle(ItemId item, const std::string& title) override;
  void SetItemEnabled(ItemId item, bool enabled) override;
  void SetClickHandlers(std::function<void()> on_left_click,
                        std::function<void()> on_double_click) override;
  void Quit() override;

  // For tests. The window, once the thread has made it, until Quit has removed it (else nullptr).
  HWND Window() const { return window_.load(); }
  // The popup menu (owned by the indicator's thread; read it only while the indicator is up).
  HMENU Menu() const { return menu_.load(); }
  // The image of the last successful NIM_ADD or NIM_MODIFY (nullptr before and after).
  HICON ShownIcon() const { return shown_icon_.load(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  // Queues `fn` for the indicator's thread; dropped after Quit.
  void Post(std::function<void()> fn);
  void RunQueued();
  void Loop(std::function<void()> on_ready);
  void Join();

  // Indicator thread only.
  bool AddIcon();
  void LoadIcons(HWND hwnd);
  void ModifyIcon(UINT flags);
  void FillIconData(NOTIFYICONDATAW& data, UINT flags) const;
  void ShowMenu(int x, int y);
  void RunCommand(ItemId id);
  void Teardown();

  const logger::LoggerPtr logger_;
  std::atomic<ItemId> next_id_{kFirstItemId};

  std::mutex mu_;  // guards the fields below up to quit_
  std::deque<std::function<void()>> queue_;
  HWND hwnd_ = nullptr;  // set once the window exists
  bool started_ = false;
  bool quit_ = false;

  std::mutex join_mu_;  // guards thread_
  std::thread thread_;
  // The indicator's thread, set by that thread as it starts: Quit there does not join.
  std::atomic<std::thread::id> loop_thread_{};

  std::atomic<HWND> window_{nullptr};
  std::atomic<HMENU> menu_{nullptr};
  std::atomic<HICON> shown_icon_{nullptr};

  // Indicator thread only.
  UINT taskbar_created_ = 0;
  HICON idle_icon_ = nullptr;
  HICON connected_icon_ = nullptr;
  bool own_icons_ = false;  // loaded from the program's resources (else the system's shared icon)
  bool connected_ = false;
  bool icon_added_ = false;
  std::wstring tooltip_;
  std::map<ItemId, std::function<void()>> items_;
  std::function<void()> on_left_click_;
  std::function<void()> on_double_click_;
};

}  // namespace orvel::shell
