/*
 * Runs real child processes, mostly short shell scripts, to check how they are started, fed, read,
 * stopped and reported. Shell builds the options, Sink hooks in callbacks that collect standard
 * error lines, stream ends and exit statuses, and MustStart starts the child. Scripts write to
 * standard error because that is the stream the callbacks deliver. Tests then wait for the exit or
 * for a marker line before they act, so that signals meet a child in a known state. Tests that
 * need a grandchild or sleeper print its pid, so that its end can be checked from outside.
 */
#include "process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace orvel::process {
namespace {

// Collects what a child delivers through the callbacks.
struct Sink {
  // Guards the three lists, since the callbacks can run while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<StreamEnd> ends;
  std::vector<ExitStatus> exits;

  // The callbacks keep a bare pointer to the sink, so it must outlive the child. Tests declare the
  // sink first, which destroys it last.
  void Attach(Options& o) {
    o.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    o.on_stderr_end = [this](StreamEnd end) {
      std::lock_guard lock(mu);
      ends.push_back(end);
    };
    o.on_exit = [this](const ExitStatus& s) {
      std::lock_guard lock(mu);
      exits.push_back(s);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Waits until a line starting with `prefix` arrives and returns the rest of it; "" when none
  // comes within a limit that only a hang runs out of.
  std::string WaitLine(std::string_view prefix) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Searches from the first line each time and removes nothing, so a line that arrived
        // before the call is found as well. With the prefix "pid ", the line "pid 123" gives
        // "123".
        for (const auto& l : lines) {
          if (l.starts_with(prefix)) return l.substr(prefix.size());
        }
      }
      if (std::chrono::steady_clock::now() >= until) return "";
      // Reached with the lock released, so the callbacks can add lines during the pause.
      std::this_thread::sleep_for(10ms);
    }
  }
};

Options Shell(std::string script) {
  Options o;
  o.executable = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

std::unique_ptr<ChildProcess> MustStart(Options o) {
  auto child = ChildProcess::Start(std::move(o));
  // A non-fatal check, because a fatal one can only be used in functions that return void. The
  // caller gets a null pointer and ends its own test with ASSERT_TRUE(child).
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

TEST(ChildProcessTest, StdinTextArrivesAndIsClosed) {
  Sink sink;
  auto o = Shell("cat >&2");
  o.stdin_text = "first\nsecond";
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor(10s));  // cat ends only when standard input is closed
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"first", "second"}));
  // Read directly after WaitFor, so the stream end and the exit must both have been reported by
  // the time it returns.
  ASSERT_EQ(sink.ends.size(), 1u);
  EXPECT_EQ(sink.ends[0], StreamEnd::kEof);
  ASSERT_EQ(sink.exits.size(), 1u);
  EXPECT_TRUE(sink.exits[0].success);
  EXPECT_EQ(sink.exits[0].error.message(), "");
}

TEST(ChildProcessTest, LargeStdinIsWrittenWhileTheChildReads) {
  Sink sink;
  auto o = Shell("wc -c >&2");
  o.stdin_text = std::string(3 * 1024 * 1024, 'x');  // far beyond the pipe's buffer
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child && child->WaitFor(10s));
  ASSERT_EQ(sink.Lines().size(), 1u);
  // The count equals the text only if the writing goes on while the child reads and stops at the
  // exact end: 3 * 1024 * 1024 is 3145728 bytes.
  EXPECT_EQ(std::stol(sink.Lines()[0]), 3 * 1024 * 1024);
}

TEST(ChildProcessTest, ChildThatIgnoresStdinDoesNotHurtTheProgram) {
  Sink sink;
  // The script closes its standard input unread, so the text has nowhere to go. The failed write
  // must not spoil the child's own successful result.
  auto o = Shell("exec 0<&-; echo gone >&2");
  o.stdin_text = std::string(1024 * 1024, 'x');  // the write fails with EPIPE, not SIGPIPE
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child && child->WaitFor(10s));
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"gone"});
  EXPECT_TRUE(child->Status()->success);
}

TEST(ChildProcessTest, ArgumentsWorkingFolderAndEnvironment) {
  test::TempDir dir;
  auto script = dir.path() / "tool";
  test::WriteExecutable(script,
                        "#!/bin/sh\necho \"cwd=$(pwd)\" >&2\necho \"args=$*\" >&2\n"
                        "echo \"env=$ORVEL_PROCESS_TEST_VAR\" >&2\necho out\n");
  Sink sink;
  Options o;
  o.executable = script;
  // "-c" is there to show that arguments reach the tool unchanged and are not taken as options on
  // the way.
  o.args = {"run", "-c", "stdin"};
  o.extra_env = {{"ORVEL_PROCESS_TEST_VAR", "set"}};
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child && child->WaitFor(10s));
  // No working folder was set, so the expected one is the folder of the executable. The script's
  // "out" goes to standard output and must not appear among these lines.
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"cwd=" + dir.path().string(),
                                                    "args=run -c stdin", "env=set"}));
  EXPECT_GT(child->Pid(), 0);
}

TEST(ChildProcessTest, LinesAreSplitAtLineFeedsWithCarriageReturnsDropped) {
  Sink sink;
  // A carriage return is dropped only directly before a line feed. The first printf ends in "c\r"
  // without a line feed, so it joins the second one's "d\re" into one line that keeps both
  // returns. "tail" has no line feed at all and is delivered when the stream ends.
  auto o = Shell(R"(printf 'a\r\nb\n\nc\r' >&2; printf 'd\re\n' >&2; printf tail >&2)");
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child && child->WaitFor(10s));
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"a", "b", "", "c\rd\re", "tail"}));
}

TEST(ChildProcessTest, LongestLineIsDeliveredWhole) {
  Sink sink;
  auto o = Shell("head -c 65536 /dev/zero | tr '\\0' x >&2; echo >&2; echo next >&2");
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child && child->WaitFor(10s));
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The script writes 65536 characters, exactly the limit; the line feed that follows does not
  // count towards it. One more byte is the case of the next test.
  EXPECT_EQ(lines[0], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(sink.ends, std::vector<StreamEnd>{StreamEnd::kEof});
}

TEST(ChildProcessTest, OverlongLineEndsDeliveryButTheStreamIsDrained) {
  Sink sink;
  // After the over-long line the child writes far more than a pipe holds; it would block for good
  // if the rest were not read.
  auto o = Shell(
      "echo before >&2; head -c 65537 /dev/zero | tr '\\0' x >&2; echo >&2; "
      "head -c 4000000 /dev/zero >&2; echo after >&2; exit 0");
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child && child->WaitFor(20s));
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"before"});
  // The stream end is reported once, for the long line; reaching the real end of the stream adds
  // no kEof. The "after" line is read but not delivered.
  EXPECT_EQ(sink.ends, std::vector<StreamEnd>{StreamEnd::kLineTooLong});
  EXPECT_TRUE(child->Status()->success);
}

TEST(ChildProcessTest, ExitStatusTexts) {
  struct Case {
    const char* script;
    bool success;
    // The exit code is -1 when a signal ended the child; the signal then appears only in the error
    // text.
    int code;
    const char* error;
  } cases[] = {
      {"exit 0", true, 0, ""},
      {"exit 3", false, 3, "exit status 3"},
      {"kill -KILL $$", false, -1, "signal: killed"},
      {"kill -TERM $$", false, -1, "signal: terminated"},
      {"kill -INT $$", false, -1, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = MustStart(Shell(c.script));
    ASSERT_TRUE(child && child->WaitFor(10s));
    auto status = child->Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->success, c.success);
    EXPECT_EQ(status->exit_code, c.code);
    EXPECT_EQ(status->error.message(), c.error);
    // A death by signal alone does not count as cancelled; here the script kills itself and no run
    // context is involved.
    EXPECT_FALSE(status->cancelled);
  }
}

TEST(ChildProcessTest, StartFailures) {
  test::TempDir dir;
  auto plain = dir.path() / "not-executable";
  // A plain stream creates the file without execute permission. The temporary is closed at the end
  // of the statement, so the file is complete before it is used.
  std::ofstream(plain) << "data";
  struct Case {
    std::filesystem::path exe;
    // When set, this folder is the one at fault: /bin/sh exists, so the error must name the chdir
    // and its folder, not the executable.
    std::optional<std::filesystem::path> dir;
    std::string error;
  } cases[] = {
      {dir.path() / "missing", std::nullopt,
       "fork/exec " + (dir.path() / "missing").string() + ": no such file or directory"},
      {plain, std::nullopt, "fork/exec " + plain.string() + ": permission denied"},
      {"/bin/sh", dir.path() / "nowhere",
       "chdir " + (dir.path() / "nowhere").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    Options o;
    o.executable = c.exe;
    o.working_dir = c.dir;
    auto child = ChildProcess::Start(std::move(o));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.error);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Start, which must then return the context's error instead of a child.
  cancel();
  auto o = Shell("exit 0");
  o.run_ctx = ctx;
  auto child = ChildProcess::Start(std::move(o));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "context canceled");
}

TEST(ChildProcessTest, CancellingTheRunContextKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Sink sink;
  auto o = Shell("sleep 30 & echo \"grandchild $!\" >&2; wait");
  o.run_ctx = ctx;
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child);
  // When no line came, WaitLine returns "" and atoi gives 0, which the next check catches.
  int grandchild = std::atoi(sink.WaitLine("grandchild ").c_str());
  ASSERT_GT(grandchild, 0);
  // Shows that the child is still running before the cancel, so the exit that follows is caused by
  // it.
  EXPECT_FALSE(child->WaitFor(100ms));
  cancel();
  ASSERT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Status()->error.message(), "signal: killed");
  EXPECT_TRUE(child->Status()->cancelled);
  // The sleep would last 30 s by itself and would survive the death of its shell, so its end
  // within 5 s shows that the kill reached the whole group.
  EXPECT_TRUE(test::WaitProcessGone(grandchild, 5s));
}

TEST(ChildProcessTest, StopSequenceEndsGracefullyOnInterrupt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto o = Shell(
      "trap 'echo stopped by TERM >&2; exit 0' TERM; echo trap set >&2; "
      "while :; do sleep 0.05; done");
  o.run_ctx = ctx;
  Sink sink;
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child);
  // Wait until the trap is in place; a TERM sent earlier would end the shell by its default
  // action. The loop sleeps only briefly because a shell runs a trap after the current command has
  // finished.
  ASSERT_EQ(sink.WaitLine("trap "), "set");
  std::vector<std::string> events;
  StopHooks hooks{
      .interrupt_failed =
          [&](const Error& e) { events.push_back("interrupt failed: " + e.message()); },
      .stopped_gracefully = [&] { events.push_back("graceful"); },
      .graceful_timeout = [&] { events.push_back("timeout"); },
      .force_kill = [&] { events.push_back("force"); },
      .kill_timeout = [&] { events.push_back("kill timeout"); },
  };
  // The graceful limit is far longer than the script needs, so a slow machine does not turn this
  // into the timeout case.
  StopSequence(*child, hooks, {.graceful = 30s, .kill = 3s});
  EXPECT_EQ(events, std::vector<std::string>{"graceful"});
  EXPECT_TRUE(child->Status()->success);
  // The context was never cancelled, and an exit after the interrupt must not be reported as a
  // cancellation.
  EXPECT_FALSE(child->Status()->cancelled);
  EXPECT_EQ(sink.WaitLine("stopped by "), "TERM");
}

TEST(ChildProcessTest, StopSequenceKillsAChildThatIgnoresTheInterrupt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // An ignored signal stays ignored in the commands the shell starts, so the sleep in the loop
  // withstands TERM too.
  auto o = Shell("trap '' TERM; echo trap set >&2; while :; do sleep 0.05; done");
  o.run_ctx = ctx;
  Sink sink;
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child);
  ASSERT_EQ(sink.WaitLine("trap "), "set");
  std::vector<std::string> events;
  StopHooks hooks{
      .interrupt_failed =
          [&](const Error& e) { events.push_back("interrupt failed: " + e.message()); },
      .stopped_gracefully = [&] { events.push_back("graceful"); },
      .graceful_timeout = [&] { events.push_back("timeout"); },
      .force_kill =
          [&, cancel = cancel] {
            events.push_back("force");
            // Cancelling the run context is what kills the child here. That is why the status
            // below says cancelled as well as killed.
            cancel();
          },
      .kill_timeout = [&] { events.push_back("kill timeout"); },
  };
  auto started = std::chrono::steady_clock::now();
  StopSequence(*child, hooks, {.graceful = 300ms, .kill = 3s});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // There is no "kill timeout" because the child is gone within the 3 s allowed after the forced
  // kill.
  EXPECT_EQ(events, (std::vector<std::string>{"timeout", "force"}));
  EXPECT_EQ(child->Status()->error.message(), "signal: killed");
  EXPECT_TRUE(child->Status()->cancelled);
}

TEST(ChildProcessTest, StopSequenceOnAFinishedChildForceKills) {
  auto child = MustStart(Shell("exit 0"));
  ASSERT_TRUE(child && child->WaitFor(10s));
  std::vector<std::string> events;
  StopHooks hooks{
      .interrupt_failed =
          [&](const Error& e) { events.push_back("interrupt failed: " + e.message()); },
      .force_kill = [&] { events.push_back("force"); },
      .kill_timeout = [&] { events.push_back("kill timeout"); },
  };
  StopSequence(*child, hooks);
  // With the child already finished the interrupt fails, and the sequence goes straight to the
  // forced kill. The two hooks for the graceful wait are left unset, since no such wait takes
  // place.
  EXPECT_EQ(events,
            (std::vector<std::string>{"interrupt failed: os: process already finished", "force"}));
  EXPECT_FALSE(child->Terminate().has_value());
}

TEST(ChildProcessTest, StreamHeldOpenByAnEscapedGrandchildIsAbandoned) {
  Sink sink;
  // setsid takes the sleeper out of the child's process group; it keeps standard error open.
  auto o = Shell("setsid sleep 30 & echo \"escaped $!\" >&2; exit 4");
  // The script exits at once, but the sleeper would hold the stream open for 30 s. This limit ends
  // the reading after 300 ms, well within the 5 s wait below, and the stream end is reported as
  // aborted while the exit status stays 4.
  o.output_wait = 300ms;
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child);
  int escaped = std::atoi(sink.WaitLine("escaped ").c_str());
  ASSERT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(sink.ends, std::vector<StreamEnd>{StreamEnd::kAborted});
  EXPECT_EQ(child->Status()->error.message(), "exit status 4");
  // The sleeper is outside the child's group, so the test has to end it itself. The guard matters:
  // a pid of 0 would send the signal to the test program's own process group.
  if (escaped > 0) kill(escaped, SIGKILL);
}

TEST(ChildProcessTest, DestroyingARunningChildKillsIt) {
  Sink sink;
  // exec replaces the shell with sleep in the same process, so the pid printed by $$ is the one
  // that Pid returns.
  auto o = Shell("echo \"pid $$\" >&2; exec sleep 30");
  sink.Attach(o);
  auto child = MustStart(std::move(o));
  ASSERT_TRUE(child);
  int pid = std::atoi(sink.WaitLine("pid ").c_str());
  ASSERT_EQ(pid, child->Pid());
  child.reset();
  EXPECT_TRUE(test::WaitProcessGone(pid, 5s));
}

// The kernel's parent-death signal follows the thread that forked, not the process. A child
// started from a thread that ends at once must live on.
TEST(ChildProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  // The join guarantees that the starting thread has ended before the child is looked at.
  std::thread([&] { child = MustStart(Shell("sleep 30")); }).join();
  ASSERT_TRUE(child);
  // Leaves time for a signal tied to the ended thread to take effect.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child->Finished());
  EXPECT_TRUE(test::Alive(child->Pid()));
}

// Run by ChildDiesWithTheProgram in a process of its own: starts a sleeper, reports its pid and
// ends the program abruptly.
TEST(ProcessHelper, StartSleeperAndExit) {
  // The variable is set only by the test below, so an ordinary run of the whole program passes
  // over this helper.
  if (std::getenv("ORVEL_PROCESS_HELPER") == nullptr) GTEST_SKIP() << "helper for another test";
  auto child = ChildProcess::Start(Shell("sleep 30"));
  if (!child) _exit(2);
  std::fprintf(stderr, "sleeper %d\n", (*child)->Pid());
  std::fflush(stderr);
  // _exit runs no destructors. A normal return would destroy the child object, which kills the
  // sleeper, and the test would no longer show what happens when the program just ends.
  _exit(0);
}

TEST(ChildProcessTest, ChildDiesWithTheProgram) {
  Sink sink;
  Options o;
  o.executable = "/proc/self/exe";
  o.executable = std::filesystem::read_symlink("/proc/self/exe");
  o.args = {"--gtest_filter=ProcessHelper.StartSleeperAndExit"};
  o.extra_env = {{"ORVEL_PROCESS_HELPER", "1"}};
  sink.Attach(o);
  auto helper = MustStart(std::move(o));
  ASSERT_TRUE(helper && helper->WaitFor(30s));
  // The helper exits with 2 when it could not start the sleeper, which shows up here.
  EXPECT_TRUE(helper->Status()->success) << helper->Status()->error.message();
  int sleeper = std::atoi(sink.WaitLine("sleeper ").c_str());
  ASSERT_GT(sleeper, 0);
  // The sleeper would run for 30 s if left alone, so being gone within 5 s means that it ended
  // with its program.
  EXPECT_TRUE(test::WaitProcessGone(sleeper, 5s));
}

}  // namespace
}  // namespace orvel::process
