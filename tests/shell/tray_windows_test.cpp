// The notification-area icon under wine, on a virtual desktop with a taskbar (wine-desktop.sh):
// the indicator's thread and window, the icon as the notification area holds it, the menu's
// commands, the icon's clicks, the swapped images, Explorer's restart, and the tray's logic driving
// it; the program's resources; a screenshot of the icon with its menu open.
#include <windows.h>

#include <shellapi.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "ipc/client.h"
#include "ipc/state.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "process/find_binary.h"
#include "shell/indicator_windows.h"
#include "shell/resources_windows.h"
#include "shell/tray.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/helpers_windows.h"
#include "support/program_under_test_windows.h"
#include "support/screenshot_windows.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel::shell {
namespace {

using test::WaitUntil;
using ItemId = Indicator::ItemId;

constexpr auto kLimit = 10s;

// Whether the notification area holds the icon of `hwnd` (a modification that changes nothing
// succeeds only for an icon it holds).
bool IconExists(HWND hwnd) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd;
  data.uID = NotifyIconIndicator::kIconId;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void DeleteIcon(HWND hwnd) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd;
  data.uID = NotifyIconIndicator::kIconId;
  ::Shell_NotifyIconW(NIM_DELETE, &data);
}

// The colour pixels of an icon (32 bits each, top-down).
std::vector<std::uint32_t> IconPixels(HICON icon) {
  std::vector<std::uint32_t> pixels;
  ICONINFO info{};
  if (icon == nullptr || !::GetIconInfo(icon, &info)) return pixels;
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
  bmi.bmiHeader.biWidth = bitmap.bmWidth;
  bmi.bmiHeader.biHeight = -bitmap.bmHeight;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  pixels.resize(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
  HDC dc = ::GetDC(nullptr);
  ::GetDIBits(dc, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &bmi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  return pixels;
}

// The pixels of this program's icon resource `id` at the small icon size, as the indicator loads
// it.
std::vector<std::uint32_t> ResourceIconPixels(int id) {
  HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                               IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), 0));
  auto pixels = IconPixels(icon);
  if (icon != nullptr) ::DestroyIcon(icon);
  return pixels;
}

// How many pixels at the right end of the taskbar, where the notification area draws its icons,
// are the green of the connected icon's fill (the idle icon has next to none).
int GreenPixelsInNotificationArea() {
  HWND tray = ::FindWindowW(L"Shell_TrayWnd", nullptr);
  RECT taskbar{};
  if (!::GetWindowRect(tray, &taskbar)) return 0;
  // Wine's taskbar does not always repaint an icon that was only modified: it is asked to draw
  // what it holds now (the next capture sees it).
  ::RedrawWindow(tray, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  const RECT area{std::max(taskbar.left, taskbar.right - 64), taskbar.top, taskbar.right,
                  taskbar.bottom};
  const std::vector<BYTE> pixels = wintest::CaptureScreen(area);
  int green = 0;
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    const int b = pixels[i], g = pixels[i + 1], r = pixels[i + 2];
    if (g > 120 && r < 120 && b < 160 && g > r + 40) ++green;
  }
  return green;
}
constexpr int kConnectedGreen = 12;  // of the 32 green pixels of the 16-pixel connected icon

std::wstring MenuText(HMENU menu, UINT id) {
  wchar_t text[128] = {};
  ::GetMenuStringW(menu, id, text, static_cast<int>(std::size(text)), MF_BYCOMMAND);
  return text;
}

bool Greyed(HMENU menu, UINT id) {
  const UINT state = ::GetMenuState(menu, id, MF_BYCOMMAND);
  return state != static_cast<UINT>(-1) && (state & MF_GRAYED) != 0;
}

void PostCommand(HWND hwnd, ItemId id) {
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
}

// The icon's callback message as the notification area sends it for `event` (version 4).
void SendIconEvent(HWND hwnd, WORD event) {
  ::SendMessageW(hwnd, NotifyIconIndicator::kCallbackMessage, MAKEWPARAM(40, 40),
                 MAKELPARAM(event, NotifyIconIndicator::kIconId));
}

// Counts the calls of each named handler and the thread they ran on.
class Calls {
 public:
  std::function<void()> Handler(const std::string& name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      ++counts_[name];
      threads_.push_back(::GetCurrentThreadId());
    };
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  std::vector<DWORD> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<DWORD> threads_;
};

class TrayIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
      GTEST_SKIP() << "no taskbar: run through tests/windows/wine-desktop.sh";
    }
    factory_ = logger::Factory::NewFactory(scratch_.path() / "logs");
    indicator_ = std::make_shared<NotifyIconIndicator>(factory_->NewLogger("ui"));
  }
  void TearDown() override {
    indicator_.reset();
    if (factory_) factory_->Close();
  }

  // Starts the indicator with `on_ready` and waits for its window; the thread `on_ready` ran on.
  DWORD StartAndWait(std::function<void()> on_ready = nullptr) {
    std::promise<DWORD> ready;
    indicator_->Start([&ready, on_ready = std::move(on_ready)] {
      if (on_ready) on_ready();
      ready.set_value(::GetCurrentThreadId());
    });
    auto future = ready.get_future();
    if (future.wait_for(kLimit) != std::future_status::ready) return 0;
    hwnd_ = indicator_->Window();
    return future.get();
  }

  // The menu of the tray: Show, separator, Connect, separator, Quit.
  void AddTrayMenu() {
    show_ = indicator_->AddItem("Show", "Show Orvel VPN", calls_.Handler("show"));
    indicator_->AddSeparator();
    toggle_ = indicator_->AddItem("Connect", "Connect VPN", calls_.Handler("toggle"));
    indicator_->AddSeparator();
    quit_ = indicator_->AddItem("Quit", "Quit Orvel VPN", calls_.Handler("quit"));
  }

  bool WaitMenuItems(int count) {
    return WaitUntil([&] { return ::GetMenuItemCount(indicator_->Menu()) == count; }, kLimit);
  }

  test::TempDir scratch_;
  std::shared_ptr<logger::Factory> factory_;
  std::shared_ptr<NotifyIconIndicator> indicator_;
  HWND hwnd_ = nullptr;
  Calls calls_;
  ItemId show_ = -1, toggle_ = -1, quit_ = -1;
};

TEST_F(TrayIndicatorTest, StartsOnItsOwnThreadWithAHiddenWindowAndTheIcon) {
  const DWORD ready_thread = StartAndWait();
  ASSERT_NE(ready_thread, 0u) << "on_ready did not run";
  EXPECT_NE(ready_thread, ::GetCurrentThreadId());
  ASSERT_NE(hwnd_, nullptr);
  EXPECT_EQ(::GetWindowThreadProcessId(hwnd_, nullptr), ready_thread);
  // A hidden top-level window (not message-only), found by its class name.
  EXPECT_FALSE(::IsWindowVisible(hwnd_));
  EXPECT_EQ(::GetAncestor(hwnd_, GA_PARENT), ::GetDesktopWindow());
  bool found = false;
  for (HWND w = nullptr;
       (w = ::FindWindowExW(nullptr, w, NotifyIconIndicator::kWindowClass, nullptr)) != nullptr;) {
    found = found || w == hwnd_;
  }
  EXPECT_TRUE(found) << "no window of class OrvelVPN.Tray";
  EXPECT_TRUE(IconExists(hwnd_));

  indicator_->Quit();
  EXPECT_FALSE(IconExists(hwnd_)) << "the icon outlived Quit";
  EXPECT_FALSE(::IsWindow(hwnd_));
  EXPECT_EQ(indicator_->Window(), nullptr);
  // After Quit every call does nothing, a second Quit included.
  indicator_->SetIcon(true);
  indicator_->SetTooltip("late");
  indicator_->AddItem("Late", "", calls_.Handler("late"));
  indicator_->Quit();
  EXPECT_EQ(indicator_->Window(), nullptr);
}

TEST_F(TrayIndicatorTest, QuitBeforeStartLeavesNothingToStart) {
  indicator_->Quit();
  std::atomic<bool> ready{false};
  indicator_->Start([&] { ready = true; });
  indicator_.reset();  // joins a thread if one had been started
  EXPECT_FALSE(ready);
}

TEST_F(TrayIndicatorTest, MenuCommandsRunTheirItemsOnTheIndicatorThread) {
  const DWORD ready_thread = StartAndWait([&] { AddTrayMenu(); });
  ASSERT_NE(hwnd_, nullptr);
  ASSERT_TRUE(WaitMenuItems(5));
  HMENU menu = indicator_->Menu();
  EXPECT_EQ(show_, NotifyIconIndicator::kFirstItemId);
  EXPECT_EQ(toggle_, NotifyIconIndicator::kFirstItemId + 1);
  EXPECT_EQ(quit_, NotifyIconIndicator::kFirstItemId + 2);
  // Items and separators in the tray's order.
  const struct {
    int position;
    UINT id;  // 0 for a separator
    const wchar_t* title;
  } layout[] = {{0, static_cast<UINT>(show_), L"Show"},
                {1, 0, nullptr},
                {2, static_cast<UINT>(toggle_), L"Connect"},
                {3, 0, nullptr},
                {4, static_cast<UINT>(quit_), L"Quit"}};
  for (const auto& row : layout) {
    SCOPED_TRACE(row.position);
    if (row.id == 0) {
      EXPECT_NE(::GetMenuState(menu, row.position, MF_BYPOSITION) & MF_SEPARATOR, 0u);
    } else {
      EXPECT_EQ(::GetMenuItemID(menu, row.position), row.id);
      EXPECT_EQ(MenuText(menu, row.id), row.title);
    }
  }

  const struct {
    ItemId* id;
    const char* name;
  } commands[] = {{&toggle_, "toggle"}, {&show_, "show"}, {&quit_, "quit"}};
  int done = 0;
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    PostCommand(hwnd_, *c.id);
    EXPECT_TRUE(WaitUntil([&] { return calls_.Count(c.name) == 1; }, kLimit));
    ++done;
    // Each command runs its own item only.
    EXPECT_EQ(calls_.Count("show") + calls_.Count("toggle") + calls_.Count("quit"), done);
  }
  // An id that is no item runs nothing (the command after it shows it was handled).
  PostCommand(hwnd_, NotifyIconIndicator::kFirstItemId + 50);
  PostCommand(hwnd_, show_);
  EXPECT_TRUE(WaitUntil([&] { return calls_.Count("show") == 2; }, kLimit));
  EXPECT_EQ(calls_.Count("toggle") + calls_.Count("quit"), 2);
  for (DWORD thread : calls_.Threads()) EXPECT_EQ(thread, ready_thread);
}

TEST_F(TrayIndicatorTest, GreyedItemIgnoresItsCommandAndKeepsItsStateWhenRetitled) {
  StartAndWait([&] { AddTrayMenu(); });
  ASSERT_NE(hwnd_, nullptr);
  ASSERT_TRUE(WaitMenuItems(5));
  HMENU menu = indicator_->Menu();
  indicator_->SetItemEnabled(toggle_, false);
  indicator_->SetItemTitle(toggle_, "Disconnect");
  ASSERT_TRUE(WaitUntil([&] { return MenuText(menu, toggle_) == L"Disconnect"; }, kLimit));
  EXPECT_TRUE(Greyed(menu, toggle_)) << "a new title enabled the item again";
  EXPECT_FALSE(Greyed(menu, show_));

  PostCommand(hwnd_, toggle_);
  PostCommand(hwnd_, show_);
  ASSERT_TRUE(WaitUntil([&] { return calls_.Count("show") == 1; }, kLimit));
  EXPECT_EQ(calls_.Count("toggle"), 0) << "a greyed item's command ran";

  indicator_->SetItemEnabled(toggle_, true);
  ASSERT_TRUE(WaitUntil([&] { return !Greyed(menu, toggle_); }, kLimit));
  PostCommand(hwnd_, toggle_);
  EXPECT_TRUE(WaitUntil([&] { return calls_.Count("toggle") == 1; }, kLimit));
}

TEST_F(TrayIndicatorTest, LeftClickAndDoubleClickRunTheirHandlers) {
  const DWORD ready_thread = StartAndWait(
      [&] { indicator_->SetClickHandlers(calls_.Handler("left"), calls_.Handler("double")); });
  ASSERT_NE(hwnd_, nullptr);
  // The handlers are set by a posted call; a left click shows when they are in place.
  ASSERT_TRUE(WaitUntil(
      [&] {
        SendIconEvent(hwnd_, WM_LBUTTONUP);
        return calls_.Count("left") > 0;
      },
      kLimit));
  const int left = calls_.Count("left");
  const struct {
    WORD event;
    int left, dbl;
  } cases[] = {
      {WM_LBUTTONUP, 1, 0}, {WM_LBUTTONDBLCLK, 0, 1}, {WM_LBUTTONDOWN, 0, 0},
      {WM_RBUTTONUP, 0, 0}, {WM_MOUSEMOVE, 0, 0},     {NIN_SELECT, 0, 0},
  };
  int want_left = left, want_double = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    SendIconEvent(hwnd_, c.event);  // handled before SendMessage returns
    want_left += c.left;
    want_double += c.dbl;
    EXPECT_EQ(calls_.Count("left"), want_left);
    EXPECT_EQ(calls_.Count("double"), want_double);
  }
  for (DWORD thread : calls_.Threads()) EXPECT_EQ(thread, ready_thread);
}

TEST_F(TrayIndicatorTest, SetIconSwapsTheImageInTheNotificationArea) {
  const auto idle = ResourceIconPixels(ORVEL_IDI_APP);
  const auto connected = ResourceIconPixels(ORVEL_IDI_CONNECTED);
  ASSERT_FALSE(idle.empty()) << "the test program lacks the icon resources";
  ASSERT_FALSE(connected.empty());
  ASSERT_NE(idle, connected);

  StartAndWait();
  ASSERT_NE(hwnd_, nullptr);
  EXPECT_EQ(IconPixels(indicator_->ShownIcon()), idle) << "the icon starts idle";
  for (bool on : {true, false, true}) {
    SCOPED_TRACE(on);
    indicator_->SetIcon(on);
    EXPECT_TRUE(WaitUntil(
        [&] { return IconPixels(indicator_->ShownIcon()) == (on ? connected : idle); }, kLimit));
    EXPECT_TRUE(IconExists(hwnd_));
    // And on screen, as the taskbar draws it.
    EXPECT_TRUE(WaitUntil(
        [&] { return (GreenPixelsInNotificationArea() >= kConnectedGreen) == on; }, kLimit));
  }
}

TEST_F(TrayIndicatorTest, TaskbarCreatedAddsTheIconAgainWithItsImage) {
  const auto connected = ResourceIconPixels(ORVEL_IDI_CONNECTED);
  StartAndWait();
  ASSERT_NE(hwnd_, nullptr);
  // Queued calls run in order: once the new image shows, the tooltip's change has run too (a change
  // still queued at the delete below would put the icon back itself, as a lost icon is re-added).
  indicator_->SetTooltip("Orvel VPN");
  indicator_->SetIcon(true);
  ASSERT_TRUE(WaitUntil([&] { return IconPixels(indicator_->ShownIcon()) == connected; }, kLimit));

  // A taskbar that restarted holds no icons, and tells every top-level window.
  DeleteIcon(hwnd_);
  ASSERT_FALSE(IconExists(hwnd_));
  ::SendMessageW(hwnd_, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(IconExists(hwnd_)) << "the icon was not added again";
  EXPECT_EQ(IconPixels(indicator_->ShownIcon()), connected);
}

// The tray's own logic over the Windows indicator, with an application that records its calls.
class RecordingApp final : public TrayApp {
 public:
  explicit RecordingApp(Calls& calls) : calls_(calls) {}
  void Connect() override { calls_.Handler("app-connect")(); }
  void Disconnect() override { calls_.Handler("app-disconnect")(); }
  void ShutdownService() override { calls_.Handler("app-shutdown")(); }

 private:
  Calls& calls_;
};

TEST_F(TrayIndicatorTest, TrayLogicDrivesTheIconAndMenu) {
  const auto idle = ResourceIconPixels(ORVEL_IDI_APP);
  const auto connected = ResourceIconPixels(ORVEL_IDI_CONNECTED);
  Tray tray(std::make_shared<RecordingApp>(calls_), factory_->NewLogger("ui"), indicator_);
  StartAndWait([&] { tray.OnReady(); });
  ASSERT_NE(hwnd_, nullptr);
  ASSERT_TRUE(WaitMenuItems(5));
  HMENU menu = indicator_->Menu();
  const UINT toggle = NotifyIconIndicator::kFirstItemId + 1;
  const ItemId quit = NotifyIconIndicator::kFirstItemId + 2;

  const struct {
    State state;
    const wchar_t* title;
    bool greyed;
    bool connected_icon;
  } steps[] = {
      {State::kStarting, L"Connect", true, false},
      {State::kRunning, L"Disconnect", false, true},
      {State::kStopping, L"Disconnect", true, false},
      {State::kFailed, L"Connect", false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(StateString(step.state));
    tray.UpdateState(step.state);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return MenuText(menu, toggle) == step.title && Greyed(menu, toggle) == step.greyed &&
                 IconPixels(indicator_->ShownIcon()) == (step.connected_icon ? connected : idle);
        },
        kLimit))
        << "title " << MenuText(menu, toggle).size() << " greyed " << Greyed(menu, toggle);
  }

  // The toggle while running disconnects; while idle it connects.
  tray.UpdateState(State::kRunning);
  ASSERT_TRUE(WaitUntil([&] { return MenuText(menu, toggle) == L"Disconnect"; }, kLimit));
  PostCommand(hwnd_, toggle);
  EXPECT_TRUE(WaitUntil([&] { return calls_.Count("app-disconnect") == 1; }, kLimit));
  tray.UpdateState(State::kIdle);
  ASSERT_TRUE(WaitUntil([&] { return MenuText(menu, toggle) == L"Connect"; }, kLimit));
  PostCommand(hwnd_, toggle);
  EXPECT_TRUE(WaitUntil([&] { return calls_.Count("app-connect") == 1; }, kLimit));

  // Quit without a shell: the service is asked to stop and the icon goes.
  PostCommand(hwnd_, quit);
  EXPECT_TRUE(WaitUntil([&] { return calls_.Count("app-shutdown") == 1; }, kLimit));
  EXPECT_TRUE(WaitUntil([&] { return !IconExists(hwnd_); }, kLimit)) << "the icon outlived quit";
  EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(hwnd_); }, kLimit));
  tray.Close();
}

}  // namespace
}  // namespace orvel::shell

namespace orvel::shell {
namespace {

// --- The program's resources ---

fs::path ProgramDir() { return process::ProgramPath()->parent_path().parent_path() / "bin"; }

std::string ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name) {
  HRSRC found = ::FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  const auto* data = static_cast<const char*>(::LockResource(loaded));
  return data == nullptr ? std::string() : std::string(data, ::SizeofResource(module, found));
}

#pragma pack(push, 2)
struct GroupIconEntry {  // one image of an icon group resource
  BYTE width, height, colour_count, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(TrayResourcesTest, ProgramCarriesBothIconsItsManifestAndItsVersion) {
  const fs::path exe = ProgramDir() / "orvel-vpn.exe";
  HMODULE module = ::LoadLibraryExW(exe.wstring().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << exe.string();

  // Each icon: five PNG images of 16 to 64 pixels, 32 bits per pixel, the bytes of our PNGs.
  const struct {
    int id;
    const char* stem;
  } icons[] = {{ORVEL_IDI_APP, "orvel"}, {ORVEL_IDI_CONNECTED, "orvel-connected"}};
  for (const auto& icon : icons) {
    SCOPED_TRACE(icon.stem);
    const std::string group = ResourceBytes(module, RT_GROUP_ICON, MAKEINTRESOURCEW(icon.id));
    ASSERT_GE(group.size(), 6u);
    const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
    ASSERT_EQ(count, 5);
    ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));
    const int sides[] = {16, 24, 32, 48, 64};
    for (int i = 0; i < count; ++i) {
      GroupIconEntry entry;
      std::memcpy(&entry, group.data() + 6 + i * sizeof(entry), sizeof(entry));
      EXPECT_EQ(entry.width, sides[i]);
      EXPECT_EQ(entry.height, sides[i]);
      EXPECT_EQ(entry.bit_count, 32);
      const std::string image = ResourceBytes(module, RT_ICON, MAKEINTRESOURCEW(entry.id));
      EXPECT_EQ(image.size(), entry.bytes);
      EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "not PNG-compressed";
      const fs::path png = fs::path(ORVEL_ICON_DIR) /
                           (std::string(icon.stem) + "-" + std::to_string(sides[i]) + ".png");
      EXPECT_EQ(image, test::ReadFile(png)) << png.string();
    }
  }
  // Explorer shows the first icon group: the idle icon.
  WORD first = 0;
  ::EnumResourceNamesW(
      module, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
        *reinterpret_cast<WORD*>(out) = IS_INTRESOURCE(name) ? LOWORD(name) : 0;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&first));
  EXPECT_EQ(first, ORVEL_IDI_APP);

  const std::string manifest = ResourceBytes(module, RT_MANIFEST, MAKEINTRESOURCEW(1));
  for (const char* part :
       {"Microsoft.Windows.Common-Controls", "6595b64144ccf1df", ">PerMonitorV2<",
        "level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << " not in\n" << manifest;
  }
  ::FreeLibrary(module);

  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.wstring().c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.wstring().c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MAKELONG(2, 0)));  // 0.2
  EXPECT_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(MAKELONG(0, 2)));  // .2.0
  for (const auto& [key, want] :
       {std::pair{L"ProductName", L"Orvel VPN"}, std::pair{L"ProductVersion", L"0.2.2"},
        std::pair{L"FileVersion", L"0.2.2"}}) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    ASSERT_TRUE(
        ::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), want);
  }
}

// --- The menu on screen, and a screenshot of it ---

// The visible popup menu window of this process, if one is open.
HWND OpenPopupMenu() {
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"#32768", nullptr)) != nullptr;) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w)) return w;
  }
  return nullptr;
}

TEST_F(TrayIndicatorTest, RightButtonReleaseOpensTheMenuByTheTaskbar) {
  StartAndWait([&] {
    AddTrayMenu();
    indicator_->SetIcon(true);
    indicator_->SetItemTitle(toggle_, "Disconnect");
  });
  ASSERT_NE(hwnd_, nullptr);
  ASSERT_TRUE(WaitMenuItems(5));
  ASSERT_TRUE(
      WaitUntil([&] { return MenuText(indicator_->Menu(), toggle_) == L"Disconnect"; }, kLimit));
  // The connected icon shows in the notification area.
  EXPECT_TRUE(WaitUntil([] { return GreenPixelsInNotificationArea() >= kConnectedGreen; }, kLimit));
  // Where the notification area would report the click: the taskbar's right end.
  RECT taskbar{};
  ::GetWindowRect(::FindWindowW(L"Shell_TrayWnd", nullptr), &taskbar);
  const int x = taskbar.right - 12, y = taskbar.top + 4;
  // With version 4 the notification area follows the right button's release with WM_CONTEXTMENU.
  ::PostMessageW(hwnd_, NotifyIconIndicator::kCallbackMessage, MAKEWPARAM(x, y),
                 MAKELPARAM(WM_CONTEXTMENU, NotifyIconIndicator::kIconId));
  ASSERT_TRUE(WaitUntil([] { return OpenPopupMenu() != nullptr; }, kLimit))
      << "no popup menu opened";

  const fs::path dir = ORVEL_SCREENSHOT_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::this_thread::sleep_for(500ms);  // let the taskbar and the menu paint
  EXPECT_TRUE(wintest::SaveScreenPng(dir / "windows-tray-menu.png"))
      << (dir / "windows-tray-menu.png");

  // Cancelling ends the menu's loop; the indicator's thread answers again.
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(hwnd_, WM_CANCELMODE, 0, 0, SMTO_NORMAL, 5000, &result);
  EXPECT_TRUE(WaitUntil([] { return OpenPopupMenu() == nullptr; }, kLimit));
  PostCommand(hwnd_, show_);
  EXPECT_TRUE(WaitUntil([&] { return calls_.Count("show") == 1; }, kLimit));
}

}  // namespace
}  // namespace orvel::shell

namespace orvel::shell {
namespace {

// --- The desktop program with its tray, against the real service ---

// A top-level window of process `pid` with the class `window_class` (and the title, if given).
HWND FindProcessWindow(DWORD pid, const wchar_t* window_class, const wchar_t* title = nullptr) {
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, window_class, title)) != nullptr;) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    if (owner == pid) return w;
  }
  return nullptr;
}

std::wstring WindowText(HWND hwnd) {
  wchar_t text[256] = {};
  ::GetWindowTextW(hwnd, text, static_cast<int>(std::size(text)));
  return text;
}

using Program = wintest::ProgramUnderTest;

// Reads status snapshots from `stream` until one has `state`. Wine's socket layer now and then
// drops a connection ("Stream removed"): a stream that ends first is opened again under `ctx`, and
// since a new stream starts with the service's state at that moment, the wait misses nothing.
// False when the stream cannot be had again, or `ctx` is done first.
bool WaitForState(ipc::Client& client, const Context& ctx,
                  std::unique_ptr<ipc::StatusStream> stream, State state) {
  constexpr int kReopens = 5;
  for (int reopens = 0;;) {
    auto message = stream->Recv();
    if (message) {
      if (message->State == state) return true;
      continue;
    }
    std::cerr << "status stream ended before " << StateString(state) << ": "
              << message.error().message() << "\n";
    for (;;) {
      if (++reopens > kReopens || ctx.Done()) return false;
      std::this_thread::sleep_for(200ms);
      auto again = client.StreamStatus(ctx);
      if (again) {
        stream = std::move(*again);
        break;
      }
      std::cerr << "status stream (reopen " << reopens << "): " << again.error().message() << "\n";
    }
  }
}

// The real desktop program, minimised, against the real service with the stand-ins: Connect from
// its tray menu, the icon turning connected, and Quit while running asking first.
TEST(TrayProgramTest, ConnectFromTheTrayThenQuitAnsweringYesStopsEverything) {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
    GTEST_SKIP() << "no taskbar: run through tests/windows/wine-desktop.sh";
  }
  test::TempDir scratch;
  const fs::path build = process::ProgramPath()->parent_path().parent_path();
  const fs::path data = scratch.path() / "data";
  // The service finds the stand-ins of the routing engine and the bypass proxy in bin/ under its
  // working folder.
  fs::create_directories(scratch.path() / "bin");
  for (const char* name : {"OrvelRouting.exe", "OrvelBypass.exe"}) {
    fs::copy_file(build / "standins" / name, scratch.path() / "bin" / name);
  }
  Program service(build / "bin" / "orvel-service.exe", {"run"}, data, scratch.path());
  ASSERT_TRUE(service.Started());
  auto client = test::DiscoverService(data, 60s);
  ASSERT_NE(client, nullptr) << service.Stderr();

  // Minimised: no window and no message about the missing web view; the tray comes up anyway.
  Program vpn(build / "bin" / "orvel-vpn.exe", {"--minimized"}, data, scratch.path());
  ASSERT_TRUE(vpn.Started());
  HWND tray = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        tray = FindProcessWindow(vpn.WinPid(), NotifyIconIndicator::kWindowClass);
        return tray != nullptr || !vpn.Running();
      },
      60s));
  ASSERT_NE(tray, nullptr) << "orvel-vpn.exe showed no tray icon window; stderr:\n"
                           << vpn.Stderr() << "\nui.log:\n"
                           << test::ReadFile(data / "logs" / "ui.log");
  EXPECT_TRUE(WaitUntil([&] { return IconExists(tray); }, kLimit));

  EXPECT_LT(GreenPixelsInNotificationArea(), kConnectedGreen) << "the icon starts connected";

  // Connect from the menu (the tray's second item), watching the service's state from before.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  auto stream = client->StreamStatus(ctx);
  ASSERT_TRUE(stream) << stream.error().message();
  PostCommand(tray, NotifyIconIndicator::kFirstItemId + 1);
  ASSERT_TRUE(WaitForState(*client, ctx, std::move(*stream), State::kRunning))
      << "the service did not reach running; ui.log:\n"
      << test::ReadFile(data / "logs" / "ui.log");
  // The program learns the state from its own status stream: its icon turns connected on screen.
  ASSERT_TRUE(WaitUntil([] { return GreenPixelsInNotificationArea() >= kConnectedGreen; }, 30s))
      << "the tray icon did not turn connected; ui.log:\n"
      << test::ReadFile(data / "logs" / "ui.log") << "\nservice.log:\n"
      << test::ReadFile(data / "logs" / "service.log");

  // Quit (the third item) while running asks first.
  PostCommand(tray, NotifyIconIndicator::kFirstItemId + 2);
  HWND box = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        box = FindProcessWindow(vpn.WinPid(), L"#32770", L"Orvel VPN");
        return box != nullptr;
      },
      30s))
      << "no question box; ui.log:\n"
      << test::ReadFile(data / "logs" / "ui.log");
  // A message box's text is its static control 0xFFFF.
  EXPECT_EQ(WindowText(::GetDlgItem(box, 0xFFFF)), L"VPN is still active. Quit anyway?");
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);

  ASSERT_TRUE(vpn.Process().WaitFor(60s)) << "orvel-vpn.exe did not end after Quit";
  ASSERT_TRUE(vpn.Process().Status().has_value());
  EXPECT_EQ(vpn.Process().Status()->exit_code, 0) << vpn.Stderr();
  EXPECT_FALSE(IconExists(tray)) << "the icon outlived the program";
  EXPECT_TRUE(service.Process().WaitFor(60s)) << "the service was not asked to stop";
  EXPECT_FALSE(fs::exists(data / "service.json"));
}

}  // namespace
}  // namespace orvel::shell
