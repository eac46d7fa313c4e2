/*
 * A mutex-guarded queue in which one lock covers both the closed flag and the commands, so a
 * command posted around Close is either handed out by it or refused by Post.
 */
#include "service/command_queue.h"

#include <utility>

namespace orvel::service {

bool CommandQueue::Post(Command& command) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    commands_.push_back(std::move(command));
  }
  cv_.notify_one();
  return true;
}

Command CommandQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !commands_.empty(); });
  Command command = std::move(commands_.front());
  commands_.pop_front();
  return command;
}

std::deque<Command> CommandQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return std::exchange(commands_, {});
}

}  // namespace orvel::service
