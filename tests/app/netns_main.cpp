// Entry of the test that runs the real service program: moves the test (and the programs it
// starts) into a network namespace of its own when it may, so that the service's reset of
// established TCP connections cannot touch the machine's real connections.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
