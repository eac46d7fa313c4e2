/*
 * Builds network namespaces by running the ip tool through the shell and judging it by its exit
 * status. Create sweeps leftovers, adds a namespace whose name carries this process's id, and
 * hands back an object whose destructor deletes it. That id in the name is what lets a later run
 * tell a leftover from a namespace still in use.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvel::test {

namespace {

constexpr const char* kPrefix = "orvel-test-";

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Namespaces left behind by test processes that died before they could clean up.
void RemoveStale() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atoi stops at the dash: "orvel-test-4711-0" gives 4711. Signal 0 only probes, and ESRCH
    // alone proves that the process is gone; EPERM would mean that it lives under another user.
    int pid = std::atoi(name.c_str() + std::string_view(kPrefix).size());
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
      Shell("ip netns delete " + name);
    }
  }
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string* why) {
  static std::atomic<int> counter{0};
  if (::geteuid() != 0) {
    *why = "creating network namespaces needs root (run the tests as root to cover this)";
    return nullptr;
  }
  if (Shell("ip -V") != 0) {
    *why = "the ip tool (iproute2) is not installed";
    return nullptr;
  }
  RemoveStale();
  std::string name = fmt::format("{}{}-{}", kPrefix, ::getpid(), counter++);
  if (Shell("ip netns add " + name) != 0) {
    *why = "ip netns add failed: this system does not allow network namespaces here";
    return nullptr;
  }
  auto ns = std::unique_ptr<NetNamespace>(new NetNamespace(name));
  // A new namespace starts with its loopback link down.
  ns->Ip("link set lo up");
  return ns;
}

NetNamespace::~NetNamespace() { Shell("ip netns delete " + name_); }

bool NetNamespace::Ip(const std::string& args) const {
  return Shell(fmt::format("ip -n {} {}", name_, args)) == 0;
}

std::string NetNamespace::IpOutput(const std::string& args) const {
  std::string out;
  FILE* p = ::popen(fmt::format("ip -n {} {} 2>/dev/null", name_, args).c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool NetNamespace::HasLink(const std::string& link) const { return Ip("link show dev " + link); }

void NetNamespace::Run(const std::function<void()>& fn) const {
  // setns moves only the calling thread, so the test's own thread stays in its network. A failed
  // ASSERT returns from the lambda alone: the failure is recorded, fn is not run, and Run still
  // returns normally.
  std::thread worker([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "open namespace " << name_;
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(rc, 0) << "setns " << name_;
    fn();
  });
  worker.join();
}

}  // namespace orvel::test
