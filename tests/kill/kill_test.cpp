// The programs of a connection killed outright at each point of its life: the routing engine, the
// bypass proxy and the service itself, while starting, running, with the full tunnel on, and while
// stopping. A kill is SIGKILL on Linux and TerminateProcess on Windows; nothing gets a chance to
// clean up. Afterwards no process of ours may be left, the service's status must tell the truth
// (failed after a child's death) within a second, the next start of what was killed must work
// (the service with a stale service.json and a stale adapter behind it), and no file in the data
// directory may be half-written.
//
// The stand-ins hold the phases open: the engine answers its control API only after a delay (a
// start that is still under way), and answers selector switches slowly (a disconnect that is still
// switching the full tunnel off).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "kill_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel::killtest {
namespace {

using test::ReadFile;
using test::WaitUntil;

class KillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  void TearDown() override {
    if (background_.joinable()) background_.join();
  }

  Scratch scratch_;
  std::thread background_;
};

TEST_P(KillTest, LeavesNothingBehindAndTheNextStartIsClean) {
  const KillCase c = GetParam();
  auto service = std::make_unique<ServiceRun>(scratch_, PhaseEnv(c.phase));
  ASSERT_TRUE(service->Started());
  auto client = service->Discover();
  ASSERT_NE(client, nullptr) << "no service.json: " << service->Stderr();
  const int service_pid = service->Pid();

  // Into the phase.
  std::mutex result_mu;
  std::optional<bool> background_ok;  // the answer of the Connect or Disconnect in the background
  // Joined before the locals it uses go, also when an assertion ends the test early.
  ScopeExit joiner([&] {
    if (background_.joinable()) background_.join();
  });
  auto both_children = [&] {
    return ChildNamed(service_pid, kEngineName) && ChildNamed(service_pid, kProxyName);
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  if (c.phase == Phase::kStarting) {
    background_ = std::thread([&, ctx = ctx] {
      auto connected = client->ConnectVPN(ctx);
      std::lock_guard lock(result_mu);
      background_ok = connected && connected->success;
    });
    // The engine runs and is waited for.
    ASSERT_TRUE(WaitUntil([&] { return both_children() && StateNow(*client) == State::kStarting; },
                          ServiceRun::kSlow))
        << "no start under way: " << Names(ChildrenOf(service_pid));
    // The engine is up (it has said so on its error stream, which the service keeps) and the
    // service waits for its control API.
    const std::string started_line =
        "standin: started pid " + std::to_string(ChildNamed(service_pid, kEngineName)->pid);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ReadFile(scratch_.Data() / "logs" / "singbox-stderr.log").find(started_line) !=
                 std::string::npos;
        },
        ServiceRun::kSlow));
    ASSERT_EQ(StateNow(*client), State::kStarting) << "the start ended before the kill";
  } else {
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_TRUE(connected->success) << connected->error_message;
    ASSERT_TRUE(both_children()) << Names(ChildrenOf(service_pid));
    if (c.phase == Phase::kFullTunnel) {
      auto enabled = client->EnableFullTunnel(ctx, std::chrono::system_clock::now() + 5min);
      ASSERT_TRUE(enabled && enabled->Enabled);
      auto snap = Snapshot(*client);
      ASSERT_TRUE(snap && snap->State == State::kRunning && snap->FullTunnelOn);
    }
    if (c.phase == Phase::kStopping) {
      background_ = std::thread([&, ctx = ctx] {
        // A call that wine's socket layer dropped (see Snapshot) is made again: a Disconnect is
        // answered once the stop under way has finished, or at once when none is.
        bool ok = false;
        for (int attempt = 1; attempt <= 3; ++attempt) {
          auto disconnected = client->Disconnect(ctx);
          if (disconnected) {
            ok = *disconnected;
            break;
          }
          std::cerr << "Disconnect (attempt " << attempt << "): " << disconnected.error().message()
                    << "\n";
          if (ctx.Done()) break;
        }
        std::lock_guard lock(result_mu);
        background_ok = ok;
      });
      ASSERT_TRUE(
          WaitUntil([&] { return StateNow(*client) == State::kStopping; }, ServiceRun::kSlow));
      ASSERT_TRUE(ChildNamed(service_pid, kEngineName)) << "the engine is already gone";
    }
  }

  // The lookup that must come back empty at the end sees both stand-ins now.
  ASSERT_EQ(RunningFrom(scratch_.Work()).size(), 2u) << Names(RunningFrom(scratch_.Work()));

  // The kill.
  int victim_pid = service_pid;
  if (c.victim != Victim::kService) {
    auto victim = ChildNamed(service_pid, c.victim == Victim::kEngine ? kEngineName : kProxyName);
    ASSERT_TRUE(victim);
    victim_pid = victim->pid;
  }
  ASSERT_TRUE(KillNow(victim_pid));
  const auto killed_at = std::chrono::steady_clock::now();

  if (c.victim == Victim::kService) {
    ASSERT_TRUE(service->Process().WaitFor(30s)) << "the killed service still runs";
    // Its children go with it (the kill-on-close job, the parent-death signal).
    EXPECT_TRUE(WaitUntil([&] { return RunningFrom(scratch_.Work()).empty(); }, 10s))
        << "left running: " << Names(RunningFrom(scratch_.Work()));
    if (background_.joinable()) background_.join();
    // What the killed service left: its discovery record, whole, naming a process that is gone.
    ASSERT_TRUE(fs::exists(scratch_.Data() / "service.json"));
    EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});
    client.reset();

    // Its next start: a stale adapter of the killed engine is removed at the next connect (where
    // one can be made here), and the new discovery record replaces the stale one.
    const bool stale_adapter = MakeStaleAdapter("OrvelVPN");
    service = std::make_unique<ServiceRun>(scratch_, PhaseEnv(Phase::kRunning));
    client = service->Discover();
    ASSERT_NE(client, nullptr) << "the service did not start again: " << service->Stderr();
    const auto record =
        nlohmann::json::parse(ReadFile(scratch_.Data() / "service.json"), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.value("pid", 0), service->Pid());
    EXPECT_EQ(StateNow(*client), State::kIdle);
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success)
        << (connected ? connected->error_message : connected.error().message());
    if (stale_adapter) {
      EXPECT_FALSE(AdapterExists("OrvelVPN"));
    }
  } else {
    const bool child_death = c.phase != Phase::kStopping;
    if (child_death) {
      // A child died under a connection that is starting or running: failed, within a second.
      ASSERT_TRUE(WaitUntil([&] { return StateNow(*client) == State::kFailed; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                killed_at + 1s - std::chrono::steady_clock::now())))
          << "state " << StateText(StateNow(*client)) << " one second after the kill\n"
          << ServiceLogs(scratch_.Data());
      auto snap = Snapshot(*client);
      ASSERT_TRUE(snap);
      EXPECT_FALSE(snap->FullTunnelOn);
      // Failed means no tunnel: the engine goes too.
      EXPECT_TRUE(WaitUntil([&] { return !ChildNamed(service_pid, kEngineName); }, 10s));
    } else {
      // The disconnect carries on and ends idle.
      ASSERT_TRUE(WaitUntil(
          [&] {
            std::lock_guard lock(result_mu);
            return background_ok.has_value();
          },
          ServiceRun::kSlow));
      EXPECT_TRUE(*background_ok);
      EXPECT_EQ(StateNow(*client), State::kIdle);
      EXPECT_FALSE(ChildNamed(service_pid, kEngineName));
    }
    EXPECT_FALSE(Alive(victim_pid));
    if (background_.joinable()) background_.join();
    if (c.phase == Phase::kStarting) {
      EXPECT_EQ(background_ok, std::optional<bool>(false)) << "the killed start succeeded";
    }
    EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});

    // The next connect starts what was killed again.
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success)
        << (connected ? connected->error_message : connected.error().message());
    EXPECT_EQ(StateNow(*client), State::kRunning);
    auto engine = ChildNamed(service_pid, kEngineName);
    auto proxy = ChildNamed(service_pid, kProxyName);
    ASSERT_TRUE(engine && proxy) << Names(ChildrenOf(service_pid));
    EXPECT_NE(c.victim == Victim::kEngine ? engine->pid : proxy->pid, victim_pid);
  }

  // An orderly end leaves nothing running and every file whole.
  auto disconnected = client->Disconnect(ctx);
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ(StateNow(*client), State::kIdle);
  ASSERT_TRUE(client->Shutdown(ctx));
  ASSERT_TRUE(service->Process().WaitFor(60s)) << "the service did not stop";
  EXPECT_EQ(service->Process().Status()->exit_code, 0) << service->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return RunningFrom(scratch_.Work()).empty(); }, 10s))
      << "left running: " << Names(RunningFrom(scratch_.Work()));
  EXPECT_FALSE(fs::exists(scratch_.Data() / "service.json"));
  EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});
}

std::vector<KillCase> AllCases() {
  std::vector<KillCase> cases;
  for (Victim v : {Victim::kEngine, Victim::kProxy, Victim::kService}) {
    for (Phase p : {Phase::kStarting, Phase::kRunning, Phase::kFullTunnel, Phase::kStopping}) {
      cases.push_back({v, p});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ProgramAndPhase, KillTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return VictimName(info.param.victim) + "In" +
                                  PhaseName(info.param.phase);
                         });

}  // namespace
}  // namespace orvel::killtest
