#include "app/turbo.h"

#include <mutex>

#include "base/timer.h"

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
  end_time = candidate > cap ? cap : candidate;
}

void TurboState::Disable() {
  active = false;
  end_time.reset();
  if (timer_armed && timer != nullptr) timer->Stop();
  timer_armed = false;
  ++timer_generation;
}

std::chrono::nanoseconds TurboState::Remaining(WallClock::time_point now) const {
  if (!active || !end_time) return std::chrono::nanoseconds::zero();
  const auto left = *end_time - now;
  return left > std::chrono::nanoseconds::zero()
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
             : std::chrono::nanoseconds::zero();
}

std::uint64_t TurboState::StartTimer(WallClock::time_point now) {
  if (timer_armed && timer != nullptr) timer->Stop();
  timer_armed = false;
  ++timer_generation;
  const auto left = Remaining(now);
  if (left == std::chrono::nanoseconds::zero()) {
    Disable();
    return 0;
  }
  if (timer == nullptr) return 0;
  timer->Arm(left, timer_generation);
  timer_armed = true;
  return timer_generation;
}

std::int64_t UnixMillis(WallClock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

nlohmann::json TurboState::ToMap() const {
  return nlohmann::json{{"active", active},
                        {"endTime", end_time ? UnixMillis(*end_time) : kZeroTimeUnixMillis}};
}

namespace {

class ThreadExpiryTimer final : public ExpiryTimer {
 public:
  explicit ThreadExpiryTimer(std::function<void(std::uint64_t)> fire)
      : fire_(std::move(fire)), timer_([this] { OnTimer(); }) {}

  void Arm(std::chrono::nanoseconds delay, std::uint64_t generation) override {
    std::lock_guard lock(mu_);
    generation_ = generation;
    timer_.Start(delay);
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    timer_.Stop();
  }

 private:
  void OnTimer() {
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      // Re-armed after this firing began: the firing belongs to an arming that was replaced.
      if (timer_.Armed()) return;
      generation = generation_;
    }
    fire_(generation);
  }

  std::mutex mu_;  // guards generation_ and orders Arm against the firing check
  std::uint64_t generation_ = 0;
  std::function<void(std::uint64_t)> fire_;
  Timer timer_;  // last: destroyed (and its worker joined) first
};

}  // namespace

std::unique_ptr<ExpiryTimer> NewThreadExpiryTimer(std::function<void(std::uint64_t)> fire) {
  return std::make_unique<ThreadExpiryTimer>(std::move(fire));
}

}  // namespace orvel::app
