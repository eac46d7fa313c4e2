/*
 * Checks how the end of a context, by cancel or by deadline, travels from parent to descendants,
 * wakes waiting threads and runs registered callbacks. WithCancel and WithTimeout each give a
 * context and the function that cancels it; the tests end the context and then read Done, Err and
 * the waits. The callback tests pin lifetimes: destroying a ContextCallback unregisters it and
 * waits for a run on another thread, so the locals it captured by reference stay valid.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace orvel {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), "");
  EXPECT_FALSE(ctx.Deadline());
  // False means that the time ran out with the context still alive.
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  cancel_child();  // harmless
  cancel_parent();
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineWakesWaitersAndCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> stopped{false};
  ContextCallback on_stop(ctx, [&] { stopped = true; });
  // The 10 seconds are only an upper bound: the deadline ends the wait after about 50 ms.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(stopped);
  // A child keeps the earlier deadline of its parent.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // The child asked for an hour, but its parent is already past its deadline.
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancelFromAnotherThreadEndsWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(ContextCallbackTest, RunsOnceOnCancelAtOnceWhenDoneAndNeverAfterItsEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  int unregistered_runs = 0;
  {
    ContextCallback gone(ctx, [&] { ++unregistered_runs; });
  }
  ContextCallback cb(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(unregistered_runs, 0);
  int late_runs = 0;
  ContextCallback late(ctx, [&] { ++late_runs; });
  // On a context that is already done, the callback has run by the time its constructor returns.
  EXPECT_EQ(late_runs, 1);
  ContextCallback background(Context::Background(), [&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1);
}

TEST(ContextCallbackTest, EndingWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::thread canceller;
  {
    ContextCallback cb(ctx, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    canceller = std::thread([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
  }
  // The block is left only after the callback has started, in the middle of its sleep, so this
  // holds only if the destructor waited.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextCallbackTest, ManyRacesBetweenACancelAndTheEndOfTheCallback) {
  // The callback's end races the cancellation that runs it; the end must never block for good.
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::thread canceller([c = cancel] { c(); });
    {
      ContextCallback cb(ctx, [&] {
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      // Woken from inside the callback, this thread destroys it while the canceller may still be
      // leaving it. The predicate covers a cancel that ran before the wait began.
      cv.wait(lock, [&] { return woken; });
    }
    canceller.join();
  }
}

TEST(ContextCallbackTest, ACallbackCanCancelAndWaitOnItsOwnContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool done_inside = false;
  ContextCallback cb(ctx, [&, c = ctx, again = cancel] {
    // Cancelling again while the first cancel is running this callback must neither block nor run
    // it a second time.
    again();
    done_inside = c.Done();
  });
  cancel();
  EXPECT_TRUE(done_inside);
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

}  // namespace
}  // namespace orvel
