/*
 * Implements cancellation as a tree of shared states. Cancel marks a state done, runs its
 * callbacks one by one, wakes its waiters and then cancels its children with the same error. A
 * deadline is kept by a timer and also checked against the clock whenever Done is asked. Each
 * state has its own mutex, which is not held while callbacks run or children are cancelled.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace orvel {
namespace detail {

// A child owns its parent, while the parent knows the child only weakly, so there is no ownership
// cycle and an unused child can go away; its destructor then removes its entry from the parent.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;  // guards everything below up to `parent`
  std::condition_variable cv;
  bool done = false;
  bool callbacks_done = false;  // the callbacks of the cancellation have all returned
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running_callback = 0;  // the id of the callback Cancel runs right now, or 0
  std::thread::id running_thread;
  // Starts at 1 because 0 stands for "not registered" and "no callback running". Children and
  // callbacks draw from the same counter.
  std::uint64_t next_id = 1;

  std::shared_ptr<ContextState> parent;
  std::uint64_t id_in_parent = 0;
  std::unique_ptr<Timer> deadline_timer;

  ~ContextState() {
    if (parent) parent->Forget(id_in_parent);
  }

  void Forget(std::uint64_t id) {
    std::lock_guard lock(mu);
    children.erase(id);
  }

  // Marks the context done with `error` and cancels its children; only the first call counts.
  void Cancel(const Error& error) {
    // The children are held strongly and cancelled after the lock is released. Dropping the last
    // reference to one runs its destructor, which locks this mutex through Forget and would
    // deadlock under it.
    std::vector<std::shared_ptr<ContextState>> to_cancel;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = error;
      for (auto& [id, weak] : children) {
        if (auto child = weak.lock()) to_cancel.push_back(std::move(child));
      }
      children.clear();
    }
    // One callback at a time, without the lock: a callback may use this context, and an
    // unregistration waits only for the callback that is running.
    for (;;) {
      std::function<void()> callback;
      {
        std::lock_guard lock(mu);
        // Register refuses once `done` is set, so the list can only shrink and this loop ends.
        if (callbacks.empty()) {
          running_callback = 0;
          callbacks_done = true;
          break;
        }
        auto first = callbacks.begin();
        running_callback = first->first;
        running_thread = std::this_thread::get_id();
        callback = std::move(first->second);
        callbacks.erase(first);
      }
      cv.notify_all();  // an unregistration may wait for the previous callback
      callback();
    }
    cv.notify_all();
    for (auto& child : to_cancel) child->Cancel(error);
  }

  // Registers `callback`; 0 when the context is done already (the callback is not kept).
  std::uint64_t Register(std::function<void()>& callback) {
    std::lock_guard lock(mu);
    if (done) return 0;
    const std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(callback));
    return id;
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    // Erased here means that Cancel had not taken the callback yet, so it will not run.
    if (callbacks.erase(id) > 0) return;
    // A callback that destroys its own registration would otherwise wait for itself for ever.
    if (running_callback == id && running_thread == std::this_thread::get_id()) {
      return;  // from inside the callback itself
    }
    cv.wait(lock, [&] { return running_callback != id; });
  }

  // The clock is checked too, so a passed deadline counts even before the timer has fired. The
  // lock is released first because Cancel takes it again.
  bool IsDone() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
      if (!deadline || Context::Clock::now() < *deadline) return false;
    }
    Cancel(Error(kContextDeadlineExceeded));
    return true;
  }
};

}  // namespace detail

bool Context::Done() const { return state_ && state_->IsDone(); }

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  // Read without the lock: the deadline is set before the context is handed out and does not
  // change afterwards.
  return state_->deadline;
}

ContextCallback::ContextCallback(const Context& ctx, std::function<void()> callback)
    : state_(ctx.state_) {
  if (!state_) return;  // the background context never ends
  id_ = state_->Register(callback);
  // An id of 0 means that the context was done already; Register has then left `callback` in
  // place, so it can run here.
  if (id_ == 0) callback();
}

ContextCallback::~ContextCallback() {
  if (id_ != 0) state_->Unregister(id_);
}

bool Context::WaitFor(Clock::duration delay) const {
  const auto until = Clock::now() + delay;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->callbacks_done; });
  }
  // Done rather than the wait's result decides, so a deadline that passed during the sleep is
  // noticed even if its timer is late.
  return Done();
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->callbacks_done; });
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Error(kContextCanceled));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>();
  if (parent.state_) {
    state->deadline = parent.state_->deadline;
    bool parent_done = false;
    Error parent_err;
    {
      // Checking the parent and linking the child happen under one lock; a cancellation in between
      // would otherwise miss the child.
      std::lock_guard lock(parent.state_->mu);
      if (parent.state_->done) {
        parent_done = true;
        parent_err = parent.state_->err;
      } else {
        state->parent = parent.state_;
        state->id_in_parent = parent.state_->next_id++;
        parent.state_->children[state->id_in_parent] = state;
      }
    }
    if (parent_done) state->Cancel(parent_err);
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.state_;
  // Only an earlier deadline needs a timer. With 2 s left on the parent, a request for 5 s keeps
  // the 2 s and ends with the parent.
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    // The state owns the timer, so a strong reference in the timer's callback would keep the state
    // alive until the deadline.
    std::weak_ptr<detail::ContextState> weak = state;
    state->deadline_timer = Timer::AfterFunc(deadline - Context::Clock::now(), [weak] {
      if (auto s = weak.lock()) s->Cancel(Error(kContextDeadlineExceeded));
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace orvel
