// An outside program that a manager keeps running for the service: started as a child process
// with a run context of its own, its error output handed on line by line, an unexpected exit
// logged ("Exited with error: %v") and reported on an error queue, and one stop sequence
// (interrupt, wait, kill, wait) with the same log lines for every program. What differs between
// the programs (what their error output becomes, how an exit is named on the queue, whether the
// forced kill announces itself) is configuration.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "logger/logger.h"
#include "process/child_process.h"

namespace orvel::process {

struct SupervisedOptions {
  std::filesystem::path executable;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::chrono::milliseconds output_wait{2000};
  // Each line of error output, and the end of it (on the reader thread).
  std::function<void(std::string_view line)> on_stderr_line;
  std::function<void(StreamEnd end)> on_stderr_end;
  // The manager's logger: the exit and stop lines go there.
  logger::LoggerPtr logger;
  // Where an unexpected exit is offered without waiting, as "<exit_prefix>: <cause>".
  std::shared_ptr<BoundedQueue<Error>> errors;
  std::string exit_prefix;
  StopTimings stop_timings;
  // Whether the forced kill first logs "Force killing process".
  bool announce_force_kill = false;
};

class SupervisedChild {
 public:
  // Starts the program; the cause of a failed start is ChildProcess::Start's.
  static Result<std::unique_ptr<SupervisedChild>> Start(SupervisedOptions options);
  // Kills a program that still runs (without reporting its exit) and joins its threads.
  ~SupervisedChild();
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;

  int Pid() const { return child_->Pid(); }
  // True until the program has ended and its exit has been handled.
  bool Running() const { return !child_->Finished(); }
  std::optional<ExitStatus> Status() const { return child_->Status(); }

  // The stop sequence for a program that runs: interrupt ("Interrupt failed: %v, force killing"
  // when that fails), up to the graceful wait ("Stopped gracefully", or "Graceful stop timeout,
  // force killing"), then the forced kill: "Force killing process" when announced, the run
  // context ended (so the exit is not reported), the program terminated, and up to the kill wait
  // ("Process did not exit after kill"). For one that has ended it only ends the run context.
  void Stop();

 private:
  SupervisedChild(SupervisedOptions options, CancelFunc cancel)
      : options_(std::move(options)), cancel_(std::move(cancel)) {}
  StopHooks Hooks();

  const SupervisedOptions options_;
  const CancelFunc cancel_;  // ends the run context, which kills the program
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace orvel::process
