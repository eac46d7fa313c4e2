// The full tunnel as the routing engine manager, the tunnel service and the control server report
// it: on or off, and while on, when it ends.
#pragma once

#include <chrono>
#include <optional>

namespace orvel {

struct FullTunnel {
  bool Enabled = false;
  // Present only while enabled.
  std::optional<std::chrono::system_clock::time_point> EndTime;
};

}  // namespace orvel
