#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>

#include "base/win32.h"
#include "config/data_dir.h"

namespace orvel::config {
namespace {

// The ProgramData known folder as the shell reports it for this process (no token, no flags);
// "C:\ProgramData" when the query fails.
std::filesystem::path ProgramDataDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  std::filesystem::path result;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') {
    result = std::filesystem::path(path);
  } else {
    result = std::filesystem::path(L"C:\\ProgramData");
  }
  ::CoTaskMemFree(path);  // also required after a failed call; null is allowed
  return result;
}

}  // namespace

std::filesystem::path PlatformDataDir() { return ProgramDataDir() / L"OrvelVPN"; }

// %LOCALAPPDATA%\OrvelVPN\logs: each account writes its own desktop log (an account cannot write
// another account's file in a shared folder).
std::filesystem::path PlatformUserLogDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::filesystem::path result;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') {
    result = std::filesystem::path(path);
  } else if (const wchar_t* env = ::_wgetenv(L"LOCALAPPDATA"); env != nullptr && *env != L'\0') {
    result = std::filesystem::path(env);
  } else {
    result = ProgramDataDir();  // no profile at all (a system account): beside the shared data
  }
  ::CoTaskMemFree(path);
  return result / L"OrvelVPN" / L"logs";
}

std::optional<unsigned> DesktopGroupId() { return std::nullopt; }

}  // namespace orvel::config
