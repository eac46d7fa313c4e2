// The owner thread's one queue of commands.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "service/commands.h"

namespace orvel::service {

// The commands for the owner, in arrival order. Posting never blocks. Closed when the owner ends:
// what is posted then is handed back.
class CommandQueue {
 public:
  // False (and the command untouched) once closed.
  bool Post(Command& command);
  // Waits for the next command.
  Command Take();
  // Closes the queue and hands out what is still in it.
  std::deque<Command> Close();

 private:
  std::mutex mu_;  // guards commands_ and closed_
  std::condition_variable cv_;
  std::deque<Command> commands_;
  bool closed_ = false;
};

}  // namespace orvel::service
