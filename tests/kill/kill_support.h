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

#include "adapters.h"
#include "base/context.h"
#include "ipc/client.h"
#include "ipc/state.h"
#include "ipc/status_update.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace orvel {

// Assertions on states print their names.
inline void PrintTo(State s, std::ostream* os) { *os << StateString(s); }

}  // namespace orvel

namespace orvel::killtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Alive;
using test::ChildrenOf;
using test::KillNow;
using test::Names;
using test::Proc;
using test::RunningFrom;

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
    fs::create_directories(Work() / "bin");
    fs::create_directories(Data());
    for (const std::string& name : {kEngineName, kProxyName}) {
      const std::string file = name + ORVEL_EXE_SUFFIX;
      fs::copy_file(fs::path(ORVEL_STANDIN_DIR) / file, Work() / "bin" / file);
    }
  }
  fs::path Root() const { return root_.path(); }
  fs::path Work() const { return Root() / "work"; }
  fs::path Data() const { return Root() / "data"; }

 private:
  test::TempDir root_{"kill"};
};

// The service program in the foreground ("run") on the scratch folder; killed if still running
// when the object goes.
class ServiceRun : public test::CollectedChild {
 public:
  ServiceRun(const Scratch& scratch, std::vector<std::pair<std::string, std::string>> env)
      : CollectedChild(Options(scratch, std::move(env))), data_(scratch.Data()) {
    EXPECT_TRUE(Started()) << StartError();
  }

  std::unique_ptr<ipc::Client> Discover() { return test::DiscoverService(data_, kSlow); }

  // Time limits generous enough for the programs under wine.
  static constexpr auto kSlow = 60s;

 private:
  static process::Options Options(const Scratch& scratch,
                                  std::vector<std::pair<std::string, std::string>> env) {
    process::Options options;
    options.executable = ORVEL_SERVICE_BINARY;
    options.args = {"run"};
    options.working_dir = scratch.Work();
    options.extra_env = std::move(env);
    options.extra_env.emplace_back("ORVEL_DATA_DIR", scratch.Data().string());
    options.extra_env.emplace_back("NOTIFY_SOCKET", "");
    return options;
  }

  fs::path data_;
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
  for (const Proc& p : ChildrenOf(parent)) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}


// The service's and the engine manager's log files, for a failure message.
inline std::string ServiceLogs(const fs::path& data) {
  std::string out;
  for (const char* name : {"service", "singbox", "byedpi"}) {
    out += std::string("--- ") + name + ".log\n" +
           test::ReadFile(data / "logs" / (std::string(name) + ".log"));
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
    const std::string text = test::ReadFile(path);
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
