// A child process whose standard error a test reads back: the process module's child with every
// line of standard error and the exit code kept. The child is killed, if still running, when the
// object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/child_process.h"

namespace orvel::test {

class CollectedChild {
 public:
  // Starts the child; callbacks already in `options` still run, after the collection's.
  explicit CollectedChild(process::Options options);
  // `executable` with `args`, variables added to the environment, started in `working_dir`.
  CollectedChild(std::filesystem::path executable, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {},
                 std::optional<std::filesystem::path> working_dir = std::nullopt);
  ~CollectedChild();
  CollectedChild(const CollectedChild&) = delete;
  CollectedChild& operator=(const CollectedChild&) = delete;

  bool Started() const { return child_ != nullptr; }
  // Why the start failed; empty when it did not.
  const std::string& StartError() const { return start_error_; }
  int Pid() const { return child_ ? child_->Pid() : 0; }
  process::ChildProcess& Process() { return *child_; }

  // Every line so far, each with its line feed.
  std::string Stderr() const;
  std::vector<std::string> StderrLines() const;

  bool Running() const { return child_ && !child_->Finished(); }
  // The exit code once the child has ended within `limit` (-1 for a signal); nothing when it has
  // not ended or never started.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // The platform's request to end (SIGTERM on Linux); false when it could not be sent.
  bool Interrupt();
  // Ends the child at once.
  void Terminate();
  // Ends the child if still running and joins its threads now.
  void Reset() { child_.reset(); }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::string start_error_;
  std::unique_ptr<process::ChildProcess> child_;  // last: its threads call into the members above
};

}  // namespace orvel::test
