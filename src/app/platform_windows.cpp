// The desktop program's Windows facilities: the user's profile folder and starting the service
// through the Service Control Manager.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>

#include "app/platform.h"
#include "base/quote.h"
#include "base/win32.h"

namespace orvel::app {

const char* const kServiceName = "OrvelVPN";

std::optional<std::filesystem::path> UserHomeDir() {
  PWSTR path = nullptr;
  std::optional<std::filesystem::path> home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr &&
      path[0] != L'\0') {
    home = std::filesystem::path(path);
  }
  ::CoTaskMemFree(path);
  if (!home) {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile) {
      home = std::filesystem::path(profile);
    }
  }
  return home;
}

namespace {

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

}  // namespace

Result<> EnsureServiceRunning(std::string_view name) {
  ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.h == nullptr) return Fail(Wrap("scm connect", win::LastError()));
  if (name.find('\0') != std::string_view::npos) {
    return Fail(Wrap("service name", win::SystemError(ERROR_INVALID_NAME)));
  }
  const std::wstring wide_name = win::Utf8ToWide(name);
  if (wide_name.empty() && !name.empty()) {
    return Fail(Wrap("service name", win::SystemError(ERROR_NO_UNICODE_TRANSLATION)));
  }
  ScHandle service{
      ::OpenServiceW(manager.h, wide_name.c_str(), SERVICE_QUERY_STATUS | SERVICE_START)};
  if (service.h == nullptr) {
    return Fail(Wrap(fmt::format("open service {}", Quote(name)), win::LastError()));
  }
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service.h, &status))
    return Fail(Wrap("query service", win::LastError()));
  if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING) {
    return Ok();
  }
  // Not waited for: the callers discover the service until it answers.
  if (!::StartServiceW(service.h, 0, nullptr)) return Fail(Wrap("start service", win::LastError()));
  return Ok();
}

// The service manager offers no prompt here: start-up asks as any other caller does.
Result<> EnsureServiceRunningAtStartup(std::string_view name) { return EnsureServiceRunning(name); }

}  // namespace orvel::app
