// The programs of a connection killed outright at each point of its life: the routing engine, the
// bypass proxy and the service itself, while starting, running, with the full tunnel on, and while
// stopping. A kill is SIGKILL on Linux and TerminateProcess on Windows; nothing gets a chance to
// clean up. Afterwards no process of ours may be left, the service's status must tell the truth
// (failed after a child's death) within a second, the next start of what was killed must work
// (the service with a stale service.json and a stale adapter behind it), and no file in the data
// directory may be half-written.
//
// The stand-ins hold the phases open: the engine answers its control API only after a delay (a
// start that is still under way), and answers selector switches slowly (a disconnect that is still
// switching the full tunnel off).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/random.h"
#include "ipc/client.h"
#include "process/child_process.h"
#include "processes.h"
#include "support/program_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using killtest::Proc;
using progtest::ReadFile;
using progtest::WaitUntil;

constexpr int kIdle = 0;
constexpr int kStarting = 1;
constexpr int kRunning = 2;
constexpr int kStopping = 3;
constexpr int kFailed = 4;

const std::string kEngineName = "OrvelRouting";
const std::string kProxyName = "OrvelBypass";

enum class Victim { kEngine, kProxy, kService };
enum class Phase { kStarting, kRunning, kFullTunnel, kStopping };

struct KillCase {
  Victim victim;
  Phase phase;
};

std::string VictimName(Victim v) {
  switch (v) {
    case Victim::kEngine:
      return "Engine";
    case Victim::kProxy:
      return "Proxy";
    case Victim::kService:
      return "Service";
  }
  return "?";
}

std::string PhaseName(Phase p) {
  switch (p) {
    case Phase::kStarting:
      return "Starting";
    case Phase::kRunning:
      return "Running";
    case Phase::kFullTunnel:
      return "FullTunnel";
    case Phase::kStopping:
      return "Stopping";
  }
  return "?";
}

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << VictimName(c.victim) << " in " << PhaseName(c.phase);
}

// A fresh folder: the data directory, and the stand-ins in work/bin where the service's program
// lookup finds them (bin/ under its working folder).
class Scratch {
 public:
  Scratch() {
    root_ = fs::temp_directory_path() / ("orvel-kill-" + std::to_string(RandomUint64()));
    fs::create_directories(root_ / "work" / "bin");
    fs::create_directories(root_ / "data");
    for (const std::string& name : {kEngineName, kProxyName}) {
      const std::string file = name + ORVEL_EXE_SUFFIX;
      fs::copy_file(fs::path(ORVEL_STANDIN_DIR) / file, root_ / "work" / "bin" / file);
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Work() const { return root_ / "work"; }
  fs::path Data() const { return root_ / "data"; }

 private:
  fs::path root_;
};

// The service program in the foreground ("run") on the scratch folder; killed if still running
// when the object goes.
class ServiceRun {
 public:
  ServiceRun(const Scratch& scratch, std::vector<std::pair<std::string, std::string>> env)
      : data_(scratch.Data()) {
    process::Options options;
    options.executable = ORVEL_SERVICE_BINARY;
    options.args = {"run"};
    options.working_dir = scratch.Work();
    options.extra_env = std::move(env);
    options.extra_env.emplace_back("ORVEL_DATA_DIR", scratch.Data().string());
    options.extra_env.emplace_back("NOTIFY_SOCKET", "");
    options.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      stderr_ += std::string(line) + "\n";
    };
    auto child = process::ChildProcess::Start(std::move(options));
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
  }

  bool Started() const { return child_ != nullptr; }
  int Pid() const { return child_->Pid(); }
  process::ChildProcess& Child() { return *child_; }
  std::unique_ptr<ipc::Client> Discover() { return progtest::DiscoverService(data_, kSlow); }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

  // Time limits generous enough for the programs under wine.
  static constexpr auto kSlow = 60s;

 private:
  fs::path data_;
  std::mutex mu_;
  std::string stderr_;
  std::unique_ptr<process::ChildProcess> child_;
};

// The service's current snapshot: the first message of a fresh status stream.
std::optional<ipc::StatusMessage> Snapshot(ipc::Client& client) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto stream = client.StreamStatus(ctx);
  if (!stream) return std::nullopt;
  auto first = (*stream)->Recv();
  stream->reset();
  cancel();
  if (!first) return std::nullopt;
  return *first;
}

int StateNow(ipc::Client& client) {
  auto s = Snapshot(client);
  return s ? s->state : -1;
}

std::optional<Proc> ChildNamed(int parent, const std::string& name) {
  for (const Proc& p : killtest::ChildrenOf(parent)) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

std::string Names(const std::vector<Proc>& procs) {
  std::string out;
  for (const Proc& p : procs) out += p.name + "(" + std::to_string(p.pid) + ") ";
  return out;
}

// What in the data directory shows a write cut short: a temporary left beside its file, a
// service.json that is not the whole record, a log line without its end.
std::vector<std::string> HalfWritten(const fs::path& data) {
  std::vector<std::string> problems;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".part")) {
      problems.push_back("temporary left: " + path.string());
      continue;
    }
    const std::string text = ReadFile(path);
    if (name == "service.json") {
      const auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("grpc_port") ||
          !doc["grpc_port"].is_number_integer() || !doc.contains("pid") ||
          !doc["pid"].is_number_integer()) {
        problems.push_back("service.json is not a whole record: " + text);
      }
    } else if (path.extension() == ".log" && !text.empty() && text.back() != '\n') {
      problems.push_back("log ends inside a line: " + path.string());
    }
  }
  return problems;
}

class KillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  // The stand-ins' settings that hold the case's phase open.
  std::vector<std::pair<std::string, std::string>> PhaseEnv(Phase phase) {
    switch (phase) {
      case Phase::kStarting:
        return {{"ORVEL_STANDIN_DELAY_MS", "4000"}};
      case Phase::kStopping:
        return {{"ORVEL_STANDIN_SELECT_DELAY_MS", "500"}};
      default:
        return {};
    }
  }

  void TearDown() override {
    if (background_.joinable()) background_.join();
  }

  Scratch scratch_;
  std::thread background_;
};

TEST_P(KillTest, LeavesNothingBehindAndTheNextStartIsClean) {
  const KillCase c = GetParam();
  auto service = std::make_unique<ServiceRun>(scratch_, PhaseEnv(c.phase));
  ASSERT_TRUE(service->Started());
  auto client = service->Discover();
  ASSERT_NE(client, nullptr) << "no service.json: " << service->Stderr();
  const int service_pid = service->Pid();

  // Into the phase.
  std::mutex result_mu;
  std::optional<bool> background_ok;  // the answer of the Connect or Disconnect in the background
  auto both_children = [&] {
    return ChildNamed(service_pid, kEngineName) && ChildNamed(service_pid, kProxyName);
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  if (c.phase == Phase::kStarting) {
    background_ = std::thread([&, ctx = ctx] {
      auto connected = client->ConnectVPN(ctx);
      std::lock_guard lock(result_mu);
      background_ok = connected && connected->success;
    });
    // The engine runs and is waited for.
    ASSERT_TRUE(WaitUntil([&] { return both_children() && StateNow(*client) == kStarting; },
                          ServiceRun::kSlow))
        << "no start under way: " << Names(killtest::ChildrenOf(service_pid));
  } else {
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_TRUE(connected->success) << connected->error_message;
    ASSERT_TRUE(both_children()) << Names(killtest::ChildrenOf(service_pid));
    if (c.phase == Phase::kFullTunnel) {
      auto enabled = client->EnableFullTunnel(ctx, std::chrono::system_clock::now() + 5min);
      ASSERT_TRUE(enabled && enabled->enabled);
      auto snap = Snapshot(*client);
      ASSERT_TRUE(snap && snap->state == kRunning && snap->full_tunnel_enabled);
    }
    if (c.phase == Phase::kStopping) {
      background_ = std::thread([&, ctx = ctx] {
        auto disconnected = client->Disconnect(ctx);
        std::lock_guard lock(result_mu);
        background_ok = disconnected && *disconnected;
      });
      ASSERT_TRUE(WaitUntil([&] { return StateNow(*client) == kStopping; }, ServiceRun::kSlow));
      ASSERT_TRUE(ChildNamed(service_pid, kEngineName)) << "the engine is already gone";
    }
  }

  // The kill.
  int victim_pid = service_pid;
  if (c.victim != Victim::kService) {
    auto victim = ChildNamed(service_pid, c.victim == Victim::kEngine ? kEngineName : kProxyName);
    ASSERT_TRUE(victim);
    victim_pid = victim->pid;
  }
  ASSERT_TRUE(killtest::KillNow(victim_pid));
  const auto killed_at = std::chrono::steady_clock::now();

  if (c.victim == Victim::kService) {
    ASSERT_TRUE(service->Child().WaitFor(30s)) << "the killed service still runs";
    // Its children go with it (the kill-on-close job, the parent-death signal).
    EXPECT_TRUE(WaitUntil([&] { return killtest::RunningFrom(scratch_.Work()).empty(); }, 10s))
        << "left running: " << Names(killtest::RunningFrom(scratch_.Work()));
    if (background_.joinable()) background_.join();
    // What the killed service left: its discovery record, whole, naming a process that is gone.
    ASSERT_TRUE(fs::exists(scratch_.Data() / "service.json"));
    EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});
    client.reset();

    // Its next start: a stale adapter of the killed engine is removed at the next connect (where
    // one can be made here), and the new discovery record replaces the stale one.
    const bool stale_adapter = killtest::MakeStaleAdapter("OrvelVPN");
    service = std::make_unique<ServiceRun>(scratch_, PhaseEnv(Phase::kRunning));
    client = service->Discover();
    ASSERT_NE(client, nullptr) << "the service did not start again: " << service->Stderr();
    const auto record =
        nlohmann::json::parse(ReadFile(scratch_.Data() / "service.json"), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.value("pid", 0), service->Pid());
    EXPECT_EQ(StateNow(*client), kIdle);
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success)
        << (connected ? connected->error_message : connected.error().message());
    if (stale_adapter) {
      EXPECT_FALSE(killtest::AdapterExists("OrvelVPN"));
    }
  } else {
    const bool child_death = c.phase != Phase::kStopping;
    if (child_death) {
      // A child died under a connection that is starting or running: failed, within a second.
      ASSERT_TRUE(WaitUntil([&] { return StateNow(*client) == kFailed; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                killed_at + 1s - std::chrono::steady_clock::now())))
          << "state " << StateNow(*client) << " one second after the kill";
      auto snap = Snapshot(*client);
      ASSERT_TRUE(snap);
      EXPECT_FALSE(snap->full_tunnel_enabled);
      // Failed means no tunnel: the engine goes too.
      EXPECT_TRUE(WaitUntil([&] { return !ChildNamed(service_pid, kEngineName); }, 10s));
    } else {
      // The disconnect carries on and ends idle.
      ASSERT_TRUE(WaitUntil(
          [&] {
            std::lock_guard lock(result_mu);
            return background_ok.has_value();
          },
          ServiceRun::kSlow));
      EXPECT_TRUE(*background_ok);
      EXPECT_EQ(StateNow(*client), kIdle);
      EXPECT_FALSE(ChildNamed(service_pid, kEngineName));
    }
    EXPECT_FALSE(killtest::Alive(victim_pid));
    if (background_.joinable()) background_.join();
    if (c.phase == Phase::kStarting) {
      EXPECT_EQ(background_ok, std::optional<bool>(false)) << "the killed start succeeded";
    }
    EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});

    // The next connect starts what was killed again.
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success)
        << (connected ? connected->error_message : connected.error().message());
    EXPECT_EQ(StateNow(*client), kRunning);
    auto engine = ChildNamed(service_pid, kEngineName);
    auto proxy = ChildNamed(service_pid, kProxyName);
    ASSERT_TRUE(engine && proxy) << Names(killtest::ChildrenOf(service_pid));
    EXPECT_NE(c.victim == Victim::kEngine ? engine->pid : proxy->pid, victim_pid);
  }

  // An orderly end leaves nothing running and every file whole.
  auto disconnected = client->Disconnect(ctx);
  ASSERT_TRUE(disconnected && *disconnected);
  EXPECT_EQ(StateNow(*client), kIdle);
  ASSERT_TRUE(client->Shutdown(ctx));
  ASSERT_TRUE(service->Child().WaitFor(60s)) << "the service did not stop";
  EXPECT_EQ(service->Child().Status()->exit_code, 0) << service->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return killtest::RunningFrom(scratch_.Work()).empty(); }, 10s))
      << "left running: " << Names(killtest::RunningFrom(scratch_.Work()));
  EXPECT_FALSE(fs::exists(scratch_.Data() / "service.json"));
  EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});
}

std::vector<KillCase> AllCases() {
  std::vector<KillCase> cases;
  for (Victim v : {Victim::kEngine, Victim::kProxy, Victim::kService}) {
    for (Phase p : {Phase::kStarting, Phase::kRunning, Phase::kFullTunnel, Phase::kStopping}) {
      cases.push_back({v, p});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ProgramAndPhase, KillTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return VictimName(info.param.victim) + "In" +
                                  PhaseName(info.param.phase);
                         });

}  // namespace
}  // namespace orvel
