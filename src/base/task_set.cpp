/*
 * Runs each task on a thread of its own, listed with a flag that the thread sets when its task
 * returns. Go uses the flags to join finished threads before it adds another. Join and
 * CloseAndJoin take the whole list under the lock and join it after unlocking, so a running task
 * can still call Go.
 */
#include "base/task_set.h"

#include <tuple>
#include <utility>

namespace orvel {

TaskSet::TaskSet() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }

TaskSet::~TaskSet() { CloseAndJoin(); }

bool TaskSet::Go(std::function<void(const Context&)> task) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (closed_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), ctx = ctx_, done] {
    task(ctx);
    done->store(true, std::memory_order_release);
  });
  tasks_.push_back(Entry{std::move(thread), std::move(done)});
  return true;
}

bool TaskSet::Go(std::function<void()> task) {
  return Go([task = std::move(task)](const Context&) { task(); });
}

void TaskSet::Join() {
  std::list<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  JoinEntries(tasks);
}

void TaskSet::CloseAndJoin() {
  std::list<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    // Closing and taking the list under one lock means no task can slip in between and be left
    // unjoined.
    closed_ = true;
    tasks.swap(tasks_);
  }
  cancel_();
  JoinEntries(tasks);
}

void TaskSet::JoinEntries(std::list<Entry>& entries) {
  for (auto& entry : entries) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

void TaskSet::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvel
