// The notification-area icon on Windows: Shell_NotifyIconW with a hidden top-level window on a
// thread of its own (see indicator_windows.h).
#include "shell/indicator_windows.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/win32.h"
#include "shell/dpi_windows.h"
#include "shell/resources_windows.h"

namespace orvel::shell {

namespace {

// Asks the indicator's thread to run what was queued for it.
constexpr UINT kRunQueuedMessage = WM_APP + 2;

// `text` cut to the tooltip field of NOTIFYICONDATAW (with its NUL), never inside a surrogate pair.
void CopyTip(const std::wstring& text, wchar_t (&out)[128]) {
  std::size_t n = std::min(text.size(), std::size(out) - 1);
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  text.copy(out, n);
  out[n] = L'\0';
}

}  // namespace

NotifyIconIndicator::NotifyIconIndicator(logger::LoggerPtr logger) : logger_(std::move(logger)) {}

NotifyIconIndicator::~NotifyIconIndicator() { Quit(); }

void NotifyIconIndicator::Start(std::function<void()> on_ready) {
  std::lock_guard join(join_mu_);
  std::lock_guard lock(mu_);
  if (started_ || quit_) return;
  started_ = true;
  thread_ = std::thread(
      [this, on_ready = std::move(on_ready)]() mutable { Loop(std::move(on_ready)); });
}

void NotifyIconIndicator::SetIcon(bool connected) {
  Post([this, connected] {
    connected_ = connected;
    ModifyIcon(NIF_ICON);
  });
}

void NotifyIconIndicator::SetTooltip(const std::string& text) {
  Post([this, text = win::Utf8ToWide(text)] {
    tooltip_ = text;
    ModifyIcon(NIF_TIP | NIF_SHOWTIP);
  });
}

NotifyIconIndicator::ItemId NotifyIconIndicator::AddItem(const std::string& title,
                                                         const std::string& /*tooltip*/,
                                                         std::function<void()> on_click) {
  // Windows menus show no tooltips for their items, so an item's tooltip goes nowhere.
  const ItemId id = next_id_.fetch_add(1);
  Post([this, id, title = win::Utf8ToWide(title), on_click = std::move(on_click)]() mutable {
    if (!::AppendMenuW(menu_.load(), MF_STRING, static_cast<UINT_PTR>(id), title.c_str())) {
      logger_->Warnf("tray: cannot add menu item {}: {}", id, win::ErrorText(::GetLastError()));
      return;
    }
    items_[id] = std::move(on_click);
  });
  return id;
}

void NotifyIconIndicator::AddSeparator() {
  Post([this] { ::AppendMenuW(menu_.load(), MF_SEPARATOR, 0, nullptr); });
}

void NotifyIconIndicator::SetItemTitle(ItemId item, const std::string& title) {
  Post([this, item, title = win::Utf8ToWide(title)]() mutable {
    if (!items_.contains(item)) return;
    // Only the text changes; ModifyMenuW would reset the item's state as well.
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING;
    info.dwTypeData = title.data();
    ::SetMenuItemInfoW(menu_.load(), static_cast<UINT>(item), FALSE, &info);
  });
}

void NotifyIconIndicator::SetItemEnabled(ItemId item, bool enabled) {
  Post([this, item, enabled] {
    if (!items_.contains(item)) return;
    ::EnableMenuItem(menu_.load(), static_cast<UINT>(item),
                     MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  });
}

void NotifyIconIndicator::SetClickHandlers(std::function<void()> on_left_click,
                                           std::function<void()> on_double_click) {
  Post([this, on_left_click = std::move(on_left_click),
        on_double_click = std::move(on_double_click)]() mutable {
    on_left_click_ = std::move(on_left_click);
    on_double_click_ = std::move(on_double_click);
  });
}

void NotifyIconIndicator::Quit() {
  {
    std::lock_guard lock(mu_);
    if (!quit_) {
      quit_ = true;
      // After what is already queued, so that the calls made before Quit stay in order.
      if (started_) {
        queue_.push_back([this] { Teardown(); });
        if (hwnd_ != nullptr) ::PostMessageW(hwnd_, kRunQueuedMessage, 0, 0);
      }
    }
  }
  Join();
}

void NotifyIconIndicator::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (quit_) return;
  queue_.push_back(std::move(fn));
  // Before the window exists the thread runs the queue as soon as it has made it.
  if (hwnd_ != nullptr) ::PostMessageW(hwnd_, kRunQueuedMessage, 0, 0);
}

void NotifyIconIndicator::RunQueued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  for (auto& fn : batch) fn();
}

void NotifyIconIndicator::Join() {
  // On the indicator's own thread (Quit from a click handler) the loop ends once the handler
  // returns; a later Quit or the destructor joins the thread.
  if (loop_thread_.load() == std::this_thread::get_id()) return;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void NotifyIconIndicator::Loop(std::function<void()> on_ready) {
  loop_thread_.store(std::this_thread::get_id());
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &NotifyIconIndicator::WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  // One class for every indicator of the process; a second registration finds it there.
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    logger_->Warnf("tray: cannot register the icon's window class: {}",
                   win::ErrorText(::GetLastError()));
  }
  // Explorer broadcasts this message to every top-level window when it (re)starts its taskbar;
  // message-only windows would miss it, so the window is an ordinary one that is never shown.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Orvel VPN", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, instance, this);
  if (hwnd == nullptr) {
    logger_->Warnf("tray: cannot create the icon's window: {}", win::ErrorText(::GetLastError()));
    std::lock_guard lock(mu_);
    quit_ = true;
    queue_.clear();
    return;
  }
  if (taskbar_created_ != 0) {
    ::ChangeWindowMessageFilterEx(hwnd, taskbar_created_, MSGFLT_ALLOW, nullptr);
  }
  menu_.store(::CreatePopupMenu());
  LoadIcons(hwnd);
  bool quit;
  {
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
    quit = quit_;
  }
  window_.store(hwnd);
  if (!quit) {
    if (!AddIcon()) {
      logger_->Warnf("tray: the notification area took no icon ({}); it is added when the taskbar "
                     "starts",
                     win::ErrorText(::GetLastError()));
    }
    if (on_ready) on_ready();
  }
  RunQueued();

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }

  items_.clear();
  on_left_click_ = nullptr;
  on_double_click_ = nullptr;
  if (HMENU menu = menu_.exchange(nullptr)) ::DestroyMenu(menu);
  if (own_icons_) {
    ::DestroyIcon(idle_icon_);
    ::DestroyIcon(connected_icon_);
  }
  idle_icon_ = connected_icon_ = nullptr;
}

void NotifyIconIndicator::LoadIcons(HWND hwnd) {
  // The small icon size of the window's monitor (the program is per-monitor DPI aware).
  const UINT dpi = DpiForWindow(hwnd);
  const int cx = SystemMetricForDpi(SM_CXSMICON, dpi);
  const int cy = SystemMetricForDpi(SM_CYSMICON, dpi);
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  idle_icon_ = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(ORVEL_IDI_APP), IMAGE_ICON, cx, cy, 0));
  connected_icon_ = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(ORVEL_IDI_CONNECTED), IMAGE_ICON, cx, cy, 0));
  own_icons_ = idle_icon_ != nullptr && connected_icon_ != nullptr;
  if (!own_icons_) {
    logger_->Warnf("tray: the program's icons are missing ({}); the system's icon stands in",
                   win::ErrorText(::GetLastError()));
    if (idle_icon_ != nullptr) ::DestroyIcon(idle_icon_);
    if (connected_icon_ != nullptr) ::DestroyIcon(connected_icon_);
    idle_icon_ = connected_icon_ = static_cast<HICON>(
        ::LoadImageW(nullptr, MAKEINTRESOURCEW(32512 /* IDI_APPLICATION */), IMAGE_ICON, cx, cy,
                     LR_SHARED));
  }
}

void NotifyIconIndicator::FillIconData(NOTIFYICONDATAW& data, UINT flags) const {
  data = {};
  data.cbSize = sizeof(data);
  data.hWnd = window_.load();
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = connected_ ? connected_icon_ : idle_icon_;
  CopyTip(tooltip_, data.szTip);
}

bool NotifyIconIndicator::AddIcon() {
  NOTIFYICONDATAW data;
  FillIconData(data, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  // An icon the notification area still holds (a TaskbarCreated without a restart) is updated.
  if (!::Shell_NotifyIconW(NIM_ADD, &data) && !::Shell_NotifyIconW(NIM_MODIFY, &data)) {
    return false;
  }
  data.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  icon_added_ = true;
  shown_icon_.store(data.hIcon);
  return true;
}

void NotifyIconIndicator::ModifyIcon(UINT flags) {
  // Without an icon in the notification area the values wait for the next AddIcon.
  if (!icon_added_) return;
  NOTIFYICONDATAW data;
  FillIconData(data, flags);
  if (::Shell_NotifyIconW(NIM_MODIFY, &data)) {
    if (flags & NIF_ICON) shown_icon_.store(data.hIcon);
    return;
  }
  // The notification area lost the icon (a taskbar that restarted without telling us): add it
  // again with every current value.
  icon_added_ = false;
  shown_icon_.store(nullptr);
  if (!AddIcon()) logger_->Debug("tray: the notification area took no icon");
}

void NotifyIconIndicator::ShowMenu(int x, int y) {
  HWND hwnd = window_.load();
  HMENU menu = menu_.load();
  if (hwnd == nullptr || menu == nullptr) return;
  // The menu closes when the user clicks elsewhere only if its owner is the foreground window,
  // and the message posted afterwards lets the next click on the icon open it again.
  ::SetForegroundWindow(hwnd);
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, hwnd, nullptr);
  ::PostMessageW(hwnd, WM_NULL, 0, 0);
}

void NotifyIconIndicator::RunCommand(ItemId id) {
  auto it = items_.find(id);
  if (it == items_.end() || !it->second) return;
  // A greyed item cannot be picked; a command for it that arrives anyway (posted by another
  // program, or picked just before the item was greyed) is ignored.
  const UINT state = ::GetMenuState(menu_.load(), static_cast<UINT>(id), MF_BYCOMMAND);
  if (state != static_cast<UINT>(-1) && (state & (MF_GRAYED | MF_DISABLED)) != 0) return;
  const std::function<void()> on_click = it->second;
  on_click();
}

void NotifyIconIndicator::Teardown() {
  NOTIFYICONDATAW data;
  FillIconData(data, 0);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  icon_added_ = false;
  shown_icon_.store(nullptr);
  HWND hwnd = window_.exchange(nullptr);
  // WM_DESTROY ends the loop.
  if (hwnd != nullptr) ::DestroyWindow(hwnd);
}

LRESULT CALLBACK NotifyIconIndicator::WindowProc(HWND hwnd, UINT msg, WPARAM wparam,
                                                 LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIconIndicator*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->HandleMessage(hwnd, msg, wparam, lparam);
}

LRESULT NotifyIconIndicator::HandleMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kRunQueuedMessage) {
    RunQueued();
    return 0;
  }
  if (msg == kCallbackMessage) {
    // Version 4: the event in the low word of lParam, the anchor point (screen) in wParam.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
        if (on_left_click_) on_left_click_();
        break;
      case WM_LBUTTONDBLCLK:
        if (on_double_click_) on_double_click_();
        break;
      case WM_CONTEXTMENU:
        // Sent when the right button is released over the icon (and for the menu key).
        ShowMenu(static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam)));
        break;
      default:
        break;
    }
    return 0;
  }
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    // A new taskbar holds no icons: add ours again, with its current image and tooltip.
    icon_added_ = false;
    if (!AddIcon()) logger_->Warn("tray: the restarted taskbar took no icon");
    return 0;
  }
  switch (msg) {
    case WM_COMMAND:
      // Menu commands only (no accelerators or controls here).
      if (HIWORD(wparam) == 0 && lparam == 0) RunCommand(static_cast<ItemId>(LOWORD(wparam)));
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

std::shared_ptr<PlatformIndicator> NewPlatformIndicator(logger::LoggerPtr logger) {
  return std::make_shared<NotifyIconIndicator>(std::move(logger));
}

}  // namespace orvel::shell
