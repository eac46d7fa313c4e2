/*
 * One worker thread sleeps on a condition variable and acts on state that the Timer's methods
 * change under a mutex: whether it is armed, when it is due and whether to quit. Start, Stop and
 * the destructor notify after their change, so the worker wakes and reads the state again. The
 * same worker serves later shots until the destructor sets quit.
 */
#include "base/timer.h"

namespace orvel {

Timer::Timer(std::function<void()> callback) : shared_(std::make_shared<Shared>()) {
  shared_->callback = std::move(callback);
}

Timer::~Timer() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->quit = true;
    shared_->armed = false;
  }
  shared_->cv.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // destroyed from its own callback; the worker holds the shared state
    } else {
      worker_.join();
    }
  }
}

void Timer::Start(Clock::duration delay) {
  // Once the lock is released the callback may run and destroy this timer; only the shared state,
  // held here, is used after that.
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mu);
    shared->armed = true;
    shared->when = Clock::now() + delay;
    if (!worker_.joinable()) worker_ = std::thread(&Timer::Run, shared);
  }
  shared->cv.notify_all();
}

bool Timer::Stop() {
  bool was_armed;
  {
    std::lock_guard lock(shared_->mu);
    // False while a callback is running, unless it was re-armed, because the worker clears the
    // flag before the call.
    was_armed = shared_->armed;
    shared_->armed = false;
  }
  shared_->cv.notify_all();
  return was_armed;
}

bool Timer::Reset(Clock::duration delay) {
  bool was_armed;
  {
    std::lock_guard lock(shared_->mu);
    was_armed = shared_->armed;
  }
  Start(delay);
  return was_armed;
}

bool Timer::Armed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->armed;
}

std::unique_ptr<Timer> Timer::AfterFunc(Clock::duration delay, std::function<void()> callback) {
  auto timer = std::make_unique<Timer>(std::move(callback));
  timer->Start(delay);
  return timer;
}

void Timer::Run(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mu);
  while (!shared->quit) {
    if (!shared->armed) {
      shared->cv.wait(lock);
      continue;
    }
    // Checked again after each wake-up, so a spurious wake or a new due time only leads to another
    // wait.
    if (Clock::now() < shared->when) {
      shared->cv.wait_until(lock, shared->when);
      continue;
    }
    // Cleared before the call, so that a Start made inside the callback stays in force for the
    // next shot.
    shared->armed = false;
    auto callback = shared->callback;
    // The callback may call Start or Stop on this timer, which take the same mutex.
    lock.unlock();
    if (callback) callback();
    lock.lock();
  }
}

}  // namespace orvel
