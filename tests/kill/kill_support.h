// What the kill tests share: the phases of a connection, a scratch folder with the stand-ins, the
// service program run on it, the service's current status, and the check for half-written files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/random.h"
#include "base/state.h"
#include "base/status_update.h"
#include "ipc/client.h"
#include "process/child_process.h"
#include "processes.h"
#include "support/program_support.h"

namespace orvel {

// Assertions on states print their names.
inline void PrintTo(State s, std::ostream* os) { *os << StateString(s); }

}  // namespace orvel

namespace orvel::killtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kEngineName = "OrvelRouting";
inline const std::string kProxyName = "OrvelBypass";

enum class Victim { kEngine, kProxy, kService };
enum class Phase { kStarting, kRunning, kFullTunnel, kStopping };

struct KillCase {
  Victim victim;
  Phase phase;
};

inline std::string VictimName(Victim v) {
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

inline std::string PhaseName(Phase p) {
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

inline void PrintTo(Phase p, std::ostream* os) { *os << PhaseName(p); }

inline void PrintTo(const KillCase& c, std::ostream* os) {
  *os << VictimName(c.victim) << " in " << PhaseName(c.phase);
}

// The stand-ins' settings that hold a phase open: an engine whose control API answers late (a
// start under way) and one that switches selectors slowly (a disconnect switching the full tunnel
// off). Long enough for a test under wine on a busy machine to look around before its kill: the
// start stays under the service's 20 s readiness limit, each switch under its 5 s request limit.
inline std::vector<std::pair<std::string, std::string>> PhaseEnv(Phase phase) {
  switch (phase) {
    case Phase::kStarting:
      return {{"ORVEL_STANDIN_DELAY_MS", "12000"}};
    case Phase::kStopping:
      return {{"ORVEL_STANDIN_SELECT_DELAY_MS", "1000"}};
    default:
      return {};
  }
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
  fs::path Root() const { return root_; }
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

// The service's current snapshot: the first message of a fresh status stream. Under wine the
// test's own connection to the service is now and then dropped by a failed overlapped read
// ("Endpoint read failed: Overlapped I/O incomplete"), which ends the stream with "Stream
// removed"; the channel connects again, so a stream that ends before its first message is
// opened once more before the answer counts as missing.
inline std::optional<StatusUpdate> Snapshot(ipc::Client& client) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto stream = client.StreamStatus(ctx);
    std::string failure;
    if (stream) {
      auto first = (*stream)->Recv();
      stream->reset();
      if (first) return *first;
      failure = "first message: " + first.error().message();
    } else {
      failure = stream.error().message();
    }
    std::cerr << "status stream (attempt " << attempt << "): " << failure << "\n";
    if (attempt == kAttempts || ctx.Done()) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// The service's current state; none when it did not answer.
inline std::optional<State> StateNow(ipc::Client& client) {
  auto s = Snapshot(client);
  if (!s) return std::nullopt;
  return s->State;
}

inline std::string StateText(const std::optional<State>& s) {
  return s ? StateString(*s) : "no answer";
}

inline std::optional<Proc> ChildNamed(int parent, const std::string& name) {
  for (const Proc& p : killtest::ChildrenOf(parent)) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

inline std::string Names(const std::vector<Proc>& procs) {
  std::string out;
  for (const Proc& p : procs) out += p.name + "(" + std::to_string(p.pid) + ") ";
  return out;
}

// The service's and the engine manager's log files, for a failure message.
inline std::string ServiceLogs(const fs::path& data) {
  std::string out;
  for (const char* name : {"service", "singbox", "byedpi"}) {
    out += std::string("--- ") + name + ".log\n" +
           progtest::ReadFile(data / "logs" / (std::string(name) + ".log"));
  }
  return out;
}

// What in the data directory shows a write cut short: a temporary left beside its file, a
// service.json that is not the whole record, a log line without its end.
inline std::vector<std::string> HalfWritten(const fs::path& data) {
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
    const std::string text = progtest::ReadFile(path);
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

}  // namespace orvel::killtest
