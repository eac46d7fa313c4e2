// One status snapshot of the tunnel service, as the service queues it, the control server sends it
// and the desktop program and the command-line tool receive it.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/state.h"

namespace orvel {

struct StatusUpdate {
  // A number the receiver does not know stays that number (shown as "unknown(<n>)").
  ::orvel::State State = ::orvel::State::kIdle;
  std::string Mode;                // the tunnel service leaves it empty
  bool FullTunnelOn = false;       // full tunnel active
  std::int64_t FullTunnelEnd = 0;  // end of the full tunnel in Unix seconds; 0 when off or none
  std::string ErrorMessage;        // the tunnel service leaves it empty
};

}  // namespace orvel
