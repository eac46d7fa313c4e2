// The one way this system runs an outside program: a child process with arguments, the
// executable's folder as its working folder, optional text on standard input (then closed),
// standard output discarded, standard error delivered line by line, an exit watcher, a run context
// whose cancellation kills the child, and the stop sequence (interrupt, wait, terminate, wait).
//
// Every thread that a ChildProcess starts is joined by it; callbacks run on those threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvel::process {

// The longest standard-error line delivered, without its line feed.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Why line delivery from standard error ended.
enum class StreamEnd {
  kEof,          // the child (and everything that shares the stream) closed it
  kLineTooLong,  // a line exceeded kMaxLineBytes; the rest of the stream was read and discarded
  kAborted,      // the stream was still open some time after the child had exited
  kReadError,    // reading failed
};

// How the child ended.
struct ExitStatus {
  bool success = false;  // exited normally with status 0
  int exit_code = -1;    // the status when it exited normally, else -1
  int signal = 0;        // the signal that ended it, else 0
  // The run context was done when the exit was seen (the exit is then our own doing).
  bool cancelled = false;
  // Empty on success; else "exit status N", "signal: killed" and the like, or a wait error.
  Error error;
};

struct Options {
  std::filesystem::path executable;  // the file that is run (not searched in PATH)
  std::vector<std::string> args;     // arguments after the program name
  // Working folder; the executable's folder when not given.
  std::optional<std::filesystem::path> working_dir;
  // Written to standard input, which is then closed; without it standard input is /dev/null.
  std::optional<std::string> stdin_text;
  // Variables added to (or replacing those of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Cancelling this context kills the child (and every process of its process group).
  Context run_ctx;
  // Each line of standard error, without its line feed (and without a carriage return before it);
  // the last line may lack the line feed. Runs on the reader thread.
  std::function<void(std::string_view line)> on_stderr_line;
  // Called once on the reader thread when line delivery ends.
  std::function<void(StreamEnd end)> on_stderr_end;
  // Called once on the watcher thread when the child has ended and its standard error has been
  // read (or abandoned after `output_wait`), before Finished() turns true. It must not destroy the
  // ChildProcess or wait for it to finish.
  std::function<void(const ExitStatus& status)> on_exit;
  // Called once on the watcher thread right after Finished() has turned true, with the same
  // status: whoever hears of the exit from here finds the child finished. It must not destroy the
  // ChildProcess.
  std::function<void(const ExitStatus& status)> on_finished;
  // After the child has ended, how long its standard error may stay open (a grandchild can hold
  // it) before reading is abandoned.
  std::chrono::milliseconds output_wait{2000};
};

class ChildProcess {
 public:
  // Starts the child. Fails with the cause of a failed start, for example
  // "fork/exec /x/y: no such file or directory" or "chdir /x: permission denied", or with the run
  // context's error when that is already done.
  static Result<std::unique_ptr<ChildProcess>> Start(Options options);

  // Kills a child that is still running (with its process group) and joins every thread.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return pid_; }

  // The platform's request to end: SIGTERM to the child on Linux. Fails when the child has already
  // been reaped ("os: process already finished") or the signal cannot be sent.
  Result<> Interrupt();
  // Ends the child at once: SIGKILL to its process group and to the child on Linux.
  Result<> Terminate();

  // True once the child has ended and on_exit has returned.
  bool Finished() const;
  // Waits until Finished() and on_finished has returned, or `timeout`; true when finished.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  void Wait() const;
  // The exit status once finished.
  std::optional<ExitStatus> Status() const;

  struct Impl;  // platform part
  struct ImplDeleter {
    void operator()(Impl* impl) const;  // defined by the platform part
  };

 private:
  explicit ChildProcess(Options options);
  void ReaderLoop();
  void WatcherLoop();

  Options options_;
  int pid_ = -1;
  std::unique_ptr<Impl, ImplDeleter> impl_;

  mutable std::mutex mu_;  // guards reaped_, reader_done_, finished_, settled_, status_
  mutable std::condition_variable cv_;
  bool reaped_ = false;
  bool reader_done_ = false;
  bool finished_ = false;
  bool settled_ = false;  // finished, and on_finished has returned
  std::optional<ExitStatus> status_;

  std::thread reader_;
  std::thread watcher_;
  std::optional<ContextCallback> on_cancel_;
};

// Timings of the stop sequence.
struct StopTimings {
  std::chrono::steady_clock::duration graceful = std::chrono::seconds(2);  // after Interrupt
  std::chrono::steady_clock::duration kill = std::chrono::seconds(3);      // after Terminate
};

// What the stop sequence reports to its caller, each at most once and in sequence order.
struct StopHooks {
  std::function<void(const Error& error)> interrupt_failed;  // Interrupt failed; forced kill next
  std::function<void()> stopped_gracefully;  // ended within `graceful` after the interrupt
  std::function<void()> graceful_timeout;    // still running after `graceful`; forced kill next
  // First step of the forced kill; the caller cancels its run context here so that the exit is
  // not reported as unexpected.
  std::function<void()> force_kill;
  std::function<void()> kill_timeout;  // still running `kill` after the terminate
};

// The forced kill: hooks.force_kill, Terminate (errors ignored), wait up to timings.kill.
void ForceKill(ChildProcess& child, const StopHooks& hooks, const StopTimings& timings = {});

// The stop sequence: Interrupt; on failure ForceKill; else wait up to timings.graceful for the
// child to finish, then ForceKill when it has not.
void StopSequence(ChildProcess& child, const StopHooks& hooks, const StopTimings& timings = {});

// Text of an errno value in the lower-case form used in error messages
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace orvel::process
