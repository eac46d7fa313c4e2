// Many connect/disconnect cycles with network changes at random moments: nothing is left behind.
#include <gtest/gtest.h>

#include <random>

#include "fixture.h"

namespace orvel::service::test {
namespace {

// The sanitizers slow every start and stop several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kCycles = 100;
#else
// The sanitizer build halves this to 100, and the cycle loop, the long holds and the lower bound
// on engine processes all scale with it.
constexpr int kCycles = 200;
#endif

// Gives one " tid:name" pair per running thread, with the name as the kernel keeps it, cut to 15
// characters. It is streamed into the thread count check at the end, and gtest evaluates streamed
// operands only on failure, so a passing run does not pay for it.
std::string ThreadNames() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    out += " " + e.path().filename().string() + ":" + ReadFile(e.path() / "comm");
  }
  return out;
}

TEST_F(TunnelTest, ConnectDisconnectCyclesWithNetworkChangesLeaveNothingBehind) {
  LinkEngine();  // no shell in between: faster starts
  quiet_ = 5ms;
  Deps deps = MakeDeps();
  deps.singbox_options.stop_timings = {.graceful = 500ms, .kill = 500ms};
  deps.byedpi_options.stop_timings = process::StopTimings{.graceful = 500ms, .kill = 500ms};
  deps.probe_timeout = 500ms;

  // Children are spawned from one thread that lives as long as this process; it exists before
  // the count.
  {
    process::Options o;
    o.executable = "/bin/true";
    auto child = process::ChildProcess::Start(std::move(o));
    ASSERT_TRUE(child) << child.error().message();
    (*child)->Wait();
  }
  // Both baselines are taken before the service is made, so whatever it opens and keeps shows up
  // as a difference at the end.
  const std::size_t threads_before = CountEntries("/proc/self/task");
  const std::size_t fds_before = CountEntries("/proc/self/fd");
  ASSERT_TRUE(Children().empty());

  auto& svc = Make(std::move(deps));
  const std::vector<netdetect::Info> networks = {
      {"192.0.2.53", "eth0", "192.0.2.10"},
      {"192.0.2.54", "wlan0", "198.51.100.7"},
      {"8.8.8.8", "", ""},
  };
  // The lambda borrows networks by reference, so the thread is declared after it: an ASSERT that
  // returns early destroys the jthread first, which requests the stop and joins. The seeds are
  // fixed, but the interleaving with the main loop still differs from run to run.
  std::jthread events([&](std::stop_token stop) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause(0, 40);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(networks.size()) - 1);
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      // The new network is in place before the notification fires. The pick may repeat the last
      // one, so some notifications come without a change.
      detector_->Set(networks[pick(rng)]);
      notifications_.Fire();
    }
  });

  std::mt19937 rng(67890);
  std::uniform_int_distribution<int> hold(0, 60);
  int failed_connects = 0;
  for (int i = 0; i < kCycles; ++i) {
    auto connected = svc.Connect(Context::Background());
    if (!connected) {
      ++failed_connects;
      ADD_FAILURE() << "cycle " << i << ": " << connected.error().message();
    }
    // This falls on cycles 7, 15, 23 and so on: 25 of 200, or 12 of 100. The count is read before
    // the wait, so a restart logged earlier cannot satisfy it.
    if (i % 8 == 7) {
      // Now and then a connection that lasts until a restart has finished.
      const int done = logs_->In("service").Count("info", "SingBox restarted after network change");
      EXPECT_TRUE(WaitUntil([&] {
        return logs_->In("service").Count("info", "SingBox restarted after network change") > done;
      })) << "cycle "
          << i;
    } else {
      // Mostly short ones, in which a restart is cut short.
      std::this_thread::sleep_for(std::chrono::milliseconds(hold(rng)));
    }
    ASSERT_TRUE(svc.Disconnect());
    ASSERT_EQ(svc.CurrentState(), State::kIdle) << "cycle " << i;
    ASSERT_EQ(CountChildren("OrvelRouting"), 0) << "cycle " << i;
    ASSERT_EQ(svc.Board()->Latest().update.State, State::kIdle) << "cycle " << i;
  }
  // The events must have ended before the messages are counted and the threads compared.
  events.request_stop();
  events.join();

  EXPECT_EQ(failed_connects, 0);
  EXPECT_EQ(svc.CurrentState(), State::kIdle);
  // One proxy process serves all the cycles, while the engine gets at least one process per cycle
  // and more for the restarts.
  EXPECT_EQ(AddedPids("ByeDPI").size(), 1u);
  EXPECT_EQ(static_cast<int>(AddedPids("SingBox").size()) >= kCycles, true);
  const int changes =
      logs_->In("service").Count("info", "Network change detected, checking for config update");
  const int restarts = logs_->In("service").Count("info", "SingBox restarted after network change");
  int refreshes = 0;
  int cut_short = 0;
  for (const auto& m : logs_->In("service").Messages()) {
    refreshes += m.starts_with("Network changed (");
    if (m.starts_with("Network refresh after change failed")) {
      ++cut_short;
      EXPECT_TRUE(m.ends_with("context canceled")) << "only a Disconnect ends a restart: " << m;
    }
  }
  std::printf("%d cycles: %d change callbacks, %d restarts begun, %d completed, %d cut short\n",
              kCycles, changes, refreshes, restarts, cut_short);
  // These three guard the test itself: without changes, finished restarts and interrupted ones,
  // the cycles would have passed without meeting the cases they are for.
  EXPECT_GT(changes, 0) << "the events reached running connections";
  EXPECT_GT(restarts, 0);
  EXPECT_GT(cut_short, 0);

  svc_.reset();
  logs_.reset();
  factory_->Close();  // the log files of the service's loggers
  EXPECT_TRUE(WaitUntil([&] { return Children().empty(); }, 5s)) << "no child, no zombie";
  // The recorder's thread was part of the baseline and went with logs_.reset(), hence one fewer: 6
  // before means 5 now. The wait allows for threads that are still leaving /proc.
  EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") == threads_before - 1; }, 5s))
      << "threads: " << CountEntries("/proc/self/task") << " now, " << threads_before
      << " before (one of them the log recorder's)" << ThreadNames();
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before) << "open files";
}

}  // namespace
}  // namespace orvel::service::test
