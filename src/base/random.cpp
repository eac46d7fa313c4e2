/*
 * Draws numbers from one Mersenne Twister that is seeded on first use and shared by the whole
 * process; both public functions advance it under the same mutex.
 */
#include "base/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace orvel {
namespace {

std::mutex g_mu;  // guards Engine()

std::mt19937_64& Engine() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(),
                      static_cast<unsigned>(
                          std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }();
  return engine;
}

}  // namespace

std::uint64_t RandomUint64() {
  std::lock_guard lock(g_mu);
  return Engine()();
}

std::int64_t RandomInRange(std::int64_t low, std::int64_t high) {
  // The distribution requires low <= high, so a one-value or reversed range is answered here
  // without using the engine.
  if (high <= low) return low;
  std::uniform_int_distribution<std::int64_t> dist(low, high);
  std::lock_guard lock(g_mu);
  return dist(Engine());
}

}  // namespace orvel
