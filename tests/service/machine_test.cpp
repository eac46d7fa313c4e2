// The tunnel service with fake children: what it publishes, Reconnect as one command, the full
// tunnel's end, and the reason of a failure, without a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byedpi/probe.h"
#include "config/keys.h"
#include "config/store.h"
#include "logger/logger.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace orvel::service::test {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
namespace fs = std::filesystem;

// The strategy list the fake proxy knows (and the store holds for the probe).
const std::vector<byedpi::strategyEntry> kStrategies = {{"First", "-s1"}, {"Second", "-d1"}};
// The same two entries as kStrategies, in the same order, in the JSON form that Configure writes
// to the store. ScriptedProbe compares the candidates it is handed with kStrategies, so a change
// to one must be made in the other.
constexpr const char* kStrategiesJson =
    R"([{"title": "First", "command": "-s1"}, {"title": "Second", "command": "-d1"}])";

// An engine whose start result is fixed when it is built and which counts the calls that take it
// down. The counters are atomic because a test may read them while the service calls in from
// another thread, as when the full tunnel runs out by itself.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(Result<> start) : start_(std::move(start)) {}
  Result<> Start(const Context&) override { return start_; }
  void Stop() override {
    stops_++;
    errors_->Close();
  }
  std::shared_ptr<ExitQueue> Errors() override { return errors_; }
  Result<> SetMode(std::string_view) override { return Ok(); }
  // Echoes the requested end unchanged, so a test can compare the published end with the one it
  // passed in.
  FullTunnel EnableFullTunnel(SysClock::time_point until) override { return {true, until}; }
  FullTunnel DisableFullTunnel() override {
    disables_++;
    return {};
  }
  // The engine's process exits on its own.
  void Exit(std::string why) { errors_->TryPush(Error(std::move(why))); }
  int Stops() const { return stops_; }
  int Disables() const { return disables_; }

 private:
  // Starting the same fake twice gives the same answer; a different outcome needs a new engine
  // from engine_factory.
  const Result<> start_;
  // Shared, so whoever took it from Errors() keeps a valid queue even after the engine is gone.
  const std::shared_ptr<ExitQueue> errors_ = std::make_shared<ExitQueue>(1);
  std::atomic<int> stops_{0};
  std::atomic<int> disables_{0};
};

class FakeProxy final : public Proxy {
 public:
  int Port() const override { return 8123; }
  // Without a preferred strategy the list's first becomes current: nullopt gives "First", while a
  // preferred {"Second", "-d1"} gives "Second". Neither is written to switches_, so Switches()
  // shows only changes made through Switch.
  Result<> Start(const Context&, const std::optional<byedpi::strategyEntry>& preferred) override {
    starts_++;
    running_ = true;
    std::lock_guard lock(mu_);
    current_ = preferred ? *preferred : kStrategies.front();
    return Ok();
  }
  Result<> Switch(const byedpi::strategyEntry& strategy) override {
    std::lock_guard lock(mu_);
    switches_.push_back(strategy.Title);
    current_ = strategy;
    return Ok();
  }
  std::optional<byedpi::strategyEntry> Current() override {
    std::lock_guard lock(mu_);
    return current_;
  }
  std::vector<std::string> Switches() {
    std::lock_guard lock(mu_);
    return switches_;
  }
  // Leaves current_ as it was, so Current() still names the last strategy after a stop; Running()
  // is what tells the two states apart.
  void Stop() override {
    running_ = false;
    errors_->Close();
  }
  std::shared_ptr<ExitQueue> Errors() override { return errors_; }
  bool Running() override { return running_; }
  int Starts() const { return starts_; }

 private:
  const std::shared_ptr<ExitQueue> errors_ = std::make_shared<ExitQueue>(1);
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0};
  std::mutex mu_;  // guards the two below
  std::optional<byedpi::strategyEntry> current_;
  std::vector<std::string> switches_;
};

// A network that never changes. StrategyProbeServiceTest builds its network id from these same
// three values, so they must match there; note that NetworkId takes "eth0" first, while this
// initialiser has it second.
class FixedDetector final : public netdetect::Detector {
 public:
  netdetect::Info Detect() override { return {"192.0.2.53", "eth0", "192.0.2.10"}; }
};

class ServiceWithFakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStoreWithDir(dir_);
    // The assertion leaves SetUp on a failed result, before the dereference below could read a
    // store that is not there.
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    factory_ = logger::Factory::NewFactory(store_->LogDir());
  }
  void TearDown() override {
    // The service must end here, not in the fixture's destructor. Members are destroyed in reverse
    // order of declaration, so mu_, engines_ and published_ would go before svc_, though the
    // callbacks given to the service in Make use them through `this`. A derived fixture's members
    // would go even earlier. The log factory is closed only once the service that was given it is
    // gone.
    svc_.reset();
    factory_->Close();
  }

  // Builds the service on fakes, replacing an earlier one. probe_runner_ is copied at this point,
  // so setting it later has no effect on the service returned.
  Service& Make() {
    Deps d;
    d.detector = std::make_shared<FixedDetector>();
    // The change callback is dropped, so no network change comes from a watcher during a test.
    d.watcher_factory = [](std::function<void()>) { return nullptr; };
    // Answers with an error, and the tests still expect Connect to succeed: a missing process
    // group must not stop a connection.
    d.process_group = []() -> Result<std::unique_ptr<procgroup::Group>> {
      return Fail(Error("no group here"));
    };
    d.reset_connections = [](logger::Logger&) {};
    d.remove_adapter = [](std::string_view) {};
    d.os_version = [] { return std::string("10.0.19045"); };
    d.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"192.0.2.1"};
    };
    d.engine_factory = [this](EngineParams) -> EnginePtr {
      std::lock_guard lock(mu_);
      Result<> start = Ok();
      // Each queued failure is used up by one engine, oldest first; with none queued the engine
      // starts well.
      if (!engine_failures_.empty()) {
        start = Fail(Error(engine_failures_.front()));
        engine_failures_.erase(engine_failures_.begin());
      }
      // An engine that will fail its start is recorded too, so indexes count attempts, not
      // successes: after one failed connect the next connect's engine is Engine(1).
      engines_.push_back(std::make_shared<FakeEngine>(start));
      return engines_.back();
    };
    d.proxy_factory = [this](std::function<void(int)>) -> ProxyPtr {
      proxy_ = std::make_shared<FakeProxy>();
      return proxy_;
    };
    // Runs inside the service's publishing call. It holds mu_, which is not recursive, so nothing
    // added here may call States() or Published().
    d.published = [this](const StatusUpdate& s) {
      std::lock_guard lock(mu_);
      published_.push_back(s);
    };
    d.run_probe = probe_runner_;
    svc_ = Service::New(store_, factory_, std::move(d));
    return *svc_;
  }

  std::vector<State> States() {
    std::lock_guard lock(mu_);
    std::vector<State> out;
    for (const auto& s : published_) out.push_back(s.State);
    return out;
  }
  std::vector<StatusUpdate> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::shared_ptr<FakeEngine> Engine(std::size_t i) {
    std::lock_guard lock(mu_);
    // A null pointer for an index not yet built. The tests dereference the result directly, so
    // they must first know that the engine exists.
    return i < engines_.size() ? engines_[i] : nullptr;
  }
  std::size_t Engines() {
    std::lock_guard lock(mu_);
    return engines_.size();
  }
  void FailNextEngine(std::string why) {
    std::lock_guard lock(mu_);
    engine_failures_.push_back(std::move(why));
  }
  // Follows the board until `pred` holds for its latest status, or 10 s pass.
  bool BoardReaches(const std::function<bool(const StatusUpdate&)>& pred) {
    auto board = svc_->Board();
    auto latest = board->Latest();
    // A steady clock, so a change of the system time can neither cut the wait short nor stretch
    // it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The predicate is asked again after each wait, even when no newer status came. That lets
    // tests pass predicates which look elsewhere, such as at an engine's counter or the stored
    // memory: they are polled about every 100 ms. A status that already fits returns at once.
    while (!pred(latest.update)) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (auto next = board->WaitNewer(latest.sequence, 100ms)) latest = *next;
    }
    return true;
  }

  ::orvel::test::TempDir scratch_{"machine"};
  // Initialised from scratch_, so it has to stay declared after it.
  fs::path dir_ = scratch_.path();
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<FakeProxy> proxy_;
  ProbeRunner probe_runner_;  // set before Make
  std::mutex mu_;  // guards the three below
  std::vector<std::shared_ptr<FakeEngine>> engines_;
  std::vector<std::string> engine_failures_;
  std::vector<StatusUpdate> published_;
};

TEST_F(ServiceWithFakesTest, EveryPublicationReachesTheBoardInOrder) {
  auto& svc = Make();
  EXPECT_EQ(svc.Board()->Latest().sequence, 0u) << "nothing is published before a change";
  ASSERT_TRUE(svc.Connect(Context::Background()));
  const auto end = SysClock::now() + 1h;
  ASSERT_TRUE(svc.EnableFullTunnel(end).Enabled);
  ASSERT_TRUE(svc.Disconnect());

  auto published = Published();
  std::vector<State> states;
  for (const auto& s : published) states.push_back(s.State);
  // Connect publishes starting and running, the full tunnel publishes running a second time, and
  // Disconnect publishes stopping and idle. The indexes 2, 3 and 4 below rely on this order.
  EXPECT_EQ(states, (std::vector<State>{State::kStarting, State::kRunning, State::kRunning,
                                        State::kStopping, State::kIdle}));
  EXPECT_TRUE(published[2].FullTunnelOn);
  // The published end is in whole seconds since the epoch, rounded down: an end at 1000.7 s is
  // published as 1000.
  EXPECT_EQ(published[2].FullTunnelEnd,
            std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count());
  EXPECT_TRUE(published[3].FullTunnelOn) << "shown until the stop is over";
  EXPECT_FALSE(published[4].FullTunnelOn);
  auto latest = svc.Board()->Latest();
  // The sequence starts at 0 and grows by one with each publication, so it equals the count, here
  // 5.
  EXPECT_EQ(latest.sequence, published.size());
  EXPECT_EQ(latest.update.State, State::kIdle);
  EXPECT_EQ(svc.CurrentStatus().State, State::kIdle);

  // A call that changes nothing publishes nothing.
  ASSERT_TRUE(svc.Disconnect());
  EXPECT_EQ(svc.Board()->Latest().sequence, published.size());
}

TEST_F(ServiceWithFakesTest, ReconnectTakesTheConnectionDownAndUpAsOneCommand) {
  auto& svc = Make();
  auto idle = svc.Reconnect();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "service: cannot reconnect in state idle");

  ASSERT_TRUE(svc.Connect(Context::Background()));
  ASSERT_TRUE(svc.EnableFullTunnel(SysClock::now() + 1h).Enabled);
  auto again = svc.Reconnect();
  ASSERT_TRUE(again) << again.error().message();
  // The refused Reconnect while idle published nothing. Between stopping and starting there is no
  // idle: that is what makes it one command to an observer, who never sees the connection as given
  // up.
  EXPECT_EQ(States(), (std::vector<State>{State::kStarting, State::kRunning, State::kRunning,
                                          State::kStopping, State::kStarting, State::kRunning}));
  ASSERT_EQ(Engines(), 2u);
  EXPECT_EQ(Engine(0)->Stops(), 1);
  EXPECT_EQ(Engine(0)->Disables(), 1) << "the full tunnel is switched off before the stop";
  EXPECT_EQ(Engine(1)->Stops(), 0);
  EXPECT_EQ(proxy_->Starts(), 1) << "the bypass proxy stays";
  EXPECT_FALSE(svc.CurrentStatus().FullTunnelOn);

  // A reconnect whose start fails ends failed, with the reason, and answers with it.
  FailNextEngine("singbox: start box: boom");
  // The running engine is taken down first and the failure hits its replacement, so there is no
  // old connection to fall back to.
  auto failed = svc.Reconnect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "singbox: start box: boom");
  EXPECT_EQ(svc.CurrentStatus().State, State::kFailed);
  EXPECT_EQ(svc.CurrentStatus().ErrorMessage, "singbox: start box: boom");
  // Failed is not a state to reconnect from; a plain Connect is the way out, as the next test
  // shows.
  auto refused = svc.Reconnect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "service: cannot reconnect in state failed");
}

TEST_F(ServiceWithFakesTest, FailuresArePublishedWithTheirReason) {
  auto& svc = Make();
  FailNextEngine("singbox: start box: boom");
  auto connect = svc.Connect(Context::Background());
  ASSERT_FALSE(connect);
  auto status = svc.CurrentStatus();
  EXPECT_EQ(status.State, State::kFailed);
  // The caller, the current status and the board must all carry the same text.
  EXPECT_EQ(status.ErrorMessage, connect.error().message());
  EXPECT_EQ(svc.Board()->Latest().update.ErrorMessage, "singbox: start box: boom");

  ASSERT_TRUE(svc.Connect(Context::Background()));
  // A successful connect clears the reason left by the failed one.
  EXPECT_TRUE(svc.CurrentStatus().ErrorMessage.empty());
  // Engine(0) is the one whose start failed, so the running engine is the second. Its exit travels
  // through the queue, so the result is awaited on the board and not read at once.
  Engine(1)->Exit("singbox: exited: exit status 1");
  EXPECT_TRUE(BoardReaches([](const StatusUpdate& s) {
    return s.State == State::kFailed && s.ErrorMessage == "singbox: exited: exit status 1";
  }));
}

TEST_F(ServiceWithFakesTest, TheFullTunnelEndsAtItsEndTimeAndThatIsPublished) {
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  // A first period is replaced by a nearer end: the timer follows the end in force.
  ASSERT_TRUE(svc.EnableFullTunnel(SysClock::now() + 1h).Enabled);
  // Not a whole number of seconds from now, and checked below against the exact end: a timer
  // working from the rounded-down published seconds could switch off too early.
  const auto end = SysClock::now() + 1500ms;
  ASSERT_TRUE(svc.EnableFullTunnel(end).Enabled);
  EXPECT_TRUE(BoardReaches([](const StatusUpdate& s) { return !s.FullTunnelOn; }));
  EXPECT_GE(SysClock::now(), end);
  EXPECT_FALSE(svc.QueryFullTunnel().Enabled);
  // Only the full tunnel ends; the connection itself goes on.
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
  // Polled, so the test does not depend on the engine being told before the status is published.
  EXPECT_TRUE(BoardReaches([&](const StatusUpdate&) { return Engine(0)->Disables() == 1; }));
}

// ---- the search for a working bypass strategy, with a scripted probe ----

// A probe that fails the first candidate and passes the second, once the test lets it end; it
// counts its runs and notes whether it was cancelled.
struct ScriptedProbe {
  // Guards the three fields below, which the probe and the test may touch from different threads.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int runs = 0;
  bool saw_cancel = false;

  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // The returned function keeps a pointer to this object, so the probe must outlive the service
  // that runs it.
  ProbeRunner Runner() {
    return [this](const Context& ctx, const std::vector<byedpi::strategyEntry>& candidates,
                  const std::vector<byedpi::ProbeTarget>& targets, const logger::LoggerPtr&,
                  const std::function<void(const byedpi::CandidateResult&)>& on_result) {
      {
        // A cancelled context does not notify cv, so the wait wakes every 10 ms to look at it.
        // Once opened, the probe stays open and later runs do not wait.
        std::unique_lock lock(mu);
        ++runs;
        while (!open && !ctx.Done()) cv.wait_for(lock, 10ms);
        // Cancellation is checked first, so it wins even if the probe was opened meanwhile, and no
        // result is reported.
        if (ctx.Done()) {
          saw_cancel = true;
          return byedpi::ProbeOutcome{.results = {}, .chosen = std::nullopt, .cancelled = true};
        }
      }
      // From here the lock is released, so on_result may lead back into code that takes mu.
      EXPECT_EQ(candidates, kStrategies);
      EXPECT_EQ(targets, (std::vector<byedpi::ProbeTarget>{{"probe.example", 443}}));
      byedpi::ProbeOutcome outcome;
      outcome.results.push_back(
          {candidates[0], 0, false, "reset by peer on probe.example:443", 40ms});
      on_result(outcome.results.back());
      outcome.results.push_back({candidates[1], 1, true, "1 of 1 targets answered", 60ms});
      on_result(outcome.results.back());
      // An index into the candidates, counted from 0: 1 is "Second".
      outcome.chosen = 1;
      return outcome;
    };
  }
  int Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};

class StrategyProbeServiceTest : public ServiceWithFakesTest {
 protected:
  // Must run before Make, which copies probe_runner_. A failed assertion here leaves only this
  // helper, not the test that called it.
  void Configure() {
    ASSERT_TRUE(store_->Write(config::keys::kByedpiStrategiesRemote, kStrategiesJson));
    ASSERT_TRUE(store_->Write(config::keys::kByedpiProbeTargets,
                              R"([{"host": "probe.example", "port": 443}])"));
    probe_runner_ = probe_.Runner();
  }
  ScriptedProbe probe_;
};

TEST_F(StrategyProbeServiceTest,
       TheConnectDoesNotWaitAndTheFoundStrategyIsSwitchedToAndRemembered) {
  Configure();
  auto& svc = Make();
  // The connection runs with the list's first while the probe is still held back.
  ASSERT_TRUE(svc.Connect(Context::Background()));
  EXPECT_EQ(svc.CurrentState(), State::kRunning);
  // The total of 2 is known while the probe is still held back, before any result.
  EXPECT_TRUE(BoardReaches([](const StatusUpdate& s) {
    return s.Strategy.Probe == ProbeState::kRunning && s.Strategy.Total == 2;
  }));
  EXPECT_EQ(svc.CurrentStatus().Strategy.Title, "First");

  probe_.Open();
  EXPECT_TRUE(BoardReaches([](const StatusUpdate& s) {
    return s.Strategy.Probe == ProbeState::kFound && s.Strategy.Title == "Second";
  }));
  EXPECT_EQ(svc.CurrentStatus().Strategy.Command, "-d1");
  EXPECT_EQ(svc.CurrentStatus().Strategy.Tried, 2);
  // Starting with "First" does not count as a switch, so one entry is expected.
  EXPECT_EQ(proxy_->Switches(), std::vector<std::string>{"Second"});
  EXPECT_EQ(Engines(), 1u) << "the engine is not restarted for a switch";
  EXPECT_EQ(svc.CurrentState(), State::kRunning);

  // Remembered for this network...
  const std::string network = byedpi::NetworkId("eth0", "192.0.2.53", "192.0.2.10");
  auto log = factory_->NewLogger("test");
  // The predicate ignores the status and reads the store again each time, since the choice may be
  // saved after it is published.
  EXPECT_TRUE(BoardReaches([&](const StatusUpdate&) {
    const auto memory = byedpi::LoadNetworkMemory(store_.get(), *log);
    return memory.contains(network) && memory.at(network).command == "-d1";
  }));
  // ... and used at once at the next connect, without a probe.
  ASSERT_TRUE(svc.Disconnect());
  ASSERT_TRUE(svc.Connect(Context::Background()));
  const StatusUpdate status = svc.CurrentStatus();
  EXPECT_EQ(status.Strategy.Probe, ProbeState::kRemembered);
  EXPECT_EQ(status.Strategy.Title, "Second");
  // Still the one run from the first connect.
  EXPECT_EQ(probe_.Runs(), 1);
}

TEST_F(StrategyProbeServiceTest, AProbeOnRequestStreamsEachResultAndTheChosenOneLast) {
  Configure();
  auto& svc = Make();
  // Opened beforehand because ProbeStrategies returns only when the probe is over; this thread
  // could not open it later.
  probe_.Open();
  std::vector<StrategyResult> results;
  auto done = svc.ProbeStrategies(Context::Background(),
                                  [&](const StrategyResult& r) { results.push_back(r); });
  ASSERT_TRUE(done) << done.error().message();
  // Two candidates give three results: each one as it ends, then the winner again with Chosen set.
  // "Second" is therefore both results[1], passed but not yet chosen, and results[2].
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Title, "First");
  EXPECT_FALSE(results[0].Passed);
  EXPECT_EQ(results[0].Reason, "reset by peer on probe.example:443");
  EXPECT_EQ(results[0].ElapsedMs, 40);
  EXPECT_TRUE(results[1].Passed);
  EXPECT_FALSE(results[1].Chosen);
  EXPECT_EQ(results[2].Title, "Second");
  EXPECT_TRUE(results[2].Chosen);
  // Not connected: nothing runs a strategy, the choice waits for the next connect.
  EXPECT_TRUE(BoardReaches([](const StatusUpdate& s) {
    return s.Strategy.Probe == ProbeState::kFound && s.Strategy.Title.empty();
  }));
}

TEST_F(StrategyProbeServiceTest, WithoutTargetsOrWithProbingOffTheFirstRunsAndRequestsAreRefused) {
  struct Case {
    const char* name;
    bool targets;
    const char* probe_setting;  // byedpi_probe, or none
    const char* refusal;
  };
  const Case cases[] = {
      {"no targets", false, nullptr, "service: there are no probe targets"},
      {"turned off", true, "0", "service: probing is turned off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case, which puts back the targets that the first case deletes.
    Configure();
    if (!c.targets) {
      ASSERT_TRUE(store_->Delete(config::keys::kByedpiProbeTargets));
    }
    if (c.probe_setting) {
      ASSERT_TRUE(store_->WritePlaintext(config::keys::kByedpiProbe, c.probe_setting));
    }
    auto& svc = Make();
    ASSERT_TRUE(svc.Connect(Context::Background()));
    EXPECT_EQ(svc.CurrentStatus().Strategy.Probe, ProbeState::kOff);
    EXPECT_EQ(svc.CurrentStatus().Strategy.Title, "First");
    auto refused = svc.ProbeStrategies(Context::Background(), [](const StrategyResult&) {
      ADD_FAILURE() << "no result of a refused probe";
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_EQ(probe_.Runs(), 0);
    // A refused request must leave the published probe state as it was.
    EXPECT_EQ(svc.CurrentStatus().Strategy.Probe, ProbeState::kOff);
    // Ends this case's service before its setting is removed and the store is rewritten for the
    // next.
    svc_.reset();
    (void)store_->DeletePlaintext(config::keys::kByedpiProbe);
  }
}

TEST_F(StrategyProbeServiceTest, DisconnectCancelsTheProbe) {
  Configure();
  auto& svc = Make();
  ASSERT_TRUE(svc.Connect(Context::Background()));
  // Waits until the probe is under way, so that the disconnect has something to cancel.
  EXPECT_TRUE(
      BoardReaches([](const StatusUpdate& s) { return s.Strategy.Probe == ProbeState::kRunning; }));
  ASSERT_TRUE(svc.Disconnect());
  // Open is never called, so only cancellation can end the probe. The predicate takes the probe's
  // lock because saw_cancel is written by the run itself, which may notice the cancel up to about
  // 10 ms late.
  EXPECT_TRUE(BoardReaches([&](const StatusUpdate& s) {
    std::lock_guard lock(probe_.mu);
    return s.State == State::kIdle && s.Strategy.Probe == ProbeState::kNone && probe_.saw_cancel;
  }));
  // A cancelled probe chooses nothing, so the proxy must not have been switched.
  EXPECT_TRUE(proxy_->Switches().empty());
}

}  // namespace
}  // namespace orvel::service::test
