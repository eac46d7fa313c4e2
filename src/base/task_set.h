// The background tasks of one owner.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace orvel {

// Each task runs on a thread of its own and gets the set's context, which CloseAndJoin cancels
// before it joins every task; tasks started after that are refused. Finished tasks are joined as
// new ones start, so threads never pile up. No task outlives the set.
class TaskSet {
 public:
  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` unless the set is closed; false when refused.
  bool Go(std::function<void(const Context&)> task);
  // As above, for a task that does not look at the set's context.
  bool Go(std::function<void()> task);
  // Joins every task started so far; the set stays open. Must not run on a task's thread.
  void Join();
  // Cancels the context, refuses new tasks and joins every task. Must not run on a task's thread.
  void CloseAndJoin();
  // The context that tasks get (cancelled by CloseAndJoin).
  const Context& context() const { return ctx_; }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the tasks that have finished; called with mu_ held (their threads are about to end).
  void ReapLocked();
  void JoinEntries(std::list<Entry>& entries);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;  // guards tasks_ and closed_
  std::list<Entry> tasks_;
  bool closed_ = false;
};

}  // namespace orvel
