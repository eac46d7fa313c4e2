// Linux parts of the routing engine manager.

#include <cstdio>
#include <string>

#include "singbox/config.h"
#include "singbox/manager.h"

namespace orvel::singbox {

// The engine's TUN stack choice concerns old Windows versions only.
bool StackAdaptsToOsVersion() { return false; }

// The program's file name, without a suffix.
std::string BypassProcessName() { return std::string(kBypassProgramName); }

std::FILE* OpenForAppend(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "ae");
}

}  // namespace orvel::singbox
