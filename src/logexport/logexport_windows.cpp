// Showing the archive in the Windows file manager: "explorer /select,<file>", not waited for.
#include <windows.h>

#include "base/win32.h"
#include "logexport/logexport.h"

namespace orvel::logexport {

const char* const kPlatformName = "windows";

Result<> OpenFolder(const std::filesystem::path& file, const UrlOpener& /*fallback*/) {
  wchar_t windows_dir[MAX_PATH];
  UINT len = ::GetWindowsDirectoryW(windows_dir, MAX_PATH);
  std::wstring program = len > 0 && len < MAX_PATH
                             ? std::wstring(windows_dir, len) + L"\\explorer.exe"
                             : std::wstring(L"explorer.exe");
  // Two arguments, "/select," and the path, as explorer expects them.
  std::wstring command_line =
      win::BuildCommandLine(L"explorer", {L"/select,", file.lexically_normal().wstring()});
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
    return Fail(Wrap("exec: explorer", win::LastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace orvel::logexport
