#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace orvel {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), "");
  EXPECT_FALSE(ctx.Deadline());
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
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  cancel_child();  // harmless
  cancel_parent();
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineWakesWaitersAndStopTokens) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> stopped{false};
  std::stop_callback on_stop(ctx.StopToken(), [&] { stopped = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(stopped);
  // A child keeps the earlier deadline of its parent.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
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

}  // namespace
}  // namespace orvel
