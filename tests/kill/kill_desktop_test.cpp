// The desktop program killed outright (SIGKILL) on a virtual display (Xvfb) while the service it
// shows is starting, running, with the full tunnel on, and stopping. The service must carry on
// undisturbed and keep telling the truth, nothing the desktop program started may be left, no file
// in the data directory may be half-written, and the next start of the desktop program must find
// the service and show its state. What the page shows is read from the program's text probe
// (ORVEL_UI_TEXT_PROBE).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "config/store.h"
#include "kill_support.h"
#include "support/desktop_session_linux.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel::killtest {
namespace {

using test::ReadFile;
using test::WaitUntil;

// A child process with its standard error kept; a failed start fails the test.
class Program : public test::CollectedChild {
 public:
  Program(fs::path executable, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env, fs::path working_dir)
      : CollectedChild(std::move(executable), std::move(args), std::move(env),
                       std::move(working_dir)) {
    EXPECT_TRUE(Started()) << StartError();
  }
};

// Every process below `pid`, and `pid` itself.
std::set<int> Tree(int pid) {
  std::set<int> out{pid};
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    for (const Proc& child : ChildrenOf(parent)) {
      if (out.insert(child.pid).second) todo.push_back(child.pid);
    }
  }
  return out;
}

class DesktopKillTest : public ::testing::TestWithParam<Phase> {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed: no display";
    for (const char* sub : {"home", "runtime", "x"}) fs::create_directories(scratch_.Root() / sub);
    fs::permissions(scratch_.Root() / "runtime", fs::perms::owner_all);
    xvfb_ = std::make_unique<test::Xvfb>("/usr/bin/Xvfb", scratch_.Root() / "x");
    ASSERT_TRUE(xvfb_->Ready()) << "Xvfb did not start: " << xvfb_->Stderr();
    display_ = xvfb_->Name();
    auto store = config::Store::NewStoreWithDir(scratch_.Data());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Write("has_seen_welcome", "1"));  // the main screen comes first
  }

  void TearDown() override {
    if (background_.joinable()) background_.join();
    desktops_.clear();
    xvfb_.reset();
  }

  fs::path Probe(int index) const {
    return scratch_.Root() / ("probe-" + std::to_string(index) + ".txt");
  }

  Program& StartDesktop() {
    const int index = static_cast<int>(desktops_.size());
    const fs::path root = scratch_.Root();
    desktops_.push_back(std::make_unique<Program>(
        ORVEL_VPN_BINARY, std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{
            {"DISPLAY", display_},
            {"ORVEL_DATA_DIR", scratch_.Data().string()},
            {"ORVEL_UI_TEXT_PROBE", Probe(index).string()},
            {"HOME", (root / "home").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"XDG_DATA_HOME", (root / "home/.local/share").string()},
            {"XDG_CACHE_HOME", (root / "home/.cache").string()},
            {"XDG_CONFIG_HOME", (root / "home/.config").string()},
            {"LANGUAGE", "en_US"},
            {"LC_ALL", "C.UTF-8"},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
            // Never the machine's systemd: an installed service must not be started by a test.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string()},
        },
        scratch_.Work()));
    return *desktops_.back();
  }

  bool WaitForText(int index, const std::string& text, std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return ReadFile(Probe(index)).find(text) != std::string::npos; }, limit);
  }
  std::string Diagnostics(int index) {
    return "page text:\n" + ReadFile(Probe(index)) + "\nui.log:\n" +
           ReadFile(scratch_.Data() / "logs" / "ui.log") + "\nstderr:\n" +
           desktops_.at(index)->Stderr();
  }

  Scratch scratch_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::string display_;
  std::vector<std::unique_ptr<Program>> desktops_;
  std::thread background_;
};

constexpr const char* kConnectedText = "You're in the Orvel";
constexpr const char* kIdleText = "Not Connected";

TEST_P(DesktopKillTest, ServiceCarriesOnAndTheNextStartShowsItsState) {
  const Phase phase = GetParam();
  ServiceRun service(scratch_, PhaseEnv(phase));
  ASSERT_TRUE(service.Started());
  auto client = service.Discover();
  ASSERT_NE(client, nullptr) << service.Stderr();
  Program& desktop = StartDesktop();
  ASSERT_TRUE(desktop.Started());
  ASSERT_TRUE(WaitForText(0, kIdleText)) << Diagnostics(0);

  // The service into the phase, driven by a second client as the command-line tool would.
  std::mutex result_mu;
  std::optional<bool> background_ok;
  // Joined before the locals it uses go, also when an assertion ends the test early.
  ScopeExit joiner([&] {
    if (background_.joinable()) background_.join();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  if (phase == Phase::kStarting) {
    background_ = std::thread([&, ctx = ctx] {
      auto connected = client->ConnectVPN(ctx);
      std::lock_guard lock(result_mu);
      background_ok = connected && connected->success;
    });
    ASSERT_TRUE(WaitUntil([&] { return StateNow(*client) == State::kStarting; }, 30s));
  } else {
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success);
    if (phase == Phase::kFullTunnel) {
      auto enabled = client->EnableFullTunnel(ctx, std::chrono::system_clock::now() + 5min);
      ASSERT_TRUE(enabled && enabled->Enabled);
    }
    ASSERT_TRUE(WaitForText(0, kConnectedText, 30s)) << Diagnostics(0);
    if (phase == Phase::kStopping) {
      background_ = std::thread([&, ctx = ctx] {
        auto disconnected = client->Disconnect(ctx);
        std::lock_guard lock(result_mu);
        background_ok = disconnected && *disconnected;
      });
      ASSERT_TRUE(WaitUntil([&] { return StateNow(*client) == State::kStopping; }, 30s));
    }
  }

  // The kill, and everything the desktop program had started.
  const int desktop_pid = desktop.Process().Pid();
  const std::set<int> tree = Tree(desktop_pid);
  EXPECT_GT(tree.size(), 1u) << "the web view's processes were not found";
  ASSERT_TRUE(KillNow(desktop_pid));
  ASSERT_TRUE(desktop.Process().WaitFor(10s));
  for (int pid : tree) {
    EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 10s))
        << "process " << pid << " of the killed desktop program is left";
  }

  // The service carries on: a start or a stop under way completes, a connection stays up.
  if (phase == Phase::kStarting || phase == Phase::kStopping) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(result_mu);
          return background_ok.has_value();
        },
        60s));
    EXPECT_TRUE(*background_ok);
  }
  const bool connected = phase != Phase::kStopping;
  auto snap = Snapshot(*client);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->State, connected ? State::kRunning : State::kIdle);
  EXPECT_EQ(snap->FullTunnelOn, phase == Phase::kFullTunnel);
  EXPECT_EQ(ChildNamed(service.Pid(), kEngineName).has_value(), connected);
  EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});

  // The next start finds the service and shows its state.
  Program& next = StartDesktop();
  ASSERT_TRUE(next.Started());
  EXPECT_TRUE(WaitForText(1, connected ? kConnectedText : kIdleText)) << Diagnostics(1);
  const std::string ui_log = ReadFile(scratch_.Data() / "logs" / "ui.log");
  EXPECT_EQ(ui_log.find("Service not found"), std::string::npos) << ui_log;
  (void)next.Process().Interrupt();
  ASSERT_TRUE(next.Process().WaitFor(30s)) << "the desktop program did not end on SIGTERM";
  EXPECT_EQ(next.Process().Status()->exit_code, 0) << next.Stderr();

  // The service's own orderly end leaves nothing behind.
  if (background_.joinable()) background_.join();
  ASSERT_TRUE(client->Shutdown(ctx));
  ASSERT_TRUE(service.Process().WaitFor(60s));
  EXPECT_EQ(service.Process().Status()->exit_code, 0) << service.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return RunningFrom(scratch_.Work()).empty(); }, 10s))
      << "left running: " << Names(RunningFrom(scratch_.Work()));
  EXPECT_EQ(HalfWritten(scratch_.Data()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ServicePhase, DesktopKillTest,
                         ::testing::Values(Phase::kStarting, Phase::kRunning, Phase::kFullTunnel,
                                           Phase::kStopping),
                         [](const ::testing::TestParamInfo<Phase>& info) {
                           return PhaseName(info.param);
                         });

}  // namespace
}  // namespace orvel::killtest
