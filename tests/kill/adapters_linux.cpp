#include "adapters.h"

#include <net/if.h>
#include <unistd.h>

#include <cstdlib>

namespace orvel::killtest {

// A persistent TUN device, as the engine's adapter is one. Only as root, which the tests are when
// they run in a network namespace of their own.
bool MakeStaleAdapter(const std::string& name) {
  if (geteuid() != 0) return false;
  const std::string command = "ip tuntap add dev " + name + " mode tun 2>/dev/null";
  return std::system(command.c_str()) == 0 && AdapterExists(name);
}

bool AdapterExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

}  // namespace orvel::killtest
