#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvel {

// A one-shot timer that runs a callback on its own worker thread when it expires.
// Stop() disarms it without waiting for a callback that is already running; the destructor waits
// for such a callback, unless it runs on the callback's own thread. A timer can be re-armed with
// Start/Reset any number of times.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> callback);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire after `delay` (re-arms it when already armed).
  void Start(Clock::duration delay);
  // Disarms the timer; true when it was armed and will now not fire.
  bool Stop();
  // Stop() followed by Start(delay); returns what Stop() returned.
  bool Reset(Clock::duration delay);
  // True while armed (not yet fired and not stopped).
  bool Armed() const;

  // A started timer that runs `callback` once after `delay`.
  static std::unique_ptr<Timer> AfterFunc(Clock::duration delay, std::function<void()> callback);

 private:
  struct Shared {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool armed = false;
    bool quit = false;
    Clock::time_point when;
    std::function<void()> callback;
  };
  static void Run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread worker_;  // started on the first Start
};

}  // namespace orvel
