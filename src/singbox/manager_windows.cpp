// Windows parts of the routing engine manager.

#include <string>

#include "singbox/config.h"
#include "singbox/manager.h"

namespace orvel::singbox {

// Old Windows versions need another TUN stack (see the configuration processing).
bool StackAdaptsToOsVersion() { return true; }

// The executable's file name, ".exe" included.
std::string BypassProcessName() { return std::string(kBypassProgramName) + ".exe"; }

}  // namespace orvel::singbox
