/*
 * Runs a child process and keeps each line it writes to standard error for a test to read. Both
 * constructors end in the one taking options, which puts a collecting callback ahead of the
 * caller's and starts the child. The callback and the readers share lines_ under mu_. After a
 * failed start child_ is null, and waiting or ending does nothing.
 */
#include "support/collected_child.h"

#include <utility>

namespace orvel::test {

CollectedChild::CollectedChild(process::Options options) {
  options.on_stderr_line = [this, next = std::move(options.on_stderr_line)](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    // Called after the lock is released, so the caller's callback may itself read the collected
    // lines.
    if (next) next(line);
  };
  // Copied first, because the options are moved away before an error message can need the name.
  const std::string executable = options.executable.string();
  auto child = process::ChildProcess::Start(std::move(options));
  if (child) {
    child_ = std::move(*child);
  } else {
    start_error_ = executable + ": " + child.error().message();
  }
}

namespace {

process::Options MakeOptions(std::filesystem::path executable, std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> env,
                             std::optional<std::filesystem::path> working_dir) {
  process::Options options;
  options.executable = std::move(executable);
  options.args = std::move(args);
  options.extra_env = std::move(env);
  options.working_dir = std::move(working_dir);
  return options;
}

}  // namespace

CollectedChild::CollectedChild(std::filesystem::path executable, std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env,
                               std::optional<std::filesystem::path> working_dir)
    : CollectedChild(MakeOptions(std::move(executable), std::move(args), std::move(env),
                                 std::move(working_dir))) {}

CollectedChild::~CollectedChild() = default;

std::string CollectedChild::Stderr() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

std::vector<std::string> CollectedChild::StderrLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<int> CollectedChild::WaitExit(std::chrono::milliseconds limit) {
  // A child that never started and one still running after the limit both give nothing; Started
  // tells them apart.
  if (!child_ || !child_->WaitFor(limit)) return std::nullopt;
  return child_->Status()->exit_code;
}

bool CollectedChild::Interrupt() { return child_ && child_->Interrupt().has_value(); }

void CollectedChild::Terminate() {
  if (child_) (void)child_->Terminate();
}

}  // namespace orvel::test
