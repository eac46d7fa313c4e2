/*
 * Checks that QuietWatcher turns a burst of change notifications into one callback, run once a
 * quiet period has passed without another. The tests with a fake source keep hold of its shared
 * State, so Fire can call the stored notify function while the watcher owns the source itself.
 * Calls stamps the time of each callback run. Waits with a limit show that a call comes; fixed
 * sleeps longer than the quiet period show that no extra one follows. The last test uses the
 * platform source with real link, address and route changes in a network namespace.
 */
#include "netdetect/watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"

namespace orvel::netdetect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A change source the test fires by hand.
class FakeSource final : public ChangeSource {
 public:
  // Kept apart from the source because the watcher takes the source over as a unique_ptr. Through
  // the shared pointer the test can still fire notifications and read the counters.
  struct State {
    std::mutex mu;
    std::function<void()> notify;
    int subscribes = 0;
    int cancels = 0;
    bool fail = false;
  };
  explicit FakeSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<> Subscribe(std::function<void()> notify) override {
    std::lock_guard lock(state_->mu);
    // Counted before the failure check, so a refused registration counts as an attempt too. In
    // that case notify stays empty and Fire does nothing.
    ++state_->subscribes;
    if (state_->fail) return Failf("registration refused");
    state_->notify = std::move(notify);
    return Ok();
  }
  void Cancel() override {
    std::lock_guard lock(state_->mu);
    ++state_->cancels;
    // From here on Fire finds no function to call. A Fire that made its copy earlier can still run
    // it.
    state_->notify = nullptr;
  }

 private:
  std::shared_ptr<State> state_;
};

// Fires a notification the way the system would, while subscribed.
void Fire(FakeSource::State& state) {
  // The function is copied under the lock but called after it is released. Subscribe and Cancel
  // take the same mutex, so a notification that led back into either of them would otherwise
  // deadlock.
  std::function<void()> notify;
  {
    std::lock_guard lock(state.mu);
    notify = state.notify;
  }
  if (notify) notify();
}

// Records when the change callback runs.
class Calls {
 public:
  std::function<void()> Callback() {
    // The callback holds a bare pointer to this object, so Calls must outlive the watcher that was
    // given it.
    return [this] {
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  bool WaitFor(std::size_t n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    // `n` is the total since construction, not a number of further calls. The predicate is checked
    // first, so a count already reached returns at once; false means the limit ran out.
    return cv_.wait_for(lock, limit, [&] { return times_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

struct Fixture {
  explicit Fixture(Clock::duration quiet)
      : state(std::make_shared<FakeSource::State>()),
        watcher(calls.Callback(), std::make_unique<FakeSource>(state), quiet) {}
  // The order of members matters: calls and state exist before the watcher that uses them, and the
  // watcher is destroyed first, while its callback target is still alive.
  Calls calls;
  std::shared_ptr<FakeSource::State> state;
  QuietWatcher watcher;
};

// The burst of the default setting: ten notifications 100 ms apart, one call 2 s after the last.
TEST(QuietWatcherTest, BurstGivesOneCallAfterTheQuietPeriod) {
  Fixture f(kQuietPeriod);
  ASSERT_TRUE(f.watcher.Start());
  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    // Taken just before Fire, so the last pass leaves a moment no later than the last
    // notification. The measured gap can then only be longer than the watcher's own wait, and the
    // lower bound below is fair.
    last = Clock::now();
    Fire(*f.state);
  }
  ASSERT_TRUE(f.calls.WaitFor(1, 10s));
  std::this_thread::sleep_for(500ms);  // room for a wrong second call
  auto times = f.calls.Times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - last, kQuietPeriod);
  EXPECT_TRUE(f.watcher.Stop());
}

TEST(QuietWatcherTest, BurstsFromManyThreadsWithAShortPeriod) {
  Fixture f(400ms);
  ASSERT_TRUE(f.watcher.Start());
  // The second round shows that the watcher works again after a call. Counts add up over both
  // rounds, so round 2 expects a total of 2.
  for (int burst = 1; burst <= 2; ++burst) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Fire(*f.state);
          // Ten rounds of 5 ms take about 50 ms, far less than the 400 ms quiet period, so all 40
          // notifications of a burst should merge into one call.
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(f.calls.WaitFor(burst, 5s));
    // Twice the quiet period, so a second call for the same burst would show up in the count.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(f.calls.Count(), static_cast<std::size_t>(burst));
  }
}

TEST(QuietWatcherTest, StopAndStartSemantics) {
  Fixture f(500ms);
  ASSERT_TRUE(f.watcher.Start());
  ASSERT_TRUE(f.watcher.Start());  // already started: nothing more
  EXPECT_EQ(f.state->subscribes, 1);

  Fire(*f.state);  // a pending quiet period ...
  EXPECT_TRUE(f.watcher.Stop());
  EXPECT_EQ(f.state->cancels, 1);
  // Longer than the 500 ms quiet period, so a timer that survived Stop would have fired by now.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(f.calls.Count(), 0u) << "... does not end in a call after Stop";

  EXPECT_TRUE(f.watcher.Stop());  // twice: harmless
  EXPECT_EQ(f.state->cancels, 1);
  EXPECT_TRUE(f.watcher.Start());  // after Stop: does nothing
  EXPECT_EQ(f.state->subscribes, 1);
}

TEST(QuietWatcherTest, FailedRegistrationIsReturned) {
  Fixture f(50ms);
  f.state->fail = true;
  auto res = f.watcher.Start();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "registration refused");
  // Stop must also succeed when Start failed and nothing was registered.
  EXPECT_TRUE(f.watcher.Stop());
}

// A long change callback (an engine restart) neither blocks Stop nor new notifications.
TEST(QuietWatcherTest, StopDoesNotWaitForARunningCallback) {
  auto state = std::make_shared<FakeSource::State>();
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  std::atomic<int> calls{0};
  auto watcher = std::make_unique<QuietWatcher>(
      [&] {
        // Only the first run blocks. A second run would just raise the counter, which the last
        // check of the test reads.
        if (calls++ == 0) {
          entered.set_value();
          release_future.wait();
        }
      },
      std::make_unique<FakeSource>(state), 20ms);
  ASSERT_TRUE(watcher->Start());
  Fire(*state);
  // Makes sure the callback is already running, so the next Fire starts a new quiet period beside
  // it.
  entered.get_future().wait();
  Fire(*state);  // a notification while the callback runs is taken without waiting

  auto stopped = std::async(std::launch::async, [&] { return watcher->Stop(); });
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready) << "Stop waited for the callback";
  EXPECT_TRUE(stopped.get());
  // Must come before the reset below, which would otherwise wait for a callback that is never let
  // go.
  release.set_value();
  watcher.reset();  // destruction waits for the callback to return
  EXPECT_EQ(calls.load(), 1) << "the quiet period pending at Stop must not fire";
}

// Real link and address changes inside a namespace of its own.
TEST(PlatformWatcherTest, SeesLinkAndAddressChangesInItsNamespace) {
  std::string why;
  auto ns = test::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  std::this_thread::sleep_for(200ms);  // let the namespace's own start-up changes pass
  Calls calls;
  QuietWatcher watcher(calls.Callback(), NewPlatformChangeSource(), 200ms);
  Result<> started = Fail(Error("not run"));
  // Start runs inside the namespace so that the source registers for changes there and not in the
  // namespace of the test program.
  ns->Run([&] { started = watcher.Start(); });
  ASSERT_TRUE(started) << started.error().message();

  ASSERT_TRUE(ns->Ip("link add orvw0 type veth peer name orvw1"));
  ASSERT_TRUE(calls.WaitFor(1, 5s)) << "no call after a new link";
  // Twice the quiet period. The command creates two links, orvw0 and orvw1, and their changes must
  // still end in a single call.
  std::this_thread::sleep_for(400ms);
  const std::size_t after_link = calls.Count();
  EXPECT_EQ(after_link, 1u);

  ASSERT_TRUE(ns->Ip("addr add 10.66.0.1/24 dev orvw0"));
  ASSERT_TRUE(calls.WaitFor(after_link + 1, 5s)) << "no call after a new address";
  ASSERT_TRUE(ns->Ip("link set orvw0 up"));
  ASSERT_TRUE(ns->Ip("route add 10.67.0.0/16 via 10.66.0.2"));
  ASSERT_TRUE(calls.WaitFor(after_link + 2, 5s)) << "no call after link up and a route";

  // Changes in another namespace are not seen.
  std::this_thread::sleep_for(400ms);
  // Read after things have settled instead of assuming a total, since the steps above only set a
  // lower bound.
  const std::size_t before_other = calls.Count();
  {
    auto other = test::NetNamespace::Create(&why);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Ip("link add orvx0 type veth peer name orvx1"));
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_EQ(calls.Count(), before_other);

  EXPECT_TRUE(watcher.Stop());
  std::this_thread::sleep_for(100ms);
  const std::size_t at_stop = calls.Count();
  ASSERT_TRUE(ns->Ip("link del orvw0"));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls.Count(), at_stop) << "a call after Stop";
}

}  // namespace
}  // namespace orvel::netdetect
