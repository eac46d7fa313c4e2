// The connection state machine: Connect, Disconnect, Shutdown, the status queue, mode and full
// tunnel, and the supervision of both children.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fixture.h"

namespace orvel::service::test {
namespace {

using SysClock = std::chrono::system_clock;

// Follows one connection from a new service to idle again. The status queue is drained at each
// stage, so the second check sees just the two states pushed by Disconnect.
TEST_F(TunnelTest, ConnectStartsBothChildrenAndDisconnectStopsTheEngineOnly) {
  auto& svc = Make();
  EXPECT_EQ(svc.CurrentState(), State::kIdle);
  EXPECT_TRUE(TakeStatus().empty()) << "New starts nothing";

  auto connected = svc.Connect(Context::Background());
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kRunning}));
  EXPECT_EQ(svc.CurrentStatus().State, State::kRunning);

  const int bypass_pid = AddedPids("ByeDPI").at(0);
  const int engine_pid = LastEnginePid();
  EXPECT_TRUE(Alive(bypass_pid));
  EXPECT_TRUE(Alive(engine_pid));
  {
    // The group's list is shared with the service, so it is read under the group's own mutex. The
    // comparison also fixes the order: the bypass proxy joins first, since the engine's
    // configuration needs its port.
    std::lock_guard lock(group_->mu);
    EXPECT_EQ(group_->added, (std::vector<int>{bypass_pid, engine_pid}));
  }

  // Each step in order, with the texts of the log.
  std::vector<std::string> info = logs_->In("service").Messages("info");
  std::vector<std::string> want = {
      "Network detected: DNS=192.0.2.53, Interface=\"eth0\", LocalIP=192.0.2.10",
      "System DNS working (resolved www.google.com to [192.0.2.1 2001:db8::1])",
      fmt::format("Added ByeDPI (PID {}) to process group", bypass_pid),
      fmt::format("Added SingBox (PID {}) to process group", engine_pid),
      "Connected",
  };
  // Keeps only the expected texts, in the order they were logged. Other info lines may come and go
  // without breaking the test, while an expected line that is missing, repeated or out of place
  // makes the two lists differ.
  std::vector<std::string> got;
  for (const auto& m : info) {
    if (std::find(want.begin(), want.end(), m) != want.end()) got.push_back(m);
  }
  EXPECT_EQ(got, want);

  // The engine got the detected values and the bypass proxy's port.
  auto cfg = LastEngineConfig();
  EXPECT_EQ(cfg.dns, "192.0.2.53");
  EXPECT_EQ(cfg.bind_interface, "eth0");
  EXPECT_EQ(cfg.byedpi_port, BypassPort());
  EXPECT_GE(BypassPort(), 8000);
  EXPECT_LE(BypassPort(), 8899);
  // The reset may come after Connect has returned, so the count is polled instead of being read
  // once.
  EXPECT_TRUE(WaitUntil([&] { return resets_ == 1; })) << "connections reset after Connect";
  EXPECT_EQ(notifications_.Subscribed(), 1) << "the watcher runs with the connection";

  ASSERT_TRUE(svc.Disconnect());
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStopping, State::kIdle}));
  EXPECT_TRUE(logs_->In("service").Has("info", "Disconnecting"));
  EXPECT_TRUE(logs_->In("service").Has("info", "Disconnected"));
  EXPECT_FALSE(Alive(engine_pid));
  EXPECT_TRUE(Alive(bypass_pid)) << "the bypass proxy stays for the next connection";
  EXPECT_EQ(notifications_.Subscribed(), 0);
  // The full tunnel was never on in this test, yet the line is there: Disconnect turns it off
  // without regard to whether it was on.
  EXPECT_TRUE(logs_->In("singbox").Has("info", "Full tunnel disabled"));
  // The process group outlives a Disconnect, because the bypass proxy that is still running
  // belongs to it. Shutdown is what closes it.
  EXPECT_EQ(Closes(), 0);
}

// A rejected Connect must leave no trace but its error and a debug line: no extra snapshot and no
// second engine, which the last two checks confirm.
TEST_F(TunnelTest, ASecondConnectIsRejectedWhileStartingOrRunning) {
  // The engine's late answer keeps the start open long enough for the second call, even when
  // the test thread is slow to run.
  PlaceEngine({{"ORVEL_STANDIN_DELAY_MS", "3000"}});
  auto& svc = Make();
  auto first = std::async(std::launch::async, [&] { return svc.Connect(Context::Background()); });
  // Without this wait the call below could get in before the one on the other thread, and then the
  // wrong Connect would be rejected.
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kStarting; }));
  auto while_starting = svc.Connect(Context::Background());
  // Waiting for the first Connect also moves the service on to running, so the next call meets the
  // other rejecting state.
  ASSERT_TRUE(first.get());
  auto while_running = svc.Connect(Context::Background());

  struct Case {
    Result<> result;
    const char* state;
  };
  for (const auto& c : {Case{while_starting, "starting"}, Case{while_running, "running"}}) {
    ASSERT_FALSE(c.result) << c.state;
    EXPECT_EQ(c.result.error().message(),
              fmt::format("service: cannot connect in state {}", c.state));
    EXPECT_TRUE(logs_->In("service").Has("debug", fmt::format("Connect rejected, state={}", c.state)));
  }
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kRunning}));
  EXPECT_EQ(AddedPids("SingBox").size(), 1u);
}

// A start that fails leaves the state failed, and the next Connect is accepted.
TEST_F(TunnelTest, ConnectAfterAFailedStartIsAccepted) {
  // One way to make a start fail, with the action that undoes it. The log prefix is the error
  // prefix with the failing stage in front: "singbox: start box: ..." is logged as "Startup error:
  // singbox start: singbox: start box: ...".
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::string log_prefix;    // of the "Startup error" line
    std::string error_prefix;  // of the error returned
  };
  std::vector<Case> cases = {
      {"engine missing", [&] { RemoveEngine(); }, [&] { PlaceEngine(); },
       "Startup error: singbox start: singbox: start box: find binary: ",
       "singbox: start box: find binary: "},
      {"engine exits at once",
       [&] {
         PlaceEngine({{"ORVEL_STANDIN_EXIT_CODE", "3"}});
       },
       [&] { PlaceEngine(); },
       "Startup error: singbox start: singbox: start box: readiness check: ",
       "singbox: start box: readiness check: "},
      {"bypass proxy missing", [&] { RemoveBypass(); }, [&] { PlaceBypass(); },
       "Startup error: byedpi start: byedpi: find binary: ", "byedpi: find binary: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    auto& svc = Make([&] {
      auto d = MakeDeps();
      // Limits the readiness wait to one second so that a start that fails there ends soon. The
      // same limit holds for the mended engine below, which has to answer within it.
      d.singbox_options.ready_timeout = 1s;
      return d;
    }());
    // The binary is broken only after the service has been made, so the failure shows that Connect
    // looks for it, not the constructor.
    c.break_it();
    auto failed = svc.Connect(Context::Background());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(c.error_prefix)) << failed.error().message();
    EXPECT_TRUE(logs_->In("service").HasPrefix("error", c.log_prefix));
    EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kFailed}));
    EXPECT_EQ(svc.CurrentState(), State::kFailed);
    // A failed start has to undo its own steps: no watcher stays subscribed and no engine process
    // stays behind, whichever stage failed.
    EXPECT_EQ(notifications_.Subscribed(), 0);
    EXPECT_EQ(CountChildren("OrvelRouting"), 0);

    c.mend_it();
    // The same service object is used again with no Disconnect in between, so failed has to be a
    // state from which Connect may start.
    auto again = svc.Connect(Context::Background());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kRunning}));
    ASSERT_TRUE(svc.Shutdown());
    // The service is destroyed before the next case clears the log and makes its own, so nothing
    // from this case can be logged into that one.
    svc_.reset();
    PlaceEngine();
    PlaceBypass();
  }
}

// Disconnect with nothing to stop counts as success. The state decides before any work is done, so
// neither the stopping snapshot nor the "Disconnecting" line appears.
TEST_F(TunnelTest, DisconnectWhileIdlePushesNothing) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Disconnect());
  EXPECT_TRUE(TakeStatus().empty());
  EXPECT_TRUE(logs_->In("service").Has("debug", "Disconnect rejected, state=idle"));
  EXPECT_FALSE(logs_->In("service").Has("info", "Disconnecting"));
}

// Disconnect leaves the bypass proxy running, and the second Connect has to find and reuse it. The
// engine is the opposite case: a new process and new ports for each connection.
TEST_F(TunnelTest, ReconnectReusesTheBypassProxyWithANewEngineOnNewPorts) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  const int first_engine = LastEnginePid();
  ASSERT_TRUE(svc.Disconnect());
  ASSERT_TRUE(svc.Connect(Context::Background()));

  const int port = BypassPort();
  EXPECT_TRUE(
      logs_->In("service").Has("info", fmt::format("Reusing existing ByeDPI on port {}", port)));
  EXPECT_EQ(AddedPids("ByeDPI").size(), 1u) << "one bypass proxy process for both connections";
  // The proxy's own log is the second witness: one "Assigned port" line for two connections means
  // that no new port was drawn, not merely that the same one came up again.
  EXPECT_EQ(logs_->In("byedpi").Numbers("Assigned port: (\\d+)").size(), 1u);
  EXPECT_EQ(LastEngineConfig().byedpi_port, port);

  auto engines = AddedPids("SingBox");
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_NE(engines[1], first_engine);
  EXPECT_FALSE(Alive(first_engine));
  EXPECT_TRUE(Alive(engines[1]));
  auto ports = EnginePorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]) << "the new engine draws new ports";
}

// Tries SetMode in idle, starting and running in turn. The first two give the same error, so a
// caller cannot tell from it whether a start is under way.
TEST_F(TunnelTest, SetModeOnlyWhileRunning) {
  // Long enough a start for the call made while starting, even on a loaded machine.
  PlaceEngine({{"ORVEL_STANDIN_DELAY_MS", "3000"}});
  auto& svc = Make();
  auto idle = svc.SetMode("whitelist");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "service: not running");

  auto connect = std::async(std::launch::async, [&] { return svc.Connect(Context::Background()); });
  ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kStarting; }));
  auto starting = svc.SetMode("whitelist");
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().message(), "service: not running");
  // Once this returns the service is running, so the calls below get past the state check.
  ASSERT_TRUE(connect.get());

  auto running = svc.SetMode("whitelist");
  EXPECT_TRUE(running) << running.error().message();
  EXPECT_TRUE(logs_->In("singbox").Has("info", "Mode set to whitelist"));
  // A mode the running configuration does not name never reaches the engine.
  auto unknown = svc.SetMode("no-such-mode");
  ASSERT_FALSE(unknown);
  // The prefix is "singbox:" here and "service:" above: the service checks the state first, and
  // the mode's name is checked a layer further down.
  EXPECT_EQ(unknown.error().message(), "singbox: unknown mode \"no-such-mode\"");
}

// These calls return the full tunnel's status and not an error, so a refusal shows only as Enabled
// false with no EndTime. Refusing to enable is a warning; disabling what cannot be on is just a
// debug line.
TEST_F(TunnelTest, FullTunnelOutsideRunningIsRejected) {
  auto& svc = Make();
  auto enabled = svc.EnableFullTunnel(SysClock::now() + std::chrono::hours(1));
  EXPECT_FALSE(enabled.Enabled);
  EXPECT_FALSE(enabled.EndTime);
  EXPECT_TRUE(logs_->In("service").Has("warn", "EnableFullTunnel rejected, state=idle"));
  auto disabled = svc.DisableFullTunnel();
  EXPECT_FALSE(disabled.Enabled);
  EXPECT_TRUE(logs_->In("service").Has("debug", "DisableFullTunnel skipped, state=idle"));
  EXPECT_FALSE(svc.QueryFullTunnel().Enabled);
  EXPECT_TRUE(TakeStatus().empty());
  EXPECT_FALSE(svc.CurrentStatus().FullTunnelOn);
}

TEST_F(TunnelTest, FullTunnelIsForwardedWithSnapshots) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  // Drops the starting and running snapshots, so that the indexes used further down count from the
  // first full tunnel change.
  TakeStatus();
  const auto end = SysClock::now() + std::chrono::minutes(30);
  // Snapshots carry whole Unix seconds and the cast cuts off the fraction: an end at 1000.7 s is
  // published as 1000. QueryFullTunnel keeps the exact time point, so it is compared with end
  // itself.
  const std::int64_t end_unix =
      std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
  auto enabled = svc.EnableFullTunnel(end);
  EXPECT_TRUE(enabled.Enabled);
  auto query = svc.QueryFullTunnel();
  EXPECT_TRUE(query.Enabled);
  EXPECT_EQ(query.EndTime, end);
  EXPECT_TRUE(svc.CurrentStatus().FullTunnelOn);
  EXPECT_EQ(svc.CurrentStatus().FullTunnelEnd, end_unix);
  auto disabled = svc.DisableFullTunnel();
  EXPECT_FALSE(disabled.Enabled);
  auto snaps = TakeStatus();
  // One snapshot for enabling and one for disabling. The queries and CurrentStatus calls in
  // between push nothing.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_TRUE(snaps[0].FullTunnelOn);
  EXPECT_EQ(snaps[0].FullTunnelEnd, end_unix);
  EXPECT_FALSE(snaps[1].FullTunnelOn);
  EXPECT_EQ(snaps[1].FullTunnelEnd, 0);

  // Disconnect turns it off before the engine goes: the idle snapshot shows it off.
  svc.EnableFullTunnel(end);
  TakeStatus();
  ASSERT_TRUE(svc.Disconnect());
  auto down = TakeStatus();
  // Stopping is published before the full tunnel is turned off, so that snapshot still shows it
  // on. Turning it off on the way down gets no snapshot of its own, otherwise there would be
  // three.
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].State, State::kStopping);
  EXPECT_TRUE(down[0].FullTunnelOn);
  EXPECT_EQ(down[1].State, State::kIdle);
  EXPECT_FALSE(down[1].FullTunnelOn);
  EXPECT_FALSE(svc.QueryFullTunnel().Enabled);
}

// Shutdown goes through Disconnect even when idle, which is where the debug line comes from, and
// then closes the group and removes the adapter. The comparison of the whole info list shows that
// nothing else was reported.
TEST_F(TunnelTest, ShutdownWhileIdleClosesTheGroupAndRemovesTheAdapter) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Shutdown());
  EXPECT_EQ(Closes(), 1);
  EXPECT_EQ(Removed(), std::vector<std::string>{"OrvelVPN"});
  EXPECT_TRUE(TakeStatus().empty());
  auto info = logs_->In("service").Messages("info");
  EXPECT_EQ(info, (std::vector<std::string>{"Shutting down", "Shutdown complete"}));
  EXPECT_TRUE(logs_->In("service").Has("debug", "Disconnect rejected, state=idle"));

  // Shutdown is final although the state still reads idle. Connect refuses with an error of its
  // own and does so before it publishes starting.
  auto after = svc.Connect(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "service: shut down");
  EXPECT_TRUE(TakeStatus().empty());
}

// Unlike Disconnect, Shutdown ends the bypass proxy too. The states pushed are still those of an
// ordinary Disconnect.
TEST_F(TunnelTest, ShutdownWhileRunningEndsBothChildren) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  const int bypass_pid = AddedPids("ByeDPI").at(0);
  const int engine_pid = LastEnginePid();
  TakeStatus();
  ASSERT_TRUE(svc.Shutdown());
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStopping, State::kIdle}));
  EXPECT_FALSE(Alive(engine_pid));
  EXPECT_FALSE(Alive(bypass_pid));
  EXPECT_EQ(Closes(), 1);
  EXPECT_EQ(Removed().back(), "OrvelVPN");
  EXPECT_TRUE(logs_->In("byedpi").Has("info", "Stopping"));
  // The proxy's exit forced by the stop is no failure of the connection.
  EXPECT_EQ(svc.CurrentState(), State::kIdle);
  // The group must be closed once only, so the count of closes is checked again after the second
  // call.
  ASSERT_TRUE(svc.Shutdown()) << "a second Shutdown does nothing";
  EXPECT_EQ(Closes(), 1);
}

// A Disconnect during starting cancels the start; the Connect then ends in failed after the
// Disconnect has reported idle, and no engine is left.
TEST_F(TunnelTest, DisconnectDuringStartingEndsInFailedAfterIdle) {
  struct Case {
    const char* name;
    bool slow_probe;  // Disconnect while the resolver is probed (before the engine is made)
    std::string error;
  };
  std::vector<Case> cases = {
      {"during the readiness wait", false, "singbox: start box: readiness check: context canceled"},
      {"before the engine is made", true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    PlaceEngine({{"ORVEL_STANDIN_NEVER_ANSWER", "1"}});
    std::promise<void> release;
    auto released = release.get_future().share();
    SetResolver(nullptr);
    if (c.slow_probe) {
      // Holds the lookup until the test releases it, which keeps Connect at the probe, a point
      // where no engine exists yet.
      SetResolver([released](const std::string&) -> Result<std::vector<std::string>> {
        released.wait();
        return std::vector<std::string>{"192.0.2.1"};
      });
    }
    auto& svc = Make();
    auto connect =
        std::async(std::launch::async, [&] { return svc.Connect(Context::Background()); });
    if (c.slow_probe) {
      ASSERT_TRUE(WaitUntil([&] { return svc.CurrentState() == State::kStarting; }));
      // "Network detected" is logged just ahead of the probe. Starting alone would be too early a
      // sign, since the state is set before detection has run.
      ASSERT_TRUE(
          WaitUntil([&] { return logs_->In("service").HasPrefix("info", "Network detected"); }));
    } else {
      // A PID means that the process is up, and as this engine never answers, Connect is now held
      // in the readiness wait.
      ASSERT_TRUE(WaitUntil([&] { return LastEnginePid() > 0; }));
    }
    ASSERT_TRUE(svc.Disconnect());
    // The lookup is let go only after Disconnect has cancelled the start. The other way round,
    // Connect could go on and make an engine before the cancel arrives. In the first case nobody
    // waits on this promise.
    release.set_value();
    auto result = connect.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(logs_->In("service").Has("error", "Startup error: singbox start: " + c.error));
    // Disconnect publishes stopping and idle while Connect is still unwinding, and Connect adds
    // failed last. A client that follows the snapshots therefore ends on failed, although its
    // Disconnect succeeded.
    EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kStopping, State::kIdle,
                                                State::kFailed}));
    EXPECT_EQ(svc.CurrentState(), State::kFailed);
    EXPECT_EQ(CountChildren("OrvelRouting"), 0);
    EXPECT_EQ(notifications_.Subscribed(), 0);
    if (c.slow_probe) {
      EXPECT_TRUE(AddedPids("SingBox").empty()) << "no engine started at all";
    }
    svc_.reset();
  }
}

// The control server never cancels the context it passes; another caller may. When it ends
// after the engine has started, the Connect fails and takes its engine down itself.
TEST_F(TunnelTest, ACallerContextThatEndsAfterTheEngineStartedLeavesNoEngine) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto d = MakeDeps();
  // The fixture's factory is kept, because the wrapper below takes its place and still has to make
  // a real watcher. The wrapper refers to this local, so it must live until Connect is over.
  auto watchers = d.watcher_factory;
  // The watcher is made right after the engine has started: the moment to end the context.
  d.watcher_factory = [&, cancel = cancel](std::function<void()> on_change) {
    // The context ends first and the watcher is made afterwards, so Connect gets a working watcher
    // together with a dead context and has to take down both.
    cancel();
    return watchers(std::move(on_change));
  };
  auto& svc = Make(std::move(d));
  auto result = svc.Connect(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_TRUE(logs_->In("service").Has("error", "Startup error: singbox start: context canceled"));
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kFailed}));
  // One engine was added to the group, so the failure came after the start and not before it. The
  // next check shows that this engine is gone.
  EXPECT_EQ(AddedPids("SingBox").size(), 1u);
  EXPECT_FALSE(Alive(LastEnginePid()));
  EXPECT_EQ(notifications_.Subscribed(), 0);
  EXPECT_FALSE(svc.QueryFullTunnel().Enabled);
}

// Covers two separate failures: a group that cannot be created, and a group that refuses each
// process. Both are only warnings, because the group is a safeguard for cleaning up and not needed
// to run a tunnel.
TEST_F(TunnelTest, ProcessGroupFailuresAreLoggedAndTheTunnelRuns) {
  {
    auto d = MakeDeps();
    d.process_group = []() -> Result<std::unique_ptr<procgroup::Group>> {
      return Fail(Error("procgroup: CreateJobObject: access denied"));
    };
    auto& svc = Make(std::move(d));
    EXPECT_TRUE(logs_->In("service").Has("warn",
                           "Failed to create process group: procgroup: CreateJobObject: access "
                           "denied (subprocesses won't be auto-killed)"));
    ASSERT_TRUE(svc.Connect(Context::Background()));
    // One warning for each child, the bypass proxy and the engine.
    EXPECT_EQ(logs_->In("service").Count("warn", "Process group is nil, skipping job assignment"), 2);
    ASSERT_TRUE(svc.Shutdown());
    svc_.reset();
  }
  {
    logs_->Clear();
    {
      // Set before the service is made, so both children meet the error when they are added.
      std::lock_guard lock(group_->mu);
      group_->add_error = Error("procgroup: OpenProcess(1): no such process");
    }
    auto& svc = Make();
    ASSERT_TRUE(svc.Connect(Context::Background()));
    EXPECT_EQ(svc.CurrentState(), State::kRunning);
    // Adding to the group fails here, so the PID comes from the engine's own log and not from the
    // group's list.
    const int engine_pid = logs_->In("singbox").Numbers("Process started \\(PID (\\d+)\\)").at(0);
    EXPECT_TRUE(logs_->In("service").Has("warn",
        fmt::format("Failed to add SingBox (PID {}) to process group: procgroup: OpenProcess(1): "
                    "no such process",
                    engine_pid)));
    EXPECT_TRUE(logs_->In("service").HasPrefix("warn", "Failed to add ByeDPI (PID "));
  }
}

TEST_F(TunnelTest, AWatcherThatCannotStartLeavesTheTunnelWithoutChangeDetection) {
  notifications_.FailSubscriptions("NotifyIpInterfaceChange: access denied");
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
  EXPECT_TRUE(
      logs_->In("service").Has("warn",
                 "Network watcher failed to start: NotifyIpInterfaceChange: access denied"));
  // Disconnect has to cope with there being no watcher to stop and still pass through the usual
  // states.
  ASSERT_TRUE(svc.Disconnect());
  EXPECT_EQ(TakeStates(), (std::vector<State>{State::kStarting, State::kRunning, State::kStopping,
                                              State::kIdle}));
}

TEST_F(TunnelTest, CustomDNSReplacesTheDetectedServer) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want_dns;
    std::string want_line;  // level:message, empty for none
  };
  // An empty file counts the same as no file: the detected server stays and nothing is logged. A
  // file that cannot be read also falls back to the detected server, but with a warning.
  std::vector<Case> cases = {
      {"absent", [] {}, "192.0.2.53", ""},
      {"set", [&] { ASSERT_TRUE(store_->WritePlaintext("custom_dns", "9.9.9.9")); }, "9.9.9.9",
       "info:Using custom DNS: 9.9.9.9 (overriding detected: 192.0.2.53)"},
      {"empty", [&] { ASSERT_TRUE(store_->WritePlaintext("custom_dns", "")); }, "192.0.2.53", ""},
      {"unreadable",
       [&] {
         // A folder where the file should be: it exists but cannot be read.
         fs::create_directories(dir_ / "data" / "config" / "custom_dns.txt");
       },
       "192.0.2.53", "warn:Failed to read custom DNS: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    std::error_code ec;
    // remove_all handles both shapes the path can take, a file or the folder of the last case. The
    // leftover file has to go before that case, or the folder could not be created in its place.
    // The error code keeps a missing path from throwing.
    fs::remove_all(dir_ / "data" / "config" / "custom_dns.txt", ec);
    c.setup();
    auto& svc = Make();
    ASSERT_TRUE(svc.Connect(Context::Background()));
    EXPECT_EQ(LastEngineConfig().dns, c.want_dns);
    auto custom = [&](const LogLine& l) {
      return l.msg.starts_with("Using custom DNS") || l.msg.starts_with("Failed to read custom DNS");
    };
    std::vector<std::string> lines;
    for (const auto& l : logs_->In("service").Lines()) {
      if (custom(l)) lines.push_back(l.level + ":" + l.msg);
    }
    if (c.want_line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.want_line)) << lines[0];
      // The reason in the middle comes from the failed read and may differ between systems, so
      // only the two ends of the warning are compared.
      if (c.want_line.starts_with("warn")) {
        EXPECT_TRUE(lines[0].ends_with(", using detected DNS"));
      }
    }
    svc_.reset();
  }
}

// A system lookup that never returns costs a connect no more than the probe's limit, and a
// shutdown no more than a bounded wait: the lookup is left behind, and said so.
TEST_F(TunnelTest, AHungSystemLookupHoldsUpTheShutdownOnlyForABoundedTime) {
  auto gate = std::make_shared<std::promise<void>>();
  SetResolver([opened = gate->get_future().share()](
                  const std::string&) -> Result<std::vector<std::string>> {
    opened.wait();
    return std::vector<std::string>{};
  });
  auto d = MakeDeps();
  // Connect gives up on the lookup after 100 ms and goes on, which leaves the lookup's thread
  // blocked for Shutdown to deal with.
  d.probe_timeout = 100ms;
  auto& svc = Make(std::move(d));
  ASSERT_TRUE(svc.Connect(Context::Background()));
  // Run on another thread so that a Shutdown that hangs becomes a failed check after 60 seconds
  // instead of a test that never ends.
  auto shutdown = std::async(std::launch::async, [&] { return svc.Shutdown(); });
  const bool returned = shutdown.wait_for(60s) == std::future_status::ready;
  // Opened before the assertion on purpose. The future of std::async waits in its destructor, so
  // leaving the test with the lookup still blocked could hang there.
  gate->set_value();  // the lookup ends, and its thread with it
  ASSERT_TRUE(returned) << "the shutdown waits for the hung lookup";
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(logs_->In("service").Has("warn",
                         "A system DNS lookup is still running; shutting down without it"));
  EXPECT_TRUE(logs_->In("service").Has("info", "Shutdown complete"));
}

// The probe is advisory: a failure or a timeout is logged and Connect still succeeds. A lookup
// that succeeds with no addresses logs neither the warning nor the "working" line.
TEST_F(TunnelTest, AFailingOrSlowResolverProbeOnlyWarns) {
  using Resolve = std::function<Result<std::vector<std::string>>(const std::string&)>;
  struct Case {
    const char* name;
    // The resolver; `released` is ready once the case is over.
    std::function<Resolve(std::shared_future<void> released)> resolver;
    std::chrono::milliseconds probe_timeout;
    std::string want;  // level:message
  };
  std::vector<Case> cases = {
      {"no such host",
       [](std::shared_future<void>) -> Resolve {
         return [](const std::string& host) -> Result<std::vector<std::string>> {
           return Failf("lookup {}: no such host", host);
         };
       },
       10s, "warn:System DNS check failed: lookup www.google.com: no such host, using defaults"},
      // The lookup blocks until the case is over, so that the connect can only go on by the
      // probe's limit, never by the lookup ending first.
      {"too slow",
       [](std::shared_future<void> released) -> Resolve {
         return [released](const std::string&) -> Result<std::vector<std::string>> {
           released.wait();
           return std::vector<std::string>{"192.0.2.1"};
         };
       },
       150ms, "warn:System DNS check failed: lookup www.google.com: i/o timeout, using defaults"},
      {"no addresses",
       [](std::shared_future<void>) -> Resolve {
         return [](const std::string&) -> Result<std::vector<std::string>> {
           return std::vector<std::string>{};
         };
       },
       10s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Released when the case ends, also by a failed assertion.
    struct Gate {
      std::promise<void> promise;
      // Members are initialized in the order they are declared, so promise has to stay above this
      // one.
      std::shared_future<void> released = promise.get_future().share();
      std::once_flag once;
      void Open() {
        // Open runs at the end of the case and again in the destructor, and a second set_value on
        // the same promise would throw. The flag turns the later call into a no-op.
        std::call_once(once, [&] { promise.set_value(); });
      }
      ~Gate() { Open(); }
    } gate;
    logs_->Clear();
    SetResolver(c.resolver(gate.released));
    auto d = MakeDeps();
    d.probe_timeout = c.probe_timeout;
    auto& svc = Make(std::move(d));
    auto connect =
        std::async(std::launch::async, [&] { return svc.Connect(Context::Background()); });
    // A slow lookup is still blocked here: the connect does not wait for it.
    ASSERT_EQ(connect.wait_for(60s), std::future_status::ready) << "the lookup holds up the start";
    ASSERT_TRUE(connect.get());
    std::vector<std::string> lines;
    // Searches the lines of the whole log, not only those of "service", so a probe message from
    // elsewhere would show up as well.
    for (const auto& l : logs_->Lines()) {
      if (l.msg.starts_with("System DNS")) lines.push_back(l.level + ":" + l.msg);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.want});
    }
    // The lookup has to be freed before the service is destroyed. In the other order the
    // destructor would sit out its bounded wait for a lookup that cannot end.
    gate.Open();   // a slow lookup ends
    svc_.reset();  // joins the probe
  }
}

TEST_F(TunnelTest, DestroyingARunningServiceShutsItDown) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  // Both PIDs are taken now because svc refers to the object that the reset destroys. After that
  // only the processes and the log can be examined.
  const int engine_pid = LastEnginePid();
  const int bypass_pid = AddedPids("ByeDPI").at(0);
  // Neither Disconnect nor Shutdown was called, so the destructor alone has to end both children
  // and finish the shutdown before it returns.
  svc_.reset();
  EXPECT_FALSE(Alive(engine_pid));
  EXPECT_FALSE(Alive(bypass_pid));
  EXPECT_TRUE(logs_->In("service").Has("info", "Shutdown complete"));
}

}  // namespace
}  // namespace orvel::service::test
