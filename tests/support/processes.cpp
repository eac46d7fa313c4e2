/*
 * Formats process lists for failure messages and polls Alive, which each platform implements for
 * itself, until a process has ended.
 */
#include "support/processes.h"

#include "support/wait.h"

namespace orvel::test {

std::string Names(const std::vector<Proc>& procs) {
  std::string out;
  for (const Proc& p : procs) out += p.name + "(" + std::to_string(p.pid) + ") ";
  return out;
}

bool WaitProcessGone(int pid, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return !Alive(pid); }, limit);
}

}  // namespace orvel::test
