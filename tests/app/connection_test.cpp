// Connection control, the status stream and the events, with a fake service client and shell.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_fixture.h"

namespace orvel::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json StatusMap(const std::string& state, const std::string& error = "") {
  return json{{"state", state}, {"error", error}};
}

std::vector<json> StatePayloads(const FakeShell& shell) {
  std::vector<json> out;
  for (const auto& e : shell.EventsNamed("state:changed")) out.push_back(e.payload);
  return out;
}

class ConnectionTest : public AppFixture {};

TEST_F(ConnectionTest, VersionHasPrefix) {
  app_->SetVersion("0.2.2");
  EXPECT_EQ(app_->GetVersion(), "v0.2.2");
}

TEST_F(ConnectionTest, ConnectDiscoversThenCallsServiceAndFollowsStatus) {
  app_->Startup(shell_.get());
  const json answer = app_->Connect();
  EXPECT_EQ(answer, StatusMap("starting"));
  EXPECT_EQ(dials_.load(), 1);
  {
    std::lock_guard lock(dial_mu_);
    EXPECT_EQ(dialed_dir_, dir_ / "data");
  }
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() >= 1; }));
  Deliver(StatusUpdate{State::kRunning, "", false, 0, ""});
  EXPECT_EQ(app_->GetStatus(), StatusMap("running"));
  EXPECT_EQ(StatePayloads(*shell_),
            (std::vector<json>{StatusMap("starting"), StatusMap("running")}));
}

TEST_F(ConnectionTest, ConnectIsAcceptedOnlyWhenIdleOrFailed) {
  struct Case {
    State state;
    bool accepted;
  };
  for (const Case& c :
       {Case{State::kIdle, true}, Case{State::kFailed, true}, Case{State::kStarting, false},
        Case{State::kRunning, false}, Case{State::kStopping, false}}) {
    SCOPED_TRACE(StateString(c.state));
    TearDown();
    SetUp();
    StartIn(c.state);
    const auto events_before = shell_->Count();
    const int dials_before = dials_.load();
    const json answer = app_->Connect();
    if (c.accepted) {
      EXPECT_EQ(answer, StatusMap("starting"));
      EXPECT_EQ(dials_.load(), dials_before + 1);
      EXPECT_EQ(shell_->EventsNamed("state:changed").back().payload, StatusMap("starting"));
    } else {
      EXPECT_EQ(answer, StatusMap(StateString(c.state)));
      EXPECT_EQ(dials_.load(), dials_before);
      EXPECT_EQ(shell_->Count(), events_before);
      EXPECT_FALSE(client_->closed.load());
    }
  }
}

TEST_F(ConnectionTest, ConnectAfterFailureClearsTheError) {
  StartIn(State::kIdle);
  Deliver(StatusUpdate{State::kFailed, "", false, 0, "engine crashed"});
  EXPECT_EQ(app_->GetStatus(), StatusMap("failed", "engine crashed"));
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
}

TEST_F(ConnectionTest, ServiceAnswersFailureOrCallFails) {
  struct Case {
    const char* name;
    std::function<Result<ipc::OperationResult>(const Context&)> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"service refuses",
       [](const Context&) -> Result<ipc::OperationResult> {
         return ipc::OperationResult{false, "network detection failed"};
       },
       "network detection failed"},
      {"call error",
       [](const Context&) -> Result<ipc::OperationResult> {
         return Failf("rpc error: code = Unavailable desc = connection refused");
       },
       "rpc error: code = Unavailable desc = connection refused"},
      {"deadline",
       [](const Context& ctx) -> Result<ipc::OperationResult> {
         EXPECT_TRUE(ctx.Deadline().has_value());
         if (ctx.Deadline()) {
           EXPECT_LE(*ctx.Deadline() - Context::Clock::now(), 30s);
           EXPECT_GT(*ctx.Deadline() - Context::Clock::now(), 29s);
         }
         return Failf("rpc error: code = DeadlineExceeded desc = context deadline exceeded");
       },
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    app_->Startup(shell_.get());
    client_->SetOnConnect(c.answer);
    EXPECT_EQ(app_->Connect(), StatusMap("starting"));
    ASSERT_TRUE(WaitUntil([&] { return StatePayloads(*shell_).size() == 2; }));
    EXPECT_EQ(app_->GetStatus(), StatusMap("failed", c.error));
    EXPECT_EQ(StatePayloads(*shell_),
              (std::vector<json>{StatusMap("starting"), StatusMap("failed", c.error)}));
  }
}

// The service's own snapshot of a failed start carries no text, and its snapshots come on a stream
// of their own: its "starting" and "failed" may each come before or after the connect answer, and
// a stream opened after the failure brings the current "failed" first and then the queued
// "starting" and "failed". In every order the window ends with the reason from the answer, and
// once the answer is shown no older snapshot takes it back.
TEST_F(ConnectionTest, FailedSnapshotKeepsTheReasonFromTheAnswer) {
  const std::string reason =
      "byedpi: find binary: exec: \"OrvelBypass\": executable file not found "
      "(expected at /usr/lib/orvel-vpn/OrvelBypass)";
  const StatusUpdate starting{State::kStarting, "", false, 0, ""};
  const StatusUpdate failed{State::kFailed, "", false, 0, ""};
  struct Case {
    std::string name;
    std::vector<StatusUpdate> before_answer, after_answer;
  };
  const std::vector<Case> cases = {
      {"answer first", {}, {starting, failed}},
      {"answer between", {starting}, {failed}},
      {"answer last", {starting, failed}, {}},
      {"stream opened after the failure, answer first", {}, {failed, starting, failed}},
      {"stream opened after the failure, answer second", {failed}, {starting, failed}},
      {"stream opened after the failure, answer last", {failed, starting, failed}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    app_->Startup(shell_.get());
    client_->SetOnConnect([&](const Context&) -> Result<ipc::OperationResult> {
      EXPECT_TRUE(WaitUntil([&] { return client_->stream_opens.load() >= 1; }));
      for (const StatusUpdate& snapshot : c.before_answer) Deliver(snapshot);
      return ipc::OperationResult{false, reason};
    });
    EXPECT_EQ(app_->Connect(), StatusMap("starting"));
    ASSERT_TRUE(WaitUntil([&] { return app_->GetStatus() == StatusMap("failed", reason); }))
        << app_->GetStatus().dump();
    for (std::size_t i = 0; i < c.after_answer.size(); ++i) {
      Deliver(c.after_answer[i]);
      EXPECT_EQ(app_->GetStatus(), StatusMap("failed", reason)) << "after snapshot " << i;
    }
    EXPECT_EQ(StatePayloads(*shell_).back(), StatusMap("failed", reason));

    // A failed snapshot that brings a text of its own, and any other state, replace it; a later
    // start is shown again.
    Deliver(StatusUpdate{State::kFailed, "", false, 0, "engine crashed"});
    EXPECT_EQ(app_->GetStatus(), StatusMap("failed", "engine crashed"));
    Deliver(starting);
    EXPECT_EQ(app_->GetStatus(), StatusMap("starting"));
    Deliver(StatusUpdate{State::kIdle, "", false, 0, ""});
    EXPECT_EQ(app_->GetStatus(), StatusMap("idle"));
  }
}

TEST_F(ConnectionTest, FallbackStartsServiceAndRetriesDiscovery) {
  struct Case {
    const char* name;
    bool start_fails;
    int dial_successes_after;  // discovery attempts after the start that fail before one works;
                               // -1 = never works
    int expected_dials;
    bool connects;
  };
  for (const Case& c :
       {Case{"start fails", true, -1, 1, false}, Case{"never found", false, -1, 11, false},
        Case{"found on third try", false, 2, 4, true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::atomic<int> starts{0};
    app_->SetEnsureServiceFn([&]() -> Result<> {
      ++starts;
      if (c.start_fails) return Failf("start service: access denied");
      return Ok();
    });
    auto budget = std::make_shared<std::atomic<int>>(c.dial_successes_after);
    app_->SetDialFn([this, budget](const std::filesystem::path&) -> Result<ClientPtr> {
      const int n = ++dials_;
      if (*budget < 0 || n <= 1 + *budget) return Failf("ipc: read service.json: missing");
      return std::static_pointer_cast<ipc::VPNClient>(client_);
    });
    app_->Startup(shell_.get());
    EXPECT_EQ(app_->Connect(), StatusMap("starting"));
    if (c.connects) {
      ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
      EXPECT_EQ(StateText(), "starting");
    } else {
      ASSERT_TRUE(WaitUntil([&] { return StatePayloads(*shell_).size() == 2; }));
      EXPECT_EQ(app_->GetStatus(), StatusMap("failed", "service not available"));
      EXPECT_EQ(
          StatePayloads(*shell_),
          (std::vector<json>{StatusMap("starting"), StatusMap("failed", "service not available")}));
      EXPECT_EQ(client_->CountCalls("ConnectVPN"), 0);
    }
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(dials_.load(), c.expected_dials);
  }
}

TEST_F(ConnectionTest, EachConnectReplacesTheClientAndItsStream) {
  auto first = std::make_shared<FakeClient>(journal_);
  app_->SetClient(first);
  app_->Startup(shell_.get());
  ASSERT_TRUE(WaitUntil([&] { return first->stream_opens.load() == 1; }));
  const Context old_stream = first->StreamContexts().front();

  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  EXPECT_TRUE(old_stream.Done());
  EXPECT_TRUE(first->closed.load());
  // The old stream was cancelled before its client was closed.
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
  EXPECT_EQ(first->CountCalls("ConnectVPN"), 0);
  EXPECT_EQ(first->CountCalls("StreamStatus"), 1);
}

// Discovery after a service start (a background task) overlaps two connects from the window. Each
// installs a client; whatever the interleaving, only the current client has a status task, and the
// next reconnect cancels it.
TEST_F(ConnectionTest, OverlappingReconnectsLeaveOneStatusTaskOnTheCurrentClient) {
  auto late = std::make_shared<FakeClient>(journal_);    // found by the background discovery
  auto second = std::make_shared<FakeClient>(journal_);  // installed by the second connect
  auto third = std::make_shared<FakeClient>(journal_);   // installed by the third connect
  auto fourth = std::make_shared<FakeClient>(journal_);
  auto bridge = std::make_shared<FakeClient>(journal_);  // brings the failed state in between
  std::promise<void> release_discovery, release_close;
  auto discovery_released = release_discovery.get_future().share();
  auto close_released = release_close.get_future().share();
  std::atomic<bool> closing{false};
  app_->SetEnsureServiceFn([] { return Ok(); });
  std::atomic<int> dials{0};
  app_->SetDialFn([&](const std::filesystem::path&) -> Result<ClientPtr> {
    switch (++dials) {
      case 1:
        return Failf("ipc: read service.json: missing");
      case 2:
        discovery_released.wait();
        return ClientPtr(late);
      case 3:
        return ClientPtr(second);
      case 4:
        return ClientPtr(third);
      default:
        return ClientPtr(fourth);
    }
  });
  app_->Startup(shell_.get());
  const auto failed = StatusUpdate{State::kFailed, "", false, 0, ""};

  // First connect: discovery fails, the background task starts the service and waits in its
  // next discovery.
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  ASSERT_TRUE(WaitUntil([&] { return dials.load() == 2; }));
  // The service reports a failure meanwhile, which allows the second connect.
  app_->SetClient(bridge);
  app_->Startup(shell_.get());
  Deliver(failed, bridge.get());
  second->SetOnConnect([](const Context&) -> Result<ipc::OperationResult> {
    return ipc::OperationResult{false, "engine failed"};
  });
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  ASSERT_TRUE(WaitUntil([&] { return StateText() == "failed"; }));
  ASSERT_TRUE(WaitUntil([&] { return second->stream_opens.load() == 1; }));

  // The background discovery now installs its client; closing the one it replaces takes a while,
  // and the third connect happens during that close.
  second->SetOnClose([&] {
    closing = true;
    close_released.wait();
  });
  release_discovery.set_value();
  ASSERT_TRUE(WaitUntil([&] { return closing.load(); }));
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  ASSERT_TRUE(WaitUntil([&] { return third->stream_opens.load() == 1; }));
  release_close.set_value();
  // The background task goes on to connect through the current client.
  ASSERT_TRUE(WaitUntil([&] { return third->CountCalls("ConnectVPN") == 2; }));
  std::this_thread::sleep_for(50ms);  // room for a stray status task to open its stream

  for (const auto& ctx : late->StreamContexts()) {
    EXPECT_TRUE(ctx.Done()) << "a status task runs on a client that was replaced";
  }
  for (const auto& ctx : second->StreamContexts()) EXPECT_TRUE(ctx.Done());
  ASSERT_EQ(third->StreamContexts().size(), 1u);
  EXPECT_FALSE(third->StreamContexts().front().Done());

  // The next reconnect cancels the current client's status task.
  Deliver(failed, third.get());
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  EXPECT_TRUE(third->StreamContexts().front().Done()) << "the status task was orphaned";
  ASSERT_TRUE(WaitUntil([&] { return fourth->stream_opens.load() == 1; }));
}

TEST_F(ConnectionTest, DisconnectTable) {
  struct Case {
    State state;
    bool with_client;
  };
  for (const Case& c : {Case{State::kIdle, true}, Case{State::kStarting, true},
                        Case{State::kStopping, true}, Case{State::kFailed, true}}) {
    SCOPED_TRACE(StateString(c.state));
    TearDown();
    SetUp();
    StartIn(c.state);
    const auto events_before = shell_->Count();
    EXPECT_EQ(app_->Disconnect(), StatusMap(StateString(c.state)));
    EXPECT_EQ(shell_->Count(), events_before);
    EXPECT_EQ(client_->CountCalls("Disconnect"), 0);
  }
}

TEST_F(ConnectionTest, DisconnectWithTurboEmitsStateThenTurboBeforeTheCall) {
  StartIn(State::kRunning);
  EXPECT_TRUE(app_->EnableFullTunnel()["active"].get<bool>());
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  journal_->Clear();

  EXPECT_EQ(app_->Disconnect(), StatusMap("stopping"));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("Disconnect") == 1; }));
  const auto entries = journal_->Entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], "event state:changed " + StatusMap("stopping").dump());
  EXPECT_EQ(entries[1], "event turbo:changed " +
                            (json{{"active", false}, {"endTime", kZeroTimeUnixMillis}}).dump());
  EXPECT_EQ(entries[2], "call Disconnect");
  // The state stays stopping until the service reports otherwise.
  EXPECT_EQ(StateText(), "stopping");
  Deliver(StatusUpdate{State::kIdle, "", false, 0, ""});
  EXPECT_EQ(StateText(), "idle");
}

TEST_F(ConnectionTest, DisconnectWithoutClientGoesIdleWithOneEvent) {
  StartIn(State::kRunning);
  // Connect cannot run while running, so drop the client the way a failed reconnect does.
  app_->SetClient(nullptr);
  const auto before = shell_->EventsNamed("state:changed").size();
  EXPECT_EQ(app_->Disconnect(), StatusMap("idle"));
  const auto states = StatePayloads(*shell_);
  ASSERT_EQ(states.size(), before + 2);  // stopping, then idle
  EXPECT_EQ(states[before], StatusMap("stopping"));
  EXPECT_EQ(states[before + 1], StatusMap("idle"));
}

TEST_F(ConnectionTest, StatusMessagesSetStateAndTurbo) {
  StartIn(State::kIdle);
  Deliver(StatusUpdate{static_cast<State>(7), "", false, 0, ""});
  EXPECT_EQ(app_->GetStatus(), StatusMap("unknown(7)"));

  const std::int64_t end = UnixSeconds(At(12, 5));
  Deliver(StatusUpdate{State::kRunning, "", true, end, ""});
  EXPECT_EQ(app_->GetFullTunnelState(), (json{{"active", true}, {"endTime", end * 1000}}));

  // Flag on with no end: turbo left as it was.
  Deliver(StatusUpdate{State::kRunning, "", true, 0, ""});
  EXPECT_EQ(app_->GetFullTunnelState(), (json{{"active", true}, {"endTime", end * 1000}}));

  Deliver(StatusUpdate{State::kRunning, "", false, 0, ""});
  EXPECT_EQ(app_->GetFullTunnelState(),
            (json{{"active", false}, {"endTime", kZeroTimeUnixMillis}}));
  // Each message: state event, then turbo event.
  const auto events = shell_->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "state:changed");
  EXPECT_EQ(events.back().name, "turbo:changed");
  // Status messages never arm the local timer.
  std::lock_guard lock(timer_->mu);
  EXPECT_EQ(timer_->arms, 0);
}

TEST_F(ConnectionTest, NoEventBeforeStartupButTrayCallbackRuns) {
  std::mutex mu;
  std::vector<State> seen;
  app_->SetOnStateChange([&](State s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  app_->SetEnsureServiceFn([]() -> Result<> { return Failf("start service: denied"); });
  dial_fails_ = true;
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  ASSERT_TRUE(WaitUntil([&] { return StateText() == "failed"; }));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<State>{State::kStarting, State::kFailed}));
  }
  EXPECT_EQ(shell_->Count(), 0u);

  // After Startup the same kind of change reaches the page too.
  app_->Startup(shell_.get());
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  EXPECT_TRUE(WaitUntil([&] { return shell_->EventsNamed("state:changed").size() == 2; }));
  app_->Shutdown();  // before the callback's locals go
}

TEST_F(ConnectionTest, StatusStreamRetriesOpenAndReopensAfterReceiveFailure) {
  client_->fail_stream_open = true;
  app_->SetClient(client_);
  app_->Startup(shell_.get());
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() >= 3; }));
  client_->fail_stream_open = false;
  Deliver(StatusUpdate{State::kRunning, "", false, 0, ""});
  EXPECT_EQ(StateText(), "running");

  const int opens = client_->stream_opens.load();
  client_->BreakStream();
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() == opens + 1; }));
  Deliver(StatusUpdate{State::kIdle, "", false, 0, ""});
  EXPECT_EQ(StateText(), "idle");
}

TEST_F(ConnectionTest, ShutdownStopsStreamTurboAndClientWithoutEvents) {
  StartIn(State::kRunning);
  app_->EnableFullTunnel();
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  const auto events_before = shell_->Count();
  app_->Shutdown();
  EXPECT_TRUE(client_->closed.load());
  EXPECT_TRUE(client_->StreamContexts().back().Done());
  EXPECT_EQ(app_->GetFullTunnelState()["active"], false);
  EXPECT_EQ(shell_->Count(), events_before);
  EXPECT_EQ(client_->CountCalls("Disconnect"), 0);
  EXPECT_EQ(client_->CountCalls("Shutdown"), 0);
  const int opens = client_->stream_opens.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(client_->stream_opens.load(), opens);
}

TEST_F(ConnectionTest, ShutdownCancelsAConnectInFlightWithoutEvents) {
  app_->Startup(shell_.get());
  client_->SetOnConnect([](const Context& ctx) -> Result<ipc::OperationResult> {
    ctx.Wait();  // until the 30 s deadline, or until cancelled
    return Failf("rpc error: code = Canceled desc = {}", ctx.Err().message());
  });
  EXPECT_EQ(app_->Connect(), StatusMap("starting"));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
  const auto events = shell_->Count();
  const auto started = std::chrono::steady_clock::now();
  app_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(shell_->Count(), events) << [&] {
    std::string all;
    for (const auto& e : shell_->Events()) all += e.name + " " + e.payload.dump() + "\n";
    return all;
  }();
}

TEST_F(ConnectionTest, ShutdownServiceAsksTheServiceOnlyWithAClient) {
  app_->ShutdownService();  // no client: nothing to ask
  EXPECT_EQ(client_->CountCalls("Shutdown"), 0);
  app_->SetClient(client_);
  app_->ShutdownService();
  EXPECT_EQ(client_->CountCalls("Shutdown"), 1);
  EXPECT_EQ(StateText(), "idle");
}

}  // namespace
}  // namespace orvel::app::testing
