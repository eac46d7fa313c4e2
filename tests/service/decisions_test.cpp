// Where the service goes beyond reporting: a child that dies under a running connection fails it,
// a bypass proxy that is down is started again, and no engine survives a Disconnect or Shutdown
// that races a network refresh.
#include <gtest/gtest.h>

#include <future>

#include "fixture.h"

namespace orvel::service::test {
namespace {

TEST_F(TunnelTest, AnEngineThatDiesWhileRunningFailsTheConnection) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  TakeStatus();
  const int engine_pid = LastEnginePid();
  const int bypass_pid = AddedPids("ByeDPI").at(0);

  ASSERT_EQ(kill(engine_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kFailed; }));
  EXPECT_TRUE(logs_->In("service").Has("error", "SingBox error: singbox: exited: signal: killed"));
  auto snaps = TakeStatus();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].State, State::kFailed);
  // The reason travels with the state.
  EXPECT_EQ(snaps[0].ErrorMessage, "singbox: exited: signal: killed");
  EXPECT_EQ(svc.CurrentStatus().ErrorMessage, "singbox: exited: signal: killed");

  // Nothing of the connection is left but the bypass proxy; no automatic retry.
  EXPECT_TRUE(WaitUntil([&] { return notifications_.Subscribed() == 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(AddedPids("SingBox").size(), 1u);
  EXPECT_TRUE(Alive(bypass_pid));
  EXPECT_FALSE(svc.SetMode("whitelist"));

  // failed: Disconnect does nothing, Connect starts over.
  ASSERT_TRUE(svc.Disconnect());
  EXPECT_TRUE(TakeStatus().empty());
  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kRunning}));
}

TEST_F(TunnelTest, ABypassProxyThatDiesWhileRunningFailsTheConnectionAndRunsAgainAtConnect) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  TakeStatus();
  const int engine_pid = LastEnginePid();
  const int bypass_pid = AddedPids("ByeDPI").at(0);
  const int port = BypassPort();

  ASSERT_EQ(kill(bypass_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kFailed; }));
  EXPECT_TRUE(logs_->In("service").Has("error", "ByeDPI error: byedpi: exited: signal: killed"));
  EXPECT_EQ(TakeStates(), std::vector<State>{State::kFailed});
  // The engine goes with the connection.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(engine_pid); }));

  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_TRUE(logs_->In("service").Has("info",
                         fmt::format("ByeDPI is not running, starting it again on port {}", port)));
  EXPECT_FALSE(logs_->In("service").HasPrefix("info", "Reusing existing ByeDPI"));
  auto bypass = AddedPids("ByeDPI");
  ASSERT_EQ(bypass.size(), 2u);
  EXPECT_TRUE(Alive(bypass[1]));
  EXPECT_EQ(LastEngineConfig().byedpi_port, port) << "same manager, same port";
  EXPECT_EQ(svc.CurrentState(), State::kRunning);

  // Its supervision still works for the process started again.
  TakeStatus();
  ASSERT_EQ(kill(bypass[1], SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kFailed; }));
  EXPECT_EQ(TakeStates(), std::vector<State>{State::kFailed});
}

// A start that loses its bypass proxy has failed: the state says so at once, while the start still
// takes down the engine it made (here one that leaves only when killed, so that takes the whole
// stop sequence); the Connect answers with the failure once that is over.
TEST_F(TunnelTest, ABypassProxyThatDiesDuringTheStartShowsFailedWhileTheStartUnwinds) {
  PlaceEngine({{"ORVEL_STANDIN_DELAY_MS", "60000"}, {"ORVEL_STANDIN_IGNORE_SIGTERM", "1"}});
  Deps d = MakeDeps();
  d.singbox_options.ready_timeout = 60s;
  d.singbox_options.stop_timings = {.graceful = 5s, .kill = 5s};
  auto& svc = Make(std::move(d));
  auto answer =
      std::async(std::launch::async, [&] { return svc.Connect(Context::Background()); });
  // The engine has its configuration, and so ignores the stop's interrupt from now on.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ConfigCopy()); }));
  const int engine_pid = LastEnginePid();
  ASSERT_EQ(svc.CurrentState(), State::kStarting);
  ASSERT_EQ(kill(AddedPids("ByeDPI").at(0), SIGKILL), 0);

  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kFailed; }));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout)
      << "failed was shown only once the start had ended";
  EXPECT_TRUE(Alive(engine_pid));
  const Result<> connected = answer.get();
  ASSERT_FALSE(connected);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(engine_pid); }));
  EXPECT_TRUE(logs_->In("service").HasPrefix("error", "Startup error: "));
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kFailed}));

  // The next Connect starts the proxy again.
  PlaceEngine();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
  EXPECT_EQ(AddedPids("ByeDPI").size(), 2u);
}

TEST_F(TunnelTest, ABypassProxyThatFailedToStartIsStartedAgainNotReused) {
  RemoveBypass();
  auto& svc = Make();
  ASSERT_FALSE(svc.Connect(Context::Background()));
  const int port = BypassPort();
  PlaceBypass();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_TRUE(logs_->In("service").Has("info",
                         fmt::format("ByeDPI is not running, starting it again on port {}", port)));
  EXPECT_FALSE(logs_->In("service").HasPrefix("info", "Reusing existing ByeDPI"));
  EXPECT_EQ(AddedPids("ByeDPI").size(), 1u);
  EXPECT_EQ(LastEngineConfig().byedpi_port, port);

  // Supervised once it runs.
  TakeStatus();
  ASSERT_EQ(kill(AddedPids("ByeDPI").at(0), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kFailed; }));
}

// An engine that ends by the signal of a normal stop reports an unsuccessful exit on its queue;
// that must never fail the connection (Disconnect, refresh, Shutdown).
TEST_F(TunnelTest, TheExitForcedByAStopIsNoFailure) {
  PlaceEngine({{"ORVEL_STANDIN_SIGTERM_DEFAULT", "1"}});
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));

  // Refresh: the old engine is stopped, the state stays running.
  detector_->Set({"192.0.2.54", "eth0", "192.0.2.10"});
  notifications_.Fire();
  ASSERT_TRUE(logs_->In("service").WaitFor("info", "SingBox restarted after network change"));
  ASSERT_TRUE(WaitUntil([&] {
    return logs_->In("service").Count("error", "SingBox error: singbox: exited: signal: terminated") ==
           1;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.CurrentState(), State::kRunning);

  // Disconnect.
  ASSERT_TRUE(svc.Disconnect());
  ASSERT_TRUE(WaitUntil([&] {
    return logs_->In("service").Count("error", "SingBox error: singbox: exited: signal: terminated") ==
           2;
  }));
  // Shutdown from running: the bypass proxy ends by the signal too.
  ASSERT_TRUE(svc.Connect(Context::Background()));
  ASSERT_TRUE(svc.Shutdown());
  EXPECT_TRUE(logs_->In("service").Has("error", "ByeDPI error: byedpi: exited: signal: terminated"));
  EXPECT_EQ(logs_->In("service").Count("error", "SingBox error: singbox: exited: signal: terminated"),
            3);

  for (auto s : TakeStates()) EXPECT_NE(s, State::kFailed);
  EXPECT_EQ(svc.CurrentState(), State::kIdle);
}

// A Disconnect or Shutdown while a refresh restarts the engine: once it returns, no engine runs,
// whichever step the refresh was at.
TEST_F(TunnelTest, NoEngineSurvivesADisconnectRacingARefresh) {
  struct Case {
    const char* name;
    bool shutdown;
    bool slow_probe;  // the refresh is probing the resolver (old engine stopped, new one not made)
    std::string refresh_error;
  };
  std::vector<Case> cases = {
      {"disconnect during the new engine's readiness", false, false,
       "Network refresh after change failed: singbox restart: singbox: start box: readiness "
       "check: context canceled"},
      {"disconnect before the new engine is made", false, true,
       "Network refresh after change failed: singbox restart: context canceled"},
      {"shutdown during the new engine's readiness", true, false,
       "Network refresh after change failed: singbox restart: singbox: start box: readiness "
       "check: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    PlaceEngine();
    SetResolver(nullptr);
    detector_->Set({"192.0.2.53", "eth0", "192.0.2.10"});
    auto& svc = Make();
    ASSERT_TRUE(svc.Connect(Context::Background()));
    TakeStatus();

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> probing{false};
    if (c.slow_probe) {
      SetResolver([&probing, released](const std::string&) -> Result<std::vector<std::string>> {
        probing = true;
        released.wait();
        return std::vector<std::string>{"192.0.2.1"};
      });
    } else {
      PlaceEngine({{"ORVEL_STANDIN_NEVER_ANSWER", "1"}});
    }
    detector_->Set({"192.0.2.54", "wlan0", "198.51.100.7"});
    notifications_.Fire();
    if (c.slow_probe) {
      ASSERT_TRUE(WaitUntil([&] { return probing.load(); }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return AddedPids("SingBox").size() == 2; }));
    }
    auto stop = std::async(std::launch::async,
                           [&] { return c.shutdown ? svc.Shutdown() : svc.Disconnect(); });
    if (c.slow_probe) {
      // The Disconnect waits for the refresh, which sees it and starts nothing.
      std::this_thread::sleep_for(100ms);
      release.set_value();
    }
    ASSERT_TRUE(stop.get());
    EXPECT_EQ(CountChildren("OrvelRouting"), 0) << "no engine after the stop returned";
    EXPECT_TRUE(logs_->In("service").Has("warn", c.refresh_error));
    EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStopping, State::kIdle}));
    EXPECT_EQ(svc.CurrentState(), State::kIdle);
    if (c.slow_probe) {
      EXPECT_EQ(AddedPids("SingBox").size(), 1u) << "no new engine was started";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CountChildren("OrvelRouting"), 0);
    if (!c.slow_probe) release.set_value();
    svc_.reset();
  }
}

}  // namespace
}  // namespace orvel::service::test
