// Points in time on the control channel: whole seconds since 1970-01-01 00:00:00 UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvel::ipc {

// Drops the fraction of a second (rounding towards the past, also before 1970).
inline std::int64_t ToUnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The time at `seconds`, clamped to what the clock can represent.
inline std::chrono::system_clock::time_point FromUnixSeconds(std::int64_t seconds) {
  using std::chrono::system_clock;
  constexpr auto kMax =
      std::chrono::floor<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kMin =
      std::chrono::ceil<std::chrono::seconds>(system_clock::duration::min()).count();
  if (seconds > kMax) seconds = kMax;
  if (seconds < kMin) seconds = kMin;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds)));
}

}  // namespace orvel::ipc
