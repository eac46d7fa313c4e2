// Test entry point that moves the test (and every program it starts) into a network namespace of
// its own when it may. The service's reset of established TCP connections and its adapter removal
// then cannot touch the machine's real connections, and the random local ports of the engines a
// test starts cannot collide with those of a test running beside it. Without the privilege for it,
// the test shares the machine's network (and the service lacks the privilege for resets too).
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) == 0) {
      if (std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "netns: could not bring up lo\n");
        return 1;
      }
    } else {
      std::perror("netns: unshare(CLONE_NEWNET)");
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
