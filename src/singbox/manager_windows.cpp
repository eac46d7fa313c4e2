// Windows parts of the routing engine manager.

#include <cstdio>
#include <string>

#include "singbox/manager.h"

namespace orvel::singbox {

// Old Windows versions need another TUN stack (see the configuration processing).
bool StackAdaptsToOsVersion() { return true; }

// Binary, so that lines end as they are written; "N": not inherited by child processes.
std::FILE* OpenForAppend(const std::filesystem::path& path) {
  return ::_wfopen(path.c_str(), L"abN");
}

}  // namespace orvel::singbox
