/*
 * Runs a child process with two threads: one splits its error output into lines, the other waits
 * for the exit and publishes the result. Start spawns the child, starts the threads and only then
 * connects cancellation. The watcher reaps the child, waits for the reader, calls on_exit, stores
 * the status, calls on_finished and finally marks the object settled, which releases Wait and
 * WaitFor. The flags shared by the threads are guarded by mu_. StopSequence builds on this by
 * interrupting first and killing if the child does not settle in time.
 */
#include "process/child_process.h"

#include <cstring>
#include <system_error>

#include "process/platform.h"

namespace orvel::process {

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(Options options) {
  if (options.run_ctx.Done()) return Fail(options.run_ctx.Err());
  std::unique_ptr<ChildProcess> child(new ChildProcess(std::move(options)));
  auto spawned = platform::Spawn(child->options_);
  if (!spawned) return Fail(spawned.error());
  child->impl_ = std::move(spawned->impl);
  child->pid_ = spawned->pid;
  try {
    // The threads keep a raw pointer to the object, which stays valid because it lives on the heap
    // and the destructor joins them.
    child->reader_ = std::thread(&ChildProcess::ReaderLoop, child.get());
    child->watcher_ = std::thread(&ChildProcess::WatcherLoop, child.get());
  } catch (const std::system_error& e) {
    // The destructor kills the child, reaps it and joins whatever was started.
    return Failf("start threads: {}", e.what());
  }
  ChildProcess* self = child.get();
  // Once the child is reaped, Terminate only returns an error, which is dropped here, so a late
  // cancellation does nothing.
  child->on_cancel_.emplace(child->options_.run_ctx, [self] { (void)self->Terminate(); });
  return child;
}

ChildProcess::~ChildProcess() {
  on_cancel_.reset();  // waits for a cancellation kill that is running
  // Empty when the spawn failed: there is no child to kill and no thread to join.
  if (!impl_) return;
  if (!Finished()) (void)Terminate();
  if (watcher_.joinable()) {
    // The watcher goes first because it waits for the reader and aborts a read that lasts too
    // long. The callbacks run on these threads, and a thread cannot join itself, so none of them
    // may destroy the object.
    watcher_.join();
  } else {
    // Only when starting the threads failed: nothing else ends the reader or reaps the child.
    platform::AbortRead(*impl_);
    std::lock_guard lock(mu_);
    if (!reaped_ && platform::WaitExit(*impl_)) (void)platform::Reap(*impl_);
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
}

Result<> ChildProcess::Interrupt() {
  std::lock_guard lock(mu_);
  // Checked under the lock that also covers the reaping: afterwards the system may give the
  // process id to another process, which the signal would then hit.
  if (reaped_) return Fail(Error("os: process already finished"));
  return platform::Interrupt(*impl_);
}

Result<> ChildProcess::Terminate() {
  std::lock_guard lock(mu_);
  if (reaped_) return Fail(Error("os: process already finished"));
  return platform::Terminate(*impl_);
}

bool ChildProcess::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool ChildProcess::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return settled_; });
}

// Settling comes after on_finished has returned, so a call from on_exit or on_finished would wait
// forever.
void ChildProcess::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return settled_; });
}

// Empty until on_exit has returned; already set when on_finished runs.
std::optional<ExitStatus> ChildProcess::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ChildProcess::ReaderLoop() {
  std::string buffer(64 * 1024, '\0');
  std::string line;
  bool overflow = false;  // past an over-long line: read and discard the rest
  StreamEnd end = StreamEnd::kEof;
  auto deliver = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (options_.on_stderr_line) options_.on_stderr_line(text);
  };
  for (;;) {
    platform::ReadResult r = platform::Read(*impl_, buffer.data(), buffer.size());
    if (r.kind == platform::ReadResult::kData) {
      // Reading goes on although the data is dropped, so that the child does not block on a full
      // pipe.
      if (overflow) continue;
      std::string_view data(buffer.data(), r.size);
      while (!data.empty()) {
        std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          // A line can span reads: "ab" followed by "c\nd" delivers "abc" and leaves "d" for the
          // next round.
          line.append(data);
          data = {};
        } else {
          line.append(data.substr(0, nl));
          data.remove_prefix(nl + 1);
          if (line.size() <= kMaxLineBytes) {
            deliver(line);
            line.clear();
            continue;
          }
        }
        // Reached with an unfinished line or one over the limit. A line of exactly kMaxLineBytes
        // still passes, and a trailing carriage return counts towards the length.
        if (line.size() > kMaxLineBytes) {
          overflow = true;
          line.clear();
          line.shrink_to_fit();
          if (options_.on_stderr_end) options_.on_stderr_end(StreamEnd::kLineTooLong);
          break;
        }
      }
      continue;
    }
    // The end was already reported as kLineTooLong, so on_stderr_end is not called a second time.
    if (overflow) break;
    if (r.kind == platform::ReadResult::kEof) {
      // Only a clean end delivers a last line without a newline; after an abort or a read error
      // the fragment is dropped.
      if (!line.empty()) deliver(line);
      end = StreamEnd::kEof;
    } else if (r.kind == platform::ReadResult::kAborted) {
      end = StreamEnd::kAborted;
    } else {
      end = StreamEnd::kReadError;
    }
    if (options_.on_stderr_end) options_.on_stderr_end(end);
    break;
  }
  {
    std::lock_guard lock(mu_);
    reader_done_ = true;
  }
  cv_.notify_all();
}

void ChildProcess::WatcherLoop() {
  ExitStatus status;
  // Waits without the lock, so that Interrupt and Terminate can still reach the running child.
  auto waited = platform::WaitExit(*impl_);
  {
    std::lock_guard lock(mu_);
    if (waited) {
      status = platform::Reap(*impl_);
    } else {
      status.error = Errorf("wait: {}", waited.error().message());
    }
    // Set even when the wait failed, so that later signals are refused in that case too.
    reaped_ = true;
  }
  {
    std::unique_lock lock(mu_);
    // The output can stay open after the exit, for instance when a grandchild inherited the pipe.
    // The reader gets output_wait to finish, then its read is aborted.
    if (!cv_.wait_for(lock, options_.output_wait, [&] { return reader_done_; })) {
      platform::AbortRead(*impl_);
      cv_.wait(lock, [&] { return reader_done_; });
    }
  }
  // Tells whether the context was done by now, not whether the cancellation caused the exit.
  status.cancelled = options_.run_ctx.Done();
  // Called without the lock, so that the callback may use Status or Finished, which take it.
  if (options_.on_exit) options_.on_exit(status);
  {
    std::lock_guard lock(mu_);
    status_ = status;
    finished_ = true;
  }
  cv_.notify_all();
  if (options_.on_finished) options_.on_finished(status);
  {
    std::lock_guard lock(mu_);
    settled_ = true;
  }
  cv_.notify_all();
}

void ForceKill(ChildProcess& child, const StopHooks& hooks, const StopTimings& timings) {
  if (hooks.force_kill) hooks.force_kill();
  (void)child.Terminate();
  // The result of the kill is ignored because the child may have ended by itself; what counts is
  // whether the object settles in time.
  if (!child.WaitFor(timings.kill)) {
    if (hooks.kill_timeout) hooks.kill_timeout();
  }
}

void StopSequence(ChildProcess& child, const StopHooks& hooks, const StopTimings& timings) {
  auto interrupted = child.Interrupt();
  // Interrupt also fails when the child is already reaped; ForceKill then mainly waits for the
  // watcher to settle.
  if (!interrupted) {
    if (hooks.interrupt_failed) hooks.interrupt_failed(interrupted.error());
    ForceKill(child, hooks, timings);
    return;
  }
  if (child.WaitFor(timings.graceful)) {
    if (hooks.stopped_gracefully) hooks.stopped_gracefully();
    return;
  }
  if (hooks.graceful_timeout) hooks.graceful_timeout();
  ForceKill(child, hooks, timings);
}

std::string ErrnoText(int err) {
  // The C library's text (strerror_r underneath), portable to every C library we build with.
  std::string text = std::generic_category().message(err);
  // Lowers a single leading capital so that the text reads well inside a longer message: "No such
  // device" becomes "no such device". Two capitals in a row, as in an abbreviation, are left
  // alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace orvel::process
