#include "singbox/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "byedpi/manager.h"
#include "orvel_resources_embedded.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/routing_standin.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace orvel::singbox {
namespace {

using json = nlohmann::json;
using SysClock = std::chrono::system_clock;

// These three arrays are parallel: index i names a selector, its normal choice and its full tunnel
// choice. Index 1, for example, moves "whitelist-or-fulltunnel" from "whitelist-urltest" to
// "whitelist-fulltunnel-urltest". Their order is also the order in which the switch requests are
// expected.
constexpr const char* kSelectors[] = {"direct-or-fulltunnel", "whitelist-or-fulltunnel",
                                      "byedpi-or-fulltunnel", "hosting-or-fulltunnel"};
constexpr const char* kNormal[] = {"direct", "whitelist-urltest", "byedpi", "hosting-urltest"};
constexpr const char* kFull[] = {"hosting-fulltunnel-urltest", "whitelist-fulltunnel-urltest",
                                 "hosting-fulltunnel-urltest", "hosting-fulltunnel-urltest"};

using Env = std::vector<std::pair<std::string, std::string>>;

// Gives each test its own temporary store, program folder and working folder, so that logs and
// engines of one test are not seen by another. Within a test these are shared: several managers
// made in a row append to the same log files.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = config::Store::NewStoreWithDir(dir_.path() / "data");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    logs_ = std::make_unique<test::LogCapture>(store_->LogDir(), "singbox");
    program_dir_ = dir_.path() / "program";
    working_dir_ = dir_.path() / "work";
    std::filesystem::create_directories(program_dir_);
    std::filesystem::create_directories(working_dir_ / "bin");
  }
  // The manager goes first because its remove_adapter callback uses mu_ and removed_. Both are
  // declared after manager_, so plain member destruction would end them before the manager.
  void TearDown() override { manager_.reset(); }

  // Places the engine as `folder`/OrvelRouting: the stand-in with `env` set.
  std::filesystem::path PlaceEngine(const std::filesystem::path& folder, const Env& env = {}) {
    std::string script = "#!/bin/sh\n";
    // Values are put between single quotes, so a value must not contain a single quote itself.
    for (const auto& [k, v] : env) script += "export " + k + "='" + v + "'\n";
    script += "exec '" + test::StandinRouting().string() + "' \"$@\"\n";
    auto path = folder / "OrvelRouting";
    test::WriteExecutable(path, script);
    return path;
  }

  // Defaults shared by the tests: lookup is confined to the two temporary folders, and adapter
  // removal is only recorded, so no real network adapter is touched. Tests change single fields
  // before handing the result to Make.
  ManagerOptions Options() {
    ManagerOptions o;
    o.binary_search = process::BinarySearch{program_dir_, working_dir_};
    o.remove_adapter = [this](std::string_view name) {
      // The manager may call this from another thread than the one reading the list in Removed().
      std::lock_guard lock(mu_);
      removed_.emplace_back(name);
    };
    o.stop_timings = {.graceful = 2s, .kill = 3s};
    return o;
  }

  // Replaces the current manager. The new one is built before the old one is destroyed, and
  // references returned by earlier calls dangle from then on.
  Manager& Make(ManagerOptions options) {
    manager_ = Manager::New(logs_->logger(), store_, 8765, {"1.1.1.1"}, "192.0.2.53", "eth0",
                            "10.0.19045", std::move(options));
    return *manager_;
  }
  Manager& Make() { return Make(Options()); }

  // Returns a copy taken under the lock, so the caller can compare it while the manager goes on
  // adding names.
  std::vector<std::string> Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  std::string EngineLog() { return test::ReadFile(store_->LogDir() / "singbox.log"); }
  std::string StderrLog() { return test::ReadFile(store_->LogDir() / "singbox-stderr.log"); }
  std::string BaseURL() { return "http://127.0.0.1:" + std::to_string(manager_->ClashAPIPort()); }
  // Asks the engine itself, not the manager, for the current choice of each selector. A request
  // that fails yields "?", which then shows up as a mismatch in the comparison instead of ending
  // the test here.
  std::vector<std::string> Selections() {
    clashapi::Client client(BaseURL(), 5s, manager_->ClashSecret());
    std::vector<std::string> out;
    for (const char* s : kSelectors) {
      out.push_back(client.GetCurrentSelection(Context::Background(), s).value_or("?"));
    }
    return out;
  }
  // The PID that the stand-in reported at its start.
  int StandinPid() {
    std::smatch m;
    std::string log = EngineLog();
    // The search stops at the first match, so this is the first engine recorded in the test's log;
    // -1 means none has been recorded. A test that needs the PID of a later engine gets it through
    // SetOnStart.
    if (!std::regex_search(log, m, std::regex("standin: started pid (\\d+)"))) return -1;
    return std::stoi(m[1]);
  }

  test::TempDir dir_;
  std::shared_ptr<config::Store> store_;
  std::unique_ptr<test::LogCapture> logs_;
  std::filesystem::path program_dir_;
  std::filesystem::path working_dir_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;  // guards removed_
  std::vector<std::string> removed_;
};

// The parameter is a reference to an array of exactly four, so adding a selector to only one of
// the tables fails to compile here instead of reading past its end.
std::vector<std::string> Vec(const char* const (&a)[4]) { return {a, a + 4}; }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(ManagerTest, PortsAreDrawnFromTheirRanges) {
  std::set<int> mains;
  // Twenty managers are built so that the final check can tell drawn ports from a fixed one. The
  // three ranges hold 300 ports each and do not overlap, so one manager's ports cannot collide
  // with each other.
  for (int i = 0; i < 20; ++i) {
    auto& m = Make();
    EXPECT_GE(m.Port(), 9000);
    EXPECT_LE(m.Port(), 9299);
    EXPECT_GE(m.DirectPort(), 9300);
    EXPECT_LE(m.DirectPort(), 9599);
    EXPECT_GE(m.ClashAPIPort(), 9600);
    EXPECT_LE(m.ClashAPIPort(), 9899);
    EXPECT_TRUE(logs_->Has("info", fmt::format("Assigned ports: main={}, direct={}, clashAPI={}",
                                               m.Port(), m.DirectPort(), m.ClashAPIPort())));
    mains.insert(m.Port());
  }
  // Twenty equal draws out of 300 are too unlikely to matter, so a single distinct value means
  // that the port is not drawn at all.
  EXPECT_GT(mains.size(), 1u);
}

// Only old Windows versions change the TUN stack; elsewhere an OS version below 10 means nothing.
TEST_F(ManagerTest, StackFollowsTheOsVersionOnlyWhereThePlatformSaysSo) {
  // An unset option falls back to the platform's own answer, while true forces the adaptation on.
  // With version 6.1.7601, below 10, the unset case keeps "mixed" on Linux and the forced case
  // gives "gvisor".
  for (std::optional<bool> adapt : {std::optional<bool>(), std::optional<bool>(true)}) {
    auto o = Options();
    o.adapt_stack_to_os_version = adapt;
    manager_ = Manager::New(logs_->logger(), store_, 8765, {}, "", "", "6.1.7601", std::move(o));
    auto out = manager_->processConfig(resources::kSingboxTemplate);
    ASSERT_TRUE(out) << out.error().message();
    bool gvisor = adapt.value_or(StackAdaptsToOsVersion());
    EXPECT_EQ(json::parse(*out)["inbounds"][0]["stack"], gvisor ? "gvisor" : "mixed");
  }
  EXPECT_FALSE(StackAdaptsToOsVersion());  // Linux
}

TEST_F(ManagerTest, StartModeAndStop) {
  // The config copy lets the test compare what the engine read on standard input with what the
  // manager says it sent.
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_STDERR_LINES", "2"},
                             {"ORVEL_STANDIN_CONFIG_COPY", (dir_.path() / "delivered").string()}});
  auto& m = Make();
  int started_pid = 0;
  // The callback is set before Start because it receives the PID while Start runs; the checks
  // below rely on it having been called by the time Start returns.
  m.SetOnStart([&](int pid) { started_pid = pid; });
  auto errors = m.Errors();
  ASSERT_TRUE(errors);

  auto started = m.Start(Context::Background());
  ASSERT_TRUE(started) << started.error().message();
  // The adapter name is removed once during Start, before any Stop, so a leftover from an earlier
  // run does not stand in the engine's way.
  EXPECT_EQ(Removed(), std::vector<std::string>{"OrvelVPN"});
  ASSERT_GT(started_pid, 0);
  EXPECT_EQ(StandinPid(), started_pid);
  EXPECT_NE(EngineLog().find(" in " + program_dir_.string() + ","), std::string::npos)
      << "working folder is the executable's folder";

  // The configuration arrived whole on standard input.
  std::string delivered = test::ReadFile(dir_.path() / "delivered");
  json doc = json::parse(delivered);
  EXPECT_EQ(doc["experimental"]["clash_api"]["external_controller"],
            fmt::format("127.0.0.1:{}", m.ClashAPIPort()));
  // Index 1 is the direct inbound of the template; its port has to be the one that the manager
  // reports.
  EXPECT_EQ(doc["inbounds"][1]["listen_port"], m.DirectPort());

  std::vector<std::string> info = logs_->Messages("info");
  std::vector<std::string> expected = {
      fmt::format("Config ready ({} bytes), delivering via stdin", delivered.size()),
      fmt::format("Process started (PID {})", started_pid), "Clash API is ready", "Started"};
  // Must stop the test when there are too few messages, since info.end() - 4 below would otherwise
  // point before the beginning. Only the last four are compared, as messages from before the start
  // precede them.
  ASSERT_GE(info.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(info.end() - 4, info.end()), expected);

  // Error output lines are timestamped into singbox-stderr.log.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       StderrLog().find("stderr line 2") == std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    // The copying of error output does not finish together with Start, so the line may arrive
    // later. The loop polls until it is there or 30 seconds have passed, and leaves the verdict to
    // the check below.
    std::this_thread::sleep_for(10ms);
  }
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) stderr line 2\n)");
  EXPECT_TRUE(std::regex_search(StderrLog(), line)) << StderrLog();

  EXPECT_TRUE(m.SetMode("whitelist"));
  EXPECT_TRUE(logs_->Has("info", "Mode set to whitelist"));
  // Only a mode that the configuration names is sent, spelled as it names it.
  EXPECT_EQ(m.Modes(), (std::vector<std::string>{"normal", "whitelist"}));
  // "Normal" differs from a known mode only in its capital letter, so this also pins that names
  // are compared with case.
  for (const char* unknown : {"Normal", "disconnected", "global", ""}) {
    auto wrong = m.SetMode(unknown);
    ASSERT_FALSE(wrong) << unknown;
    EXPECT_EQ(wrong.error().message(), fmt::format("singbox: unknown mode \"{}\"", unknown));
  }
  // Five SetMode calls leave one request in the engine's log: the four unknown names were refused
  // before anything was sent.
  EXPECT_EQ(Count(EngineLog(), "api: PATCH /configs"), 1) << EngineLog();

  // A second Start succeeds without doing anything. The adapter list still has one entry, so the
  // running engine's adapter was not removed under it.
  EXPECT_TRUE(m.Start(Context::Background()));
  EXPECT_TRUE(logs_->Has("warn", "Already running"));
  EXPECT_EQ(Removed().size(), 1u);

  // Cleared so that the exact comparison below covers the messages of Stop alone.
  logs_->Clear();
  m.Stop();
  EXPECT_EQ(logs_->Messages(),
            (std::vector<std::string>{fmt::format("Stopping process (pid={})", started_pid),
                                      "Stopped gracefully", "Stopped"}));
  EXPECT_TRUE(test::WaitProcessGone(started_pid, 1s));
  EXPECT_EQ(Removed(), (std::vector<std::string>{"OrvelVPN", "OrvelVPN"}));
  // The engine ended with status 0 on SIGTERM: nothing reported, the queue is closed.
  EXPECT_TRUE(errors->Closed());
  EXPECT_FALSE(errors->TryPop());
  EXPECT_EQ(m.Errors(), nullptr);
  EXPECT_NE(EngineLog().find("standin: SIGTERM, exiting"), std::string::npos);

  m.Stop();
  EXPECT_TRUE(logs_->Has("warn", "Not running"));
  // The file is appended to: a second run adds below the first.
  std::string before = StderrLog();
  // A new manager over the same store writes to the same log folder, which is what makes the
  // append visible.
  auto& again = Make();
  ASSERT_TRUE(again.Start(Context::Background()));
  again.Stop();
  EXPECT_TRUE(StderrLog().starts_with(before));
  EXPECT_GT(StderrLog().size(), before.size());
}

TEST_F(ManagerTest, StopThatEndsTheEngineBySignalIsReported) {
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_SIGTERM_DEFAULT", "1"}});
  auto& m = Make();
  ASSERT_TRUE(m.Start(Context::Background()));
  auto errors = m.Errors();
  m.Stop();
  EXPECT_TRUE(logs_->Has("info", "Stopped gracefully"));
  EXPECT_TRUE(logs_->Has("error", "Exited with error: signal: terminated"));
  // An item queued before the queue was closed can still be taken out afterwards, so the report is
  // not lost through Stop.
  auto reported = errors->TryPop();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->message(), "singbox: exited: signal: terminated");
  EXPECT_FALSE(errors->TryPop());
  EXPECT_TRUE(errors->Closed());
}

TEST_F(ManagerTest, EngineIgnoringTheStopRequestIsKilled) {
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_IGNORE_SIGTERM", "1"}});
  auto o = Options();
  // Shortened because this engine is sure to use up the whole graceful period; the kill period
  // still leaves ample time for the forced end.
  o.stop_timings = {.graceful = 300ms, .kill = 3s};
  auto& m = Make(std::move(o));
  ASSERT_TRUE(m.Start(Context::Background()));
  int pid = StandinPid();
  auto errors = m.Errors();
  logs_->Clear();
  m.Stop();
  // Levels are compared as well as texts: running out of the graceful period is a warning, the
  // steps around it are not.
  EXPECT_EQ(logs_->Lines(),
            (std::vector<test::LogLine>{{"info", fmt::format("Stopping process (pid={})", pid)},
                                        {"warn", "Graceful stop timeout, force killing"},
                                        {"info", "Force killing process"},
                                        {"info", "Stopped"}}));
  EXPECT_FALSE(test::Alive(pid));
  EXPECT_FALSE(errors->TryPop());  // the kill followed a cancellation: not reported
  EXPECT_TRUE(errors->Closed());
}

// Covers the two ways in which an engine can fail to become ready: nothing listens on the port, or
// a connection is made but no answer comes. Both have to end in the same error, with the child
// gone.
TEST_F(ManagerTest, ReadinessTimeout) {
  struct Case {
    const char* name;
    Env env;
  } cases[] = {{"never listens", {{"ORVEL_STANDIN_DELAY_MS", "60000"}}},
               {"never answers", {{"ORVEL_STANDIN_NEVER_ANSWER", "1"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceEngine(program_dir_, c.env);
    auto o = Options();
    o.ready_timeout = 1500ms;
    // Far below ready_timeout, so one unanswered request cannot use up the whole wait: about five
    // requests of 300 ms fit into 1500 ms.
    o.request_timeout = 300ms;
    auto& m = Make(std::move(o));
    auto started_at = std::chrono::steady_clock::now();
    auto started = m.Start(Context::Background());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "singbox: start box: readiness check: sing-box not ready after 1.5s");
    // Start must not give up early. No upper limit is asserted, since stopping the child adds time
    // that depends on the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started_at, 1500ms);
    EXPECT_FALSE(test::Alive(StandinPid()));
    EXPECT_EQ(m.Errors(), nullptr);  // stopped, queue closed
    // The failed Start has already cleaned up, so Stop finds nothing to do and only warns.
    m.Stop();
    EXPECT_TRUE(logs_->Has("warn", "Not running"));
  }
}

TEST_F(ManagerTest, LateAnswerCountsAsReady) {
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_DELAY_MS", "1200"}});
  auto o = Options();
  o.ready_timeout = 30s;  // only a hang runs out of it
  auto& m = Make(std::move(o));
  auto started_at = std::chrono::steady_clock::now();
  auto started = m.Start(Context::Background());
  ASSERT_TRUE(started) << started.error().message();
  // The engine listens only after 1200 ms, so an earlier return would mean that Start did not wait
  // for its answer. The first attempts fail, which shows that they are repeated.
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 1200ms);
  EXPECT_TRUE(m.Errors());
}

TEST_F(ManagerTest, CallerContextEndsTheReadinessWait) {
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_DELAY_MS", "60000"}});
  {
    auto& m = Make();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init capture gives the thread its own copy of the cancel function.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(400ms);
      cancel();
    });
    auto started = m.Start(ctx);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "singbox: start box: readiness check: context canceled");
    EXPECT_FALSE(test::Alive(StandinPid()));
  }
  {
    auto& m = Make();
    // A deadline set by the caller gives its own error text, different from the "not ready after"
    // message of the manager's own ready_timeout.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    auto started = m.Start(ctx);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "singbox: start box: readiness check: context deadline exceeded");
  }
}

// A start that waits for a slow engine holds up no question: state, ports and the full tunnel are
// answered while it waits, and the state follows the start and the stop.
TEST_F(ManagerTest, QuestionsAreAnsweredWhileAStartWaits) {
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_DELAY_MS", "60000"}});
  auto& m = Make();
  EXPECT_EQ(m.CurrentState(), Manager::EngineState::kStopped);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Written by the starter thread and read here, hence atomic.
  std::atomic<bool> start_returned{false};
  std::thread starter([&, ctx = ctx] {
    (void)m.Start(ctx);
    start_returned = true;
  });
  // Waits at most 500 times 10 ms, five seconds, for the other thread to get into Start. Without
  // it the questions below could be asked before the start has begun.
  for (int i = 0; i < 500 && m.CurrentState() != Manager::EngineState::kStarting; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(m.CurrentState(), Manager::EngineState::kStarting);
  EXPECT_FALSE(m.QueryFullTunnel().Enabled);
  (void)m.Errors();
  EXPECT_GE(m.ClashAPIPort(), 9600);
  // The start only ends when cancelled below: every answer above came while it was waiting.
  EXPECT_FALSE(start_returned);
  cancel();
  starter.join();
  EXPECT_EQ(m.CurrentState(), Manager::EngineState::kStopped);

  // Replaces the slow engine's script with a plain one, then reuses the same manager: a cancelled
  // start must leave it able to start again.
  PlaceEngine(program_dir_);
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_EQ(m.CurrentState(), Manager::EngineState::kRunning);
  m.Stop();
  EXPECT_EQ(m.CurrentState(), Manager::EngineState::kStopped);
}

// True once `pid` has been reaped: not even a zombie is left.
bool WaitProcessReaped(int pid, std::chrono::milliseconds limit) {
  // The kernel keeps the /proc entry of a zombie until its parent has waited for it, so a missing
  // entry proves the reaping and not just the exit.
  const std::filesystem::path entry = "/proc/" + std::to_string(pid);
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::exists(entry)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(ManagerTest, UnexpectedExitsAreReported) {
  // The engine ends well after the readiness check, however slow the machine is to run it.
  struct Case {
    Env env;
    std::string report;  // empty: nothing reported
  } cases[] = {
      {{{"ORVEL_STANDIN_EXIT_CODE", "3"}, {"ORVEL_STANDIN_EXIT_AFTER_MS", "3000"}},
       "singbox: exited: exit status 3"},
      {{{"ORVEL_STANDIN_CRASH_MS", "3000"}}, "singbox: exited: signal: aborted"},
      {{{"ORVEL_STANDIN_EXIT_CODE", "0"}, {"ORVEL_STANDIN_EXIT_AFTER_MS", "3000"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    PlaceEngine(program_dir_, c.env);
    auto& m = Make();
    int pid = 0;  // this case's engine (the engine log holds every case's)
    // Captures pid by reference, so the variable has to outlive the Start call that fills it.
    m.SetOnStart([&](int started) { pid = started; });
    ASSERT_TRUE(m.Start(Context::Background()));
    ASSERT_GT(pid, 0);
    // Fetched while the engine still runs, so that a report arriving later lands in a queue that
    // the test already holds.
    auto errors = m.Errors();
    if (c.report.empty()) {
      // Nothing is reported, not even some time after the exit.
      ASSERT_TRUE(WaitProcessReaped(pid, 30s));
      EXPECT_FALSE(errors->PopFor(1500ms));
    } else {
      // The exit is reported once the child counts as finished.
      auto reported = errors->PopFor(30s);
      ASSERT_TRUE(reported);
      // Only the beginning is compared, which leaves room for text after the signal name.
      EXPECT_TRUE(reported->message().starts_with(c.report)) << reported->message();
      // The log line carries the same cause without the error's prefix: "singbox: exited: exit
      // status 3" is logged as "Exited with error: exit status 3".
      EXPECT_TRUE(logs_->HasPrefix(
          "error",
          "Exited with error: " + c.report.substr(std::string("singbox: exited: ").size())));
      EXPECT_TRUE(WaitProcessReaped(pid, 30s));
    }
    // Still "running": a later Stop cleans up without a child to stop.
    logs_->Clear();
    m.Stop();
    // No "Stopping process" message appears because no child is left to signal, but the adapter is
    // still removed and the queue closed.
    EXPECT_EQ(logs_->Messages(), std::vector<std::string>{"Stopped"});
    EXPECT_TRUE(errors->Closed());
    EXPECT_EQ(Removed().back(), "OrvelVPN");
  }
}

// Lets one manager fail three times in a row at different stages. Each failure happens before a
// child runs, so the manager can be tried again and its queue stays open.
TEST_F(ManagerTest, StartFailures) {
  auto& m = Make();
  // Nothing to run anywhere.
  auto started = m.Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "singbox: start box: find binary: exec: \"OrvelRouting\": executable file not found "
            "(expected at " +
                (program_dir_ / "OrvelRouting").string() + ")");
  EXPECT_TRUE(m.Errors());  // a failure before the child leaves the queue open

  // The file now exists, so the lookup succeeds and the error moves on from "find binary" to the
  // attempt to run it.
  test::WriteFile(program_dir_ / "OrvelRouting", "not a program");
  started = m.Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "singbox: start box: start: fork/exec " +
                                           (program_dir_ / "OrvelRouting").string() +
                                           ": permission denied");

  // A remote template that processing cannot use is refused like one the policy refuses: the
  // embedded one is taken instead.
  ASSERT_TRUE(store_->Write("singbox_config_remote", "not json at all"));
  // A custom domain makes the manager parse the template to inject it, and that is where the text
  // that is not JSON fails. The start then gets as far as running the file again, so the bad
  // template did not end it.
  ASSERT_TRUE(store_->WritePlaintext("custom_bypass_domains", R"(["a.example"])"));
  started = m.Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "singbox: start box: start: fork/exec " +
                                           (program_dir_ / "OrvelRouting").string() +
                                           ": permission denied");
  EXPECT_TRUE(logs_->Has("info", "Using remote singbox config from config store"));
  EXPECT_TRUE(logs_->HasPrefix("warn",
                               "Remote routing template refused: inject bypass domains: parse "
                               "config for domain injection: "));
  EXPECT_TRUE(m.Errors());
  m.Stop();
  EXPECT_TRUE(logs_->Has("warn", "Not running"));
}

TEST_F(ManagerTest, TemplateChoice) {
  auto copy = dir_.path() / "delivered";
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_CONFIG_COPY", copy.string()}});
  // Carries a "$schema" key as its mark and has no "outbounds", the reverse of the embedded
  // template. These two keys later tell which template reached the engine.
  const std::string remote =
      R"({"experimental": {"clash_api": {"external_controller": "[::1]:{{CLASH_API_PORT}}"}},)"
      R"( "$schema": "remote"})";
  // The same template with one extra key, "services", which the policy does not allow.
  const std::string refused =
      R"({"experimental": {"clash_api": {"external_controller": "[::1]:{{CLASH_API_PORT}}"}},)"
      R"( "$schema": "remote", "services": []})";
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // the encrypted entry's value; nullopt: none
    bool damaged;
    bool remote_used;
    // Start of the message that the case must log, or null when the choice has to go unmentioned.
    // A two-byte "{}" is passed over as quietly as a missing entry.
    const char* log;
  } cases[] = {
      {"no entry", std::nullopt, false, false, nullptr},
      {"two bytes", "{}", false, false, nullptr},
      {"remote", remote, false, true, "Using remote singbox config from config store"},
      {"refused", refused, false, false, "Remote routing template refused: services: not allowed"},
      {"unreadable", std::nullopt, true, false, "Failed to read remote singbox config, using "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, including the damaged file. Deleting an entry that
    // does not exist succeeds too, as the first round needs.
    ASSERT_TRUE(store_->Delete("singbox_config_remote"));
    if (c.entry) {
      ASSERT_TRUE(store_->Write("singbox_config_remote", *c.entry));
    }
    // Overwrites the encrypted entry with a single byte, so the entry exists but reading it fails.
    if (c.damaged) test::WriteFile(store_->BaseDir() / "config" / "singbox_config_remote.enc", "x");
    logs_->Clear();
    auto& m = Make();
    auto started = m.Start(Context::Background());
    ASSERT_TRUE(started) << started.error().message();
    m.Stop();
    json doc = json::parse(test::ReadFile(copy));
    EXPECT_EQ(doc.contains("$schema"), c.remote_used);
    EXPECT_EQ(doc.contains("outbounds"), !c.remote_used);
    bool logged_choice = false;
    for (const auto& l : logs_->Lines()) {
      // "Using remote" counts only when the remote template was really used, because it is also
      // logged for a template that is refused afterwards, as StartFailures shows.
      logged_choice = logged_choice || l.msg.starts_with("Failed to read remote") ||
                      l.msg.starts_with("Remote routing template refused") ||
                      (l.msg.starts_with("Using remote") && c.remote_used);
      if (c.log && l.msg.starts_with(c.log)) {
        // Using the remote template is information; every fallback that leaves a message is a
        // warning.
        EXPECT_EQ(l.level, c.remote_used ? "info" : "warn");
      }
    }
    EXPECT_EQ(logged_choice, c.log != nullptr);
  }
}

// The rule that keeps the bypass proxy's own connections out of the tunnel names the process as
// this platform runs it: the program's file name on Linux, where no ".exe" ever matches. Remote
// templates, written once for every platform, are adapted the same way.
TEST_F(ManagerTest, BypassProxyRuleNamesTheProcessAsThisPlatformRunsIt) {
  auto copy = dir_.path() / "delivered";
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_CONFIG_COPY", copy.string()}});
  const std::string linux_name = byedpi::kBinaryName;
  const std::string api =
      R"({"experimental": {"clash_api": {"external_controller": "[::1]:{{CLASH_API_PORT}}"}},)";
  struct Case {
    const char* name;
    std::optional<std::string> remote;
    // Compared as a whole array, so the order of the names counts and names of other programs must
    // stay as they are: ["OrvelBypass.exe", "other.exe"] keeps "other.exe" in second place.
    json process_names;  // of the delivered rule whose outbound is "direct"
  } cases[] = {
      {"embedded", std::nullopt, json::array({linux_name})},
      {"remote",
       api + R"( "route": {"rules": [{"process_name": [ "OrvelBypass.exe","other.exe" ],)"
             R"( "outbound": "direct"}]}})",
       json::array({linux_name, "other.exe"})},
      {"remote, Linux name",
       api + R"( "route": {"rules": [{"process_name": ["OrvelBypass"],)"
             R"( "outbound": "direct"}]}})",
       json::array({linux_name})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Delete("singbox_config_remote"));
    if (c.remote) {
      ASSERT_TRUE(store_->Write("singbox_config_remote", *c.remote));
    }
    auto& m = Make();
    auto started = m.Start(Context::Background());
    ASSERT_TRUE(started) << started.error().message();
    m.Stop();
    json doc = json::parse(test::ReadFile(copy));
    json found;
    for (const auto& rule : doc["route"]["rules"]) {
      // Keeps the last rule that has process names; each template here is expected to hold one
      // such rule.
      if (rule.contains("process_name")) found = rule;
    }
    ASSERT_TRUE(found.is_object()) << "no process rule";
    EXPECT_EQ(found["process_name"], c.process_names);
    EXPECT_EQ(found["outbound"], "direct");
    // Searches the entire delivered text, so a name left unadapted outside the rule found above
    // would be noticed too.
    EXPECT_EQ(test::ReadFile(copy).find("OrvelBypass.exe"), std::string::npos);
  }
}

TEST_F(ManagerTest, FullTunnelOnAndBackAfterItsTimer) {
  PlaceEngine(program_dir_);
  auto& m = Make();
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_EQ(Selections(), Vec(kNormal));

  // One second is enough for the checks that need the tunnel on, and short enough to wait for the
  // real timer to fire.
  auto until = SysClock::now() + 1s;
  auto on = m.EnableFullTunnel(until);
  EXPECT_TRUE(on.Enabled);
  EXPECT_EQ(on.EndTime, until);
  EXPECT_EQ(Selections(), Vec(kFull));
  EXPECT_TRUE(logs_->Has("info", "Full tunnel enabled until " + FormatLocalRFC3339(until, 0)));
  auto query = m.QueryFullTunnel();
  EXPECT_TRUE(query.Enabled);
  EXPECT_EQ(query.EndTime, until);

  // The message appears after the selectors have been switched back, so once it is seen they can
  // be read without further waiting.
  ASSERT_TRUE(logs_->WaitFor("info", "Full tunnel disabled", 5s));
  EXPECT_EQ(Selections(), Vec(kNormal));
  EXPECT_FALSE(m.QueryFullTunnel().Enabled);
  EXPECT_FALSE(m.QueryFullTunnel().EndTime);

  // The switches went out in the mapping's order, both ways.
  std::vector<std::string> puts;
  std::istringstream log(EngineLog());
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("api: PUT ")) puts.push_back(line);
  }
  // Four switches for turning on and four for turning back. Checked with ASSERT because the loop
  // below reads up to index 7.
  ASSERT_EQ(puts.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    // Doubled braces are fmt's escape for single ones. The first expected line is: api: PUT
    // /proxies/direct-or-fulltunnel {"name":"hosting-fulltunnel-urltest"} -> 204.
    EXPECT_EQ(puts[i], fmt::format("api: PUT /proxies/{} {{\"name\":\"{}\"}} -> 204", kSelectors[i],
                                   kFull[i]));
    EXPECT_EQ(puts[i + 4], fmt::format("api: PUT /proxies/{} {{\"name\":\"{}\"}} -> 204",
                                       kSelectors[i], kNormal[i]));
  }
}

TEST_F(ManagerTest, FullTunnelEndTimes) {
  PlaceEngine(program_dir_);
  // A clock that the test moves by hand, which makes differences of one nanosecond testable. It is
  // atomic because the manager may read it from its own threads.
  std::atomic<SysClock::time_point> now{SysClock::now()};
  auto o = Options();
  o.now = [&now] { return now.load(); };
  auto& m = Make(std::move(o));
  ASSERT_TRUE(m.Start(Context::Background()));

  // In the past: rejected, nothing switched.
  auto past = m.EnableFullTunnel(now.load() - 1ns);
  EXPECT_FALSE(past.Enabled);
  EXPECT_FALSE(past.EndTime);
  EXPECT_TRUE(logs_->Has("warn", "Rejected enableFullTunnel - endTime is in the past"));
  EXPECT_EQ(Selections(), Vec(kNormal));

  // Equal to the present: accepted, switched, no timer.
  auto at = now.load();
  auto equal = m.EnableFullTunnel(at);
  EXPECT_TRUE(equal.Enabled);
  EXPECT_EQ(equal.EndTime, at);
  EXPECT_EQ(Selections(), Vec(kFull));
  EXPECT_TRUE(m.QueryFullTunnel().Enabled);
  now = at + 1ns;
  // The query compares the end time with the clock and is already off, although the selectors
  // still point at the full tunnel. Answer and engine state can differ when no timer was armed.
  EXPECT_FALSE(m.QueryFullTunnel().Enabled);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logs_->Has("info", "Full tunnel disabled"));
  EXPECT_EQ(Selections(), Vec(kFull));  // stays until switched back

  // A running period in the past is left alone by a rejected call; a later end re-arms it.
  auto later = now.load() + 1h;
  EXPECT_TRUE(m.EnableFullTunnel(later).Enabled);
  // The false answer describes the refused call only: the hour set just before goes on, as the
  // next line shows.
  EXPECT_FALSE(m.EnableFullTunnel(now.load() - 1s).Enabled);
  EXPECT_EQ(m.QueryFullTunnel().EndTime, later);

  // Ends the period an hour early: the selectors go back at once and the query no longer reports
  // it.
  auto off = m.DisableFullTunnel();
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(Selections(), Vec(kNormal));
  EXPECT_FALSE(m.QueryFullTunnel().Enabled);
}

TEST_F(ManagerTest, StopKeepsTheEndTimeButStopsTheTimer) {
  PlaceEngine(program_dir_);
  auto& m = Make();
  ASSERT_TRUE(m.Start(Context::Background()));
  // Long enough to enable and stop before it runs out; the one-second sleep below then passes the
  // end for certain, so a timer still armed would have logged by then.
  auto until = SysClock::now() + 700ms;
  ASSERT_TRUE(m.EnableFullTunnel(until).Enabled);
  m.Stop();
  EXPECT_EQ(m.QueryFullTunnel().EndTime, until);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(logs_->Has("info", "Full tunnel disabled"));
  EXPECT_FALSE(m.QueryFullTunnel().Enabled);  // past its end
}

TEST_F(ManagerTest, FullTunnelWithoutARunningEngine) {
  auto o = Options();
  // Limits how long each of the four requests can take, since no engine is there to answer them.
  o.request_timeout = 1s;
  auto& m = Make(std::move(o));
  auto until = SysClock::now() + 1h;
  auto on = m.EnableFullTunnel(until);
  // The period counts as enabled even though no selector could be switched. All four are tried:
  // the first failure does not end the loop.
  EXPECT_TRUE(on.Enabled);
  auto errors = logs_->Messages("error");
  ASSERT_EQ(errors.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The text after the last colon comes from the failed connection and is left out of the
    // comparison.
    EXPECT_TRUE(errors[i].starts_with(fmt::format(
        "Failed to switch selector {}: select outbound \"{}\" for \"{}\": Put \"{}/proxies/{}\": ",
        kSelectors[i], kFull[i], kSelectors[i], BaseURL(), kSelectors[i])))
        << errors[i];
  }
  m.DisableFullTunnel();
}

TEST_F(ManagerTest, OverlongErrorLineEndsTheCopyButNotTheEngine) {
  PlaceEngine(program_dir_,
              {{"ORVEL_STANDIN_STDERR_LINES", "1"}, {"ORVEL_STANDIN_LONG_LINE", "70000"}});
  // The long line has 70000 characters, more than the 65536 bytes that a Linux pipe holds by
  // default. If the manager stopped reading there, the engine would block in its write and SetMode
  // could not succeed.
  auto& m = Make();
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_TRUE(m.SetMode("whitelist"));  // the engine keeps writing and serving
  m.Stop();
  std::string copied = StderrLog();
  EXPECT_NE(copied.find(" stderr line 1\n"), std::string::npos);
  // Copying ends at the overlong line, so neither what follows it nor the later request may appear
  // in the file.
  EXPECT_EQ(copied.find("after long line"), std::string::npos);
  EXPECT_EQ(copied.find("api: PATCH"), std::string::npos);
}

TEST_F(ManagerTest, UnopenableErrorLogIsReportedAndTheOutputDiscarded) {
  // A folder with the log's name makes opening fail whatever rights the test runs with, root
  // included.
  std::filesystem::create_directories(store_->LogDir() / "singbox-stderr.log");
  PlaceEngine(program_dir_, {{"ORVEL_STANDIN_STDERR_LINES", "500"}});
  auto& m = Make();
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_TRUE(logs_->Has("warn", "Failed to open singbox-stderr.log: is a directory"));
  // Without a file to write to, the 500 lines still have to be taken from the pipe; the engine
  // answering here shows that it is not held up.
  EXPECT_TRUE(m.SetMode("whitelist"));
  m.Stop();
  EXPECT_TRUE(logs_->Has("info", "Stopped gracefully"));
}

TEST_F(ManagerTest, ExecutableLookupOrder) {
  auto bin = working_dir_ / "bin";
  struct Case {
    std::vector<std::filesystem::path> present;
    std::filesystem::path expected;
  } cases[] = {
      {{program_dir_ / "OrvelRouting", bin / "OrvelRouting"}, program_dir_ / "OrvelRouting"},
      {{program_dir_ / "OrvelRouting.exe", bin / "OrvelRouting"},
       program_dir_ / "OrvelRouting.exe"},
      {{bin / "OrvelRouting.exe", bin / "OrvelRouting"}, bin / "OrvelRouting"},
      {{bin / "OrvelRouting.exe"}, bin / "OrvelRouting.exe"},
  };
  // The folder outranks the suffix: a program with ".exe" in the program folder wins over a plain
  // name in "bin". Within one folder the plain name comes first.
  for (const auto& c : cases) {
    for (const auto& f : {program_dir_ / "OrvelRouting", program_dir_ / "OrvelRouting.exe",
                          bin / "OrvelRouting", bin / "OrvelRouting.exe"}) {
      // Starts each case from empty folders; removing a file that does not exist is no error.
      std::filesystem::remove(f);
    }
    for (const auto& f : c.present) test::WriteExecutable(f, "#!/bin/sh\n");
    auto found = findBinary("OrvelRouting", Options().binary_search);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, c.expected);
  }

  // End to end: with the engine in both places, the one in the program's folder runs.
  PlaceEngine(bin, {{"ORVEL_STANDIN_EXIT_CODE", "9"}});
  // Only this engine serves normally. If the one in "bin" with exit code 9 were picked, the folder
  // in the engine's log would be a different one.
  PlaceEngine(program_dir_);
  auto& m = Make();
  ASSERT_TRUE(m.Start(Context::Background()));
  EXPECT_NE(EngineLog().find(" in " + program_dir_.string() + ","), std::string::npos);
}

// The privileged service runs only programs that sit where it was installed: never one found on
// the search path, never a folder of that name, and "bin" below the working folder only when the
// development mode asks for it.
TEST(ExecutableLookupSecurityTest, NeverThePathNorAFolder) {
  test::TempDir dir;
  const auto program = dir.path() / "program";
  const auto work = dir.path() / "work";
  const auto on_path = dir.path() / "path";
  for (const auto& d : {program, work / "bin", on_path}) std::filesystem::create_directories(d);
  test::WriteExecutable(on_path / "OrvelRouting", "#!/bin/sh\n");
  test::WriteExecutable(work / "bin" / "OrvelRouting", "#!/bin/sh\n");
  std::filesystem::create_directories(program / "OrvelRouting");  // a folder, not a program

  const char* saved = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved_path = saved != nullptr ? saved : "";
  ::setenv("PATH", on_path.c_str(), 1);
  // The installed service's own search (the test program's folder holds no OrvelRouting).
  auto installed = process::FindBinary("OrvelRouting");
  ::setenv("PATH", saved_path.c_str(), 1);
  // The search path has been put back before this line, since a failing ASSERT leaves the test at
  // once and would otherwise pass the changed path on to later tests.
  ASSERT_FALSE(installed) << installed->string();
  EXPECT_EQ(installed.error().message().find(on_path.string()), std::string::npos);

  // Without a working folder the lookup has the program folder alone, where the name belongs to a
  // folder. That counts as not found, and the message still names the expected place.
  auto beside = process::FindBinary("OrvelRouting", process::BinarySearch{program, std::nullopt});
  ASSERT_FALSE(beside) << beside->string();
  EXPECT_EQ(beside.error().message(),
            "exec: \"OrvelRouting\": executable file not found (expected at " +
                (program / "OrvelRouting").string() + ")");

  // With a working folder given, the lookup passes over the folder of that name and goes on to
  // "bin".
  auto development = process::FindBinary("OrvelRouting", process::BinarySearch{program, work});
  ASSERT_TRUE(development) << development.error().message();
  EXPECT_EQ(*development, work / "bin" / "OrvelRouting");
}

TEST(FormatTest, DurationsAndTimes) {
  EXPECT_EQ(FormatDuration(20s), "20s");
  // Fractions are kept without trailing zeros; the readiness error text "not ready after 1.5s"
  // depends on this form.
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(200ms), "200ms");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  auto t = SysClock::from_time_t(1772634953) + 123ms;  // 2026-03-04T14:35:53.123Z
  // The hour and the offset depend on the machine's time zone, so only the form and the
  // milliseconds are fixed.
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(FormatLocalRFC3339(t, 3), form)) << FormatLocalRFC3339(t, 3);
  // With zero digits the decimal point goes as well, which is the form used in the full tunnel
  // message.
  std::regex whole(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(FormatLocalRFC3339(t, 0), whole)) << FormatLocalRFC3339(t, 0);
}

}  // namespace
}  // namespace orvel::singbox
