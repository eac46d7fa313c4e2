#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvel::app {

using WallClock = std::chrono::system_clock;

// How long turbo lasts after switching on, and what each extension adds.
inline constexpr std::chrono::minutes kTurboDuration{5};
// An extension never moves the end further than this past the moment of extending.
inline constexpr std::chrono::minutes kTurboCap{60};
// "endTime" of the turbo map when no end is set: the milliseconds of 0001-01-01 00:00:00 UTC.
inline constexpr std::int64_t kZeroTimeUnixMillis = -62135596800000;

// The desktop side's view of turbo: what the service's last snapshot said, or the user's change
// that the service has not reported yet. It has no timer: the service ends turbo at its end time
// and reports that. Every member is used with the owner's lock held.
struct TurboState {
  bool active = false;
  std::optional<WallClock::time_point> end_time;  // empty = no end set

  // On, ending kTurboDuration after `now`.
  void Enable(WallClock::time_point now);
  // When on: the end moves by kTurboDuration, but not past now + kTurboCap.
  void Extend(WallClock::time_point now);
  // Off, no end.
  void Disable();
  // Time left when on (never negative); zero when off.
  std::chrono::nanoseconds Remaining(WallClock::time_point now) const;
  // {"active": bool, "endTime": Unix milliseconds or kZeroTimeUnixMillis}.
  nlohmann::json ToMap() const;
};

// Milliseconds since the Unix epoch, rounded down.
std::int64_t UnixMillis(WallClock::time_point t);

}  // namespace orvel::app
