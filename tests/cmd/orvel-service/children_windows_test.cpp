// The real service program (orvel-service.exe) started by a Windows program, as the SCM or a
// console would: a kill of the service takes its children along (the kill-on-close job), and the
// desktop program's core (App with the real control client) finds it through service.json and
// connects through it.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/shell.h"
#include "base/win32.h"
#include "config/store.h"
#include "ipc/client.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using test::WaitUntil;

// The processes named like the outside programs whose parent is `parent`.
std::vector<DWORD> ChildrenOf(DWORD parent) {
  std::vector<DWORD> out;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    const std::wstring name = entry.szExeFile;
    if (entry.th32ParentProcessID == parent &&
        (name == L"OrvelRouting.exe" || name == L"OrvelBypass.exe")) {
      out.push_back(entry.th32ProcessID);
    }
  }
  return out;
}

// orvel-service.exe run, with a data directory of its own and copies of the stand-ins in the bin
// folder under its working folder, where its program lookup finds them.
class ServiceUnderTest {
 public:
  ServiceUnderTest() {
    const fs::path self = *process::ProgramPath();
    const fs::path build = self.parent_path().parent_path();  // tests/ -> the build folder
    process::Options options;
    options.executable = build / "bin" / "orvel-service.exe";
    options.args = {"run"};
    options.working_dir = scratch_.path();
    fs::create_directories(scratch_.path() / "bin");
    for (const char* name : {"OrvelRouting.exe", "OrvelBypass.exe"}) {
      std::error_code ec;
      fs::copy_file(build / "standins" / name, scratch_.path() / "bin" / name, ec);
      EXPECT_FALSE(ec) << name << ": " << ec.message();
    }
    options.extra_env = {{"ORVEL_DATA_DIR", (scratch_.path() / "data").string()}};
    child_ = std::make_unique<test::CollectedChild>(std::move(options));
    EXPECT_TRUE(child_->Started()) << child_->StartError();
  }

  fs::path DataDir() const { return scratch_.path() / "data"; }
  DWORD Pid() const { return static_cast<DWORD>(child_->Pid()); }
  process::ChildProcess* Child() { return child_->Started() ? &child_->Process() : nullptr; }
  std::string Stderr() { return child_->Stderr(); }

  std::unique_ptr<ipc::Client> Discover() { return test::DiscoverService(DataDir(), 60s); }

 private:
  test::TempDir scratch_;
  std::unique_ptr<test::CollectedChild> child_;
};

TEST(ServiceProgramWindowsTest, KilledServiceTakesItsChildrenAlong) {
  ServiceUnderTest service;
  ASSERT_NE(service.Child(), nullptr);
  auto client = service.Discover();
  ASSERT_NE(client, nullptr) << service.Stderr();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
  auto connected = client->ConnectVPN(ctx);
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(connected->success) << connected->error_message;

  const std::vector<DWORD> children = ChildrenOf(service.Pid());
  ASSERT_EQ(children.size(), 2u) << "the engine and the proxy run as the service's children";
  win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, service.Pid()));
  ASSERT_TRUE(process);
  ASSERT_TRUE(::TerminateProcess(process.get(), 9));
  ASSERT_TRUE(service.Child()->WaitFor(30s));
  for (DWORD pid : children) {
    EXPECT_TRUE(test::WaitProcessGone(pid, 10s)) << "child " << pid << " outlived the service";
  }
}

// A shell without a window that keeps the state events App emits.
class EventShell final : public app::Shell {
 public:
  void EmitEvent(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    if (name == "state:changed") states_.push_back(payload.value("state", ""));
  }
  Result<fs::path> SaveFileDialog(const app::SaveDialogOptions&) override { return fs::path(); }
  Result<> OpenURL(const std::string&) override { return Ok(); }
  void ShowWindow() override {}
  void SetAlwaysOnTop(bool) override {}
  bool AskQuestion(const std::string&, const std::string&) override { return false; }
  void Quit() override {}
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> states_;
};

TEST(DesktopCoreWindowsTest, AppFindsTheServiceThroughServiceJsonAndConnects) {
  ServiceUnderTest service;
  ASSERT_NE(service.Child(), nullptr);
  // The service is up once its discovery file answers.
  ASSERT_NE(service.Discover(), nullptr) << service.Stderr();

  auto store = config::Store::NewStoreWithDir(service.DataDir());
  ASSERT_TRUE(store) << store.error().message();
  auto factory = logger::Factory::NewFactory((*store)->LogDir());
  auto app =
      app::App::NewApp(factory->NewLogger("ui"), service.DataDir(), *store, (*store)->LogDir());
  EventShell shell;
  app->Startup(&shell);
  // The answer is the state the service last published (idle): the window shows only what the
  // service's snapshots say, and "starting" comes with the service's own.
  const nlohmann::json answer = app->Connect();
  EXPECT_EQ(answer.value("state", ""), "idle");
  EXPECT_TRUE(WaitUntil([&] { return app->GetStatus().value("state", "") == "running"; }, 90s))
      << app->GetStatus().dump();
  // App emits the state after it has taken it in, so the event can come a moment after GetStatus
  // reports it.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto states = shell.States();
        return std::find(states.begin(), states.end(), "running") != states.end();
      },
      30s))
      << ::testing::PrintToString(shell.States());

  // The settings screen's probe goes through the Windows control client to the service, which
  // takes it on or refuses it with its own reason: either way the service answered.
  const nlohmann::json probe = app->ProbeStrategies();
  EXPECT_TRUE(probe.value("success", false) ||
              (probe.value("error", "") != "" && probe.value("error", "") != "not_available"))
      << probe.dump();

  app->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return app->GetStatus().value("state", "") == "idle"; }, 60s))
      << app->GetStatus().dump();
  app->ShutdownService();
  app->Shutdown();
  EXPECT_TRUE(service.Child()->WaitFor(60s)) << "the service did not stop on Shutdown";
  EXPECT_FALSE(fs::exists(service.DataDir() / "service.json"));
  factory->Close();
}

// The settings screen's switch and the remote probe targets in the Windows store: the switch as
// plain text the service reads, the targets encrypted, only the entries that fit.
TEST(DesktopCoreWindowsTest, StrategySwitchAndProbeTargetsInTheStore) {
  test::TempDir scratch;
  auto store = config::Store::NewStoreWithDir(scratch.path() / "data");
  ASSERT_TRUE(store) << store.error().message();
  auto factory = logger::Factory::NewFactory((*store)->LogDir());
  auto app = app::App::NewApp(factory->NewLogger("ui"), scratch.path() / "data", *store,
                              (*store)->LogDir());
  auto off = app->Invoke("SetStrategyProbing", nlohmann::json::array({false}));
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off, (nlohmann::json{{"success", true}}));
  EXPECT_EQ((*store)->ReadPlaintext("byedpi_probe").value_or(""), "0");
  EXPECT_EQ(app->ProbeStrategies(), (nlohmann::json{{"success", false}, {"error", "off"}}));
  EXPECT_FALSE(app->Invoke("SetStrategyProbing", nlohmann::json::array({"0"})));

  ASSERT_TRUE(app->ApplyRemoteConfig("", "", 1,
                                     R"([{"host":"a.test","port":443},{"host":"-x","port":443}])"));
  EXPECT_EQ((*store)->Read("byedpi_probe_targets").value_or(""),
            R"([{"host":"a.test","port":443}])");
  EXPECT_FALSE((*store)->ExistsPlaintext("byedpi_probe_targets"));
  app->Shutdown();
  factory->Close();
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Ctrl+C on the console the service shares with us: the foreground mode stops in order (the
// tunnel, its children, service.json) and exits with 0.
TEST(ServiceProgramWindowsTest, CtrlCStopsTheForegroundModeInOrder) {
  test::TempDir scratch;
  const fs::path build = process::ProgramPath()->parent_path().parent_path();
  fs::create_directories(scratch.path() / "bin");
  for (const char* name : {"OrvelRouting.exe", "OrvelBypass.exe"}) {
    fs::copy_file(build / "standins" / name, scratch.path() / "bin" / name);
  }
  const fs::path data = scratch.path() / "data";
  // A console of our own (a test run has none), shared with the service; the event goes to every
  // process on it, and this test ignores it.
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console: " << win::ErrorText(::GetLastError());
  ::SetEnvironmentVariableW(L"ORVEL_DATA_DIR", data.wstring().c_str());
  std::wstring command_line = win::BuildCommandLine(
      (build / "bin" / "orvel-service.exe").wstring(), {L"run"});
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const bool created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                        0, nullptr,
                                        scratch.path().wstring().c_str(), &si, &pi);
  ::SetEnvironmentVariableW(L"ORVEL_DATA_DIR", nullptr);
  // This test survives the Ctrl+C it sends through a handler of its own (not through the "ignore
  // Ctrl+C" flag, which the service would inherit; wine does not let a child take Ctrl+C back).
  ::SetConsoleCtrlHandler(+[](DWORD type) -> BOOL { return type == CTRL_C_EVENT; }, TRUE);
  ASSERT_TRUE(created) << win::ErrorText(::GetLastError());
  win::UniqueHandle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  struct Killer {
    HANDLE h;
    ~Killer() {
      if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) ::TerminateProcess(h, 1);
    }
  } killer{process.get()};

  auto client = test::DiscoverService(data, 60s);
  ASSERT_NE(client, nullptr);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 90s);
  auto connected = client->ConnectVPN(ctx);
  ASSERT_TRUE(connected && connected->success);
  const std::vector<DWORD> children = ChildrenOf(pi.dwProcessId);
  EXPECT_EQ(children.size(), 2u);

  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "GenerateConsoleCtrlEvent: " << win::ErrorText(::GetLastError());
  }
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0)
      << "the service did not stop on Ctrl+C";
  DWORD exit_code = 99;
  ::GetExitCodeProcess(process.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_FALSE(fs::exists(data / "service.json"));
  for (DWORD pid : children) EXPECT_TRUE(test::WaitProcessGone(pid, 10s)) << pid;
  const std::string main_log = test::ReadFile(data / "logs" / "main.log");
  EXPECT_NE(main_log.find("Shutting down..."), std::string::npos) << main_log;
  ::FreeConsole();
}

}  // namespace
}  // namespace orvel
