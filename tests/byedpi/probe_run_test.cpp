// Whole probes: candidate proxies (the bypass stand-in) started on spare ports, SOCKS CONNECT by
// name, a ClientHello through them to a small TLS-like server whose answer each target name
// chooses: a ServerHello, a reset, silence or an alert.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "byedpi/probe.h"
#include "byedpi/probe_socket.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace orvel::byedpi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers on 127.0.0.1 by the server name of the first ClientHello it reads: "good.test" with a
// ServerHello record, "reset.test" with a reset, "alert.test" with an alert, "silent.test" never.
class TlsLikeServer {
 public:
  // Binds to port 0 so that the system picks a free port, then reads it back. The accept thread
  // starts last, when fd_ and port_ are set.
  TlsLikeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  // The order matters: first accepting ends, so that clients_ and threads_ stop growing; then the
  // shutdown wakes each Serve thread blocked in recv; the descriptors are closed only after those
  // threads are joined, so none of them can use a number that has been given out again.
  ~TlsLikeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    {
      // The lock ends before the joins: a Serve thread in its reset branch needs mu_, and joining
      // it while holding the lock would never finish.
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();  // no thread is added any more
    for (int c : clients_) ::close(c);
  }
  int Port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Keeps clients_ consistent with the reset branch of Serve, which erases from it on another
      // thread.
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Finds the target by a plain search for its name in the bytes, without parsing TLS; this works
  // because a ClientHello carries the server name unencrypted. On end of stream the thread just
  // returns, and the destructor closes the descriptor.
  void Serve(int c) {
    // Collects all reads, because the name may be split between two of them.
    std::string seen;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find("good.test") != std::string::npos) {
        // A handshake record (0x16) of length 6: type 2 for ServerHello, a three-byte length of 2,
        // and two bytes of body. This fragment is enough for the probe to count the target as
        // answered.
        const unsigned char hello[] = {0x16, 0x03, 0x03, 0x00, 0x06, 0x02,
                                       0x00, 0x00, 0x02, 0x03, 0x03};
        (void)::send(c, hello, sizeof hello, MSG_NOSIGNAL);
      } else if (seen.find("reset.test") != std::string::npos) {
        // Closed at once with a zero linger: the peer gets a reset.
        const linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        // The descriptor leaves the list before it is closed. Otherwise the destructor could shut
        // down and close a number that by then belongs to another connection.
        std::lock_guard lock(mu_);
        std::erase(clients_, c);
        ::close(c);
        return;
      } else if (seen.find("alert.test") != std::string::npos) {
        // An alert record (0x15) of length 2: level 2 (fatal), description 40 (handshake failure).
        const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
        (void)::send(c, alert, sizeof alert, MSG_NOSIGNAL);
      }
      // silent.test (and a partial hello): wait for more or for the end.
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
};

// The stand-ins this process has started and that still run.
int RunningProxies() {
  int n = 0;
  for (const auto& child : test::ChildrenOf(::getpid())) n += child.name == "OrvelBypass";
  return n;
}

// Runs real probes against one local server per test. The options are set in SetUp, and a test
// changes single limits before it calls Run.
class RunProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = logger::Factory::NewFactory(log_dir_);
    log_ = factory_->NewLogger("byedpi");
    options_.binary_search = process::BinarySearch{fs::path(ORVEL_STANDIN_DIR), std::nullopt};
    options_.extra_env = {{"ORVEL_BYPASS_STANDIN_HOSTS",
                           "good.test=127.0.0.1,reset.test=127.0.0.1,alert.test=127.0.0.1,"
                           "silent.test=127.0.0.1,closed.test=127.0.0.1"}};
    options_.stop_timings = process::StopTimings{.graceful = 500ms, .kill = 500ms};
    // The limits are nested, 1.5 s below 8 s below 20 s, so a silent target runs into the
    // handshake limit first and the reason can name it.
    options_.limits.handshake = 1500ms;
    options_.limits.candidate = 8s;
    options_.limits.total = 20s;
  }
  void TearDown() override {
    factory_->Close();
  }

  ProbeTarget T(const std::string& host) { return {host, server_.Port()}; }

  // Forgets the reports of the run before, so a test may call this several times. After every
  // probe, whatever its outcome, it checks that no candidate process remains.
  ProbeOutcome Run(const std::vector<strategyEntry>& candidates,
                   const std::vector<ProbeTarget>& targets, const Context& ctx = {}) {
    reported_.clear();
    auto out = RunProbe(ctx, candidates, targets, options_, log_,
                        [this](const CandidateResult& r) { reported_.push_back(r); });
    EXPECT_EQ(RunningProxies(), 0) << "no candidate proxy is left behind";
    return out;
  }

  TlsLikeServer server_;
  test::TempDir scratch_{"probe-run"};
  fs::path log_dir_ = scratch_.path();
  std::shared_ptr<logger::Factory> factory_;
  logger::LoggerPtr log_;
  ProbeOptions options_;
  std::vector<CandidateResult> reported_;
};

const strategyEntry kSplit{"Split", "-s1"};
const strategyEntry kDisorder{"Disorder", "-d1+s"};

TEST_F(RunProbeTest, OneCandidateAgainstEachKindOfAnswer) {
  // Nothing listens on this port, so the proxy itself fails to connect and answers with a SOCKS
  // error.
  const int closed_port = *SpareLoopbackPort();
  const std::string p = std::to_string(server_.Port());
  struct Case {
    const char* name;
    std::vector<ProbeTarget> targets;
    bool passed;
    std::string reason;  // contained in the result's reason
  };
  // A pass needs more than half of the targets: 2 of 3 is enough, 1 of 2 is not. The server's port
  // is part of the expected reasons, which ties each message to its target.
  const std::vector<Case> cases = {
      {"ServerHello",
       {T("good.test")},
       true,
       "1 of 1 targets answered: ServerHello from good.test:" + p},
      {"reset", {T("reset.test")}, false, "reset by peer on reset.test:" + p},
      {"silence", {T("silent.test")}, false, "no ServerHello within 1.5 s from silent.test:" + p},
      {"alert", {T("alert.test")}, false, "TLS alert from alert.test:" + p},
      {"nothing listens",
       {{"closed.test", closed_port}},
       false,
       fmt::format("proxy could not connect to closed.test:{} (SOCKS reply 5: connection refused)",
                   closed_port)},
      {"a majority answers", {T("good.test"), T("reset.test"), T("good.test")}, true, "2 of 3"},
      {"half is not enough", {T("good.test"), T("reset.test")}, false, "1 of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeOutcome out = Run({kSplit}, c.targets);
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].passed, c.passed);
    EXPECT_NE(out.results[0].reason.find(c.reason), std::string::npos) << out.results[0].reason;
    // With a single candidate, one is chosen exactly when it passed, and the callback runs once
    // either way.
    EXPECT_EQ(out.chosen.has_value(), c.passed);
    EXPECT_EQ(reported_.size(), 1u);
    EXPECT_FALSE(out.cancelled);
  }
}

TEST_F(RunProbeTest, TheEarliestPassingCandidateOfTheListIsChosen) {
  // The first cannot run at all (it would move the listen port); the second and third pass, and
  // the second is chosen.
  const strategyEntry refused{"Moves the port", "-p 9999"};
  const ProbeOutcome out = Run({refused, kSplit, kDisorder}, {T("good.test")});
  ASSERT_TRUE(out.chosen);
  // The index counts in the list as it was passed in, refused entries included, so "Split" is 1.
  EXPECT_EQ(*out.chosen, 1u);
  // At least two and not exactly three: the choice needs the verdicts on the first and second,
  // while the third may not have one.
  ASSERT_GE(out.results.size(), 2u);
  // Looks the refused candidate up by its index, so the test does not depend on the order of the
  // results.
  for (const auto& r : out.results) {
    if (r.index == 0) {
      EXPECT_FALSE(r.passed);
      EXPECT_NE(r.reason.find("refused: option \"-p\" sets the listen port"), std::string::npos)
          << r.reason;
    }
  }
  // Every candidate fails: none is chosen, and each says why.
  const ProbeOutcome none = Run({kSplit, kDisorder}, {T("reset.test")});
  EXPECT_FALSE(none.chosen);
  EXPECT_EQ(none.results.size(), 2u);
  EXPECT_EQ(reported_.size(), 2u);
}

TEST_F(RunProbeTest, ACancelledProbeEndsPromptlyAndLeavesNoProxy) {
  // Raised far above the 700 ms before the cancel, so that the silent target cannot fail on its
  // handshake limit first.
  options_.limits.handshake = 20s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(700ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const ProbeOutcome out = Run({kSplit, kDisorder}, {T("silent.test")}, ctx);
  // Joined before the checks, as destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.chosen);
  EXPECT_TRUE(reported_.empty()) << "a cut-short candidate is not reported as a failure";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(RunProbeTest, TheTotalLimitEndsTheProbeAndSaysSo) {
  options_.limits.handshake = 20s;
  // The total limit is now the shortest, below the 20 s handshake and the 8 s for a candidate, so
  // it is the one that cuts the probe.
  options_.limits.total = 1500ms;
  // One at a time: the first candidate uses up the whole 1.5 s and the second gets no turn, hence
  // no result.
  options_.limits.parallel = 1;
  const ProbeOutcome out = Run({kSplit, kDisorder}, {T("silent.test")});
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.cancelled);
  ASSERT_EQ(out.results.size(), 1u) << "the second never started";
  // Unlike a cancelled candidate, one cut off by the total limit does get a result, with the limit
  // as its reason.
  EXPECT_EQ(out.results[0].reason, "probe time limit (1.5 s) reached");
}

}  // namespace
}  // namespace orvel::byedpi
