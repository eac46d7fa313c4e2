#include <windows.h>

#include <fmt/format.h>

#include "base/win32.h"
#include "sysinfo/sysinfo.h"

namespace orvel::sysinfo {
namespace {

// The version record without the service-pack extension fields (276 bytes).
struct OsVersionInfo {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform_id;
  WCHAR csd_version[128];
};
static_assert(sizeof(OsVersionInfo) == 276);

using RtlGetVersionFn = LONG(WINAPI*)(OsVersionInfo*);

}  // namespace

const char* OSName() { return "Windows"; }

// RtlGetVersion reports the real version, unlike GetVersionEx, whose answer depends on the
// program's manifest.
std::string OSVersion() {
  static const RtlGetVersionFn rtl_get_version =
      win::BindSystemFunction<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
  if (rtl_get_version == nullptr) return "0";
  OsVersionInfo info{};
  info.size = sizeof(info);
  if (rtl_get_version(&info) != 0) return "0";
  return fmt::format("{}.{}.{}", info.major, info.minor, info.build);
}

}  // namespace orvel::sysinfo
