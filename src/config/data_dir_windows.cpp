#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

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

}  // namespace orvel::config
