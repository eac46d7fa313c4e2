// The DPI helpers on every supported Windows: the calls of Windows 10 1607 and 8.1 are taken when
// the system has them, and what stands in for each where it does not (Windows 7 and 8, where the
// program must still size its window and icons).
#include <windows.h>

#include <gtest/gtest.h>

#include "shell/dpi_windows.h"

namespace orvel::shell {
namespace {

// Stand-ins for the newer calls, as a newer system would answer.
UINT WINAPI WindowAt144(HWND) { return 144; }
UINT WINAPI WindowUnknown(HWND) { return 0; }
HRESULT WINAPI MonitorAt120(HMONITOR, int, UINT* x, UINT* y) {
  *x = *y = 120;
  return S_OK;
}
HRESULT WINAPI MonitorFails(HMONITOR, int, UINT*, UINT*) { return E_FAIL; }
int WINAPI MetricsTimesTen(int index, UINT) { return ::GetSystemMetrics(index) * 10; }
BOOL WINAPI AdjustAddsSeven(RECT* rect, DWORD, BOOL, DWORD, UINT) {
  rect->right += 7;
  return TRUE;
}

TEST(DpiWindowsTest, WindowDpiTakesTheNewestCallThatAnswers) {
  // Any window will do (the tests run without a display as well).
  HWND window = ::GetDesktopWindow();
  ASSERT_NE(window, nullptr);
  struct Case {
    const char* system;
    DpiFunctions functions;
    UINT expected;
  };
  const UINT system_dpi = SystemDpi();
  const Case cases[] = {
      {"Windows 10 1607 and later", {&WindowAt144, nullptr, nullptr, &MonitorAt120}, 144},
      {"a window whose DPI is unknown", {&WindowUnknown, nullptr, nullptr, &MonitorAt120}, 120},
      {"Windows 8.1", {nullptr, nullptr, nullptr, &MonitorAt120}, 120},
      {"Windows 8.1, the monitor unreadable", {nullptr, nullptr, nullptr, &MonitorFails},
       system_dpi},
      {"Windows 7 and 8", {}, system_dpi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    EXPECT_EQ(DpiForWindow(window, c.functions), c.expected);
  }
  EXPECT_GE(system_dpi, 96u);
}

TEST(DpiWindowsTest, MetricsAndFrameFallBackToTheSystemDpi) {
  const DpiFunctions newer{nullptr, &AdjustAddsSeven, &MetricsTimesTen, nullptr};
  const DpiFunctions none{};
  const UINT system_dpi = SystemDpi();

  EXPECT_EQ(SystemMetricForDpi(SM_CXSMICON, system_dpi, newer),
            ::GetSystemMetrics(SM_CXSMICON) * 10);
  // Without the per-DPI call, the system's value scaled from the system's DPI.
  EXPECT_EQ(SystemMetricForDpi(SM_CXSMICON, system_dpi, none), ::GetSystemMetrics(SM_CXSMICON));
  EXPECT_EQ(SystemMetricForDpi(SM_CXSMICON, system_dpi * 2, none),
            ::GetSystemMetrics(SM_CXSMICON) * 2);

  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT by_newer{0, 0, 420, 680};
  EXPECT_TRUE(AdjustWindowRectForDpi(&by_newer, style, FALSE, 0, 144, newer));
  EXPECT_EQ(by_newer.right, 427);
  RECT by_fallback{0, 0, 420, 680};
  RECT expected{0, 0, 420, 680};
  EXPECT_TRUE(AdjustWindowRectForDpi(&by_fallback, style, FALSE, 0, system_dpi, none));
  ::AdjustWindowRectEx(&expected, style, FALSE, 0);
  EXPECT_TRUE(::EqualRect(&by_fallback, &expected));
  // A frame is added around the client area.
  EXPECT_GT(by_fallback.bottom - by_fallback.top, 680);
}

}  // namespace
}  // namespace orvel::shell
