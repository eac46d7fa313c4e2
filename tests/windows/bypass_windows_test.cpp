// The bypass proxy manager on Windows, with a stand-in OrvelBypass.exe: the command line, the
// error output in the log, the stop through taskkill and the report of an unexpected exit.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "byedpi/manager.h"
#include "config/store.h"
#include "logger/logger.h"
#include "orvel_byedpi_embedded.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using ::testing::HasSubstr;

// Gives an empty text when the file cannot be opened, so a missing log shows up as a failed text
// check.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BypassWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *config::Store::NewStoreWithDir(dir_.path());
    factory_ = logger::Factory::NewFactory(dir_.path() / "logs");
    manager_ = byedpi::Manager::New(factory_->NewLogger("byedpi"), store_);
    process::BinarySearch where;
    where.program_dir = wintest::HelperPath().parent_path() / "standins";
    manager_->SetBinarySearch(where);
  }
  void TearDown() override {
    // The manager goes first, while the log it writes to is still open.
    manager_.reset();
    factory_->Close();
  }
  // Closes the logs before reading, so that the file is complete. Call it after the manager's work
  // is done; TearDown then closes the factory a second time.
  std::string Log() {
    factory_->Close();
    return ReadAll(dir_.path() / "logs" / "byedpi.log");
  }

  // Declared first and so destroyed last, after the members whose files lie under it.
  wintest::ScratchDir dir_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<logger::Factory> factory_;
  std::unique_ptr<byedpi::Manager> manager_;
};

TEST_F(BypassWindowsTest, StartsTheFirstStrategyAndStopsThroughTaskkill) {
  auto args_file = dir_.path() / "args.txt";
  manager_->SetExtraEnv({{"ORVEL_STANDIN_ARGS_FILE", args_file.string()}});
  // Zero is no valid child here, so a positive value after Start proves that the callback has
  // already run.
  int started_pid = 0;
  manager_->SetOnStart([&](int pid) { started_pid = pid; });
  auto started = manager_->Start(Context::Background());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_GT(started_pid, 0);
  for (int i = 0; i < 500 && !std::filesystem::exists(args_file); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(args_file));
  std::vector<std::string> args;
  std::istringstream lines(ReadAll(args_file));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  auto strategies = byedpi::ParseStrategies(byedpi::resources::kByedpiStrategies);
  ASSERT_TRUE(strategies && !strategies->empty());
  EXPECT_EQ(args, byedpi::buildArgs(byedpi::replaceFakeZeroesData((*strategies)[0].Command),
                                    manager_->Port()));
  EXPECT_TRUE(manager_->Running());
  EXPECT_TRUE(wintest::ProcessRunning(static_cast<DWORD>(started_pid)));

  auto errors = manager_->Errors();
  manager_->Stop();
  // Checked without waiting: the process must be gone by the time Stop returns.
  EXPECT_FALSE(wintest::ProcessRunning(static_cast<DWORD>(started_pid)));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("stand-in listening"));
  EXPECT_THAT(log, HasSubstr("Stopped gracefully"));
  // Stop closes the queue; what it held before is still there.
  auto exit = errors->TryPop();
  if (!exit && wintest::RunningUnderWine()) {
    GTEST_SKIP() << "start, arguments, log and graceful stop checked; not the exit report: wine's "
                    "taskkill /F ends the process with exit code 0, so the stop is not reported as "
                    "a failing exit as it is on Windows";
  }
  ASSERT_TRUE(exit);
  // On Windows a forced taskkill leaves exit code 1, so even a requested stop arrives as a failing
  // exit.
  EXPECT_EQ(exit->message(), "byedpi: exited: exit status 1");
}

TEST_F(BypassWindowsTest, UnexpectedExitIsReported) {
  manager_->SetExtraEnv({{"ORVEL_STANDIN_EXIT", "3"}});
  ASSERT_TRUE(manager_->Start(Context::Background()));
  auto errors = manager_->Errors();
  ASSERT_TRUE(errors);
  // The exit is noticed some time after Start returns, so this waits instead of polling once.
  auto exit = errors->PopFor(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->message(), "byedpi: exited: exit status 3");
  manager_->Stop();
  EXPECT_THAT(Log(), HasSubstr("Exited with error: exit status 3"));
}

TEST_F(BypassWindowsTest, MissingProgramFailsTheStart) {
  process::BinarySearch nowhere;
  // The scratch folder holds no OrvelBypass.exe, so the failure comes from Start itself and no
  // process is launched.
  nowhere.program_dir = dir_.path();
  manager_->SetBinarySearch(nowhere);
  auto started = manager_->Start(Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "byedpi: find binary: exec: \"OrvelBypass\": executable file not found in $PATH");
}

}  // namespace
}  // namespace orvel
