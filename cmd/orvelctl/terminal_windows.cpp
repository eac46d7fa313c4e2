/*
 * Decides on colour from the console's mode, switching it on where needed, and words the Windows
 * hints.
 */
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "terminal.h"

namespace orvel::ctl {

bool StdoutIsColourTerminal() {
  if (_isatty(_fileno(stdout)) == 0) return false;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // _isatty also accepts character devices such as NUL; GetConsoleMode fails for those.
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

const char* const kAccessHint = "run it from an administrator's command prompt";

const char* const kInstallHint = "install Orvel VPN with its installer";

}  // namespace orvel::ctl
