/*
 * Runs each task on a thread of its own, with one shared context to stop them. Go first joins the
 * threads whose done flag is set, so finished tasks do not pile up. CloseAndJoin refuses new
 * tasks, cancels the context and waits, so a task has to return soon after its context is done.
 */
#include "app/task_set.h"

#include <atomic>

namespace orvel::app {

TaskSet::TaskSet() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }

TaskSet::~TaskSet() { CloseAndJoin(); }

bool TaskSet::Go(std::function<void(const Context&)> task) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (closed_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), ctx = ctx_, done] {
    task(ctx);
    done->store(true);
  });
  tasks_.push_back(Entry{std::move(thread), std::move(done)});
  return true;
}

void TaskSet::CloseAndJoin() {
  std::list<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The list is taken out so that the joins run without the lock; a task that calls Go meanwhile
    // gets false instead of a deadlock.
    tasks.swap(tasks_);
  }
  cancel_();
  for (auto& entry : tasks) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

void TaskSet::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvel::app
