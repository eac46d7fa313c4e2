// The soak run's driver (scripts/soak.sh): the real service with the stand-in engine and proxy,
// driven over the control channel through CYCLES connections, each with full-tunnel switches and
// network changes in a random order drawn from SEED. It prints the service's open descriptors,
// threads and private memory before and after, and the child processes left, and ends with status
// 1 when an operation did not do what it should.
//
//   soak_driver SERVICE STANDIN_DIR CYCLES SEED
//
// A network change is made as the user's machine makes one: the custom DNS server in the store
// differs from the one the engine runs with, and the system reports a change of its addresses
// (an address added to or removed from the loopback link; this needs root, and soak.sh runs the
// driver in a network namespace of its own). Without root there are no network changes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/store.h"
#include "ipc/client.h"
#include "ipc/state.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using test::ChildrenOf;
using test::Names;
using test::Proc;
using test::RunningFrom;
using test::WaitUntil;

struct Figures {
  long fds = 0;
  long threads = 0;
  long private_kb = 0;
};

long Field(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  long sum = 0;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":"))
      sum += std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return sum;
}

Figures Measure(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Figures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++f.fds;
  }
  f.threads = Field(proc / "status", "Threads");
  f.private_kb =
      Field(proc / "smaps_rollup", "Private_Dirty") + Field(proc / "smaps_rollup", "Private_Clean");
  return f;
}

void Print(const char* when, const Figures& f) {
  std::printf("%-28s fds %4ld  threads %3ld  private %7ld kB\n", when, f.fds, f.threads,
              f.private_kb);
}

// The service's current state; none when it did not answer.
std::optional<State> StateNow(ipc::Client& client) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto stream = client.StreamStatus(ctx);
  if (!stream) return std::nullopt;
  auto first = (*stream)->Recv();
  if (!first) return std::nullopt;
  return first->State;
}

int EnginePid(int service_pid) {
  for (const Proc& p : ChildrenOf(service_pid)) {
    if (p.name == "OrvelRouting") return p.pid;
  }
  return 0;
}

int Run(const fs::path& service_binary, const fs::path& standins, int cycles, unsigned seed) {
  std::printf("soak: %d cycles, seed %u\n", cycles, seed);
  std::fflush(stdout);
  std::mt19937 rng(seed);

  test::TempDir scratch("soak");
  const fs::path root = scratch.path();
  fs::create_directories(root / "work" / "bin");
  fs::create_directories(root / "data");
  for (const char* name : {"OrvelRouting", "OrvelBypass"}) {
    fs::copy_file(standins / name, root / "work" / "bin" / name);
  }
  auto store = config::Store::NewStoreWithDir(root / "data");
  if (!store) {
    std::fprintf(stderr, "soak: store: %s\n", store.error().message().c_str());
    return 1;
  }
  const bool can_change_network = geteuid() == 0;
  if (!can_change_network) std::printf("soak: not root: no network changes\n");

  process::Options options;
  options.executable = service_binary;
  options.args = {"run"};
  options.working_dir = root / "work";
  options.extra_env = {{"ORVEL_DATA_DIR", (root / "data").string()}, {"NOTIFY_SOCKET", ""}};
  auto service = std::make_unique<test::CollectedChild>(std::move(options));
  if (!service->Started()) {
    std::fprintf(stderr, "soak: start the service: %s\n", service->StartError().c_str());
    return 1;
  }
  const int pid = service->Pid();
  auto client = test::DiscoverService(root / "data", 30s);
  if (!client) {
    std::fprintf(stderr, "soak: the service did not publish service.json\n");
    return 1;
  }

  std::map<std::string, int> counts;
  std::vector<std::string> failures;
  auto fail = [&](int cycle, const std::string& what) {
    failures.push_back("cycle " + std::to_string(cycle) + ": " + what);
    std::fprintf(stderr, "soak: cycle %d: %s\n", cycle, what.c_str());
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), 24h);

  bool dns_flip = false;
  int address_serial = 0;
  // One connection: connect, then up to four operations in a random order, then disconnect.
  auto cycle = [&](int n) {
    auto connected = client->ConnectVPN(ctx);
    ++counts["connect"];
    if (!connected || !connected->success) {
      fail(n, "connect: " + (connected ? connected->error_message : connected.error().message()));
      if (StateNow(*client) != State::kIdle) (void)client->Disconnect(ctx);
      return;
    }
    if (StateNow(*client) != State::kRunning) fail(n, "not running after connect");
    std::uniform_int_distribution<int> how_many(0, 4);
    std::uniform_int_distribution<int> which(0, 9);
    for (int i = how_many(rng); i > 0; --i) {
      const int op = which(rng);
      if (op < 4) {
        ++counts["full tunnel on"];
        auto on = client->EnableFullTunnel(ctx, std::chrono::system_clock::now() + 10min);
        if (!on || !on->Enabled) fail(n, "full tunnel on");
      } else if (op < 8) {
        ++counts["full tunnel off"];
        auto off = client->DisableFullTunnel(ctx);
        if (!off || off->Enabled) fail(n, "full tunnel off");
      } else if (can_change_network) {
        ++counts["network change"];
        const int before = EnginePid(pid);
        dns_flip = !dns_flip;
        (void)(*store)->WritePlaintext("custom_dns", dns_flip ? "9.9.9.9" : "1.0.0.1");
        const std::string address = "127.0.3." + std::to_string(1 + address_serial++ % 200);
        const std::string add = "ip addr add " + address + "/32 dev lo";
        const std::string del = "ip addr del " + address + "/32 dev lo";
        if (std::system(add.c_str()) != 0 || std::system(del.c_str()) != 0) {
          fail(n, "ip addr add/del failed");
          continue;
        }
        // The engine is started again with the new server once the change has settled.
        if (!WaitUntil(
                [&] {
                  const int now = EnginePid(pid);
                  return now != 0 && now != before && StateNow(*client) == State::kRunning;
                },
                15s)) {
          fail(n, "the engine was not restarted after the network change");
        }
      }
    }
    auto disconnected = client->Disconnect(ctx);
    ++counts["disconnect"];
    if (!disconnected || !*disconnected) fail(n, "disconnect");
    if (StateNow(*client) != State::kIdle) fail(n, "not idle after disconnect");
  };

  // A few connections first, so that what is made once (the proxy, pools, caches) is made.
  for (int i = 0; i < 5; ++i) cycle(-1 - i);
  const Figures before = Measure(pid);
  Print("before (after 5 warm-up):", before);
  std::fflush(stdout);
  const auto began = std::chrono::steady_clock::now();
  for (int n = 1; n <= cycles; ++n) {
    cycle(n);
    if (n % 100 == 0) {
      char label[64];
      std::snprintf(label, sizeof label, "after %d:", n);
      Print(label, Measure(pid));
      std::fflush(stdout);
    }
  }
  const Figures after = Measure(pid);
  Print("after:", after);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::printf("operations:");
  for (const auto& [name, count] : counts) std::printf(" %s %d;", name.c_str(), count);
  std::printf(" in %lld s\n", static_cast<long long>(seconds.count()));
  std::printf("children of the service while idle: %s\n", Names(ChildrenOf(pid)).c_str());
  std::printf("growth: fds %+ld, threads %+ld, private %+ld kB\n", after.fds - before.fds,
              after.threads - before.threads, after.private_kb - before.private_kb);

  (void)client->Shutdown(ctx);
  const bool ended = service->Process().WaitFor(30s);
  WaitUntil([&] { return RunningFrom(root / "work").empty(); }, 10s);
  const auto status = ended ? service->Process().Status() : std::nullopt;
  std::printf("service ended: %s (exit code %d, signal %d); processes left after it: %s\n",
              ended ? "yes" : "no", status ? status->exit_code : -1, status ? status->signal : 0,
              Names(RunningFrom(root / "work")).c_str());
  std::printf("failures: %zu\n", failures.size());
  const std::string service_stderr = service->Stderr();
  if (!failures.empty() && !service_stderr.empty()) {
    std::printf("service stderr:\n%s", service_stderr.c_str());
  }
  service.reset();
  const bool clean = failures.empty() && ended && status && status->exit_code == 0;
  if (!clean) {
    scratch.Keep();
    std::printf("kept for a look: %s (the service's logs are in data/logs)\n", root.c_str());
  }
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: soak_driver SERVICE STANDIN_DIR CYCLES SEED\n");
    return 2;
  }
  return orvel::Run(argv[1], argv[2], std::atoi(argv[3]),
                    static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
}
