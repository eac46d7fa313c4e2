// Windows parts of the routing engine manager.

#include <cstdio>
#include <string>

#include "singbox/config.h"
#include "singbox/manager.h"

namespace orvel::singbox {

// Old Windows versions need another TUN stack (see the configuration processing).
bool StackAdaptsToOsVersion() { return true; }

// The executable's file name, ".exe" included.
std::string BypassProcessName() { return std::string(kBypassProgramName) + ".exe"; }

// Binary, so that lines end as they are written; "N": not inherited by child processes.
std::FILE* OpenForAppend(const std::filesystem::path& path) {
  return ::_wfopen(path.c_str(), L"abN");
}

}  // namespace orvel::singbox
