// A process group whose members, and every process they start, die when the group is closed or
// when this process ends in any way.
#pragma once

#include <memory>

#include "base/error.h"

namespace orvel::procgroup {

class Group {
 public:
  virtual ~Group() = default;  // closes the group when that has not been done
  // Puts a running process into the group. Safe from any thread.
  virtual Result<> Add(int pid) = 0;
  // Kills every process still in the group and releases it; a second call does nothing and
  // succeeds.
  virtual Result<> Close() = 0;
};

struct Options {
  // Also track members in a cgroup of their own (when the cgroup tree is writable), which catches
  // descendants that leave their process group.
  bool use_cgroup = true;
};

// Makes an empty group.
Result<std::unique_ptr<Group>> New(const Options& options = {});

}  // namespace orvel::procgroup
