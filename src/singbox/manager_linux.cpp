// Linux parts of the routing engine manager.

#include <string>

#include "singbox/config.h"
#include "singbox/manager.h"

namespace orvel::singbox {

// The engine's TUN stack choice concerns old Windows versions only.
bool StackAdaptsToOsVersion() { return false; }

// The program's file name, without a suffix.
std::string BypassProcessName() { return std::string(kBypassProgramName); }

}  // namespace orvel::singbox
