// Figures of the desktop program as a returning user has it: the window on the main screen with
// the tunnel running, then closed to the tray, then shown again from the tray's menu. Runs the
// real orvel-vpn (and the window program beside it) on a virtual display (Xvfb) with a private
// session bus, and the real service with the stand-in engine and proxy. Prints "figure <name>
// <value>" lines on standard output (scripts/bench.sh reads them) and a readable account on
// standard error:
//   desktop_first_paint_ms      start of the program -> the window shows the running state
//   desktop_show_paint_ms       the tray's Show -> the window shows the running state (median)
//   desktop_shown_pss_mb        the program and every process below it, window shown
//   desktop_hidden_pss_mb       the same, window hidden, after its grace period
//   desktop_hidden_processes    the processes counted then (the program's own included)
//   desktop_hidden_gone_ms      the window closed -> no process below the program
//   desktop_figures VPN SERVICE STANDIN_DIR [SHOW_CYCLES]
// Run as root it moves into a network namespace of its own first, so the service's reset of
// established connections cannot touch the machine's.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "ipc/client.h"
#include "process/child_process.h"
#include "screen.h"
#include "support/collected_child.h"
#include "support/desktop_session_linux.h"
#include "support/discover_service.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray_menu.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "desktop_figures: %s\n", what.c_str());
  std::exit(1);
}

void Figure(const std::string& name, double value) {
  std::printf("figure %s %.3f\n", name.c_str(), value);
  std::fflush(stdout);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using orvel::test::WaitUntil;

// A child process whose standard error is kept; a failed start ends the run.
class Child : public orvel::test::CollectedChild {
 public:
  Child(fs::path executable, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env, fs::path dir)
      : CollectedChild(std::move(executable), std::move(args), std::move(env), std::move(dir)) {
    if (!Started()) Die("start " + StartError());
  }
  ~Child() { Stop(); }
  void Stop() {
    if (!Started()) return;
    (void)Interrupt();
    if (!WaitExit(15s)) {
      Terminate();
      (void)WaitExit(5s);
    }
    Reset();
  }
};

// `pid` and every process below it, breadth first.
std::vector<int> ProcessTree(int pid) {
  std::vector<int> pids{pid};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pids[i]) / "task", ec)) {
      std::ifstream children(task.path() / "children");
      int child = 0;
      while (children >> child) pids.push_back(child);
    }
  }
  return pids;
}

std::string Comm(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

long PssKb(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return -1;
}

// The PSS of `pid` and its descendants in MiB; each process on standard error.
double TreePssMb(int pid, const char* situation, int* count) {
  long total = 0;
  const std::vector<int> pids = ProcessTree(pid);
  std::fprintf(stderr, "memory, %s:\n", situation);
  for (int p : pids) {
    const long kb = PssKb(p);
    if (kb < 0) Die("cannot read the memory of process " + std::to_string(p));
    std::fprintf(stderr, "  %7d %-16s %7ld kB\n", p, Comm(p).c_str(), kb);
    total += kb;
  }
  if (count != nullptr) *count = static_cast<int>(pids.size());
  return static_cast<double>(total) / 1024.0;
}

int CountColour(const orvel::test::Image& image, int r, int g, int b) {
  int count = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* p = image.At(x, y);
      if (std::abs(p[0] - r) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - b) <= 8) ++count;
    }
  }
  return count;
}

// The window shows the running state: the connect ring is green (#52BE80).
bool ShowsRunning(orvel::test::Screen& screen) {
  return CountColour(screen.Capture(), 0x52, 0xBE, 0x80) > 200;
}

// The one-minute load average.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: desktop_figures VPN SERVICE STANDIN_DIR [SHOW_CYCLES]");
  const fs::path vpn = fs::absolute(argv[1]);
  const fs::path service = fs::absolute(argv[2]);
  const fs::path standins = fs::absolute(argv[3]);
  const int cycles = argc > 4 ? std::atoi(argv[4]) : 5;
  if (cycles < 1) Die("SHOW_CYCLES must be positive");
  const auto xvfb = orvel::test::FindProgram("Xvfb");
  const auto dbus = orvel::test::FindProgram("dbus-daemon");
  if (!xvfb || !dbus) Die("Xvfb and dbus-daemon are needed (apt-get install xvfb dbus)");

  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") != 0) {
    Die("could not bring up lo in the network namespace");
  }
  const orvel::test::TempDir scratch("desktop-figures");
  const fs::path root = scratch.path();
  for (const char* sub : {"data/config", "home", "runtime", "work/bin", "x"}) {
    fs::create_directories(root / sub);
  }
  fs::permissions(root / "runtime", fs::perms::owner_all);
  fs::create_symlink(standins / "OrvelRouting", root / "work/bin/OrvelRouting");
  fs::create_symlink(standins / "OrvelBypass", root / "work/bin/OrvelBypass");

  auto display = std::make_unique<orvel::test::Xvfb>(*xvfb, root / "x");
  if (!display->Ready()) Die("Xvfb did not start: " + display->Stderr());
  const std::string display_name = display->Name();
  auto screen = orvel::test::Screen::Open(display_name);
  if (!screen) Die("cannot open display " + display_name);

  auto bus = std::make_unique<orvel::test::SessionBus>(*dbus, root);
  if (!bus->Ready()) Die("dbus-daemon did not start");
  const std::string bus_address = bus->Address();

  Child svc(service, {"run"}, {{"ORVEL_DATA_DIR", (root / "data").string()}, {"NOTIFY_SOCKET", ""}},
            root / "work");
  std::unique_ptr<orvel::ipc::Client> client = orvel::test::DiscoverService(root / "data", 20s);
  if (!client) Die("the service did not publish service.json: " + svc.Stderr());
  auto [ctx, cancel] = orvel::WithTimeout(orvel::Context::Background(), 120s);
  auto connected = client->ConnectVPN(ctx);
  if (!connected || !connected->success) Die("the service did not connect");
  // The welcome has been seen: the store asks only whether the key's file exists.
  std::ofstream(root / "data/config/has_seen_welcome.enc").flush();

  const auto started = Clock::now();
  Child program(vpn, {},
                {{"DISPLAY", display_name},
                 {"ORVEL_DATA_DIR", (root / "data").string()},
                 {"HOME", (root / "home").string()},
                 {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                 {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                 {"XDG_CACHE_HOME", (root / "home/.cache").string()},
                 {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                 {"LANGUAGE", "en_US"},
                 {"LC_ALL", "C.UTF-8"},
                 {"NO_AT_BRIDGE", "1"},
                 {"GDK_BACKEND", "x11"},
                 {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string()}},
                root / "work");
  if (!WaitUntil([&] { return ShowsRunning(*screen) || !program.Running(); }, 90s, 5ms) ||
      !program.Running()) {
    Die("the window did not show the running state within 90 s: " + program.Stderr());
  }
  const double first_paint = Ms(Clock::now() - started);
  std::fprintf(stderr, "first start: the running state painted after %.0f ms\n", first_paint);
  Figure("desktop_first_paint_ms", first_paint);

  std::this_thread::sleep_for(5s);  // the page settles (the settings pane's calls)
  Figure("desktop_shown_pss_mb", TreePssMb(program.Pid(), "window shown", nullptr));

  std::string error;
  auto tray = orvel::test::TrayMenu::Connect(bus_address, &error);
  if (!tray) Die("session bus: " + error);
  std::optional<std::string> owner;
  WaitUntil([&] { return (owner = tray->Owner("example.orvelvpn.desktop")).has_value(); }, 10s);
  if (!owner) Die("the program holds no name on the session bus");

  std::vector<double> show_ms;
  std::vector<double> gone_ms;
  double hidden_pss = 0;
  int hidden_count = 0;
  for (int i = 0; i < cycles; ++i) {
    const auto windows = screen->MappedWindows();
    if (windows.empty() || !screen->CloseWindow(windows.front())) Die("no window to close");
    const auto closed = Clock::now();
    if (!WaitUntil([&] { return ProcessTree(program.Pid()).size() == 1; }, 60s)) {
      Die("processes below the program stayed after the window was closed");
    }
    gone_ms.push_back(Ms(Clock::now() - closed));
    if (i == 0) {
      std::this_thread::sleep_for(3s);
      hidden_pss = TreePssMb(program.Pid(), "window hidden", &hidden_count);
    }
    if (!WaitUntil([&] { return !ShowsRunning(*screen); }, 10s)) Die("the window stayed shown");
    const auto show = Clock::now();
    if (!tray->Click(*owner, "Show")) Die("the tray's Show could not be clicked");
    // On the way: the window's process, WebKit's network and web processes, the window mapped,
    // then its page's white text, then the running state.
    double mapped = -1, text = -1;
    std::vector<std::pair<std::string, double>> spawned;
    if (!WaitUntil(
            [&] {
              const double now_ms = Ms(Clock::now() - show);
              for (int p : ProcessTree(program.Pid())) {
                if (p == program.Pid()) continue;
                const std::string name = Comm(p);
                if (std::none_of(spawned.begin(), spawned.end(),
                                 [&](const auto& s) { return s.first == name; })) {
                  spawned.emplace_back(name, now_ms);
                }
              }
              if (mapped < 0 && !screen->MappedWindows().empty()) mapped = now_ms;
              const orvel::test::Image image = screen->Capture();
              if (text < 0 && CountColour(image, 255, 255, 255) > 300) text = Ms(Clock::now() - show);
              return CountColour(image, 0x52, 0xBE, 0x80) > 200;
            },
            60s, 5ms)) {
      Die("Show did not bring the window back with the running state");
    }
    show_ms.push_back(Ms(Clock::now() - show));
    std::string processes;
    for (const auto& [name, at] : spawned) processes += fmt::format(" {} {:.0f} ms,", name, at);
    std::fprintf(stderr, "cycle %d (load %s): processes gone %.0f ms after closing; Show ->%s "
                 "window mapped %.0f ms, text painted %.0f ms, running state painted %.0f ms\n",
                 i + 1, LoadAverage().c_str(), gone_ms.back(), processes.c_str(), mapped, text,
                 show_ms.back());
    std::this_thread::sleep_for(1s);
  }
  Figure("desktop_hidden_pss_mb", hidden_pss);
  Figure("desktop_hidden_processes", hidden_count);
  Figure("desktop_hidden_gone_ms", Median(gone_ms));
  Figure("desktop_show_paint_ms", Median(show_ms));

  program.Stop();
  auto [end_ctx, end_cancel] = orvel::WithTimeout(orvel::Context::Background(), 30s);
  (void)client->Disconnect(end_ctx);
  client.reset();
  svc.Stop();
  bus.reset();
  screen.reset();
  display.reset();
  return 0;
}
