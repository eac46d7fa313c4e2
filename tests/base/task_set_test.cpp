/*
 * Checks the two ways of waiting for a TaskSet. Join waits and leaves the set open for more work,
 * while CloseAndJoin cancels the context the tasks see and makes later Go calls fail.
 */
#include "base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(TaskSetTest, JoinWaitsForTheTasksAndKeepsTheSetOpen) {
  TaskSet tasks;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Go([&] {
      // The sleep keeps the tasks running when Join is called, so a Join that did not wait would
      // most likely find fewer than 3 finished.
      std::this_thread::sleep_for(20ms);
      ++finished;
    }));
  }
  tasks.Join();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_FALSE(tasks.context().Done());  // Join cancels nothing
  ASSERT_TRUE(tasks.Go([&] { ++finished; }));
  tasks.Join();
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskSetTest, CloseAndJoinCancelsTheTasksAndRefusesNewOnes) {
  TaskSet tasks;
  std::atomic<bool> saw_cancel{false};
  ASSERT_TRUE(tasks.Go([&](const Context& ctx) {
    ctx.Wait();  // only the set's cancellation ends this task
    saw_cancel = ctx.Done();
  }));
  tasks.CloseAndJoin();
  EXPECT_TRUE(saw_cancel.load());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.Go([&] { ran = true; }));
  tasks.Join();
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace orvel
