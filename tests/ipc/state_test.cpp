/*
 * Checks that StateString names states 0 to 4 and still gives usable text for other numbers.
 */
#include "ipc/state.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(StateTest, TextForms) {
  // 5 and -1 sit just outside the named range, one at each end.
  const std::pair<int, const char*> cases[] = {
      {0, "idle"},         {1, "starting"}, {2, "running"},     {3, "stopping"},
      {4, "failed"},       {5, "unknown(5)"}, {-1, "unknown(-1)"}, {7, "unknown(7)"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(StateString(value), text);
  EXPECT_EQ(StateString(State::kRunning), "running");
}

}  // namespace
}  // namespace orvel
