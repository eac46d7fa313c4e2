/*
 * Turns connection and probe states into fixed lowercase words, keeping the number in the text
 * when no name matches.
 */
#include "ipc/state.h"

#include <fmt/format.h>

#include "ipc/status_update.h"

namespace orvel {

std::string StateString(int state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "starting";
    case 2: return "running";
    case 3: return "stopping";
    case 4: return "failed";
    default: return fmt::format("unknown({})", state);
  }
}

std::string ProbeStateString(ProbeState probe) {
  switch (probe) {
    case ProbeState::kNone: return "none";
    case ProbeState::kRunning: return "running";
    case ProbeState::kFound: return "found";
    case ProbeState::kNonePassed: return "none_passed";
    case ProbeState::kOff: return "off";
    case ProbeState::kRemembered: return "remembered";
  }
  // Reached when the enum holds a number without an enumerator, which its int base allows: 9 gives
  // "unknown(9)".
  return fmt::format("unknown({})", static_cast<int>(probe));
}

}  // namespace orvel
