// Child processes on Windows: standard input and standard error on pipes, the stop through
// taskkill, TerminateProcess, and the job object that kills its members on Close.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "process/child_process.h"
#include "process/find_binary.h"
#include "procgroup/procgroup.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what a child reports.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::optional<process::StreamEnd> end;
  std::optional<process::ExitStatus> exit;

  process::Options Wire(process::Options o) {
    o.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    o.on_stderr_end = [this](process::StreamEnd e) {
      std::lock_guard lock(mu);
      end = e;
    };
    o.on_exit = [this](const process::ExitStatus& s) {
      std::lock_guard lock(mu);
      exit = s;
    };
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool WaitLines(std::size_t n, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Lines().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

process::Options HelperOptions(std::vector<std::string> args) {
  process::Options o;
  o.executable = wintest::HelperPath();
  o.args = std::move(args);
  return o;
}

TEST(ChildProcessWindowsTest, StdinTextComesBackOnStderrAndTaskkillStopsTheChild) {
  Recorder rec;
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  process::Options o = rec.Wire(HelperOptions({"echo-stdin"}));
  // Lines end with CR LF as well as LF; the last one has no line end. Long lines (below the
  // 64 KiB limit) make the text bigger than a pipe buffer.
  std::string text = "first line\r\nsecond line\n";
  std::vector<std::string> expected = {"first line", "second line"};
  for (char c = 'a'; c < 'f'; ++c) {
    expected.push_back(std::string(60000, c));
    text += expected.back() + "\n";
  }
  text += "last";
  expected.push_back("last");
  o.stdin_text = text;
  o.run_ctx = run_ctx;
  auto child = process::ChildProcess::Start(std::move(o));
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_GT((*child)->Pid(), 0);
  // The last line, without its line end, is delivered when the stream ends.
  ASSERT_TRUE(rec.WaitLines(expected.size() - 1, 10s));
  EXPECT_TRUE(test::Alive((*child)->Pid()));

  // The stop sequence: taskkill /F /PID, then the graceful wait.
  bool interrupt_failed = false, graceful = false, forced = false;
  process::StopHooks hooks;
  hooks.interrupt_failed = [&](const Error&) { interrupt_failed = true; };
  hooks.stopped_gracefully = [&] { graceful = true; };
  hooks.force_kill = [&] { forced = true; };
  process::StopSequence(**child, hooks);
  EXPECT_FALSE(interrupt_failed);
  EXPECT_TRUE(graceful);
  EXPECT_FALSE(forced);
  ASSERT_TRUE((*child)->Finished());
  auto status = (*child)->Status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->cancelled);
  EXPECT_EQ(rec.Lines(), expected);
  EXPECT_FALSE(test::Alive((*child)->Pid()));
}

TEST(ChildProcessWindowsTest, TaskkillEndsTheChildWithAFailingStatus) {
  Recorder rec;
  auto child = process::ChildProcess::Start(rec.Wire(HelperOptions({"sleep", "600000"})));
  ASSERT_TRUE(child) << child.error().message();
  auto interrupted = (*child)->Interrupt();
  ASSERT_TRUE(interrupted) << interrupted.error().message();
  ASSERT_TRUE((*child)->WaitFor(10s));
  auto status = (*child)->Status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->cancelled);
  if (status->exit_code == 0 && test::UnderWine()) {
    GTEST_SKIP() << "wine's taskkill /F ends the process with exit code 0 (Windows' with 1), so "
                    "the unexpected-exit report after a stop cannot be seen under wine";
  }
  // A failing exit that was not cancelled: the managers report it on their error queues.
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->exit_code, 1);
  EXPECT_EQ(status->error.message(), "exit status 1");
}

TEST(ChildProcessWindowsTest, ExitCodesAndSuccess) {
  struct Case {
    std::vector<std::string> args;
    bool success;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {{"exit", "0"}, true, 0, ""},
      {{"exit", "3"}, false, 3, "exit status 3"},
      {{"sleep", "10"}, true, 0, ""},
  };
  for (const Case& c : cases) {
    Recorder rec;
    auto child = process::ChildProcess::Start(rec.Wire(HelperOptions(c.args)));
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->WaitFor(10s));
    auto status = (*child)->Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->success, c.success) << c.args[0];
    EXPECT_EQ(status->exit_code, c.code) << c.args[0];
    EXPECT_EQ(status->error.message(), c.error) << c.args[0];
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.end, process::StreamEnd::kEof) << c.args[0];
  }
}

TEST(ChildProcessWindowsTest, CancellingTheRunContextTerminatesTheChild) {
  Recorder rec;
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  process::Options o = rec.Wire(HelperOptions({"sleep", "600000"}));
  o.run_ctx = run_ctx;
  auto child = process::ChildProcess::Start(std::move(o));
  ASSERT_TRUE(child) << child.error().message();
  cancel();
  ASSERT_TRUE((*child)->WaitFor(10s));
  auto status = (*child)->Status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cancelled);
  EXPECT_FALSE(status->success);
  EXPECT_EQ((*child)->Interrupt().error().message(), "os: process already finished");
}

TEST(ChildProcessWindowsTest, StartFailuresNameTheProgram) {
  process::Options o;
  o.executable = wintest::HelperPath().parent_path() / "no-such-program.exe";
  auto child = process::ChildProcess::Start(std::move(o));
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error().message(), StartsWith("fork/exec "));
  EXPECT_THAT(child.error().message(), HasSubstr("no-such-program.exe: "));
}

TEST(ChildProcessWindowsTest, ArgumentsArriveUnchanged) {
  // The helper's exit code is its second argument: quoting must keep it one argument.
  Recorder rec;
  auto child = process::ChildProcess::Start(rec.Wire(HelperOptions({"exit", "7"})));
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->WaitFor(10s));
  EXPECT_EQ((*child)->Status()->exit_code, 7);
}

TEST(ProcessGroupWindowsTest, CloseKillsMembersAndTheirChildren) {
  auto group = procgroup::New();
  ASSERT_TRUE(group) << group.error().message();
  test::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  auto go_file = dir.path() / "go";
  Recorder rec;
  auto child = process::ChildProcess::Start(
      rec.Wire(HelperOptions({"spawn", pid_file.string(), go_file.string()})));
  ASSERT_TRUE(child) << child.error().message();
  DWORD pid = static_cast<DWORD>((*child)->Pid());
  // The member joins the job before it starts its own child (it waits for the go file), so the
  // grandchild is a member too.
  auto added = (*group)->Add(static_cast<int>(pid));
  ASSERT_TRUE(added) << added.error().message();
  std::ofstream(go_file) << "go";

  DWORD grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream in(pid_file);
    in >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(grandchild, 0u) << "the helper did not report its child";
  ASSERT_TRUE(test::Alive(pid));
  ASSERT_TRUE(test::Alive(grandchild));

  ASSERT_TRUE((*group)->Close());
  EXPECT_TRUE(test::WaitProcessGone(pid, 10s));
  EXPECT_TRUE(test::WaitProcessGone(grandchild, 10s));
  EXPECT_TRUE((*child)->WaitFor(10s));
  EXPECT_TRUE((*group)->Close());  // a second Close does nothing
}

TEST(ProcessGroupWindowsTest, AddFailuresCarryTheProcessId) {
  auto group = procgroup::New();
  ASSERT_TRUE(group);
  // Process ids are multiples of 4; this one never exists.
  auto added = (*group)->Add(0x7FFFFFF3);
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().message(), StartsWith("procgroup: OpenProcess(2147483635): "));

  Recorder rec;
  auto child = process::ChildProcess::Start(rec.Wire(HelperOptions({"sleep", "600000"})));
  ASSERT_TRUE(child);
  ASSERT_TRUE((*group)->Close());
  added = (*group)->Add((*child)->Pid());
  ASSERT_FALSE(added);
  EXPECT_THAT(
      added.error().message(),
      StartsWith(fmt::format("procgroup: AssignProcessToJobObject({}): ", (*child)->Pid())));
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST(FindBinaryWindowsTest, ProgramPathAndExeSuffix) {
  auto self = process::ProgramPath();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "process_windows_test.exe");
  // "orvel_win_helper" is found in the program's folder with ".exe" appended.
  process::BinarySearch where;
  where.program_dir = self->parent_path();
  auto found = process::FindBinary("orvel_win_helper", where);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->filename(), "orvel_win_helper.exe");
}

}  // namespace
}  // namespace orvel
