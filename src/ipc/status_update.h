// One status snapshot of the tunnel service, as the service queues it, the control server sends it
// and the desktop program and the command-line tool receive it.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/state.h"

namespace orvel {

// Where the search for a working bypass strategy stands. The numbers travel on the wire.
enum class ProbeState : int {
  kNone = 0,        // no probe since the proxy started
  kRunning = 1,     // a probe is under way
  kFound = 2,       // a candidate passed; it is (or will be) in use
  kNonePassed = 3,  // every candidate failed; the first of the list is kept
  kOff = 4,         // probing is turned off or there are no probe targets
  kRemembered = 5,  // the strategy in use was remembered for this network; no probe ran
};

// "none", "running", "found", "none_passed", "off", "remembered"; "unknown(<n>)" otherwise.
std::string ProbeStateString(ProbeState probe);

// The bypass strategy in use and the probe's progress.
struct StrategyStatus {
  std::string Title;    // strategy in use; empty while the proxy is not running
  std::string Command;  // its command line as in the list (placeholders not replaced)
  ::orvel::ProbeState Probe = ::orvel::ProbeState::kNone;
  int Tried = 0;  // candidates finished in the current or last probe
  int Total = 0;  // candidates in it
  bool operator==(const StrategyStatus&) const = default;
};

// One candidate's outcome in a probe of the bypass strategies.
struct StrategyResult {
  std::string Title;
  bool Passed = false;
  std::string Reason;  // why it failed ("reset by peer on example.org:443", ...) or passed
  std::int64_t ElapsedMs = 0;
  bool Chosen = false;  // the last result of a probe names the chosen strategy with this set
};

struct StatusUpdate {
  // A number the receiver does not know stays that number (shown as "unknown(<n>)").
  ::orvel::State State = ::orvel::State::kIdle;
  std::string Mode;                // the tunnel service leaves it empty
  bool FullTunnelOn = false;       // full tunnel active
  std::int64_t FullTunnelEnd = 0;  // end of the full tunnel in Unix seconds; 0 when off or none
  std::string ErrorMessage;        // the reason of a failure while failed
  StrategyStatus Strategy;         // the bypass strategy and the probe
};

}  // namespace orvel
