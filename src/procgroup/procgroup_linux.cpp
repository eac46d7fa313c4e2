// The process group on Linux.
//
// How the guarantee is kept:
//  - Each member is spawned with PR_SET_PDEATHSIG(SIGKILL) and as the leader of a process group of
//    its own (setpgid(0, 0)); the group remembers that process group.
//  - When the cgroup v2 tree is writable, members are also moved into a cgroup made for this
//    group. Their descendants are born in it and cannot leave it by starting a session or process
//    group of their own. cgroup.kill then ends all of them at once.
//  - A guardian process, forked at New, holds one end of a socket pair whose other end only this
//    process owns. Add tells it each member; when this process dies by any means (SIGKILL
//    included) the socket reaches end-of-file and the guardian kills the cgroup and every
//    member's process group, then exits. Close disarms and reaps it.
//  - Under systemd, KillMode=control-group of the unit covers the whole cgroup subtree as well.
// Limits: a member must already lead its process group when it is added (the spawner sets that up
// before exec). Without a writable cgroup, a descendant that starts its own session escapes the
// kill. A process forked from this one without exec keeps the guardian's socket open, so the
// guardian only notices the owner's death once that process is gone too.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "procgroup/procgroup.h"

namespace orvel::procgroup {

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// One message to the guardian: a member (pid > 0) with its process group (0: none of its own), or
// {0, 0}: the group was closed normally, exit without killing anything.
struct GuardMessage {
  std::int32_t pid;
  std::int32_t pgid;
};

constexpr int kGuardCapacity = 4096;

// --- The guardian. Runs in a child forked from a possibly multi-threaded process: only
// async-signal-safe calls and no allocation from here to its _exit.

void GuardKill(const char* cgroup_dir, const GuardMessage* members, int count) {
  if (cgroup_dir[0] != '\0') {
    char path[4096];
    std::size_t len = std::strlen(cgroup_dir);
    if (len + sizeof("/cgroup.kill") < sizeof(path)) {
      std::memcpy(path, cgroup_dir, len);
      std::memcpy(path + len, "/cgroup.kill", sizeof("/cgroup.kill"));
      int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, "1", 1);
        ::close(fd);
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    if (members[i].pgid > 0) ::kill(-members[i].pgid, SIGKILL);
    ::kill(members[i].pid, SIGKILL);
  }
  if (cgroup_dir[0] != '\0') {
    // The cgroup can be removed once its processes have exited.
    for (int i = 0; i < 300 && ::rmdir(cgroup_dir) != 0 && errno == EBUSY; ++i) {
      timespec ts{0, 10'000'000};
      ::nanosleep(&ts, nullptr);
    }
  }
}

[[noreturn]] void GuardianMain(int sock, const char* cgroup_dir) {
  // Out of the terminal's process group and deaf to the usual stop signals: it must outlive its
  // owner long enough to do its one job.
  ::setpgid(0, 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ign, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "orvel-procgroup", 0, 0, 0);
  // Keep only the socket (as fd 3); every other inherited descriptor would hold pipes and sockets
  // of the owner open. The socket first moves out of the way of fds 0 to 3.
  int high = ::fcntl(sock, F_DUPFD, 10);
  if (high < 0) ::_exit(1);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::dup2(high, 3);  // without FD_CLOEXEC, which does not matter: nothing is executed
  ::syscall(SYS_close_range, 4u, ~0u, 0u);

  GuardMessage members[kGuardCapacity];
  int count = 0;
  GuardMessage msg;
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(3, reinterpret_cast<char*>(&msg) + have, sizeof(msg) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the owner is gone (or closed the group)
    have += static_cast<std::size_t>(n);
    if (have < sizeof(msg)) continue;
    have = 0;
    if (msg.pid == 0) ::_exit(0);  // closed by its owner: nothing left to do
    if (count < kGuardCapacity) members[count++] = msg;
  }
  GuardKill(cgroup_dir, members, count);
  ::_exit(0);
}

// --- cgroup v2 helpers (owner side).

// The directory of this process's cgroup in the cgroup v2 hierarchy, or empty.
std::filesystem::path OwnCgroupDir() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, rel;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) rel = line.substr(3);
  }
  if (rel.empty()) return {};
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, devno, root, mount_point;
    head >> id >> parent >> devno >> root >> mount_point;
    // The cgroup path is relative to the hierarchy's root; the mount shows the subtree at `root`.
    if (root != "/" && rel.rfind(root, 0) != 0) continue;
    std::string inside = root == "/" ? rel : rel.substr(root.size());
    return std::filesystem::path(mount_point) / std::filesystem::path(inside).relative_path();
  }
  return {};
}

bool WriteFile(const std::filesystem::path& path, const std::string& text, int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  *err = n < 0 ? errno : 0;
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// Makes a fresh cgroup for one group below this process's cgroup; empty when that is not possible.
std::filesystem::path MakeCgroup() {
  static std::atomic<int> counter{0};
  auto base = OwnCgroupDir();
  if (base.empty()) return {};
  auto dir = base / fmt::format("orvel-procgroup-{}-{}", ::getpid(), counter++);
  if (::mkdir(dir.c_str(), 0755) != 0) return {};
  if (::access((dir / "cgroup.procs").c_str(), W_OK) != 0) {
    ::rmdir(dir.c_str());
    return {};
  }
  return dir;
}

bool CgroupPopulated(const std::filesystem::path& dir) {
  std::ifstream events(dir / "cgroup.events");
  std::string key;
  int value = 0;
  while (events >> key >> value) {
    if (key == "populated") return value != 0;
  }
  return false;
}

class LinuxGroup final : public Group {
 public:
  LinuxGroup(std::filesystem::path cgroup, int guard_sock, pid_t guardian)
      : cgroup_(std::move(cgroup)), guard_sock_(guard_sock), guardian_(guardian) {}
  ~LinuxGroup() override { Close(); }

  Result<> Add(int pid) override {
    std::lock_guard lock(mu_);
    if (closed_) return Failf("procgroup: add {}: group is closed", pid);
    if (pid <= 0) return Failf("procgroup: add {}: invalid process id", pid);
    pid_t pgid = ::getpgid(pid);
    if (pgid < 0) return Failf("procgroup: getpgid({}): {}", pid, ErrnoText(errno));
    // Only a process group that the member leads is killed as a whole; never our own.
    GuardMessage member{pid, pgid == pid && pgid != ::getpgrp() ? pgid : 0};
    bool in_cgroup = false;
    int cg_err = 0;
    if (!cgroup_.empty()) {
      in_cgroup = WriteFile(cgroup_ / "cgroup.procs", std::to_string(pid), &cg_err);
    }
    if (member.pgid == 0 && !in_cgroup) {
      if (!cgroup_.empty()) {
        return Failf("procgroup: add {} to cgroup: {}", pid, ErrnoText(cg_err));
      }
      return Failf("procgroup: add {}: not a process group leader", pid);
    }
    ssize_t n = ::send(guard_sock_, &member, sizeof(member), MSG_NOSIGNAL);
    members_.push_back(member);
    if (n != static_cast<ssize_t>(sizeof(member))) {
      return Failf("procgroup: add {}: guardian: {}", pid, ErrnoText(n < 0 ? errno : EPIPE));
    }
    return Ok();
  }

  Result<> Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    Result<> result = Ok();
    auto note = [&](Error err) {
      if (result) result = Fail(std::move(err));
    };

    if (!cgroup_.empty()) {
      int err = 0;
      if (!WriteFile(cgroup_ / "cgroup.kill", "1", &err)) KillCgroupProcs();
    }
    for (const auto& m : members_) {
      if (m.pgid > 0 && ::kill(-m.pgid, SIGKILL) != 0 && errno != ESRCH) {
        note(Errorf("procgroup: kill(-{}): {}", m.pgid, ErrnoText(errno)));
      }
      if (::kill(m.pid, SIGKILL) != 0 && errno != ESRCH) {
        note(Errorf("procgroup: kill({}): {}", m.pid, ErrnoText(errno)));
      }
    }
    members_.clear();

    // Disarm the guardian, let it go and reap it.
    GuardMessage disarm{0, 0};
    (void)::send(guard_sock_, &disarm, sizeof(disarm), MSG_NOSIGNAL);
    ::close(guard_sock_);
    guard_sock_ = -1;
    while (::waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
    }

    if (!cgroup_.empty()) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (CgroupPopulated(cgroup_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (::rmdir(cgroup_.c_str()) != 0 && errno != ENOENT) {
        note(Errorf("procgroup: remove cgroup {}: {}", cgroup_.string(), ErrnoText(errno)));
      }
    }
    return result;
  }

 private:
  // Without cgroup.kill (kernels before 5.14): kill what cgroup.procs lists until it is empty.
  void KillCgroupProcs() {
    for (int round = 0; round < 10; ++round) {
      std::ifstream procs(cgroup_ / "cgroup.procs");
      pid_t pid;
      bool any = false;
      while (procs >> pid) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any) return;
    }
  }

  std::mutex mu_;  // guards everything below
  std::filesystem::path cgroup_;
  int guard_sock_;
  pid_t guardian_;
  std::vector<GuardMessage> members_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Group>> New(const Options& options) {
  std::filesystem::path cgroup = options.use_cgroup ? MakeCgroup() : std::filesystem::path();
  auto drop_cgroup = [&] {
    if (!cgroup.empty()) ::rmdir(cgroup.c_str());
  };
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    int err = errno;
    drop_cgroup();
    return Failf("procgroup: socketpair: {}", ErrnoText(err));
  }
  std::string cgroup_text = cgroup.string();  // prepared before fork: the guardian cannot allocate
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    drop_cgroup();
    return Failf("procgroup: fork: {}", ErrnoText(err));
  }
  if (pid == 0) GuardianMain(sv[1], cgroup_text.c_str());
  ::close(sv[1]);
  return std::make_unique<LinuxGroup>(std::move(cgroup), sv[0], pid);
}

}  // namespace orvel::procgroup
