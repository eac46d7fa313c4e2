// The bypass strategy in the status map, the page's probe of the strategies, the automatic-search
// switch, and the probe targets of the remote configuration.
#include <gtest/gtest.h>

#include <future>

#include "app_fixture.h"
#include "config/keys.h"

namespace orvel::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sets just the state and the strategy; the other fields of the update keep their defaults.
StatusUpdate WithStrategy(State state, StrategyStatus strategy) {
  StatusUpdate update;
  update.State = state;
  update.Strategy = std::move(strategy);
  return update;
}

class StrategyStatusTest : public AppFixture {};

TEST_F(StrategyStatusTest, StatusMapCarriesTheServicesStrategy) {
  struct Case {
    StrategyStatus strategy;
    json want;
  };
  // The fields of a strategy are title, command, probe state, tried and total. The command, such
  // as `-N -d1`, has no counterpart in the expected map. The counts -1 and -7 both arrive as 0,
  // and markup, line breaks and quotes in a title are passed through unchanged.
  const std::vector<Case> cases = {
      {{"Default Universal", "-N -d1", ProbeState::kRemembered, 0, 0},
       {{"title", "Default Universal"}, {"probe", "remembered"}, {"tried", 0}, {"total", 0}}},
      {{"Fallback", "--split 1", ProbeState::kRunning, 2, 5},
       {{"title", "Fallback"}, {"probe", "running"}, {"tried", 2}, {"total", 5}}},
      {{"A", "", ProbeState::kFound, 3, 5},
       {{"title", "A"}, {"probe", "found"}, {"tried", 3}, {"total", 5}}},
      {{"A", "", ProbeState::kNonePassed, 5, 5},
       {{"title", "A"}, {"probe", "none_passed"}, {"tried", 5}, {"total", 5}}},
      {{"A", "", ProbeState::kOff, 0, 0},
       {{"title", "A"}, {"probe", "off"}, {"tried", 0}, {"total", 0}}},
      {{"", "", ProbeState::kNone, 0, 0},
       {{"title", ""}, {"probe", "none"}, {"tried", 0}, {"total", 0}}},
      // What the service sends is passed on as text; the page makes nothing of an unknown state,
      // and a negative count never reaches it.
      {{"A", "", static_cast<ProbeState>(9), -1, -7},
       {{"title", "A"}, {"probe", "unknown(9)"}, {"tried", 0}, {"total", 0}}},
      {{"<b>x</b>\n\"", "", ProbeState::kFound, 1, 1},
       {{"title", "<b>x</b>\n\""}, {"probe", "found"}, {"tried", 1}, {"total", 1}}},
  };
  StartIn(State::kRunning);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.dump());
    Deliver(WithStrategy(State::kRunning, c.strategy));
    EXPECT_EQ(app_->GetStatus(), (json{{"state", "running"}, {"error", ""}, {"strategy", c.want}}));
    // The event sent to the page and the answer to a direct GetStatus must agree, so a page that
    // listens and a page that asks see the same strategy. `back()` picks the event of this round
    // from those gathered so far.
    EXPECT_EQ(shell_->EventsNamed("state:changed").back().payload["strategy"], c.want);
  }
  // The command line stays in App: the page has no use for it.
  EXPECT_FALSE(app_->GetStatus()["strategy"].contains("command"));
}

class ProbeTest : public AppFixture {
 protected:
  // A probe the test lets run: the service reports each result and ends when `finish` is set.
  void ServiceTakesProbeOn(std::shared_future<void> finish) {
    // The shared future is captured by value, so the handler holds its own handle on it and can
    // wait on it in more than one call. Once it is ready, later probes run straight through to the
    // second result.
    client_->SetOnProbe([this, finish](const Context& ctx, const auto& on_result) {
      on_result(
          StrategyResult{"Default Universal", false, "reset by peer on a.test:443", 41, false});
      // Polls every 2 ms so that the loop ends either when the test sets the promise or when the
      // call's context is cancelled. Without the second condition, a test that stops early would
      // leave Shutdown waiting for this handler.
      while (finish.wait_for(2ms) != std::future_status::ready && !ctx.Done()) {
      }
      on_result(StrategyResult{"Fallback", true, "ServerHello from a.test:443", 37, true});
      return Result<ipc::OperationResult>(ipc::OperationResult{true, ""});
    });
  }
};

TEST_F(ProbeTest, AnswersAtOnceWithWhatTheServiceDid) {
  struct Case {
    const char* name;
    // Runs after the new app and client are made and the stored switch is deleted, but before the
    // client is handed over and Startup is called.
    std::function<void()> arrange;
    json answer;
    int service_calls;
  };
  // The error tells who refused. `off` comes from the app's own switch, with no call made; a
  // refusal by the service is passed on in its own words; a call that fails altogether becomes
  // `not_available`, and its rpc text does not reach the page.
  const std::vector<Case> cases = {
      {"switched off here",
       [this] { ASSERT_TRUE(store_->WritePlaintext("byedpi_probe", "0")); },
       {{"success", false}, {"error", "off"}},
       0},
      {"refused by the service",
       [this] {
         client_->SetOnProbe([](const Context&, const auto&) {
           return Result<ipc::OperationResult>(
               ipc::OperationResult{false, "probing is off: no probe targets"});
         });
       },
       {{"success", false}, {"error", "probing is off: no probe targets"}},
       1},
      {"service gone",
       [this] {
         client_->SetOnProbe([](const Context&, const auto&) -> Result<ipc::OperationResult> {
           return Failf("rpc error: code = Unavailable desc = connection refused");
         });
       },
       {{"success", false}, {"error", "not_available"}},
       1},
      {"taken on and finished", [] {}, {{"success", true}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app and a new client for each case: the call count starts at zero, and the handler set
    // by the case before is gone.
    MakeApp(store_);
    client_ = std::make_shared<FakeClient>(journal_);
    (void)store_->DeletePlaintext("byedpi_probe");
    c.arrange();
    app_->SetClient(client_);
    app_->Startup(shell_.get());
    EXPECT_EQ(app_->ProbeStrategies(), c.answer);
    EXPECT_EQ(client_->CountCalls("ProbeStrategies"), c.service_calls);
  }
}

TEST_F(ProbeTest, WithoutServiceClient) {
  // Startup without a preceding SetClient, so the app has no service to ask.
  app_->Startup(shell_.get());
  EXPECT_EQ(app_->ProbeStrategies(), (json{{"success", false}, {"error", "not_available"}}));
  EXPECT_EQ(dials_.load(), 0) << "asking for a probe does not look for the service";
}

// One probe of the page's at a time: a second one while the service still runs the first is
// refused without a call; the next one after it is taken.
TEST_F(ProbeTest, OneAtATimeAndItsResultsAreLogged) {
  std::promise<void> finish;
  ServiceTakesProbeOn(finish.get_future().share());
  StartIn(State::kRunning);
  EXPECT_EQ(app_->ProbeStrategies(), (json{{"success", true}}));
  // The handler is still held by `finish`, so the first probe counts as running. The refusal is
  // made in the app, which is why the service has seen one call.
  EXPECT_EQ(app_->ProbeStrategies(), (json{{"success", false}, {"error", "busy"}}));
  EXPECT_EQ(client_->CountCalls("ProbeStrategies"), 1);
  finish.set_value();
  // After `finish` is set, the first call needs a moment to return, and until then the answer
  // stays `busy`. Busy answers make no call, so however often this polls, the accepted probe is
  // exactly the second call.
  ASSERT_TRUE(WaitUntil([&] { return app_->ProbeStrategies() == json{{"success", true}}; }));
  EXPECT_EQ(client_->CountCalls("ProbeStrategies"), 2);
  // Shutdown ends the work that writes log lines, and closing the factory comes before the file is
  // read. Read earlier, the log could lack the last results.
  app_->Shutdown();
  factory_->Close();
  const std::string log = ReadFile(dir_ / "app-logs" / "ui.log");
  // The host and port come from the detail text of the result, and the 41 ms from its duration.
  // The last flag of a result adds `, chosen`, which is why just the Fallback line ends with it.
  EXPECT_NE(
      log.find("Strategy \"Default Universal\": failed in 41 ms (reset by peer on a.test:443)"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("Strategy \"Fallback\": passed in 37 ms (ServerHello from a.test:443), chosen"),
      std::string::npos)
      << log;
}

// A service that says nothing for a while (its first candidate is slow) does not hold the page's
// call: it is answered after the wait, or as soon as the status shows the probe running.
TEST_F(ProbeTest, SlowServiceDoesNotHoldTheAnswer) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // This handler never calls `on_result`, so the app gets no sign of life from the call itself
  // until `released` is set.
  client_->SetOnProbe([released](const Context& ctx, const auto&) {
    while (released.wait_for(2ms) != std::future_status::ready && !ctx.Done()) {
    }
    return Result<ipc::OperationResult>(ipc::OperationResult{true, ""});
  });
  StartIn(State::kRunning);
  // ProbeStrategies blocks here, so it runs on a thread of its own while the test plays the part
  // of the service.
  auto answer = std::async(std::launch::async, [&] { return app_->ProbeStrategies(); });
  // The call has to reach the service before the 50 ms below are measured; otherwise a slow thread
  // start could pass for a waiting answer. 50 ms is also well under the 1 s after which the app
  // stops waiting.
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ProbeStrategies") == 1; }));
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  // The status reports a running probe with 0 of 3 tried. That is enough for a successful answer,
  // although the handler has neither reported a result nor returned.
  client_->Push(
      WithStrategy(State::kRunning, {"Default Universal", "", ProbeState::kRunning, 0, 3}));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), (json{{"success", true}}));
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("ProbeStrategies") == 1; }));

  // Without a word from the service, Timing::probe_answer_wait (1 s) ends the wait while the
  // service still runs the probe.
  std::promise<void> silent_end;
  auto silent = silent_end.get_future().share();
  std::atomic<bool> running{false};
  client_->SetOnProbe([&, silent](const Context& ctx, const auto&) {
    running = true;
    while (silent.wait_for(2ms) != std::future_status::ready && !ctx.Done()) {
    }
    running = false;
    return Result<ipc::OperationResult>(ipc::OperationResult{true, ""});
  });
  json second;
  // The first probe may still be finishing after its release, so `busy` is skipped. The first
  // other answer ends the loop and stays in `second` for the checks.
  ASSERT_TRUE(WaitUntil([&] {
    second = app_->ProbeStrategies();
    return second != json{{"success", false}, {"error", "busy"}};
  }));
  EXPECT_EQ(second, (json{{"success", true}}));
  // The handler is still in its loop when the answer arrives, so it was not the end of the call
  // that produced the success.
  EXPECT_TRUE(running.load());
  silent_end.set_value();
}

// Shutdown ends a probe that is still running in the service instead of waiting for it.
TEST_F(ProbeTest, ShutdownCancelsTheProbeCall) {
  std::atomic<bool> cancelled{false};
  client_->SetOnProbe([&](const Context& ctx, const auto& on_result) {
    // One result is reported first, then the handler stays in the call, so the probe is under way
    // when Shutdown comes.
    on_result(StrategyResult{"Default Universal", false, "timeout", 3000, false});
    // The wait is tied to the context and ends early when that is cancelled. `Done()` then tells a
    // cancelled wait from one that ran its full 60 s.
    ctx.WaitFor(60s);
    cancelled = ctx.Done();
    return Result<ipc::OperationResult>(
        Failf("rpc error: code = Cancelled desc = context canceled"));
  });
  StartIn(State::kRunning);
  EXPECT_EQ(app_->ProbeStrategies(), (json{{"success", true}}));
  const auto start = std::chrono::steady_clock::now();
  app_->Shutdown();
  // The flag is set just before the handler returns, so reading it here also checks that Shutdown
  // waited for the cancelled call to end. The limit of 30 s is half the handler's wait: a run
  // without cancellation cannot meet it.
  EXPECT_TRUE(cancelled.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

class ProbingSwitchTest : public AppFixture {};

TEST_F(ProbingSwitchTest, StoredAsTheServiceReadsIt) {
  EXPECT_EQ(app_->GetStrategyProbing(), (json{{"enabled", true}}));  // no entry: on
  EXPECT_EQ(app_->SetStrategyProbing(false), (json{{"success", true}}));
  // The raw text is checked as well as the getter, because the service reads this same plaintext
  // entry and expects `0` or `1`.
  EXPECT_EQ(store_->ReadPlaintext("byedpi_probe").value_or(""), "0");
  EXPECT_EQ(app_->GetStrategyProbing(), (json{{"enabled", false}}));
  EXPECT_EQ(app_->SetStrategyProbing(true), (json{{"success", true}}));
  EXPECT_EQ(store_->ReadPlaintext("byedpi_probe").value_or(""), "1");
  EXPECT_EQ(app_->GetStrategyProbing(), (json{{"enabled", true}}));
  // Only "0" is off, as in the service.
  for (const char* value : {"", "00", "0 ", "false", "off", "no"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(store_->WritePlaintext("byedpi_probe", value));
    EXPECT_EQ(app_->GetStrategyProbing(), (json{{"enabled", true}}));
  }
}

TEST_F(ProbingSwitchTest, WithoutStore) {
  MakeApp(nullptr);
  // With no store the switch reads as its default, on. Turning it off is refused, since the choice
  // could not be kept.
  EXPECT_EQ(app_->GetStrategyProbing(), (json{{"enabled", true}}));
  EXPECT_EQ(app_->SetStrategyProbing(false), (json{{"success", false}, {"error", "save_failed"}}));
}

class StrategyDispatchSecurityTest : public AppFixture {};

// The page's calls with arguments that do not fit: each refused by name, nothing stored.
TEST_F(StrategyDispatchSecurityTest, MisfitArgumentsAreRefused) {
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  // Types are not converted: the text `false`, the number 0, null and a nested array are all
  // refused where a boolean is due. The fourth argument of ApplyRemoteConfig is JSON text in a
  // string, so a real array is refused, and so is an explicit null, although leaving the argument
  // out is allowed. Argument numbers in the messages start at 1.
  const std::vector<Case> cases = {
      {"SetStrategyProbing", json::array(), "app: SetStrategyProbing: expected 1 arguments, got 0"},
      {"SetStrategyProbing", json::array({"false"}),
       "app: SetStrategyProbing: argument 1 must be a boolean"},
      {"SetStrategyProbing", json::array({0}),
       "app: SetStrategyProbing: argument 1 must be a boolean"},
      {"SetStrategyProbing", json::array({nullptr}),
       "app: SetStrategyProbing: argument 1 must be a boolean"},
      {"SetStrategyProbing", json::array({json::array({false})}),
       "app: SetStrategyProbing: argument 1 must be a boolean"},
      {"SetStrategyProbing", json::array({false, false}),
       "app: SetStrategyProbing: expected 1 arguments, got 2"},
      {"SetStrategyProbing", json::object({{"enabled", false}}),
       "app: SetStrategyProbing: arguments must be a JSON array"},
      {"GetStrategyProbing", json::array({1}),
       "app: GetStrategyProbing: expected 0 arguments, got 1"},
      {"ProbeStrategies", json::array({"all"}),
       "app: ProbeStrategies: expected 0 arguments, got 1"},
      {"ProbeStrategies", json("x"), "app: ProbeStrategies: arguments must be a JSON array"},
      {"ApplyRemoteConfig", json::array({"", "", 0, "[]", "x"}),
       "app: ApplyRemoteConfig: expected 3 to 4 arguments, got 5"},
      {"ApplyRemoteConfig", json::array({"", "", 0, json::array()}),
       "app: ApplyRemoteConfig: argument 4 must be a string"},
      {"ApplyRemoteConfig", json::array({"", "", 0, nullptr}),
       "app: ApplyRemoteConfig: argument 4 must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    // A misfit comes back as an error in the result, apart from the `success: false` answers that
    // the methods themselves give.
    auto result = app_->Invoke(c.method, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  // These entries are what the refused methods would have written. A missing `last_update_time`
  // shows that ApplyRemoteConfig did not get as far as storing its timestamp.
  EXPECT_FALSE(store_->ExistsPlaintext("byedpi_probe"));
  EXPECT_FALSE(store_->Exists("byedpi_probe_targets"));
  EXPECT_FALSE(store_->Exists("last_update_time"));
  EXPECT_EQ(client_->CountCalls("ProbeStrategies"), 0);

  // The same methods with fitting arguments do work, so the refusals above were due to the
  // arguments.
  EXPECT_EQ(app_->Invoke("SetStrategyProbing", json::array({false})).value(),
            (json{{"success", true}}));
  // For a method without parameters, null arguments count as an empty list.
  EXPECT_EQ(app_->Invoke("GetStrategyProbing", nullptr).value(), (json{{"enabled", false}}));
  // The switch was turned off two calls earlier, so the call is dispatched and the method answers
  // `off`.
  EXPECT_EQ(app_->Invoke("ProbeStrategies", json::array()).value(),
            (json{{"success", false}, {"error", "off"}}));
}

class RemoteProbeTargetsSecurityTest : public AppFixture {};

// The remote configuration's probe targets: stored encrypted, only the entries that fit, and a
// text that is no list at all stored as an empty list (the service then uses its own targets).
TEST_F(RemoteProbeTargetsSecurityTest, OnlyUsableEntriesAreStored) {
  struct Case {
    const char* name;
    std::string given;
    std::string stored;  // "" when nothing is written
    std::string logged;  // a warning that names what was refused
  };
  // Entries are judged one by one, so `a.test` survives while a host that starts with a dash and a
  // port given as text are dropped. The log counts entries from 1, which makes `-i` entry 2. The
  // long text is 20000 spaces plus two brackets, 20002 bytes; it would parse as an empty array, so
  // it is its length that gets it refused.
  const std::vector<Case> cases = {
      {"valid", R"([{"host":"example.org","port":443}])", R"([{"host":"example.org","port":443}])",
       ""},
      {"some entries refused",
       R"([{"host":"a.test","port":443},{"host":"-i","port":443},{"host":"b.test","port":"1"}])",
       R"([{"host":"a.test","port":443}])", "Remote probe target refused: entry 2: host \"-i\""},
      {"not an array", R"({"host":"a.test","port":443})", "[]",
       "Remote probe targets refused, the service's own apply: probe targets: not a JSON array"},
      {"not JSON", "[{", "[]", "probe targets: not JSON"},
      {"too long", "[" + std::string(20000, ' ') + "]", "[]", "probe targets: 20002 bytes"},
      {"empty list", "[]", "[]", ""},
      {"nothing given", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_->Delete("byedpi_probe_targets");
    // The call succeeds even when the targets are refused: bad targets cost a warning, not the
    // rest of the configuration.
    ASSERT_TRUE(app_->ApplyRemoteConfig("", "", 7, c.given));
    if (c.stored.empty()) {
      // An empty text means that no targets were given, and nothing is written. That differs from
      // `[]`, which is stored as an empty list.
      EXPECT_FALSE(store_->Exists("byedpi_probe_targets"));
    } else {
      EXPECT_EQ(store_->Read("byedpi_probe_targets").value_or("<none>"), c.stored);
      EXPECT_FALSE(store_->ExistsPlaintext("byedpi_probe_targets")) << "encrypted only";
    }
    EXPECT_EQ(store_->Read("last_update_time").value_or(""), "7");
  }
  // The cases share one log, so it is closed and read once after the last of them, and each
  // expected warning is then looked up in the whole text.
  factory_->Close();
  const std::string log = ReadFile(dir_ / "app-logs" / "ui.log");
  for (const Case& c : cases) {
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// Through the page's call, with the fourth argument and without it.
TEST_F(RemoteProbeTargetsSecurityTest, PageCallWithAndWithoutTargets) {
  EXPECT_EQ(app_->Invoke("ApplyRemoteConfig",
                         json::array({"", "", 1, R"([{"host":"a.test","port":443}])"}))
                .value(),
            json(nullptr));
  EXPECT_EQ(store_->Read("byedpi_probe_targets").value_or(""), R"([{"host":"a.test","port":443}])");
  // Without the fourth argument the targets stored by the call before stay as they are. The
  // timestamp moves from 1 to 2, which shows that this call was carried out.
  EXPECT_EQ(app_->Invoke("ApplyRemoteConfig", json::array({"", "", 2})).value(), json(nullptr));
  EXPECT_EQ(store_->Read("byedpi_probe_targets").value_or(""), R"([{"host":"a.test","port":443}])");
  EXPECT_EQ(store_->Read("last_update_time").value_or(""), "2");
}

}  // namespace
}  // namespace orvel::app::testing
