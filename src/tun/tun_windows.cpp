// Removing a stale Wintun adapter with the system's device tool: the adapter's device instance is
// "SWD\Wintun\" followed by the GUID that the driver derives from the adapter name.
#include <windows.h>

#include <string>

#include "process/child_process.h"
#include "tun/tun.h"
#include "tun/tun_windows.h"

namespace orvel::tun {

Result<> RemoveAdapterWith(const std::filesystem::path& tool, std::string_view name) {
  // Started as every child of ours is, so that the tool inherits its own standard handles only
  // and never an end of another child's pipe.
  process::Options options;
  options.executable = tool;
  options.args = {"/remove-device", "SWD\\Wintun\\" + WintunGUID(name)};
  // Output and exit status are of no interest: a missing adapter, a missing tool and a refusal
  // all end here in silence.
  auto child = process::ChildProcess::Start(std::move(options));
  if (!child) return Ok();
  (*child)->Wait();
  return Ok();
}

Result<> RemoveAdapter(std::string_view name) {
  wchar_t system_dir[MAX_PATH];
  const UINT len = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  const std::filesystem::path dir =
      len > 0 && len < MAX_PATH ? std::filesystem::path(std::wstring(system_dir, len))
                                : std::filesystem::path(L"C:\\Windows\\System32");
  return RemoveAdapterWith(dir / L"pnputil.exe", name);
}

}  // namespace orvel::tun
