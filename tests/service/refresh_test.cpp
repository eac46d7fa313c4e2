// The network-change refresh: re-detection after a watcher notification and the restart of the
// routing engine when DNS server, interface or local address differ.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "fixture.h"

namespace orvel::service::test {
namespace {

class RefreshTest : public TunnelTest {
 protected:
  // Connects and forgets what the connect logged and pushed.
  Service& Connected() {
    auto& svc = Make();
    auto connected = svc.Connect(Context::Background());
    EXPECT_TRUE(connected) << connected.error().message();
    first_engine_ = LastEnginePid();
    TakeStatus();
    return svc;
  }
  // Fires one notification and waits for the refresh that follows to finish.
  void NotifyAndWait(std::string_view last_line) {
    notifications_.Fire();
    EXPECT_TRUE(logs_->In("service").WaitForPrefix("", last_line)) << last_line;
  }
  int first_engine_ = -1;
};

// Any level.
bool HasAny(LogCapture& logs, std::string_view prefix) {
  return logs.In("service").HasPrefix("", prefix);
}

TEST_F(RefreshTest, AnUnchangedNetworkKeepsTheEngine) {
  auto& svc = Connected();
  notifications_.Fire();
  ASSERT_TRUE(logs_->In("service").WaitFor("info", "Network is unchanged, skipping"));
  EXPECT_TRUE(logs_->In("service").Has("info", "Network change detected, checking for config update"));
  EXPECT_EQ(AddedPids("SingBox").size(), 1u);
  EXPECT_TRUE(Alive(first_engine_));
  EXPECT_TRUE(TakeStatus().empty());
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
}

TEST_F(RefreshTest, AChangedNetworkRestartsTheEngineOnly) {
  auto& svc = Connected();
  const int bypass_pid = AddedPids("ByeDPI").at(0);
  const int port = BypassPort();
  const auto first_ports = EnginePorts().at(0);

  struct Step {
    const char* name;
    netdetect::Info info;
    std::string line;
  };
  std::vector<Step> steps = {
      {"all three",
       {"192.0.2.54", "wlan0", "198.51.100.7"},
       "Network changed (DNS: 192.0.2.53\u2192192.0.2.54, Interface: \"eth0\"\u2192\"wlan0\", "
       "LocalIP: 192.0.2.10\u2192198.51.100.7), restarting sing-box"},
      {"address only",
       {"192.0.2.54", "wlan0", "198.51.100.8"},
       "Network changed (DNS: 192.0.2.54\u2192192.0.2.54, Interface: \"wlan0\"\u2192\"wlan0\", "
       "LocalIP: 198.51.100.7\u2192198.51.100.8), restarting sing-box"},
      {"no adapter",
       {"8.8.8.8", "", ""},
       "Network changed (DNS: 192.0.2.54\u21928.8.8.8, Interface: \"wlan0\"\u2192\"\", LocalIP: "
       "198.51.100.8\u2192), restarting sing-box"},
  };
  int restarts = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const int old_engine = LastEnginePid();
    detector_->Set(s.info);
    notifications_.Fire();
    ++restarts;
    ASSERT_TRUE(WaitUntil([&] {
      return logs_->In("service").Count("info", "SingBox restarted after network change") == restarts;
    }));
    EXPECT_TRUE(logs_->In("service").Has("info", s.line));
    const int engine = LastEnginePid();
    EXPECT_NE(engine, old_engine);
    EXPECT_FALSE(Alive(old_engine));
    EXPECT_TRUE(Alive(engine));
    auto cfg = LastEngineConfig();
    EXPECT_EQ(cfg.dns, s.info.SystemDNS);
    EXPECT_EQ(cfg.byedpi_port, port);
  }
  // The bypass proxy kept its process and port; each engine drew its own ports.
  EXPECT_TRUE(Alive(bypass_pid));
  EXPECT_EQ(AddedPids("ByeDPI").size(), 1u);
  auto ports = EnginePorts();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_NE(ports.back(), first_ports);
  // The resolver is probed again and connections are reset after each restart.
  EXPECT_EQ(logs_->In("service").Count("info",
                         "System DNS working (resolved www.google.com to [192.0.2.1 2001:db8::1])"),
            4);
  EXPECT_TRUE(WaitUntil([&] { return resets_ == 4; }));
  EXPECT_TRUE(TakeStatus().empty()) << "a refresh pushes no snapshot";
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
  EXPECT_EQ(AddedPids("SingBox").size(), 4u) << "each new engine joins the process group";
}

TEST_F(RefreshTest, AChangedCustomDNSAloneRestartsTheEngine) {
  Connected();
  ASSERT_TRUE(store_->WritePlaintext("custom_dns", "9.9.9.9"));
  NotifyAndWait("SingBox restarted after network change");
  EXPECT_TRUE(
      logs_->In("service").Has("info", "Using custom DNS: 9.9.9.9 (overriding detected: 192.0.2.53)"));
  EXPECT_TRUE(logs_->In("service").Has("info",
      "Network changed (DNS: 192.0.2.53\u21929.9.9.9, Interface: \"eth0\"\u2192\"eth0\", LocalIP: "
      "192.0.2.10\u2192192.0.2.10), restarting sing-box"));
  EXPECT_EQ(LastEngineConfig().dns, "9.9.9.9");
  // The same value again counts as unchanged.
  notifications_.Fire();
  ASSERT_TRUE(logs_->In("service").WaitFor("info", "Network is unchanged, skipping"));
  EXPECT_EQ(AddedPids("SingBox").size(), 2u);
}

TEST_F(RefreshTest, ABurstOfNotificationsGivesOneRefresh) {
  // The system's quiet period: the burst below spans a tenth of it, so that even a test thread
  // paused for a second or more between two notifications keeps them in one burst.
  quiet_ = 2s;
  Connected();
  detector_->Set({"192.0.2.99", "eth0", "192.0.2.10"});
  for (int i = 0; i < 10; ++i) {
    notifications_.Fire();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(logs_->In("service").WaitFor("info", "SingBox restarted after network change", 30s));
  std::this_thread::sleep_for(2 * quiet_);  // two more quiet periods: nothing else fires
  EXPECT_EQ(logs_->In("service").Count("info", "Network change detected, checking for config update"),
            1);
  EXPECT_EQ(AddedPids("SingBox").size(), 2u);
}

TEST_F(RefreshTest, ACallbackAfterDisconnectDoesNothing) {
  auto& svc = Connected();
  ASSERT_TRUE(svc.Disconnect());
  TakeStatus();
  logs_->Clear();
  detector_->Set({"192.0.2.77", "eth1", "192.0.2.11"});
  const int detections = detector_->Calls();
  svc.onNetworkChange();  // as a timer that fires late would
  notifications_.Fire();  // the watcher is gone
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(logs_->In("service").Messages().empty());
  EXPECT_EQ(detector_->Calls(), detections);
  EXPECT_TRUE(TakeStatus().empty());
  EXPECT_EQ(CountChildren("OrvelRouting"), 0);
}

TEST_F(RefreshTest, AFailedRestartKeepsTheStateRunning) {
  auto& svc = Connected();
  RemoveEngine();
  detector_->Set({"192.0.2.54", "wlan0", "198.51.100.7"});
  NotifyAndWait("Network refresh after change failed: ");
  EXPECT_TRUE(logs_->In("service").HasPrefix("warn",
                               "Network refresh after change failed: singbox restart: singbox: "
                               "start box: find binary: "));
  EXPECT_FALSE(Alive(first_engine_));
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
  EXPECT_TRUE(TakeStatus().empty());

  // The new values were taken before the attempt: the same network is unchanged now.
  PlaceEngine();
  logs_->Clear();
  NotifyAndWait("Network is unchanged, skipping");
  EXPECT_EQ(CountChildren("OrvelRouting"), 0);

  // Disconnect ends the connection as usual.
  ASSERT_TRUE(svc.Disconnect());
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStopping, State::kIdle}));
  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
}

TEST_F(RefreshTest, TheFullTunnelEndsWithTheOldEngine) {
  auto& svc = Connected();
  ASSERT_TRUE(
      svc.EnableFullTunnel(std::chrono::system_clock::now() + std::chrono::hours(1)).Enabled);
  TakeStatus();
  detector_->Set({"192.0.2.54", "eth0", "192.0.2.10"});
  NotifyAndWait("SingBox restarted after network change");
  EXPECT_FALSE(svc.QueryFullTunnel().Enabled);
  EXPECT_FALSE(svc.CurrentStatus().FullTunnelOn);
  // Its end is published: the state stays running, the full tunnel is off.
  auto snaps = TakeStatus();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].State, State::kRunning);
  EXPECT_FALSE(snaps[0].FullTunnelOn);
  EXPECT_EQ(snaps[0].FullTunnelEnd, 0);
}

// The bypass proxy dying while the engine restarts is not lost to the restart: once the restart is
// over the connection fails, and nothing of it is left running.
TEST_F(RefreshTest, ABypassProxyThatDiesDuringARestartFailsTheConnection) {
  auto& svc = Connected();
  const int bypass_pid = AddedPids("ByeDPI").at(0);
  PlaceEngine({{"ORVEL_STANDIN_DELAY_MS", "800"}});
  detector_->Set({"192.0.2.54", "eth0", "192.0.2.10"});
  notifications_.Fire();
  ASSERT_TRUE(logs_->In("service").WaitForPrefix("info", "Network changed ("));
  ASSERT_EQ(kill(bypass_pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kFailed; }));
  EXPECT_TRUE(logs_->In("service").Has("error", "ByeDPI error: byedpi: exited: signal: killed"));
  EXPECT_TRUE(WaitUntil([&] { return CountChildren("OrvelRouting") == 0; }));
  EXPECT_EQ(TakeStates(), std::vector<State>{State::kFailed});
}

// While one restart runs, another refresh detects and then skips.
TEST_F(RefreshTest, ASecondRefreshDuringARestartSkips) {
  auto& svc = Connected();
  PlaceEngine({{"ORVEL_STANDIN_DELAY_MS", "800"}});
  detector_->Set({"192.0.2.54", "eth0", "192.0.2.10"});
  notifications_.Fire();
  ASSERT_TRUE(logs_->In("service").WaitForPrefix("info", "Network changed ("));
  ASSERT_TRUE(svc.refreshNetworkIfChanged());
  EXPECT_TRUE(logs_->In("service").Has("info", "Network refresh already in progress, skipping"));
  ASSERT_TRUE(logs_->In("service").WaitFor("info", "SingBox restarted after network change"));
  EXPECT_EQ(AddedPids("SingBox").size(), 2u);
  EXPECT_FALSE(HasAny(*logs_, "Network refresh after change failed"));
}

}  // namespace
}  // namespace orvel::service::test
