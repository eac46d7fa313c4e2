// The turbo record and the turbo control with its automatic connect.
#include <gtest/gtest.h>

#include <limits>

#include "app_fixture.h"

namespace orvel::app::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The shape that TurboState::ToMap and the turbo calls of the App both return; the end is in Unix
// milliseconds.
json TurboMap(bool active, std::int64_t end_ms) {
  return json{{"active", active}, {"endTime", end_ms}};
}

// Works from whole seconds, so the result is a multiple of 1000 and a fraction of t is lost. A
// test that cares about the fraction has to add it by hand.
std::int64_t Ms(WallClock::time_point t) { return UnixSeconds(t) * 1000; }

TEST(TurboStateTest, EnableExtendCapDisable) {
  TurboState turbo;
  // The number is written out here and is kZeroTimeUnixMillis in the later checks, so the value of
  // that constant is pinned as well.
  EXPECT_EQ(turbo.ToMap(), TurboMap(false, -62135596800000));
  EXPECT_EQ(turbo.Remaining(At(12, 0)), 0ns);
  turbo.Extend(At(12, 0));  // inactive: nothing happens
  EXPECT_EQ(turbo.ToMap(), TurboMap(false, kZeroTimeUnixMillis));

  turbo.Enable(At(12, 0));
  EXPECT_EQ(turbo.ToMap(), TurboMap(true, Ms(At(12, 5))));
  // An extension adds five minutes to the current end, not to the moment passed in: three at 12:00
  // take 12:05 to 12:10, 12:15 and 12:20.
  for (auto end : {At(12, 10), At(12, 15), At(12, 20)}) {
    turbo.Extend(At(12, 0));
    EXPECT_EQ(turbo.ToMap(), TurboMap(true, Ms(end)));
  }
  // Extending at 12:00 until the candidate passes the cap of 13:00.
  for (int i = 0; i < 8; ++i) turbo.Extend(At(12, 0));
  // Eight steps of five minutes from 12:20 land exactly on the cap, one hour after the moment of
  // extending. The next candidate, 13:05, is cut back to 13:00.
  EXPECT_EQ(turbo.ToMap(), TurboMap(true, Ms(At(13, 0))));
  turbo.Extend(At(12, 0));
  EXPECT_EQ(turbo.ToMap(), TurboMap(true, Ms(At(13, 0))));
  // Extending later: the cap moves with the moment of extending.
  turbo.Extend(At(12, 30));
  // At 12:30 the cap is 13:30, so the candidate 13:05 now stands in full.
  EXPECT_EQ(turbo.ToMap(), TurboMap(true, Ms(At(13, 5))));

  EXPECT_EQ(turbo.Remaining(At(13, 0)), std::chrono::nanoseconds(5min));
  EXPECT_EQ(turbo.Remaining(At(13, 6)), 0ns);  // past the end: zero, not negative

  turbo.Disable();
  // Disabling clears the end together with the flag: 13:05 does not stay behind in the map.
  EXPECT_EQ(turbo.ToMap(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_EQ(turbo.Remaining(At(12, 0)), 0ns);
}

TEST(TurboStateTest, MillisecondsKeepTheFractionOfTheEnd) {
  TurboState turbo;
  turbo.Enable(At(12, 0) + 1234567us);
  // 1234567 microseconds are 1234.567 milliseconds. The end keeps them, and the conversion cuts
  // the rest off instead of rounding to 1235.
  EXPECT_EQ(turbo.ToMap()["endTime"], Ms(At(12, 5)) + 1234);
}

using TurboControlTest = AppFixture;

TEST_F(TurboControlTest, EnableWhileRunningEndsFiveMinutesLaterAndTellsTheService) {
  StartIn(State::kRunning);
  SetNow(At(12, 0));
  EXPECT_EQ(app_->EnableFullTunnel(), TurboMap(true, Ms(At(12, 5))));
  // The service may be told after EnableFullTunnel has returned, so the call is waited for before
  // the last entry is read. That entry holds seconds, while the map and the event hold
  // milliseconds.
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  EXPECT_EQ(client_->Calls().back(), "EnableFullTunnel " + std::to_string(UnixSeconds(At(12, 5))));
  EXPECT_EQ(shell_->EventsNamed("turbo:changed").back().payload, TurboMap(true, Ms(At(12, 5))));

  // Enabling again restarts at five minutes from now, even after extending.
  app_->ExtendFullTunnel();
  SetNow(At(12, 1));
  // The extension had moved the end to 12:10; enabling at 12:01 replaces it with the earlier
  // 12:06.
  EXPECT_EQ(app_->EnableFullTunnel(), TurboMap(true, Ms(At(12, 6))));
}

TEST_F(TurboControlTest, ThreeExtendsMoveTheEndAndEachIsSent) {
  StartIn(State::kRunning);
  SetNow(At(12, 0));
  app_->EnableFullTunnel();
  std::vector<std::string> expected_calls = {"EnableFullTunnel " +
                                             std::to_string(UnixSeconds(At(12, 5)))};
  for (auto end : {At(12, 10), At(12, 15), At(12, 20)}) {
    EXPECT_EQ(app_->ExtendFullTunnel(), TurboMap(true, Ms(end)));
    EXPECT_EQ(shell_->EventsNamed("turbo:changed").back().payload, TurboMap(true, Ms(end)));
    expected_calls.push_back("EnableFullTunnel " + std::to_string(UnixSeconds(end)));
    // Waiting in each round until the list has grown to 2, 3 and then 4 calls keeps one extension
    // from overtaking another, so the exact order can be compared at the end.
    ASSERT_TRUE(WaitUntil([&] {
      return client_->CountCalls("EnableFullTunnel") == static_cast<int>(expected_calls.size());
    }));
  }
  std::vector<std::string> sent;
  for (const auto& c : client_->Calls()) {
    // rfind from position 0 can match only at the start of the text, which makes it a prefix test
    // and drops the other calls on record.
    if (c.rfind("EnableFullTunnel", 0) == 0) sent.push_back(c);
  }
  EXPECT_EQ(sent, expected_calls);
}

TEST_F(TurboControlTest, ExtendWhenInactiveDoesNothing) {
  StartIn(State::kRunning);
  const auto events = shell_->Count();
  EXPECT_EQ(app_->ExtendFullTunnel(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(false, kZeroTimeUnixMillis));
  // An unwanted event or call could come late from another thread; the pause gives it time to show
  // before the counts are compared.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shell_->Count(), events);
  EXPECT_EQ(client_->CountCalls("EnableFullTunnel"), 0);
}

TEST_F(TurboControlTest, DisableAlwaysEmitsAndTellsTheService) {
  StartIn(State::kIdle);
  // Turbo is already off here, and still one more event and one service call are expected: an
  // unchanged state is no reason to skip them.
  const auto before = TurboEvents();
  EXPECT_EQ(app_->DisableFullTunnel(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_EQ(TurboEvents(), before + 1);
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("DisableFullTunnel") == 1; }));
}

TEST_F(TurboControlTest, EnableWhileStartingOrStoppingChangesNothing) {
  for (State state : {State::kStarting, State::kStopping}) {
    SCOPED_TRACE(StateString(state));
    // GoogleTest sets the fixture up and tears it down once per test, not per round. Each round
    // therefore ends the current fixture and makes a fresh one, and the last is left for
    // GoogleTest to tear down.
    TearDown();
    SetUp();
    StartIn(state);
    const auto events = shell_->Count();
    EXPECT_EQ(app_->EnableFullTunnel(), TurboMap(false, kZeroTimeUnixMillis));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(shell_->Count(), events);
    EXPECT_EQ(dials_.load(), 0);
    EXPECT_EQ(client_->CountCalls("EnableFullTunnel"), 0);
  }
}

TEST_F(TurboControlTest, TwoEnablesWhileIdleStartOneAutoConnectThenActivate) {
  StartIn(State::kIdle);
  SetNow(At(12, 0));
  // The service goes to running once asked to connect.
  client_->SetOnConnect([this](const Context&) -> Result<ipc::OperationResult> {
    // The status is pushed before the connect call returns, so running can be seen ahead of the
    // call's own result.
    client_->Push(StatusUpdate{State::kRunning, "", false, 0, ""});
    return ipc::OperationResult{true, ""};
  });
  // While idle the call returns with turbo still off, since connecting goes on in the background.
  // The second call joins the attempt under way, which is why one ConnectVPN is expected below.
  EXPECT_EQ(app_->EnableFullTunnel(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_EQ(app_->EnableFullTunnel(), TurboMap(false, kZeroTimeUnixMillis));
  ASSERT_TRUE(WaitUntil([&] { return app_->GetFullTunnelState()["active"] == true; }));
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(true, Ms(At(12, 5))));
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  EXPECT_EQ(dials_.load(), 0);  // the client's stream is up: no new discovery
  EXPECT_EQ(client_->CountCalls("ConnectVPN"), 1);
}

TEST_F(TurboControlTest, FailedAutoConnectLeavesTurboOffAndAllowsAnotherTry) {
  StartIn(State::kIdle);
  client_->SetOnConnect([this](const Context&) -> Result<ipc::OperationResult> {
    client_->Push(StatusUpdate{State::kFailed, "", false, 0, "no network"});
    return ipc::OperationResult{false, "no network"};
  });
  app_->EnableFullTunnel();
  ASSERT_TRUE(WaitUntil([&] { return StateText() == "failed"; }));
  // Once the automatic connect has given up, a new one may start.
  ASSERT_TRUE(WaitUntil([&] {
    // The test cannot see when the first attempt lets go, so it asks again on every poll. A call
    // made too early starts nothing, and more than one may get through, hence at least 2.
    app_->EnableFullTunnel();
    return client_->CountCalls("ConnectVPN") >= 2;
  }));
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_EQ(client_->CountCalls("EnableFullTunnel"), 0);
}

// App keeps no timer: the service ends turbo at its end time and its snapshot says so; the window
// hears it without any call of its own.
TEST_F(TurboControlTest, TheServicesEndOfTurboIsShownWithoutAnyCall) {
  StartIn(State::kRunning);
  SetNow(At(12, 0));
  app_->EnableFullTunnel();
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  Deliver(StatusUpdate{State::kRunning, "", true, UnixSeconds(At(12, 5)), ""});
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(true, Ms(At(12, 5))));
  const auto calls = client_->Calls().size();
  SetNow(At(12, 6));  // past the end: nothing happens here until the service reports
  // The getter does not compare the end with the clock: at 12:06 it still shows turbo active until
  // 12:05.
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(true, Ms(At(12, 5))));
  Deliver(StatusUpdate{State::kRunning, "", false, 0, ""});
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_EQ(shell_->EventsNamed("turbo:changed").back().payload,
            TurboMap(false, kZeroTimeUnixMillis));
  // What the service reported is not sent back to it as a call.
  EXPECT_EQ(client_->Calls().size(), calls);
}

// The service's end time is outside input: one beyond what the clock holds is clamped, not
// converted with an overflow.
TEST_F(TurboControlTest, AnEndBeyondTheClockFromTheServiceIsClamped) {
  StartIn(State::kRunning);
  Deliver(StatusUpdate{State::kRunning, "", true, std::numeric_limits<std::int64_t>::max(), ""});
  // The last whole second the clock can hold.
  const WallClock::time_point last(
      std::chrono::floor<std::chrono::seconds>(WallClock::duration::max()));
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(true, UnixMillis(last)));
}

TEST_F(TurboControlTest, FullTunnelStateAsksNobody) {
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(false, kZeroTimeUnixMillis));
  EXPECT_TRUE(client_->Calls().empty());
}

TEST_F(TurboControlTest, CallErrorsKeepTheLocalRecord) {
  StartIn(State::kRunning);
  client_->fail_calls = true;
  SetNow(At(12, 0));
  app_->EnableFullTunnel();
  ASSERT_TRUE(WaitUntil([&] { return client_->CountCalls("EnableFullTunnel") == 1; }));
  // The failed call does not roll the record back; turbo stays on with the end set locally.
  EXPECT_EQ(app_->GetFullTunnelState(), TurboMap(true, Ms(At(12, 5))));
}

}  // namespace
}  // namespace orvel::app::testing
