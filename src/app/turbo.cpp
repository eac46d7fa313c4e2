/*
 * Computes the end time and remaining time of turbo from the `now` that the caller passes in, so
 * nothing here reads a clock.
 */
#include "app/turbo.h"

namespace orvel::app {

void TurboState::Enable(WallClock::time_point now) {
  active = true;
  end_time = now + kTurboDuration;
}

void TurboState::Extend(WallClock::time_point now) {
  if (!active) return;
  const auto base = end_time.value_or(WallClock::time_point{});
  const auto candidate = base + kTurboDuration;
  const auto cap = now + kTurboCap;
  // With the end at 12:58, extending at 12:00 gives a candidate of 13:03, which the cap cuts to
  // 13:00.
  end_time = candidate > cap ? cap : candidate;
}

void TurboState::Disable() {
  active = false;
  end_time.reset();
}

std::chrono::nanoseconds TurboState::Remaining(WallClock::time_point now) const {
  if (!active || !end_time) return std::chrono::nanoseconds::zero();
  const auto left = *end_time - now;
  return left > std::chrono::nanoseconds::zero()
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
             : std::chrono::nanoseconds::zero();
}

std::int64_t UnixMillis(WallClock::time_point t) {
  // Floor also rounds down before the epoch: -1.5 ms becomes -2, where a plain cast would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

nlohmann::json TurboState::ToMap() const {
  return nlohmann::json{{"active", active},
                        {"endTime", end_time ? UnixMillis(*end_time) : kZeroTimeUnixMillis}};
}

}  // namespace orvel::app
