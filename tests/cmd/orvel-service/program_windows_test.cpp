// The service program's command line on Windows (run from a console, it refuses the service mode)
// and the desktop program's start of the service through the SCM.
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/platform.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/helpers_windows.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

struct ShellRun {
  int exit_code = -1;
  std::vector<std::string> stderr_lines;
};

// Runs bin/orvel-service.exe of this build with `args` and waits for it to end.
ShellRun RunServiceProgram(std::vector<std::string> args) {
  ShellRun run;
  auto self = process::ProgramPath();
  test::CollectedChild child(self->parent_path().parent_path() / "bin" / "orvel-service.exe",
                             std::move(args));
  if (!child.Started()) {
    ADD_FAILURE() << child.StartError();
    return run;
  }
  const auto code = child.WaitExit(30s);
  if (!code) {
    ADD_FAILURE() << "the service program did not end";
    return run;
  }
  run.exit_code = *code;
  run.stderr_lines = child.StderrLines();
  return run;
}

TEST(ServiceProgramWindowsTest, RefusesTheServiceModeFromAConsole) {
  ShellRun run = RunServiceProgram({});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_EQ(run.stderr_lines.size(), 1u);
  // The dispatcher's own reason follows the prefix (on Windows: "The service process could not
  // connect to the service controller.").
  EXPECT_THAT(run.stderr_lines[0], StartsWith("Service error: "));
  EXPECT_GT(run.stderr_lines[0].size(), std::string("Service error: ").size());
}

TEST(ServiceProgramWindowsTest, CommandLine) {
  ShellRun unknown = RunServiceProgram({"start"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.stderr_lines,
              ElementsAre("Unknown command: start", "Usage: orvel-service [run]"));
  ShellRun flag = RunServiceProgram({"--verbose", "run"});
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_THAT(flag.stderr_lines,
              ElementsAre("flag provided but not defined: -verbose", "Usage of orvel-service:"));
}

TEST(EnsureServiceWindowsTest, MissingServiceIsReportedByName) {
  auto started = app::EnsureServiceRunning("OrvelVPN");
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), StartsWith("open service \"OrvelVPN\": "));
  EXPECT_GT(started.error().message().size(), std::string("open service \"OrvelVPN\": ").size());
}

TEST(EnsureServiceWindowsTest, RunningServiceIsLeftAlone) {
  // The RPC service runs on every Windows system, and in every wine prefix.
  auto started = app::EnsureServiceRunning("RpcSs");
  ASSERT_TRUE(started) << started.error().message();
}

}  // namespace
}  // namespace orvel
