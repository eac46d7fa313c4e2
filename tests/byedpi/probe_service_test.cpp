// The service program's search for a working bypass strategy against the simulated DPI box: the
// service runs as a user runs it (a child process driven over the control channel) in the test's
// namespace, with the stand-in engine and bypass proxy; the strategy list and the probe targets
// are in the store as the desktop program writes them. What the service claims (its status) is
// checked against what the box lets through the bypass port the engine was given.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/keys.h"
#include "config/store.h"
#include "dpi_network.h"
#include "ipc/client.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace orvel::bypasstest {
namespace {

using test::ReadFile;
using test::WaitUntil;

const std::vector<std::string> kNames = {"blocked.test", "silent.test"};

// A bypass proxy process of this test's service: its id and command line.
struct ProxyProcess {
  int pid = 0;
  std::vector<std::string> args;
  // The value after "-p": the port it listens on.
  int Port() const {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-p") return std::atoi(args[i + 1].c_str());
    }
    return 0;
  }
  // Its options before the listen options, joined by spaces: the strategy's command.
  std::string Command() const {
    std::string out;
    for (const auto& a : args) {
      if (a == "-i") break;
      out += (out.empty() ? "" : " ") + a;
    }
    return out;
  }
};

// The service program in a data directory of its own, in the test's network namespace (behind the
// DPI box), its status followed on a thread of the test.
class ServiceBehindDpi {
 public:
  ServiceBehindDpi() {
    fs::create_directories(root_ / "work" / "bin");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelRouting",
                       root_ / "work/bin/OrvelRouting");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelBypass", root_ / "work/bin/OrvelBypass");
    auto store = config::Store::NewStoreWithDir(DataDir());
    EXPECT_TRUE(store) << store.error().message();
    if (store) store_ = *store;
  }

  ~ServiceBehindDpi() {
    stop_follow_();
    if (follower_.joinable()) follower_.join();
    if (client_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      (void)client_->Shutdown(ctx);
    }
    if (child_ && child_->Started()) child_->Process().WaitFor(20s);
    client_.reset();
    child_.reset();
  }

  // The store entries the desktop program writes from the remote configuration.
  void Configure(const std::vector<std::pair<std::string, std::string>>& strategies,
                 const std::vector<std::string>& targets) {
    json list = json::array();
    for (const auto& [title, command] : strategies) {
      list.push_back({{"title", title}, {"command", command}});
    }
    json hosts = json::array();
    for (const auto& t : targets) hosts.push_back({{"host", t}, {"port", kServerPort}});
    ASSERT_TRUE(store_->Write(config::keys::kByedpiStrategiesRemote, list.dump()));
    ASSERT_TRUE(store_->Write(config::keys::kByedpiProbeTargets, hosts.dump()));
  }

  config::Store& Store() { return *store_; }
  fs::path DataDir() const { return root_ / "data"; }

  // Starts the program, finds it through service.json and follows its status.
  ipc::Client& Start() {
    process::Options options;
    options.executable = ORVEL_SERVICE_BINARY;
    options.args = {"run"};
    options.working_dir = root_ / "work";
    options.extra_env = {{"ORVEL_DATA_DIR", DataDir().string()},
                         {"NOTIFY_SOCKET", ""},
                         {"ORVEL_STANDIN_CONFIG_COPY", (root_ / "engine.json").string()},
                         {"ORVEL_BYPASS_STANDIN_HOSTS", DpiNetwork::HostsFor(kNames)},
                         // Marks this run's processes, whoever their parent is by now.
                         {"ORVEL_DPI_TEST_RUN", root_.string()}};
    child_ = std::make_unique<test::CollectedChild>(std::move(options));
    EXPECT_TRUE(child_->Started()) << child_->StartError();
    client_ = test::DiscoverService(DataDir(), 20s);
    EXPECT_NE(client_, nullptr) << "no service.json; stderr: " << Stderr();
    if (!client_) return *client_;
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_follow_ = cancel;
    follower_ = std::thread([this, ctx = ctx] {
      auto stream = client_->StreamStatus(ctx);
      if (!stream) return;
      for (;;) {
        auto update = (*stream)->Recv();
        if (!update) return;
        std::lock_guard lock(mu_);
        statuses_.push_back(*update);
        cv_.notify_all();
      }
    });
    return *client_;
  }

  ipc::OperationResult Connect() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto answer = client_->ConnectVPN(ctx);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : ipc::OperationResult{};
  }
  bool Disconnect() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto answer = client_->Disconnect(ctx);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer && *answer;
  }

  // The position of the next status to arrive, for AwaitStatus.
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return statuses_.size();
  }
  // Waits until a status at or after position `from` (by default: the newest one received so far,
  // then every later one) satisfies `pred`; that status, or none when none did within `limit`.
  std::optional<StatusUpdate> AwaitStatus(const std::function<bool(const StatusUpdate&)>& pred,
                                          std::chrono::milliseconds limit,
                                          std::optional<std::size_t> from = std::nullopt) {
    std::unique_lock lock(mu_);
    std::size_t at = from.value_or(statuses_.empty() ? 0 : statuses_.size() - 1);
    std::optional<StatusUpdate> found;
    cv_.wait_for(lock, limit, [&] {
      for (; at < statuses_.size(); ++at) {
        if (pred(statuses_[at])) {
          found = statuses_[at];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Every status received so far.
  std::vector<StatusUpdate> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::string Describe() {
    std::string out;
    for (const auto& s : Statuses()) {
      out += fmt::format("  state={} title=\"{}\" probe={} {}/{}\n", static_cast<int>(s.State),
                         s.Strategy.Title, ProbeStateString(s.Strategy.Probe), s.Strategy.Tried,
                         s.Strategy.Total);
    }
    return out + "byedpi log:\n" + Log("byedpi") + "service log:\n" + Log("service");
  }

  // The bypass port the engine was given.
  int EnginePort() const {
    const json cfg = json::parse(ReadFile(root_ / "engine.json"), nullptr, false);
    if (!cfg.is_object() || !cfg.contains("outbounds")) return 0;
    for (const auto& o : cfg["outbounds"]) {
      if (o.value("tag", "") != "byedpi") continue;
      const auto& port = o["server_port"];
      if (port.is_number()) return port.get<int>();
      if (port.is_string()) return std::atoi(port.get<std::string>().c_str());
    }
    return 0;
  }

  // The bypass proxy processes of this run that are alive now (the main one and any candidates).
  std::vector<ProxyProcess> Proxies() const {
    std::vector<ProxyProcess> out;
    const std::string marker = "ORVEL_DPI_TEST_RUN=" + root_.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm = ReadFile(entry.path() / "comm");
      if (comm != "OrvelBypass\n") continue;
      const std::string stat = ReadFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;  // a zombie
      const std::string env = ReadFile(entry.path() / "environ");
      bool ours = false;
      std::istringstream envs(env);
      for (std::string var; std::getline(envs, var, '\0');) ours = ours || var == marker;
      if (!ours) continue;
      ProxyProcess p;
      p.pid = std::atoi(name.c_str());
      std::istringstream args(ReadFile(entry.path() / "cmdline"));
      std::string a;
      std::getline(args, a, '\0');  // the program
      while (std::getline(args, a, '\0')) p.args.push_back(a);
      out.push_back(p);
    }
    return out;
  }
  // The command of the proxy listening on `port`, or "" when none of this run does.
  std::string CommandOnPort(int port) const {
    for (const auto& p : Proxies()) {
      if (p.Port() == port) return p.Command();
    }
    return "";
  }

  json Remembered() const {
    auto text = store_->Read(config::keys::kByedpiNetworkStrategies);
    if (!text) return json::object();
    return json::parse(*text, nullptr, false);
  }

  std::string Log(const std::string& component) const {
    return ReadFile(DataDir() / "logs" / (component + ".log"));
  }
  std::string Stderr() { return child_ ? child_->Stderr() : ""; }
  ipc::Client& Client() { return *client_; }

 private:
  test::TempDir scratch_{"dpi"};
  fs::path root_ = scratch_.path();
  std::shared_ptr<config::Store> store_;
  std::unique_ptr<test::CollectedChild> child_;
  std::unique_ptr<ipc::Client> client_;
  CancelFunc stop_follow_;
  std::thread follower_;
  std::mutex mu_;  // guards statuses_
  std::condition_variable cv_;
  std::vector<StatusUpdate> statuses_;
};

bool Is(const StatusUpdate& s, ProbeState probe, const std::string& title) {
  return s.Strategy.Probe == probe && s.Strategy.Title == title;
}

class DpiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    net_ = DpiNetwork::Create(&why, &skip);
    if (!net_ && skip) GTEST_SKIP() << why;
    ASSERT_NE(net_, nullptr) << why;
    ASSERT_TRUE(net_->Block("blocked.test"));
    ASSERT_TRUE(net_->Silence("silent.test"));
  }

  // How many handshakes with `name` the server behind the box has answered.
  long Answered(const std::string& name) {
    const auto all = net_->Server().Answered();
    return std::count(all.begin(), all.end(), name);
  }
  // A handshake with blocked.test through the bypass port the engine uses.
  Outcome ThroughTunnel(ServiceBehindDpi& svc) {
    return HandshakeThrough(svc.EnginePort(), "blocked.test", kServerPort, 10s).outcome;
  }

  std::unique_ptr<DpiNetwork> net_;
};

TEST_F(DpiServiceTest, TheFirstWorkingStrategyIsChosenRememberedAndUsedAtTheNextConnect) {
  ServiceBehindDpi svc;
  svc.Configure({{"Whole", "-N"}, {"Cut", "-s3+s"}, {"Cut too", "-d1"}}, {"blocked.test"});
  svc.Start();

  ASSERT_TRUE(svc.Connect().success) << svc.Describe();
  const int port = svc.EnginePort();
  ASSERT_GT(port, 0);
  // The connect does not wait for the probe: the tunnel runs at once with the first of the list.
  const auto found =
      svc.AwaitStatus([](const StatusUpdate& s) { return Is(s, ProbeState::kFound, "Cut"); }, 60s);
  ASSERT_TRUE(found) << svc.Describe();
  EXPECT_EQ(found->State, State::kRunning);
  EXPECT_EQ(found->Strategy.Command, "-s3+s");
  EXPECT_EQ(found->Strategy.Total, 3);
  EXPECT_GE(found->Strategy.Tried, 2);
  // The statuses before it named the first strategy while the probe ran.
  bool first_while_running = false;
  for (const auto& s : svc.Statuses()) {
    first_while_running = first_while_running || Is(s, ProbeState::kRunning, "Whole");
  }
  EXPECT_TRUE(first_while_running) << svc.Describe();

  // The proxy behind the engine's unchanged port now runs it, and gets through the box.
  EXPECT_EQ(svc.EnginePort(), port);
  // (A process started a moment ago may not show its command line yet.)
  EXPECT_TRUE(WaitUntil([&] { return svc.CommandOnPort(port) == "-s3+s"; }, 10s))
      << svc.CommandOnPort(port) << "\n"
      << svc.Describe();
  EXPECT_EQ(ThroughTunnel(svc), Outcome::kServerHello) << svc.Describe();
  // The choice is remembered for this network.
  EXPECT_TRUE(WaitUntil([&] { return !svc.Remembered().empty(); }, 10s));
  const json memory = svc.Remembered();
  ASSERT_TRUE(memory.is_object() && memory.size() == 1) << memory.dump();
  EXPECT_EQ(memory.begin().value().value("title", ""), "Cut") << memory.dump();
  EXPECT_EQ(memory.begin().value().value("command", ""), "-s3+s") << memory.dump();

  // The next connect on this network starts with it, without a probe.
  ASSERT_TRUE(svc.Disconnect());
  const long answered = Answered("blocked.test");
  const std::size_t before_reconnect = svc.Mark();
  ASSERT_TRUE(svc.Connect().success) << svc.Describe();
  const auto again = svc.AwaitStatus(
      [](const StatusUpdate& s) { return s.State == State::kRunning; }, 30s, before_reconnect);
  ASSERT_TRUE(again) << svc.Describe();
  EXPECT_TRUE(Is(*again, ProbeState::kRemembered, "Cut")) << svc.Describe();
  EXPECT_TRUE(WaitUntil([&] { return svc.CommandOnPort(svc.EnginePort()) == "-s3+s"; }, 10s));
  EXPECT_EQ(ThroughTunnel(svc), Outcome::kServerHello) << svc.Describe();
  EXPECT_EQ(Answered("blocked.test"), answered + 1) << "only this test's own handshake";
}

TEST_F(DpiServiceTest, WhenNoneGetsThroughTheFirstIsKept) {
  ServiceBehindDpi svc;
  svc.Configure({{"Whole", "-N"}, {"Late cut", "-s5000"}, {"After the name", "-s1+se"}},
                {"blocked.test"});
  ipc::Client& client = svc.Start();

  ASSERT_TRUE(svc.Connect().success) << svc.Describe();
  const auto none = svc.AwaitStatus(
      [](const StatusUpdate& s) { return s.Strategy.Probe == ProbeState::kNonePassed; }, 60s);
  ASSERT_TRUE(none) << svc.Describe();
  EXPECT_EQ(none->Strategy.Title, "Whole");
  EXPECT_EQ(none->Strategy.Tried, 3);
  EXPECT_EQ(none->Strategy.Total, 3);
  EXPECT_EQ(svc.CommandOnPort(svc.EnginePort()), "-N");
  EXPECT_EQ(ThroughTunnel(svc), Outcome::kReset);

  // Asked for again, the probe reports each candidate's failure and keeps the first.
  std::vector<StrategyResult> results;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
  auto answer = client.ProbeStrategies(ctx, [&](const StrategyResult& r) { results.push_back(r); });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->success) << answer->error_message;
  ASSERT_FALSE(results.empty());
  std::vector<std::string> failed;
  for (const auto& r : results) {
    if (r.Chosen) continue;
    EXPECT_FALSE(r.Passed) << r.Title << ": " << r.Reason;
    EXPECT_NE(r.Reason.find("reset"), std::string::npos) << r.Title << ": " << r.Reason;
    failed.push_back(r.Title);
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"After the name", "Late cut", "Whole"}));
  EXPECT_TRUE(results.back().Chosen);
  EXPECT_EQ(results.back().Title, "Whole");
  EXPECT_EQ(svc.CommandOnPort(svc.EnginePort()), "-N");
}

TEST_F(DpiServiceTest, ANewNetworkIsProbedAndAKnownOneIsNot) {
  ServiceBehindDpi svc;
  svc.Configure({{"Whole", "-N"}, {"Cut", "-s3+s"}}, {"blocked.test"});
  svc.Start();
  ASSERT_TRUE(svc.Connect().success) << svc.Describe();
  ASSERT_TRUE(
      svc.AwaitStatus([](const StatusUpdate& s) { return Is(s, ProbeState::kFound, "Cut"); }, 60s))
      << svc.Describe();
  ASSERT_TRUE(WaitUntil([&] { return svc.Remembered().size() == 1; }, 10s));
  const long probed_once = Answered("blocked.test");
  EXPECT_GE(probed_once, 1) << "the passing candidate's handshake reached the server";

  // Another network: a probe of its own, whose handshakes reach the server again.
  const std::size_t before_change = svc.Mark();
  ASSERT_TRUE(net_->UseNetwork(1));
  ASSERT_TRUE(svc.AwaitStatus(
      [](const StatusUpdate& s) { return s.Strategy.Probe == ProbeState::kRunning; }, 60s,
      before_change))
      << svc.Describe();
  ASSERT_TRUE(
      svc.AwaitStatus([](const StatusUpdate& s) { return Is(s, ProbeState::kFound, "Cut"); }, 60s))
      << svc.Describe();
  EXPECT_GT(Answered("blocked.test"), probed_once);
  EXPECT_TRUE(WaitUntil([&] { return svc.Remembered().size() == 2; }, 10s))
      << svc.Remembered().dump();
  EXPECT_EQ(ThroughTunnel(svc), Outcome::kServerHello) << svc.Describe();

  // Back on the first network: its strategy is known.
  const long probed_twice = Answered("blocked.test");
  const std::size_t before_return = svc.Mark();
  ASSERT_TRUE(net_->UseNetwork(0));
  ASSERT_TRUE(
      svc.AwaitStatus([](const StatusUpdate& s) { return Is(s, ProbeState::kRemembered, "Cut"); },
                      60s, before_return))
      << svc.Describe();
  EXPECT_EQ(Answered("blocked.test"), probed_twice) << "no probe on a known network";
  EXPECT_EQ(svc.Remembered().size(), 2u);
}

TEST_F(DpiServiceTest, ADisconnectDuringAProbeLeavesNoCandidateProxyBehind) {
  ServiceBehindDpi svc;
  // Every candidate's handshake goes unanswered, so the probe lasts until its limits.
  svc.Configure({{"Whole", "-N"},
                 {"Late cut", "-s5000"},
                 {"After the name", "-s1+se"},
                 {"Also after", "-d1+se"}},
                {"silent.test"});
  svc.Start();
  ASSERT_TRUE(svc.Connect().success) << svc.Describe();
  const int port = svc.EnginePort();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = svc.Proxies();
        return std::any_of(all.begin(), all.end(),
                           [&](const ProxyProcess& p) { return p.Port() != port; });
      },
      30s))
      << "no candidate proxy ran\n"
      << svc.Describe();
  const std::size_t before_disconnect = svc.Mark();
  ASSERT_TRUE(svc.Disconnect());

  // Once disconnected, only the tunnel's own proxy is left, on its port.
  std::vector<ProxyProcess> left;
  EXPECT_TRUE(WaitUntil(
      [&] {
        left = svc.Proxies();
        return left.size() == 1;
      },
      15s));
  std::string described;
  for (const auto& p : left) described += fmt::format("{} on {}\n", p.Command(), p.Port());
  ASSERT_EQ(left.size(), 1u) << described << svc.Describe();
  EXPECT_EQ(left[0].Port(), port);
  // And the status no longer says a probe is running.
  EXPECT_TRUE(svc.AwaitStatus(
      [](const StatusUpdate& s) {
        return s.State == State::kIdle && s.Strategy.Probe != ProbeState::kRunning;
      },
      15s, before_disconnect))
      << svc.Describe();
}

}  // namespace
}  // namespace orvel::bypasstest
