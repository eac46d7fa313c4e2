// Connection control, the status stream and the events, with a fake service client and shell.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_fixture.h"

namespace orvel::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The status map with no strategy known (the service's snapshots in these tests carry none).
json StatusMap(const std::string& state, const std::string& error = "") {
  // The tests compare the whole object, so a missing, extra or changed key in App's status fails
  // them.
  return json{{"state", state},
              {"error", error},
              {"strategy", {{"title", ""}, {"probe", "none"}, {"tried", 0}, {"total", 0}}}};
}

// Tests compare this list or its length, so a repeated or superfluous event fails them even if its
// payload is right.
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

// Connect changes nothing the window shows: the service's snapshots bring "starting" and what
// follows.
TEST_F(ConnectionTest, ConnectDiscoversThenCallsServiceAndShowsOnlyItsSnapshots) {
  // No client is set here, so Connect has to dial for one; that is the single dial expected below.
  app_->Startup(shell_.get());
  // Connect returns the status as it stands and does its work in the background, which is why the
  // call to the service has to be waited for.
  EXPECT_EQ(app_->Connect(), StatusMap("idle"));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
  EXPECT_EQ(dials_.load(), 1);
  {
    std::lock_guard lock(dial_mu_);
    EXPECT_EQ(dialed_dir_, dir_ / "data");
  }
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() >= 1; }));
  // By now the service has been called and the stream opened, and neither step may have produced a
  // state event.
  EXPECT_TRUE(StatePayloads(*shell_).empty());
  // Deliver waits for each message to be handled, so the two snapshots give two separate events in
  // this order.
  Deliver(StatusUpdate{State::kStarting, "", false, 0, ""});
  Deliver(StatusUpdate{State::kRunning, "", false, 0, ""});
  EXPECT_EQ(app_->GetStatus(), StatusMap("running"));
  EXPECT_EQ(StatePayloads(*shell_),
            (std::vector<json>{StatusMap("starting"), StatusMap("running")}));
}

// Accepted in idle and failed only, and not while this program's connect is under way; an accepted
// connect keeps the client whose stream is up and changes no state.
TEST_F(ConnectionTest, ConnectIsAcceptedOnlyWhenIdleOrFailed) {
  struct Case {
    State state;
    bool accepted;
  };
  for (const Case& c :
       {Case{State::kIdle, true}, Case{State::kFailed, true}, Case{State::kStarting, false},
        Case{State::kRunning, false}, Case{State::kStopping, false}}) {
    SCOPED_TRACE(StateString(c.state));
    // Each case needs a fresh App. The pairs balance: the framework's own SetUp is undone by the
    // first TearDown here, and its final TearDown ends the last case.
    TearDown();
    SetUp();
    StartIn(c.state);
    std::promise<void> release;
    // A shared future can be copied, which the std::function holding the lambda requires. If an
    // assertion leaves the loop early, destroying the promise also makes the future ready, so the
    // held call ends and does not block TearDown.
    auto released = release.get_future().share();
    client_->SetOnConnect([released](const Context&) -> Result<ipc::OperationResult> {
      released.wait();
      return ipc::OperationResult{true, ""};
    });
    // Taken after StartIn, which has already emitted events of its own.
    const auto events_before = shell_->Count();
    const int dials_before = dials_.load();
    // The returned status is the same whether the connect is accepted or refused; the number of
    // service calls below tells the two apart.
    EXPECT_EQ(app_->Connect(), StatusMap(StateString(c.state)));
    if (c.accepted) {
      // Once the call is counted it is held inside the fake, so the second Connect surely falls
      // while the first is under way.
      ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
      // A second one while the first is under way.
      EXPECT_EQ(app_->Connect(), StatusMap(StateString(c.state)));
    }
    release.set_value();
    std::this_thread::sleep_for(20ms);  // room for a stray second call to show
    EXPECT_EQ(client_->CountCalls("ConnectVPN"), c.accepted ? 1 : 0);
    EXPECT_EQ(dials_.load(), dials_before);
    EXPECT_EQ(shell_->Count(), events_before);
    EXPECT_FALSE(client_->closed.load());
  }
}

// The answer to Connect and the service's snapshots may come in any order; the window shows what
// the snapshots say, the reason with the failure, and the answer changes nothing.
TEST_F(ConnectionTest, TheWindowShowsTheSnapshotsInEveryOrderOfTheAnswer) {
  const std::string reason =
      "byedpi: find binary: exec: \"OrvelBypass\": executable file not found "
      "(expected at /usr/lib/orvel-vpn/OrvelBypass)";
  const StatusUpdate starting{State::kStarting, "", false, 0, ""};
  const StatusUpdate failed{State::kFailed, "", false, 0, reason};
  const StatusUpdate running{State::kRunning, "", false, 0, ""};
  struct Case {
    std::string name;
    ipc::OperationResult answer;
    // The first list is delivered from inside the service call, before it returns; the second by
    // the test after that.
    std::vector<StatusUpdate> before_answer, after_answer;
    json shown;
  };
  const std::vector<Case> cases = {
      {"failure, answer first", {false, reason}, {}, {starting, failed}, StatusMap("failed", reason)},
      {"failure, answer between", {false, reason}, {starting}, {failed}, StatusMap("failed", reason)},
      {"failure, answer last", {false, reason}, {starting, failed}, {}, StatusMap("failed", reason)},
      {"failure, only the newest snapshot", {false, reason}, {failed}, {}, StatusMap("failed", reason)},
      {"success, answer first", {true, ""}, {}, {starting, running}, StatusMap("running")},
      {"success, answer last", {true, ""}, {starting, running}, {}, StatusMap("running")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartIn(State::kIdle);
    std::atomic<bool> answered{false};
    client_->SetOnConnect([&](const Context&) -> Result<ipc::OperationResult> {
      // Deliver waits until App has handled the snapshot, while the connect call is still open. It
      // would time out if App read the stream only after the call's answer.
      for (const StatusUpdate& snapshot : c.before_answer) Deliver(snapshot);
      // Set just before the return, so a later snapshot may still overtake App's handling of the
      // answer. The expected result is the same either way.
      answered = true;
      return c.answer;
    });
    // StartIn has already caused an "idle" event, so the count starts from here.
    const auto events_before = StatePayloads(*shell_).size();
    EXPECT_EQ(app_->Connect(), StatusMap("idle"));
    ASSERT_TRUE(WaitUntil([&] { return answered.load(); }));
    for (const StatusUpdate& snapshot : c.after_answer) Deliver(snapshot);
    EXPECT_EQ(app_->GetStatus(), c.shown);
    const auto payloads = StatePayloads(*shell_);
    // One event for each snapshot and none for the answer: with the answer between "starting" and
    // "failed", the count rises by 1 + 1 = 2.
    EXPECT_EQ(payloads.size(), events_before + c.before_answer.size() + c.after_answer.size());
    EXPECT_EQ(payloads.back(), c.shown);
  }
}

// When the call does not reach the service, nothing else will report: the window shows failed with
// the call's error.
TEST_F(ConnectionTest, AConnectCallThatFailsShowsFailedWithItsError) {
  struct Case {
    const char* name;
    std::function<Result<ipc::OperationResult>(const Context&)> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"call error",
       [](const Context&) -> Result<ipc::OperationResult> {
         return Failf("rpc error: code = Unavailable desc = connection refused");
       },
       "rpc error: code = Unavailable desc = connection refused"},
      {"deadline",
       [](const Context& ctx) -> Result<ipc::OperationResult> {
         EXPECT_TRUE(ctx.Deadline().has_value());
         if (ctx.Deadline()) {
           // The connect has a budget of 30 s. Time only runs down after the deadline is set, so
           // at most 30 s are left; the lower bound allows one second for the call to get here.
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
    EXPECT_EQ(app_->Connect(), StatusMap("idle"));
    // No snapshot is sent in this test, so the one state event can only come from App itself.
    ASSERT_TRUE(WaitUntil([&] { return StatePayloads(*shell_).size() == 1; }));
    EXPECT_EQ(app_->GetStatus(), StatusMap("failed", c.error));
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
    // The dial function owns its share of the count, as App keeps that function beyond this scope,
    // until the next TearDown.
    auto budget = std::make_shared<std::atomic<int>>(c.dial_successes_after);
    app_->SetDialFn([this, budget](const std::filesystem::path&) -> Result<ClientPtr> {
      // This function replaces the one from MakeApp, so it has to keep dials_ itself.
      const int n = ++dials_;
      // The 1 is the dial before the start. With 2 failures after it, dials 1 to 3 fail and the
      // fourth finds the service.
      if (*budget < 0 || n <= 1 + *budget) return Failf("ipc: read service.json: missing");
      return std::static_pointer_cast<ipc::VPNClient>(client_);
    });
    app_->Startup(shell_.get());
    EXPECT_EQ(app_->Connect(), StatusMap("idle"));
    if (c.connects) {
      ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
      // The service was called but sent no snapshot, so the state is unchanged.
      EXPECT_EQ(StateText(), "idle");
    } else {
      ASSERT_TRUE(WaitUntil([&] { return StatePayloads(*shell_).size() == 1; }));
      EXPECT_EQ(app_->GetStatus(), StatusMap("failed", "service not available"));
      EXPECT_EQ(client_->CountCalls("ConnectVPN"), 0);
    }
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(dials_.load(), c.expected_dials);
  }
}

// A connect keeps the client while its stream delivers (the stream then brings the outcome), and
// looks for the service again once the stream has failed (it may have restarted elsewhere).
TEST_F(ConnectionTest, AConnectRedialsOnlyWhenTheStreamIsDown) {
  // Separate from client_, which the fixture's dial function hands out, so that calls on client_
  // show that App has dialed again.
  auto first = std::make_shared<FakeClient>(journal_);
  app_->SetClient(first);
  app_->Startup(shell_.get());
  // A message handled on this stream shows that it is up; the connect below must then reuse the
  // client without a dial.
  Deliver(StatusUpdate{State::kIdle, "", false, 0, ""}, first.get());
  EXPECT_EQ(app_->Connect(), StatusMap("idle"));
  ASSERT_TRUE(WaitUntil([&] { return first->CountCalls("ConnectVPN") == 1; }));
  EXPECT_EQ(dials_.load(), 0);
  EXPECT_FALSE(first->closed.load());

  first->BreakStream();
  // The second open shows that App has noticed the break. Nothing is delivered on the reopened
  // stream before the next connect.
  ASSERT_TRUE(WaitUntil([&] { return first->stream_opens.load() == 2; }));
  // Kept now, so that its cancellation can be checked after App has moved to the other client.
  const Context old_stream = first->StreamContexts().back();
  // Taken once the first connect has had its answer; it discovers the service before it clears
  // the way for another, so exactly one is taken here.
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_EQ(app_->Connect(), StatusMap("idle"));
    return dials_.load() >= 1;
  }));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
  EXPECT_EQ(dials_.load(), 1);
  // Checked without waiting: the old stream must be cancelled and the old client closed by the
  // time ConnectVPN reaches the new one.
  EXPECT_TRUE(old_stream.Done());
  EXPECT_TRUE(first->closed.load());
  EXPECT_EQ(first->CountCalls("ConnectVPN"), 1);
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() == 1; }));
}

TEST_F(ConnectionTest, DisconnectTable) {
  struct Case {
    State state;
    bool with_client;
  };
  // In these states Disconnect must neither call the service nor emit an event. Running has its
  // own tests below.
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

// Disconnect asks the service; "stopping", "idle" and the end of turbo come with its snapshots.
TEST_F(ConnectionTest, DisconnectLeavesStateAndTurboToTheService) {
  StartIn(State::kRunning);
  EXPECT_TRUE(app_->EnableFullTunnel()["active"].get<bool>());
  // Turbo shows as active at once, while the service call follows in the background. Without this
  // wait its entry could land in the journal after Clear and stand before "call Disconnect".
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  journal_->Clear();

  EXPECT_EQ(app_->Disconnect(), StatusMap("running"));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("Disconnect") == 1; }));
  EXPECT_EQ(journal_->Entries().front(), "call Disconnect");
  EXPECT_EQ(StateText(), "running");
  Deliver(StatusUpdate{State::kStopping, "", false, 0, ""});
  EXPECT_EQ(StateText(), "stopping");
  // The "stopping" snapshot carries a false turbo flag, and that is what ends turbo here.
  EXPECT_EQ(app_->GetFullTunnelState()["active"], false);
  Deliver(StatusUpdate{State::kIdle, "", false, 0, ""});
  EXPECT_EQ(StateText(), "idle");
}

TEST_F(ConnectionTest, DisconnectWithoutClientGoesIdleWithOneEvent) {
  StartIn(State::kRunning);
  // Connect cannot run while running, so drop the client the way a failed reconnect does.
  app_->SetClient(nullptr);
  const auto before = shell_->EventsNamed("state:changed").size();
  // With no service left to report, App settles the state itself, so the returned status is
  // already "idle" and its event is expected without a wait.
  EXPECT_EQ(app_->Disconnect(), StatusMap("idle"));
  const auto states = StatePayloads(*shell_);
  ASSERT_EQ(states.size(), before + 1);
  EXPECT_EQ(states[before], StatusMap("idle"));
}

TEST_F(ConnectionTest, StatusMessagesSetStateAndTurbo) {
  StartIn(State::kIdle);
  // A value outside the known states must be shown with its number and not be dropped or mapped to
  // another state.
  Deliver(StatusUpdate{static_cast<State>(7), "", false, 0, ""});
  EXPECT_EQ(app_->GetStatus(), StatusMap("unknown(7)"));

  // Five minutes after the fixture's clock, which stands at noon. The service gives seconds and
  // the window gets milliseconds: 1714565100 becomes 1714565100000.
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
  // Fatal, because the index below is unsigned: with fewer than two events, size() - 2 would wrap
  // round to a huge number.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "state:changed");
  EXPECT_EQ(events.back().name, "turbo:changed");
}

TEST_F(ConnectionTest, NoEventBeforeStartupButTrayCallbackRuns) {
  // The callback may run on one of App's threads, so the list is shared with the test under a
  // lock.
  std::mutex mu;
  std::vector<State> seen;
  app_->SetOnStateChange([&](State s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  // Both ways to the service fail, the dial and the start, so the connect soon ends in "failed".
  app_->SetEnsureServiceFn([]() -> Result<> { return Failf("start service: denied"); });
  dial_fails_ = true;
  EXPECT_EQ(app_->Connect(), StatusMap("idle"));
  ASSERT_TRUE(WaitUntil([&] { return StateText() == "failed"; }));
  // Waited for separately, as the new state can be visible before the callback has run.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<State>{State::kFailed}));
  }
  EXPECT_EQ(shell_->Count(), 0u);

  // After Startup the same kind of change reaches the page too.
  app_->Startup(shell_.get());
  const int dials_before = dials_.load();
  // The state can show "failed" before the first connect has fully ended, and a connect made until
  // then is refused. A growing dial count shows that one was accepted.
  ASSERT_TRUE(WaitUntil([&] {
    app_->Connect();
    return dials_.load() > dials_before;
  }));
  EXPECT_TRUE(WaitUntil([&] { return !shell_->EventsNamed("state:changed").empty(); }));
  app_->Shutdown();  // before the callback's locals go
}

TEST_F(ConnectionTest, StatusStreamRetriesOpenAndReopensAfterReceiveFailure) {
  client_->fail_stream_open = true;
  app_->SetClient(client_);
  app_->Startup(shell_.get());
  // Failed attempts count too, so three opens mean that App has retried at least twice.
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() >= 3; }));
  client_->fail_stream_open = false;
  Deliver(StatusUpdate{State::kRunning, "", false, 0, ""});
  EXPECT_EQ(StateText(), "running");

  // The number of failed attempts varies from run to run, so the reopening is measured from here.
  const int opens = client_->stream_opens.load();
  client_->BreakStream();
  // Exactly one more: a broken stream is opened again once, and then stays open.
  ASSERT_TRUE(WaitUntil([&] { return client_->stream_opens.load() == opens + 1; }));
  Deliver(StatusUpdate{State::kIdle, "", false, 0, ""});
  EXPECT_EQ(StateText(), "idle");
}

TEST_F(ConnectionTest, ShutdownStopsStreamTurboAndClientWithoutEvents) {
  StartIn(State::kRunning);
  app_->EnableFullTunnel();
  // The enable call has to be over before the events are counted and App is stopped.
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  const auto events_before = shell_->Count();
  app_->Shutdown();
  EXPECT_TRUE(client_->closed.load());
  EXPECT_TRUE(client_->StreamContexts().back().Done());
  EXPECT_EQ(app_->GetFullTunnelState()["active"], false);
  EXPECT_EQ(shell_->Count(), events_before);
  // Ending the program leaves the service alone: it is asked neither to disconnect nor to shut
  // down.
  EXPECT_EQ(client_->CountCalls("Disconnect"), 0);
  EXPECT_EQ(client_->CountCalls("Shutdown"), 0);
  const int opens = client_->stream_opens.load();
  // Six times the fixture's 5 ms stream retry, so a stream loop that was still running would have
  // opened again by then.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(client_->stream_opens.load(), opens);
}

TEST_F(ConnectionTest, ShutdownCancelsAConnectInFlightWithoutEvents) {
  app_->Startup(shell_.get());
  client_->SetOnConnect([](const Context& ctx) -> Result<ipc::OperationResult> {
    // Blocks App's connect inside the call, so Shutdown has to cancel the context to end it early.
    ctx.Wait();  // until the 30 s deadline, or until cancelled
    return Failf("rpc error: code = Canceled desc = {}", ctx.Err().message());
  });
  EXPECT_EQ(app_->Connect(), StatusMap("idle"));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ConnectVPN") == 1; }));
  const auto events = shell_->Count();
  const auto started = std::chrono::steady_clock::now();
  app_->Shutdown();
  // Well between the two outcomes: a cancelled call ends almost at once, one left to its deadline
  // after about 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The cancelled call returns an error, which would otherwise be shown as "failed"; during
  // Shutdown it must not be. The lambda runs only when the check fails, and lists the events.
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
  // Checked without a wait: the request has reached the client by the time ShutdownService
  // returns.
  EXPECT_EQ(client_->CountCalls("Shutdown"), 1);
  EXPECT_EQ(StateText(), "idle");
}

}  // namespace
}  // namespace orvel::app::testing
