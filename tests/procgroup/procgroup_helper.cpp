// Helper program of the process group tests.
//   grandchild [setsid]     waits forever (after leaving its process group with setsid)
//   child [plain|setsid] [now|signal]
//                           starts a grandchild (at once, or once SIGUSR1 arrives), prints its
//                           pid, waits forever
//   owner <n> <cgroup 0|1>  makes a process group, starts n children (each with a grandchild),
//                           adds them, prints "<child> <grandchild>" per child and "ready", waits
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "procgroup/procgroup.h"
#include "spawn.h"

namespace {

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) std::exit(2);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "grandchild") {
    if (argc > 2 && std::strcmp(argv[2], "setsid") == 0) ::setsid();
    WaitForever();
  }
  if (mode == "child") {
    std::string grandchild_mode = argc > 2 ? argv[2] : "plain";
    if (argc > 3 && std::strcmp(argv[3], "signal") == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
      std::printf("waiting\n");
      std::fflush(stdout);
      int sig = 0;
      ::sigwait(&set, &sig);
    }
    // A plain fork and exec: no death signal, the way a program starts its own helpers.
    std::string self = SelfPath();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(self.c_str(), "procgroup_helper", "grandchild", grandchild_mode.c_str(), nullptr);
      ::_exit(127);
    }
    std::printf("%d\n", pid);
    std::fflush(stdout);
    WaitForever();
  }
  if (mode == "owner" && argc >= 4) {
    int n = std::atoi(argv[2]);
    orvel::procgroup::Options options;
    options.use_cgroup = std::strcmp(argv[3], "1") == 0;
    auto group = orvel::procgroup::New(options);
    if (!group) {
      std::printf("error %s\n", group.error().message().c_str());
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      auto child = orvel::test::SpawnMember(SelfPath(), {"child"});
      if (child.pid < 0) return 1;
      std::string grandchild = orvel::test::ReadLine(child.stdout_fd);
      if (auto res = (*group)->Add(child.pid); !res) {
        std::printf("error %s\n", res.error().message().c_str());
        return 1;
      }
      std::printf("%d %s\n", child.pid, grandchild.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForever();
  }
  return 2;
}
