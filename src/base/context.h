#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orvel {

namespace detail {
struct ContextState;
}

// A cancellation context: cancelled explicitly, by its parent, or when its deadline passes.
// Copies share the same state. A default-constructed Context is the background context, which is
// never cancelled.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done; an empty error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // False only for the background context, which nothing can cancel.
  bool Cancellable() const { return state_ != nullptr; }

  // Sleeps for `delay` or until done, whichever comes first; true when done.
  bool WaitFor(Clock::duration delay) const;
  // Blocks until done (forever for the background context).
  void Wait() const;

 private:
  friend class CancelFunc;
  friend class ContextCallback;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent,
                                                           Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it came with; calling it more than once is harmless. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Runs a callback once when the context becomes done: on the thread that cancels it (or on the
// deadline's timer thread), or at once in the constructor when the context is done already.
// The destructor unregisters the callback; when the callback is running on another thread at that
// moment, it waits for it to return, so that nothing the callback uses is destroyed under it.
// (This is what std::stop_callback promises too, but libstdc++ 12 built for Windows can miss the
// wake-up of that wait and block the destructor for good.) Waiters of the context wake only after
// every callback has returned.
class ContextCallback {
 public:
  ContextCallback(const Context& ctx, std::function<void()> callback);
  ~ContextCallback();
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;  // 0 when not registered
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// The error texts of a done context.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace orvel
