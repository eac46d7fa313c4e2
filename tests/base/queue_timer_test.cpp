/*
 * Checks a bounded queue, a one-shot timer and a random number within bounds. The queue turns
 * items away when full or closed instead of blocking the sender, and hands them out in order of
 * arrival; a pop without an item gives an empty optional. The timer tests run on real time, with
 * pauses well above the delays they wait for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/bounded_queue.h"
#include "base/random.h"
#include "base/timer.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

TEST(BoundedQueueTest, FullQueueRefusesWithoutBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseDrainsThenEnds) {
  BoundedQueue<int> q(3);
  q.TryPush(7);
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_FALSE(q.TryPush(8));
  // Closing refuses new items but keeps the queued 7.
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, PopEndsWhenContextIsCancelledOrItemArrives) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.TryPush(5);
  });
  EXPECT_EQ(q.Pop(Context::Background()), 5);
  producer.join();
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(TimerTest, FiresOnceAndCanBeStoppedOrRearmed) {
  std::atomic<int> fired{0};
  Timer timer([&] { ++fired; });
  timer.Start(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.Stop());  // already fired

  timer.Start(50ms);
  EXPECT_TRUE(timer.Stop());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 1);

  timer.Start(10s);
  // True means that the start for 10 seconds was still pending; it is replaced, so only one more
  // firing follows.
  EXPECT_TRUE(timer.Reset(10ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 2);
}

TEST(TimerTest, StopDoesNotWaitForARunningCallback) {
  std::atomic<bool> entered{false}, release{false};
  Timer timer([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  timer.Start(1ms);
  while (!entered) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(timer.Stop());  // returns at once although the callback still runs
  release = true;
}

TEST(TimerTest, MayBeDestroyedFromItsOwnCallback) {
  std::atomic<bool> done{false};
  std::unique_ptr<Timer> timer;
  // Armed only once `timer` holds it, so the callback never races the assignment.
  timer = std::make_unique<Timer>([&] {
    // Destroys the timer whose callback is running, so the destructor must not wait for that
    // callback. The next line still uses the captures, which therefore have to outlive the timer.
    timer.reset();
    done = true;
  });
  timer->Start(1ms);
  while (!done) std::this_thread::sleep_for(1ms);
}

TEST(RandomTest, StaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    auto v = RandomInRange(9000, 9299);
    ASSERT_GE(v, 9000);
    ASSERT_LE(v, 9299);
  }
  // Both bounds belong to the range, so equal bounds leave one value.
  EXPECT_EQ(RandomInRange(5, 5), 5);
}

}  // namespace
}  // namespace orvel
