// Change notification: reports a network change once the system's interface notifications have
// been quiet for a while.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/timer.h"

namespace orvel::netdetect {

// The quiet period after the last notification of a burst.
inline constexpr std::chrono::milliseconds kQuietPeriod{2000};

// A network change watcher: between Start and Stop it calls its change callback after each burst
// of interface notifications.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Begins watching. Fails when the system refuses the registration; after Stop it does nothing
  // and succeeds.
  virtual Result<> Start() = 0;
  // Ends watching for good; a second call does nothing. Always succeeds. Does not wait for a change
  // callback that is already running (the destructor does).
  virtual Result<> Stop() = 0;
};

// Makes a watcher around a change callback; what the tunnel service is given, so that tests can
// hand it a fake.
using WatcherFactory = std::function<std::unique_ptr<Watcher>(std::function<void()> on_change)>;

// Where interface notifications come from (the operating system, or a test).
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Registers: from now on `notify` is called, from any thread, for every notification. Called at
  // most once.
  virtual Result<> Subscribe(std::function<void()> notify) = 0;
  // Cancels the registration; when it returns, `notify` is not running and will not be called
  // again. Harmless without a registration and when repeated.
  virtual void Cancel() = 0;
};

// The watcher over any change source: each notification (re)starts a one-shot timer of
// `quiet_period`; when it fires and the watcher is not stopped, `on_change` runs on the timer's
// thread, outside the watcher's lock.
class QuietWatcher final : public Watcher {
 public:
  QuietWatcher(std::function<void()> on_change, std::unique_ptr<ChangeSource> source,
               std::chrono::steady_clock::duration quiet_period = kQuietPeriod);
  ~QuietWatcher() override;

  Result<> Start() override;
  Result<> Stop() override;

 private:
  void OnNotification();
  void OnTimer();

  const std::function<void()> on_change_;
  const std::chrono::steady_clock::duration quiet_period_;
  std::unique_ptr<ChangeSource> source_;  // set once; Subscribe/Cancel are its own business
  std::mutex mu_;                         // guards the fields below
  bool subscribed_ = false;
  bool stopped_ = false;
  std::unique_ptr<Timer> timer_;  // made on the first notification; lives until destruction
};

// The operating system's change source (on Linux an rtnetlink subscription to link, address and
// route changes, in the network namespace of the thread that calls Subscribe).
std::unique_ptr<ChangeSource> NewPlatformChangeSource();

// The system watcher: NewPlatformChangeSource with the 2-second quiet period.
std::unique_ptr<Watcher> NewPlatformWatcher(std::function<void()> on_change);

}  // namespace orvel::netdetect
