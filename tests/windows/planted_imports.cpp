// A program built only for the import check's test (never shipped, never run): it imports, as a
// program built against a newer Windows would, functions that Windows 7 SP1 lacks, each through a
// different door: a newer function of a DLL Windows 7 has (GetSystemTimePreciseAsFileTime in
// kernel32, Windows 8), the per-window DPI call that kept the desktop program off Windows before
// 10 1607 (GetDpiForWindow in user32), and a DLL Windows 7 does not have at all (WaitOnAddress
// from api-ms-win-core-synch-l1-2-0.dll, Windows 8). The program is compiled at the Windows 7 API
// level like the rest, so it declares them itself.
#include <windows.h>

extern "C" {
__declspec(dllimport) void WINAPI GetSystemTimePreciseAsFileTime(FILETIME* time);
__declspec(dllimport) UINT WINAPI GetDpiForWindow(HWND window);
__declspec(dllimport) BOOL WINAPI WaitOnAddress(volatile void* address, void* compare,
                                                SIZE_T size, DWORD milliseconds);
}

int main(int argc, char**) {
  // Referenced behind a condition the test never meets, so that the linker keeps every import.
  if (argc > 100) {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    LONG value = 0;
    LONG compare = 1;
    WaitOnAddress(&value, &compare, sizeof(value), 0);
    return static_cast<int>(GetDpiForWindow(nullptr) + now.dwLowDateTime);
  }
  return 0;
}
