/*
 * Takes the version from the running kernel's uname release, cut down by ParseKernelRelease.
 */
#include <sys/utsname.h>

#include "sysinfo/sysinfo.h"

namespace orvel::sysinfo {

const char* OSName() { return "Linux"; }

std::string OSVersion() {
  utsname name{};
  if (::uname(&name) != 0) return "0";
  return ParseKernelRelease(name.release);
}

}  // namespace orvel::sysinfo
