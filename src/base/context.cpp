#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/timer.h"

namespace orvel {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;  // guards done, err, children, next_id
  std::condition_variable cv;
  bool done = false;
  bool stop_fired = false;  // the stop callbacks of the cancellation have all run
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::weak_ptr<ContextState>> children;
  std::uint64_t next_id = 1;
  std::stop_source stop;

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
    stop.request_stop();
    {
      std::lock_guard lock(mu);
      stop_fired = true;
    }
    cv.notify_all();
    for (auto& child : to_cancel) child->Cancel(error);
  }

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
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->stop.get_token();
}

bool Context::WaitFor(Clock::duration delay) const {
  const auto until = Clock::now() + delay;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->stop_fired; });
  }
  return Done();
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->stop_fired; });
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
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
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
