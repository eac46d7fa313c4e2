// The connection state, part of the control protocol's contract: the tunnel service makes it, the
// control server sends it and both programs' clients read it.
#pragma once

#include <string>

namespace orvel {

// The connection state shared by both programs; the numbers travel on the wire.
enum class State : int {
  kIdle = 0,
  kStarting = 1,
  kRunning = 2,
  kStopping = 3,
  kFailed = 4,
};

// "idle", "starting", "running", "stopping", "failed", or "unknown(<n>)" for any other value.
std::string StateString(int state);
inline std::string StateString(State state) { return StateString(static_cast<int>(state)); }

}  // namespace orvel
