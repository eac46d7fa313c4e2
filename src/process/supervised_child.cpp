#include "process/supervised_child.h"

namespace orvel::process {

Result<std::unique_ptr<SupervisedChild>> SupervisedChild::Start(SupervisedOptions options) {
  // The run context does not derive from any caller's: the program outlives the request that
  // started it.
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<SupervisedChild> supervised(new SupervisedChild(std::move(options), cancel));
  const SupervisedOptions& o = supervised->options_;

  Options child;
  child.executable = o.executable;
  child.args = o.args;
  child.stdin_text = o.stdin_text;
  child.extra_env = o.extra_env;
  child.output_wait = o.output_wait;
  child.run_ctx = run_ctx;
  child.on_stderr_line = o.on_stderr_line;
  child.on_stderr_end = o.on_stderr_end;
  // Both run on the watcher thread and take no lock of the manager's, whose Stop waits for the
  // exit. The exit is logged before the child counts as finished (so a stop's wait covers the
  // line) and reported after it (so whoever hears of it finds the program ended).
  child.on_exit = [logger = o.logger](const ExitStatus& status) {
    if (status.success || status.cancelled) return;
    if (logger) logger->Errorf("Exited with error: {}", status.error.message());
  };
  child.on_finished = [errors = o.errors, prefix = o.exit_prefix](const ExitStatus& status) {
    if (status.success || status.cancelled) return;
    // Dropped when the queue is full or already closed.
    if (errors) errors->TryPush(Wrap(prefix, status.error));
  };
  auto started = ChildProcess::Start(std::move(child));
  if (!started) {
    cancel();
    return Fail(started.error());
  }
  supervised->child_ = std::move(*started);
  return supervised;
}

SupervisedChild::~SupervisedChild() {
  cancel_();
  child_.reset();
}

StopHooks SupervisedChild::Hooks() {
  logger::Logger* log = options_.logger.get();
  return StopHooks{
      .interrupt_failed =
          [log](const Error& e) {
            if (log) log->Warnf("Interrupt failed: {}, force killing", e.message());
          },
      .stopped_gracefully =
          [log] {
            if (log) log->Info("Stopped gracefully");
          },
      .graceful_timeout =
          [log] {
            if (log) log->Warn("Graceful stop timeout, force killing");
          },
      .force_kill =
          [this, log] {
            if (log && options_.announce_force_kill) log->Info("Force killing process");
            cancel_();
          },
      .kill_timeout =
          [log] {
            if (log) log->Warn("Process did not exit after kill");
          },
  };
}

void SupervisedChild::Stop() {
  if (!Running()) {
    cancel_();
    return;
  }
  StopSequence(*child_, Hooks(), options_.stop_timings);
}

}  // namespace orvel::process
