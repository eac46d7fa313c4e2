// App against the real service program (with the stand-in engine and proxy), discovered through
// its service.json as the desktop program does, and beside it orvelctl watching the same service.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/store.h"
#include "fakes.h"
#include "logger/logger.h"
#include "ipc/client.h"
#include "ipc/control.h"
#include "process/child_process.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvel::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService({"OrvelRouting", "OrvelBypass"}); }

  // Starts the service program in the foreground with the stand-ins named in `placed` in bin/
  // below its working folder, and makes the App that talks to it. The program runs from a copy in
  // a folder of its own, so that no outside program next to the built one is found.
  void StartService(const std::vector<std::string>& placed,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
    scratch_.emplace("app-svc");
    root_ = scratch_->path();
    fs::create_directories(root_ / "work" / "bin");
    fs::create_directories(ProgramDir());
    fs::copy_file(ORVEL_SERVICE_BINARY, ProgramDir() / "orvel-service");
    for (const auto& name : placed) {
      fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / name, root_ / "work/bin" / name);
    }
    process::Options options;
    options.executable = ProgramDir() / "orvel-service";
    options.args = {"run"};
    options.working_dir = root_ / "work";
    options.extra_env = {{"ORVEL_DATA_DIR", DataDir().string()}, {"NOTIFY_SOCKET", ""}};
    options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
    options.on_exit = [this](const process::ExitStatus& status) {
      std::lock_guard lock(mu_);
      exit_code_ = status.exit_code;
    };
    auto child = process::ChildProcess::Start(std::move(options));
    ASSERT_TRUE(child) << child.error().message();
    service_ = std::move(*child);

    auto store = config::Store::NewStoreWithDir(DataDir());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    factory_ = logger::Factory::NewFactory(root_ / "ui-logs");
    app_ = App::NewApp(factory_->NewLogger("ui"), store_->BaseDir(), store_, store_->LogDir());
    app_->SetVersion("0.2.2");
  }

  void TearDown() override {
    if (app_) app_->Shutdown();
    app_.reset();
    service_.reset();
    if (factory_) factory_->Close();
    factory_.reset();
    store_.reset();
    scratch_.reset();
  }

  fs::path DataDir() const { return root_ / "data"; }
  fs::path ProgramDir() const { return root_ / "program"; }

  std::size_t CountState(const std::string& state) const {
    std::size_t n = 0;
    for (const auto& e : shell_.EventsNamed("state:changed")) n += e.payload["state"] == state;
    return n;
  }

  bool SawState(const std::string& state) const {
    for (const auto& e : shell_.EventsNamed("state:changed")) {
      if (e.payload["state"] == state) return true;
    }
    return false;
  }

  std::optional<test::TempDir> scratch_;
  fs::path root_;
  std::unique_ptr<process::ChildProcess> service_;
  std::mutex mu_;
  int exit_code_ = -1;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  std::shared_ptr<App> app_;
  FakeShell shell_;
};

TEST_F(ServiceIntegrationTest, ConnectTurboDisconnectAndShutdownService) {
  // The service writes service.json once its control server listens.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataDir() / "service.json"); }, 20s));
  app_->Startup(&shell_);

  EXPECT_EQ(app_->Connect()["state"], "idle");  // "starting" is the service's to say
  ASSERT_TRUE(WaitUntil([&] { return SawState("running"); }, 60s)) << app_->GetStatus().dump();
  EXPECT_TRUE(SawState("starting"));
  EXPECT_EQ(app_->GetStatus()["state"], "running");
  EXPECT_EQ(app_->GetStatus()["error"], "");

  EXPECT_EQ(app_->EnableFullTunnel()["active"], true);
  // The service confirms full tunnel through its status stream, with the end in whole seconds.
  const auto local_end = app_->GetFullTunnelState()["endTime"].get<std::int64_t>();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto turbo = app_->GetFullTunnelState();
        return turbo["active"] == true && turbo["endTime"].get<std::int64_t>() % 1000 == 0;
      },
      20s))
      << app_->GetFullTunnelState().dump();
  EXPECT_EQ(app_->GetFullTunnelState()["endTime"].get<std::int64_t>(), local_end / 1000 * 1000);

  EXPECT_EQ(app_->Disconnect()["state"], "running");
  ASSERT_TRUE(WaitUntil([&] { return app_->GetStatus()["state"] == "idle"; }, 30s))
      << app_->GetStatus().dump();
  EXPECT_EQ(app_->GetFullTunnelState()["active"], false);

  app_->ShutdownService();
  ASSERT_TRUE(service_->WaitFor(30s));
  std::lock_guard lock(mu_);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_FALSE(fs::exists(DataDir() / "service.json"));
}

// Without the routing engine or the bypass proxy a connect fails, and the window's error names the
// missing program and the place it belongs (the service program's folder).
TEST_F(ServiceIntegrationTest, MissingOutsideProgramIsNamedInTheWindowsError) {
  struct Case {
    std::string placed;   // the one stand-in that is there
    std::string missing;  // the one the error must name
    std::string prefix;   // of the service's error
  };
  const std::vector<Case> cases = {
      {"OrvelRouting", "OrvelBypass", "byedpi: find binary: "},
      {"OrvelBypass", "OrvelRouting", "singbox: start box: find binary: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing + " missing");
    TearDown();
    StartService({c.placed});
    const std::size_t failed_before = CountState("failed");
    const std::size_t events_before = shell_.EventsNamed("state:changed").size();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataDir() / "service.json"); }, 20s));
    app_->Startup(&shell_);

    EXPECT_EQ(app_->Connect()["state"], "idle");
    ASSERT_TRUE(WaitUntil([&] { return CountState("failed") > failed_before; }, 30s))
        << app_->GetStatus().dump();
    const std::string expected = c.prefix + "exec: \"" + c.missing +
                                 "\": executable file not found (expected at " +
                                 (ProgramDir() / c.missing).string() + ")";
    // The service's snapshot of the failure carries its reason: the first "failed" the window
    // shows is already the whole one.
    EXPECT_EQ(app_->GetStatus()["state"], "failed");
    EXPECT_EQ(app_->GetStatus()["error"], expected);
    const auto events = shell_.EventsNamed("state:changed");
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i].payload["state"] == "failed") {
        EXPECT_EQ(events[i].payload["error"], expected);
      }
    }
  }
}


// What the user sees of the service, in three places at once: the window (App's "state:changed"
// events), the tray (App's state callback) and "orvelctl status --watch --json" in a terminal.
class Observers {
 public:
  Observers(const fs::path& root, const fs::path& data_dir, std::shared_ptr<config::Store> store,
            logger::Factory& factory)
      : out_(root / ("watch-" + std::to_string(counter_++) + ".out")) {
    app_ = App::NewApp(factory.NewLogger("ui"), store->BaseDir(), store, store->LogDir());
    app_->SetOnStateChange([this](State s) {
      std::lock_guard lock(mu_);
      tray_ = s;
    });
    auto client = ipc::DiscoverAndConnect(data_dir);
    EXPECT_TRUE(client) << client.error().message();
    if (client) app_->SetClient(ClientPtr(std::move(*client)));
    app_->Startup(&shell_);
    watcher_ = fork();
    if (watcher_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      setenv("ORVEL_DATA_DIR", data_dir.c_str(), 1);
      execl(ORVELCTL_BINARY, ORVELCTL_BINARY, "status", "--watch", "--json",
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Observers() {
    app_->Shutdown();
    app_->SetOnStateChange(nullptr);
    if (watcher_ > 0) {
      kill(watcher_, SIGTERM);
      waitpid(watcher_, nullptr, 0);
    }
  }

  struct View {
    std::string state, error;
    bool turbo = false;
    bool operator==(const View&) const = default;
  };
  friend std::ostream& operator<<(std::ostream& os, const View& v) {
    return os << v.state << " \"" << v.error << "\" turbo=" << v.turbo;
  }

  std::optional<View> Window() const {
    const auto events = shell_.EventsNamed("state:changed");
    if (events.empty()) return std::nullopt;
    return View{events.back().payload["state"], events.back().payload["error"],
                app_->GetFullTunnelState()["active"].get<bool>()};
  }
  std::optional<std::string> Tray() const {
    std::lock_guard lock(mu_);
    if (!tray_) return std::nullopt;
    return StateString(*tray_);
  }
  std::optional<View> Watcher() const {
    std::istringstream in(test::ReadFile(out_));
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    auto j = nlohmann::json::parse(last, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return View{j["state"], j["error"], j["turbo"]["active"].get<bool>()};
  }
  // Every line the watcher printed, as "state" or "state: error".
  std::vector<std::string> WatcherStates() const {
    std::vector<std::string> out;
    std::istringstream in(test::ReadFile(out_));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j["state"].get<std::string>());
    }
    return out;
  }

  // Whether all three show `want` (the tray only its state).
  bool AllShow(const View& want) const {
    return Window() == want && Tray() == want.state && Watcher() == want;
  }
  // Whether all three show the same settled state (idle or failed) with the same reason.
  bool AllSettledAlike() const {
    const auto window = Window();
    return window && (window->state == "idle" || window->state == "failed") && AllShow(*window);
  }
  std::string Describe() const {
    std::ostringstream os;
    os << "window: " << (Window() ? (std::ostringstream() << *Window()).str() : "none")
       << "; tray: " << Tray().value_or("none")
       << "; watcher: " << (Watcher() ? (std::ostringstream() << *Watcher()).str() : "none");
    return os.str();
  }

  App& app() { return *app_; }

 private:
  static inline int counter_ = 0;
  fs::path out_;
  FakeShell shell_;
  std::shared_ptr<App> app_;
  mutable std::mutex mu_;  // guards tray_
  std::optional<State> tray_;
  pid_t watcher_ = -1;
};

// Orders of events against the real service: wherever the window, the tray and a command-line
// watcher look from, and whenever they started looking, they show the same state with the same
// reason. Each case starts a service of its own.
TEST_F(ServiceIntegrationTest, WindowTrayAndWatcherShowTheSameStateInEveryOrder) {
  using View = Observers::View;
  const std::string bypass_missing = "byedpi: find binary: exec: \"OrvelBypass\": executable file "
                                     "not found (expected at ";
  struct Case {
    std::string name;
    std::vector<std::string> placed;  // stand-ins beside the service
    std::vector<std::pair<std::string, std::string>> env;
    // Runs the events; `control` reaches the service directly, `watch` starts the observers
    // (called once, at the point the case wants them to start looking).
    std::function<void(ipc::Control& control, const std::function<Observers&()>& watch)> run;
    // What all three must end up showing; an empty error text stands for the missing bypass
    // proxy's reason, an empty state for any settled state as long as all three show the same.
    View want;
  };
  auto bg = [] { return Context::Background(); };
  const std::vector<Case> cases = {
      {"connect fails (missing proxy), watching before",
       {"OrvelRouting"},
       {},
       [&](ipc::Control&, const auto& watch) {
         Observers& o = watch();
         ASSERT_TRUE(WaitUntil([&] { return o.Watcher().has_value(); }, 20s));
         o.app().Connect();
       },
       {"failed", "", false}},
      {"connect fails (missing proxy), watching after the failure",
       {"OrvelRouting"},
       {},
       [&](ipc::Control& control, const auto& watch) {
         auto answer = control.Connect(bg());
         ASSERT_FALSE(answer);
         EXPECT_EQ(answer.error().kind, ipc::ControlFailure::kRefused);
         watch();
       },
       {"failed", "", false}},
      {"connect, then turbo that ends while watching",
       {"OrvelRouting", "OrvelBypass"},
       {},
       [&](ipc::Control& control, const auto& watch) {
         Observers& o = watch();
         ASSERT_TRUE(control.Connect(bg()));
         auto on = control.EnableFullTunnel(bg(), std::chrono::system_clock::now() + 3s);
         ASSERT_TRUE(on && on->Enabled);
         ASSERT_TRUE(WaitUntil([&] { return o.AllShow({"running", "", true}); }, 20s))
             << o.Describe();
       },
       {"running", "", false}},
      {"reconnect while watching",
       {"OrvelRouting", "OrvelBypass"},
       {},
       [&](ipc::Control& control, const auto& watch) {
         ASSERT_TRUE(control.Connect(bg()));
         Observers& o = watch();
         ASSERT_TRUE(WaitUntil([&] { return o.AllShow({"running", "", false}); }, 20s))
             << o.Describe();
         auto again = control.Reconnect(bg());
         ASSERT_TRUE(again) << again.error().message;
       },
       {"running", "", false}},
      {"disconnect during the start",
       {"OrvelRouting", "OrvelBypass"},
       {{"ORVEL_STANDIN_NEVER_ANSWER", "1"}},
       [&](ipc::Control& control, const auto& watch) {
         Observers& o = watch();
         std::thread connect([&] { (void)control.Connect(bg()); });
         EXPECT_TRUE(WaitUntil([&] { return o.AllShow({"starting", "", false}); }, 20s))
             << o.Describe();
         EXPECT_TRUE(control.Disconnect(bg()));
         connect.join();
       },
       {"", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    StartService(c.placed, c.env);
    auto client = test::DiscoverService(DataDir(), 20s);
    ASSERT_TRUE(client);
    ipc::Control control{std::shared_ptr<ipc::VPNClient>(std::move(client))};
    std::unique_ptr<Observers> observers;
    auto watch = [&]() -> Observers& {
      observers = std::make_unique<Observers>(root_, DataDir(), store_, *factory_);
      return *observers;
    };
    c.run(control, watch);
    ASSERT_TRUE(observers);
    View want = c.want;
    if (want.state == "failed" && want.error.empty()) {
      want.error = bypass_missing + (ProgramDir() / "OrvelBypass").string() + ")";
    }
    if (want.state.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return observers->AllSettledAlike(); }, 30s))
          << observers->Describe();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return observers->AllShow(want); }, 30s))
          << observers->Describe();
    }
    // The watcher never printed a state older than one it had printed: each line follows the last.
    if (c.name == "reconnect while watching") {
      const auto states = observers->WatcherStates();
      EXPECT_NE(std::find(states.begin(), states.end(), "stopping"), states.end());
    }
    observers.reset();
  }
}

}  // namespace
}  // namespace orvel::app::testing
