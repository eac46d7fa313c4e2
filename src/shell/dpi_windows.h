// Screen scaling for our windows on every Windows the programs support (7 SP1 and later). The
// per-window DPI calls of user32 arrived with Windows 10 1607, the per-monitor one of shcore with
// 8.1, so each is looked up at run time; where none exists the system's DPI stands in. Windows only.
#pragma once

#ifndef _WIN32
#error "shell/dpi_windows.h is for Windows builds only"
#endif

#include <windows.h>

namespace orvel::shell {

// The newer calls, as found in this system's DLLs (null where the system has none).
struct DpiFunctions {
  UINT(WINAPI* get_dpi_for_window)(HWND) = nullptr;
  BOOL(WINAPI* adjust_window_rect_ex_for_dpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
  int(WINAPI* get_system_metrics_for_dpi)(int, UINT) = nullptr;
  // shcore's GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y).
  HRESULT(WINAPI* get_dpi_for_monitor)(HMONITOR, int, UINT*, UINT*) = nullptr;
};

// Looked up once per process.
const DpiFunctions& SystemDpiFunctions();

// The DPI the window is shown at: its own (Windows 10 1607), its screen's (8.1), else the
// system's; never 0.
UINT DpiForWindow(HWND window, const DpiFunctions& functions = SystemDpiFunctions());

// AdjustWindowRectExForDpi where the system has it, else AdjustWindowRectEx (whose frame sizes
// are the system DPI's).
BOOL AdjustWindowRectForDpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi,
                            const DpiFunctions& functions = SystemDpiFunctions());

// GetSystemMetricsForDpi where the system has it, else GetSystemMetrics scaled from the system's
// DPI to `dpi`.
int SystemMetricForDpi(int index, UINT dpi, const DpiFunctions& functions = SystemDpiFunctions());

// The system's DPI (the primary screen's at sign-in); 96 when it cannot be read.
UINT SystemDpi();

}  // namespace orvel::shell
