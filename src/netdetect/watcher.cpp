#include "netdetect/watcher.h"

namespace orvel::netdetect {

QuietWatcher::QuietWatcher(std::function<void()> on_change, std::unique_ptr<ChangeSource> source,
                           std::chrono::steady_clock::duration quiet_period)
    : on_change_(std::move(on_change)), quiet_period_(quiet_period), source_(std::move(source)) {}

QuietWatcher::~QuietWatcher() {
  Stop();
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
  // Destroying the timer waits for a change callback that is still running.
  timer.reset();
}

Result<> QuietWatcher::Start() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || subscribed_) return Ok();
    subscribed_ = true;
  }
  // Subscribed outside the lock: notifications may arrive before Subscribe returns.
  if (auto res = source_->Subscribe([this] { OnNotification(); }); !res) {
    std::lock_guard lock(mu_);
    subscribed_ = false;
    return res;
  }
  return Ok();
}

Result<> QuietWatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  // Cancelled without the lock, so that a notification being delivered right now can finish;
  // later ones see `stopped_`.
  source_->Cancel();
  return Ok();
}

void QuietWatcher::OnNotification() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!timer_) timer_ = std::make_unique<Timer>([this] { OnTimer(); });
  timer_->Reset(quiet_period_);
}

void QuietWatcher::OnTimer() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (on_change_) on_change_();
}

std::unique_ptr<Watcher> NewPlatformWatcher(std::function<void()> on_change) {
  return std::make_unique<QuietWatcher>(std::move(on_change), NewPlatformChangeSource());
}

}  // namespace orvel::netdetect
