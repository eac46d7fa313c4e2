// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace orvel::test {

// Asks `pred` every `poll` until it holds or `limit` has passed; its last answer.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace orvel::test
