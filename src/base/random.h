#pragma once

#include <cstdint>

namespace orvel {

// The process-wide pseudo-random source, seeded unpredictably at first use; safe from any thread.
// Not for secrets.
std::uint64_t RandomUint64();
// A uniformly distributed integer in [low, high] (both inclusive); low when high < low.
std::int64_t RandomInRange(std::int64_t low, std::int64_t high);

}  // namespace orvel
