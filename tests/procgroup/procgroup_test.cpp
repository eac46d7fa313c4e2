/*
 * Starts real helper processes, puts them in a process group object and checks through /proc that
 * they die when the group is closed, destroyed or loses its owner. The parameterized tests run
 * with the cgroup option off and on; the others fix it for cases that need one setting. Helpers
 * report pids as lines on a pipe, and reading such a line doubles as the signal that the helper
 * has reached that point. Pids recorded in started_ are killed and reaped by TearDown, so a failed
 * assertion does not leave them running.
 */
#include "procgroup/procgroup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.h"

namespace orvel::procgroup {
namespace {

using namespace std::chrono_literals;
using test::ReadLine;
using test::SpawnMember;

const std::string kHelper = ORVEL_PROCGROUP_HELPER;

// Gone: no such process, or only its exit status is left.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name sits in parentheses and may itself contain spaces or ')', so the search runs
  // from the end: in "12 (a) b) S 1" the last ')' is at index 8 and the state 'S' at 10.
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  char state = text[paren + 2];
  return state == 'Z' || state == 'X';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is checked before the clock, so one that is already gone gives true even with a
  // limit of zero.
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string CgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line, v2;
  while (std::getline(in, line)) {
    // The cgroup v2 entry has hierarchy 0 and no controller names: "0::/a/b" yields "/a/b".
    // Without such a line, or once the process has been reaped, the result is empty.
    if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
  }
  return v2;
}

// Whether the cgroup of that path (as /proc/<pid>/cgroup shows it) still exists.
bool CgroupDirExists(const std::string& rel) {
  // Systems that mix v1 and v2 mount the v2 tree under "unified"; pure v2 systems mount it at the
  // root.
  for (const char* base : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    if (std::filesystem::exists(std::string(base) + rel + "/cgroup.procs")) return true;
  }
  return false;
}

// The processes the tests start and orphan become children of the test process, which reaps them,
// so that "gone" can be told apart from "still a zombie somewhere".
class ProcgroupTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // A member with a grandchild; returns {child, grandchild}.
  std::pair<pid_t, pid_t> StartChild(Group& group) {
    auto child = SpawnMember(kHelper, {"child"});
    EXPECT_GT(child.pid, 0);
    // This blocks until the child has printed the pid. By then the child leads its own process
    // group, which SpawnMember sets before exec, and the grandchild has been forked into that
    // group, so Add comes after both.
    pid_t grandchild = std::stoi(ReadLine(child.stdout_fd));
    ::close(child.stdout_fd);
    started_.push_back(child.pid);
    started_.push_back(grandchild);
    EXPECT_TRUE(group.Add(child.pid)) << "add " << child.pid;
    return {child.pid, grandchild};
  }

  std::vector<pid_t> started_;
};

INSTANTIATE_TEST_SUITE_P(Tracking, ProcgroupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cgroup" : "ProcessGroups"; });

TEST_P(ProcgroupTest, CloseKillsMembersAndTheProcessesTheyStarted) {
  auto group = New({.use_cgroup = GetParam()});
  ASSERT_TRUE(group) << group.error().message();
  auto [child1, grandchild1] = StartChild(**group);
  auto [child2, grandchild2] = StartChild(**group);
  for (pid_t pid : {child1, grandchild1, child2, grandchild2}) ASSERT_FALSE(Gone(pid)) << pid;

  auto closed = (*group)->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  for (pid_t pid : {child1, grandchild1, child2, grandchild2}) EXPECT_TRUE(WaitGone(pid)) << pid;
  int status = 0;
  // WaitGone accepts a zombie without reaping it, so the exit status is still there to show that
  // SIGKILL ended the child.
  ASSERT_EQ(::waitpid(child1, &status, 0), child1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_TRUE((*group)->Close());  // a second close does nothing
  auto late = (*group)->Add(::getpid());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), fmt::format("procgroup: add {}: group is closed", ::getpid()));
}

TEST_P(ProcgroupTest, DestroyingTheGroupClosesIt) {
  pid_t child, grandchild;
  {
    auto group = New({.use_cgroup = GetParam()});
    ASSERT_TRUE(group);
    std::tie(child, grandchild) = StartChild(**group);
  }
  EXPECT_TRUE(WaitGone(child));
  EXPECT_TRUE(WaitGone(grandchild));
}

// The owner is killed with SIGKILL: nothing of it runs any more, yet its members and their
// children must die.
TEST_P(ProcgroupTest, OwnerKilledWithSigkillTakesTheGroupAlong) {
  auto owner = SpawnMember(kHelper, {"owner", "2", GetParam() ? "1" : "0"});
  ASSERT_GT(owner.pid, 0);
  started_.push_back(owner.pid);
  std::vector<pid_t> pids;
  for (std::string line = ReadLine(owner.stdout_fd); line != "ready";
       line = ReadLine(owner.stdout_fd)) {
    ASSERT_FALSE(line.empty() || line.rfind("error", 0) == 0) << "owner: " << line;
    std::istringstream in(line);
    pid_t child, grandchild;
    in >> child >> grandchild;
    pids.push_back(child);
    pids.push_back(grandchild);
  }
  ::close(owner.stdout_fd);
  // Recorded before the assertions below, so that TearDown also kills these processes when one of
  // them fails.
  started_.insert(started_.end(), pids.begin(), pids.end());
  ASSERT_EQ(pids.size(), 4u);
  // Read while the member lives, because the path can't be looked up through its pid after it has
  // died and been reaped.
  std::string cgroup = CgroupOf(pids[0]);
  for (pid_t pid : pids) ASSERT_FALSE(Gone(pid)) << pid;
  if (GetParam() && cgroup.find("orvel-procgroup-") != std::string::npos) {
    ASSERT_TRUE(CgroupDirExists(cgroup)) << cgroup;
  }

  ASSERT_EQ(::kill(owner.pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(owner.pid, nullptr, 0), owner.pid);
  // The children carry a parent-death signal from SpawnMember, but the grandchildren come from a
  // plain fork and have none, so their end shows that the group's own tracking works.
  for (pid_t pid : pids) EXPECT_TRUE(WaitGone(pid)) << pid;

  if (GetParam() && cgroup.find("orvel-procgroup-") != std::string::npos) {
    // The guardian also removes the group's cgroup.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (CgroupDirExists(cgroup) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(CgroupDirExists(cgroup)) << cgroup;
  }
}

TEST(ProcgroupCgroupTest, CatchesDescendantsThatLeaveTheirProcessGroup) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto group = New({.use_cgroup = true});
  ASSERT_TRUE(group);
  // With "signal" the child forks only after SIGUSR1, so it is added first and the grandchild
  // inherits its cgroup. It blocks the signal before printing "waiting", so a signal sent right
  // after that line stays pending and is not lost.
  auto child = SpawnMember(kHelper, {"child", "setsid", "signal"});
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(ReadLine(child.stdout_fd), "waiting");
  ASSERT_TRUE((*group)->Add(child.pid));
  if (CgroupOf(child.pid).find("orvel-procgroup-") == std::string::npos) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    GTEST_SKIP() << "the cgroup v2 tree is not writable here; the group tracks process groups only";
  }
  ::kill(child.pid, SIGUSR1);  // now it starts its grandchild, which leaves the process group
  pid_t grandchild = std::stoi(ReadLine(child.stdout_fd));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The pid is printed right after the fork, possibly before the grandchild has called setsid.
  // Closing earlier could catch it while still in the child's process group and prove nothing
  // about cgroups.
  while (::getpgid(grandchild) != grandchild && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::getpgid(grandchild), grandchild) << "the grandchild did not start its own session";

  EXPECT_TRUE((*group)->Close());
  EXPECT_TRUE(WaitGone(child.pid));
  EXPECT_TRUE(WaitGone(grandchild));
  ::kill(grandchild, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST(ProcgroupAddTest, RefusesWhatItCannotTrack) {
  auto group = New({.use_cgroup = false});
  ASSERT_TRUE(group);

  // Reaping the child frees its pid; as a zombie it would still be found by getpgid.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto missing = (*group)->Add(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("procgroup: getpgid({}): No such process", gone));

  // A process in our own process group cannot be killed as a group without killing us.
  pid_t same_group = ::fork();
  if (same_group == 0) {
    for (;;) ::pause();
  }
  auto refused = (*group)->Add(same_group);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("procgroup: add {}: not a process group leader", same_group));
  EXPECT_TRUE((*group)->Close());
  // Checked after Close, since that is when a wrongly tracked process would be killed.
  EXPECT_FALSE(Gone(same_group)) << "a refused process is not part of the group";
  ::kill(same_group, SIGKILL);
  ::waitpid(same_group, nullptr, 0);
}

}  // namespace
}  // namespace orvel::procgroup
