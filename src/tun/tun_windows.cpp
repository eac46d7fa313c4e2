// Removing a stale Wintun adapter with the system's device tool: the adapter's device instance is
// "SWD\Wintun\" followed by the GUID that the driver derives from the adapter name.
#include <windows.h>

#include "base/win32.h"
#include "tun/tun.h"

namespace orvel::tun {

Result<> RemoveAdapter(std::string_view name) {
  const std::wstring tool = L"C:\\Windows\\System32\\pnputil.exe";
  const std::wstring instance = L"SWD\\Wintun\\" + win::Utf8ToWide(WintunGUID(name));
  std::wstring command_line = win::BuildCommandLine(tool, {L"/remove-device", instance});
  // Output and exit status are of no interest: a missing adapter, a missing tool and a refusal
  // all end here in silence.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  win::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                      nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (nul) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul.get();
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(tool.c_str(), command_line.data(), nullptr, nullptr, nul ? TRUE : FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Ok();
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace orvel::tun
