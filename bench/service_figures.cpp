// Figures of the real service program driven over its control channel, with the stand-in engine
// and bypass proxy (which answer at once): how long a connect takes, how often the idle service
// wakes up, how much memory it holds when idle, its CPU time per connect and disconnect over a long
// soak, and (as root) how long a network change takes to bring the engine back on the new
// network. Prints "figure <name> <value>" lines on standard output (scripts/bench.sh reads them)
// and a readable account on standard error.
//   service_figures SERVICE STANDIN_DIR [CYCLES] [IDLE_SECONDS] [SOAK_CYCLES]
// Run as root it moves into a network namespace of its own first, so the service's reset of
// established connections cannot touch the machine's; there it gives the service a network of
// its own (one end of a pair of Ethernet links, with a default route and a DNS server that
// answers, as a working network has) and changes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "process/child_process.h"
#include "support/discover_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "service_figures: %s\n", what.c_str());
  std::exit(1);
}

void Figure(const std::string& name, double value) {
  std::printf("figure %s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
}

// Wake-ups per thread name: voluntary and involuntary context switches of every thread of `pid`.
std::map<std::string, long> SwitchesByThread(int pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task",
                                                 ec)) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    long switches = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    if (!name.empty()) out[name] += switches;
  }
  return out;
}

// One field of `pid`'s smaps_rollup in kB ("Anonymous:", ...); -1 when absent.
long RollupKb(int pid, const std::string& field) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Private and proportional memory of `pid` in kB (smaps_rollup).
std::pair<long, long> PrivateAndPss(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  std::string key;
  long value = 0, priv = 0, pss = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "Private_Clean:" || key == "Private_Dirty:") priv += value;
    if (key == "Pss:") pss = value;
  }
  return {priv, pss};
}

long ThreadCount(int pid) {
  long n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& t :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    ++n;
  }
  return n;
}

// Threads that gRPC starts and names itself; every other thread is ours.
bool IsGrpcThread(const std::string& name) {
  for (const char* prefix : {"grpc", "timer_manager", "nexting_thread", "event_engine",
                             "default-executo", "resolver-execut"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

struct Wakeups {
  double own_per_s = 0;
  double grpc_per_s = 0;
};

// The idle service's wake-ups over `seconds`, ours and gRPC's; prints each thread name's count.
Wakeups IdleWakeups(int pid, int seconds, const char* situation) {
  auto before = SwitchesByThread(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = SwitchesByThread(pid);
  long own = 0, grpc = 0;
  std::fprintf(stderr, "idle wake-ups over %d s, %s (%ld threads):\n", seconds, situation,
               ThreadCount(pid));
  for (const auto& [name, count] : after) {
    const long woke = count - (before.count(name) ? before[name] : 0);
    (IsGrpcThread(name) ? grpc : own) += woke;
    std::fprintf(stderr, "  %-20s %-5s %ld\n", name.c_str(), IsGrpcThread(name) ? "gRPC" : "ours",
                 woke);
  }
  return {static_cast<double>(own) / seconds, static_cast<double>(grpc) / seconds};
}

// CPU time of `pid` (user and system, its own threads only) in milliseconds.
double CpuMs(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command name (which may hold spaces) in parentheses.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool Run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "service_figures: failed: %s\n", command.c_str());
  return false;
}

// The DNS server of the namespace's network: answers every A question with 192.0.2.1 and every
// other question with no records. The host's resolver configuration names servers the namespace
// cannot reach; with a default route there, each lookup of the service's resolver probe would wait
// for its limit (2 s), as on a network whose DNS server does not answer.
class NamespaceDns {
 public:
  ~NamespaceDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Listens on UDP port 53 of `address` (an address of the namespace).
  bool Start(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    timeval tick{0, 100'000};
    if (fd_ < 0 || ::inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick)) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
      return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

 private:
  void Serve() {
    unsigned char buf[512];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 12) continue;
      // One question: its name (labels up to a zero byte), then type and class.
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && buf[at] != 0) at += buf[at] + 1;
      at += 5;
      if (at > static_cast<std::size_t>(n) || buf[4] != 0 || buf[5] != 1) continue;
      const bool type_a = buf[at - 4] == 0 && buf[at - 3] == 1;
      std::string reply(reinterpret_cast<const char*>(buf), at);
      reply[2] = static_cast<char>(0x80 | (buf[2] & 0x01));  // a response; RD as asked
      reply[3] = static_cast<char>(0x80);                     // RA, no error
      reply[6] = 0;
      reply[7] = type_a ? 1 : 0;  // answers
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      if (type_a) {
        // The question's name (a pointer to offset 12), A, IN, TTL 60, 4 bytes of address.
        const unsigned char answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
        reply.append(reinterpret_cast<const char*>(answer), sizeof(answer));
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               from_len);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Die("usage: service_figures SERVICE STANDIN_DIR [CYCLES] [IDLE_SECONDS] [SOAK_CYCLES]");
  }
  const fs::path service = fs::absolute(argv[1]);
  const fs::path standins = fs::absolute(argv[2]);
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 30;
  const int idle_seconds = argc > 4 ? std::atoi(argv[4]) : 30;
  const int soak_cycles = argc > 5 ? std::atoi(argv[5]) : 1000;
  if (cycles < 1 || idle_seconds < 1 || soak_cycles < 1) {
    Die("CYCLES, IDLE_SECONDS and SOAK_CYCLES must be positive");
  }

  // A mount namespace too, so that the namespace's network can name its own DNS server.
  const bool own_namespace = geteuid() == 0 && unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (own_namespace && std::system("ip link set lo up") != 0) {
    Die("could not bring up lo in the network namespace");
  }

  const orvel::test::TempDir scratch("figures");
  const fs::path root = scratch.path();
  fs::create_directories(root / "work" / "bin");
  fs::create_symlink(standins / "OrvelRouting", root / "work/bin/OrvelRouting");
  fs::create_symlink(standins / "OrvelBypass", root / "work/bin/OrvelBypass");

  orvel::process::Options options;
  options.executable = service;
  options.args = {"run"};
  options.working_dir = root / "work";
  options.extra_env = {{"ORVEL_DATA_DIR", (root / "data").string()}, {"NOTIFY_SOCKET", ""}};
  options.on_stderr_line = [](std::string_view) {};
  auto child = orvel::process::ChildProcess::Start(std::move(options));
  if (!child) Die("start the service: " + child.error().message());
  const int pid = (*child)->Pid();

  std::unique_ptr<orvel::ipc::Client> client = orvel::test::DiscoverService(root / "data", 20s);
  if (!client) Die("the service did not publish service.json within 20 s");
  auto ctx = orvel::Context::Background();

  // Idle wake-ups, first with nobody watching, then with a status stream open as the window has.
  std::this_thread::sleep_for(2s);
  const auto [priv, pss] = PrivateAndPss(pid);
  Figure("service_idle_private_kb", static_cast<double>(priv));
  Figure("service_idle_pss_kb", static_cast<double>(pss));
  const Wakeups alone = IdleWakeups(pid, idle_seconds, "no client");
  Figure("service_idle_own_wakeups_per_s", alone.own_per_s);
  Figure("service_idle_grpc_wakeups_per_s", alone.grpc_per_s);
  {
    auto stream = client->StreamStatus(ctx);
    if (!stream) Die("status stream: " + stream.error().message());
    (void)(*stream)->Recv();
    const Wakeups watched = IdleWakeups(pid, idle_seconds, "a status stream open");
    Figure("service_watched_own_wakeups_per_s", watched.own_per_s);
    Figure("service_watched_grpc_wakeups_per_s", watched.grpc_per_s);
  }

  // Connect latency: the call returns once the tunnel runs.
  std::vector<double> ms;
  for (int i = 0; i < cycles; ++i) {
    const auto start = Clock::now();
    auto connected = client->ConnectVPN(ctx);
    const auto took = Clock::now() - start;
    if (!connected || !connected->success) {
      Die("connect " + std::to_string(i + 1) + " failed: " +
          (connected ? connected->error_message : connected.error().message()));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    auto off = client->Disconnect(ctx);
    if (!off) Die("disconnect: " + off.error().message());
  }
  std::fprintf(stderr, "connect -> running over %d cycles: min %.1f, p10 %.1f, median %.1f, "
               "p90 %.1f, max %.1f ms\n", cycles, *std::min_element(ms.begin(), ms.end()),
               Percentile(ms, 0.1), Percentile(ms, 0.5), Percentile(ms, 0.9),
               *std::max_element(ms.begin(), ms.end()));
  Figure("connect_median_ms", Percentile(ms, 0.5));
  Figure("connect_p10_ms", Percentile(ms, 0.1));
  Figure("connect_p90_ms", Percentile(ms, 0.9));

  // Network change -> the engine running again on the new network: the address and the default
  // route move to another subnet; the service's log says when the new engine runs.
  // A network for the service to detect, and to see change: an Ethernet link (one end of a pair,
  // the other end up so that it has a carrier) with an address and the default route. Made only
  // now, so that the figures above are those of the namespace without one, as before.
  // Its DNS server answers at 10.77.53.53 (an address of the other end, so reachable on either
  // subnet), named in a resolv.conf of the namespace's own.
  NamespaceDns dns;
  const fs::path resolv_conf = root / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 10.77.53.53\n";
  const bool own_network = own_namespace &&
                           Run("ip link add orvelbench0 type veth peer name orvelbench1") &&
                           Run("ip link set orvelbench1 up") &&
                           Run("ip addr add 10.77.53.53/32 dev orvelbench1") &&
                           Run("ip addr add 10.77.0.2/24 dev orvelbench0") &&
                           Run("ip link set orvelbench0 up") &&
                           Run("ip route add default via 10.77.0.1") && dns.Start("10.77.53.53") &&
                           mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                                 nullptr) == 0;
  if (own_namespace && !own_network) {
    std::fprintf(stderr, "service_figures: could not set up the namespace's network\n");
  }
  if (own_network) {
    auto connected = client->ConnectVPN(ctx);
    if (!connected || !connected->success) Die("connect before the network changes failed");
    const fs::path log = root / "data" / "logs" / "service.log";
    std::vector<double> refresh;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(3s);  // longer than the quiet period: no change pending
      std::error_code ec;
      const auto offset = fs::file_size(log, ec);
      const char* to = i % 2 == 0 ? "10.78.0" : "10.77.0";
      const char* from = i % 2 == 0 ? "10.77.0" : "10.78.0";
      const auto start = Clock::now();
      if (!Run(std::string("ip addr add ") + to + ".2/24 dev orvelbench0") ||
          !Run(std::string("ip route replace default via ") + to + ".1 src " + to + ".2") ||
          !Run(std::string("ip addr del ") + from + ".2/24 dev orvelbench0")) {
        Die("could not change the network");
      }
      bool restarted = false;
      const auto until = Clock::now() + 30s;
      while (!restarted && Clock::now() < until) {
        std::ifstream in(log, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(ec ? 0 : offset));
        std::string line;
        while (std::getline(in, line)) {
          if (line.find("SingBox restarted after network change") != std::string::npos) {
            restarted = true;
          }
        }
        if (!restarted) std::this_thread::sleep_for(5ms);
      }
      if (!restarted) {
        std::fprintf(stderr, "network change figure: the engine did not restart within 30 s of a "
                     "change of the test link (see the service's \"Network detected\" lines)\n");
        break;
      }
      refresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::fprintf(stderr, "network change %d -> engine running again: %.0f ms\n", i + 1,
                   refresh.back());
    }
    if (refresh.size() == 5) Figure("network_refresh_median_ms", Percentile(refresh, 0.5));
    auto off = client->Disconnect(ctx);
    if (!off) Die("disconnect: " + off.error().message());
    // The soak below runs without it again, as the connects above did.
    Run("ip link del orvelbench0");
    umount2("/etc/resolv.conf", MNT_DETACH);
  } else {
    std::fprintf(stderr, "network change figure skipped: it needs root (a namespace of its own)\n");
  }

  // CPU time of the service over a long soak of connects and disconnects.
  const double cpu_before = CpuMs(pid);
  const auto soak_start = Clock::now();
  // The anonymous memory along the way (heap, allocator arenas, thread stacks, written data of
  // libraries): a leak keeps growing with the cycles. The private figure also counts library code
  // read in by the first connects (the resolver's modules, the HTTP client's TLS library), which
  // levels off at once, and drops while a child is being started (pages shared with the fork).
  const int step = std::max(1, soak_cycles / 10);
  std::string trajectory;
  long anon_warm = -1;
  for (int i = 0; i < soak_cycles; ++i) {
    auto connected = client->ConnectVPN(ctx);
    if (!connected || !connected->success) Die("soak connect " + std::to_string(i + 1) + " failed");
    auto off = client->Disconnect(ctx);
    if (!off) Die("soak disconnect: " + off.error().message());
    if ((i + 1) % step == 0) {
      const long anon = RollupKb(pid, "Anonymous:");
      if (anon_warm < 0) anon_warm = anon;
      trajectory += " " + std::to_string(anon);
    }
  }
  const long anon_end = RollupKb(pid, "Anonymous:");
  std::fprintf(stderr, "soak: anonymous kB every %d cycles:%s\n", step, trajectory.c_str());
  const double cpu = CpuMs(pid) - cpu_before;
  const auto [soak_priv, soak_pss] = PrivateAndPss(pid);
  std::fprintf(stderr, "soak of %d connects and disconnects: %.0f s, service CPU %.0f ms, private "
               "memory after it %ld kB (idle at start %ld kB)\n", soak_cycles,
               std::chrono::duration<double>(Clock::now() - soak_start).count(), cpu, soak_priv,
               priv);
  Figure("soak_cycles", soak_cycles);
  Figure("soak_service_cpu_ms_per_cycle", cpu / soak_cycles);
  Figure("soak_service_private_kb", static_cast<double>(soak_priv));
  Figure("soak_service_anon_kb", static_cast<double>(anon_end));
  // Growth from the first tenth of the soak (past the first connects) to its end.
  Figure("soak_service_anon_growth_kb", static_cast<double>(anon_end - anon_warm));

  (void)client->Shutdown(ctx);
  if (!(*child)->WaitFor(15s)) std::fprintf(stderr, "service_figures: the service did not end\n");
  child->reset();
  return 0;
}
