#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// The local expiry timer of turbo. Arm replaces any earlier arming; Stop disarms. Neither waits for
// a callback that is already running. When it fires, the timer calls its callback with the
// generation it was last armed with; a callback of an arming that was replaced or stopped
// meanwhile may still arrive, which is why the generation is passed.
class ExpiryTimer {
 public:
  virtual ~ExpiryTimer() = default;
  virtual void Arm(std::chrono::nanoseconds delay, std::uint64_t generation) = 0;
  virtual void Stop() = 0;
};

using ExpiryTimerFactory =
    std::function<std::unique_ptr<ExpiryTimer>(std::function<void(std::uint64_t)> fire)>;

// The expiry timer on a worker thread of its own (orvel::Timer).
std::unique_ptr<ExpiryTimer> NewThreadExpiryTimer(std::function<void(std::uint64_t)> fire);

// The desktop side's view of turbo. Every member is used with the owner's lock held.
struct TurboState {
  bool active = false;
  std::optional<WallClock::time_point> end_time;  // empty = no end set

  // The owner's expiry timer (not owned; may be null) and the bookkeeping that tells a late
  // callback of a replaced arming from the current one.
  ExpiryTimer* timer = nullptr;
  bool timer_armed = false;
  std::uint64_t timer_generation = 0;

  // On, ending kTurboDuration after `now`.
  void Enable(WallClock::time_point now);
  // When on: the end moves by kTurboDuration, but not past now + kTurboCap.
  void Extend(WallClock::time_point now);
  // Off, no end, timer stopped.
  void Disable();
  // Time left when on (never negative); zero when off.
  std::chrono::nanoseconds Remaining(WallClock::time_point now) const;
  // Arms the timer for Remaining(now), or switches off when nothing remains; a timer armed
  // before is stopped first. Returns the generation of the new arming (0 when none).
  std::uint64_t StartTimer(WallClock::time_point now);
  // Whether a fired callback with `generation` belongs to the current arming.
  bool IsCurrentTimer(std::uint64_t generation) const {
    return timer_armed && generation == timer_generation;
  }
  // {"active": bool, "endTime": Unix milliseconds or kZeroTimeUnixMillis}.
  nlohmann::json ToMap() const;
};

// Milliseconds since the Unix epoch, rounded down.
std::int64_t UnixMillis(WallClock::time_point t);

}  // namespace orvel::app
