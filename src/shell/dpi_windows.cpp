#include "shell/dpi_windows.h"

#include <string>

namespace orvel::shell {

namespace {

// A function of a system DLL, by name; null when this Windows lacks the DLL or the function.
template <typename Fn>
Fn SystemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = ::GetModuleHandleW(dll);
  if (module == nullptr) {
    module = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // Windows 7 without KB2533623 refuses the search flag: then the system folder by full path.
  if (module == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    wchar_t system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    // On success n is the length without the NUL; 0 means failure, and a value of MAX_PATH or more
    // means the buffer was too small.
    if (n > 0 && n < MAX_PATH) {
      std::wstring path(system, n);
      path += L'\\';
      path += dll;
      module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  // A loaded module is never freed here, so the pointers taken from it stay valid.
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

const DpiFunctions& SystemDpiFunctions() {
  // Initialization of a local static is thread-safe, so concurrent first callers share one lookup.
  static const DpiFunctions functions = [] {
    DpiFunctions f;
    f.get_dpi_for_window =
        SystemFunction<decltype(f.get_dpi_for_window)>(L"user32.dll", "GetDpiForWindow");
    f.adjust_window_rect_ex_for_dpi = SystemFunction<decltype(f.adjust_window_rect_ex_for_dpi)>(
        L"user32.dll", "AdjustWindowRectExForDpi");
    f.get_system_metrics_for_dpi = SystemFunction<decltype(f.get_system_metrics_for_dpi)>(
        L"user32.dll", "GetSystemMetricsForDpi");
    f.get_dpi_for_monitor =
        SystemFunction<decltype(f.get_dpi_for_monitor)>(L"shcore.dll", "GetDpiForMonitor");
    return f;
  }();
  return functions;
}

UINT SystemDpi() {
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return USER_DEFAULT_SCREEN_DPI;
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

UINT DpiForWindow(HWND window, const DpiFunctions& functions) {
  if (functions.get_dpi_for_window != nullptr && window != nullptr) {
    // A result of 0 marks an invalid window; the lookup then goes on to the monitor.
    if (const UINT dpi = functions.get_dpi_for_window(window); dpi != 0) return dpi;
  }
  if (functions.get_dpi_for_monitor != nullptr) {
    // With this flag a null window yields the primary monitor.
    HMONITOR monitor = ::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI
    if (monitor != nullptr &&
        SUCCEEDED(functions.get_dpi_for_monitor(monitor, kEffectiveDpi, &x, &y)) && x != 0) {
      return x;
    }
  }
  return SystemDpi();
}

BOOL AdjustWindowRectForDpi(RECT* rect, DWORD style, BOOL menu, DWORD ex_style, UINT dpi,
                            const DpiFunctions& functions) {
  if (functions.adjust_window_rect_ex_for_dpi != nullptr) {
    return functions.adjust_window_rect_ex_for_dpi(rect, style, menu, ex_style, dpi);
  }
  return ::AdjustWindowRectEx(rect, style, menu, ex_style);
}

int SystemMetricForDpi(int index, UINT dpi, const DpiFunctions& functions) {
  if (functions.get_system_metrics_for_dpi != nullptr) {
    return functions.get_system_metrics_for_dpi(index, dpi);
  }
  // MulDiv rounds to nearest and keeps a 64-bit intermediate: 16 pixels at a system DPI of 96
  // become 16 * 144 / 96 = 24 at 144. SystemDpi never returns 0, so the divisor is valid.
  return ::MulDiv(::GetSystemMetrics(index), static_cast<int>(dpi),
                  static_cast<int>(SystemDpi()));
}

}  // namespace orvel::shell
