// App against the real service program (with the stand-in engine and proxy), discovered through
// its service.json as the desktop program does.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/store.h"
#include "fakes.h"
#include "logger/logger.h"
#include "process/child_process.h"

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
  void StartService(const std::vector<std::string>& placed) {
    root_ = fs::temp_directory_path() / ("orvel-app-svc-" + std::to_string(getpid()));
    fs::remove_all(root_);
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
    fs::remove_all(root_);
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

  EXPECT_EQ(app_->Connect()["state"], "starting");
  ASSERT_TRUE(WaitUntil([&] { return SawState("running"); }, 60s)) << app_->GetStatus().dump();
  EXPECT_EQ(app_->GetStatus(), (nlohmann::json{{"state", "running"}, {"error", ""}}));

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

  EXPECT_EQ(app_->Disconnect()["state"], "stopping");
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
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataDir() / "service.json"); }, 20s));
    app_->Startup(&shell_);

    EXPECT_EQ(app_->Connect()["state"], "starting");
    // Two "failed" events at least: one for the connect call's answer, one for the service's
    // snapshot of the same failure, in either order.
    ASSERT_TRUE(WaitUntil([&] { return CountState("failed") >= failed_before + 2; }, 30s))
        << app_->GetStatus().dump();
    const std::string expected = c.prefix + "exec: \"" + c.missing +
                                 "\": executable file not found (expected at " +
                                 (ProgramDir() / c.missing).string() + ")";
    const nlohmann::json shown{{"state", "failed"}, {"error", expected}};
    // Once both have come, the status and the window's last event show the reason.
    EXPECT_TRUE(WaitUntil(
        [&] {
          return app_->GetStatus() == shown &&
                 shell_.EventsNamed("state:changed").back().payload == shown;
        },
        30s))
        << app_->GetStatus().dump();
  }
}

}  // namespace
}  // namespace orvel::app::testing
