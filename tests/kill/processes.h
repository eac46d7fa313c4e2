// What the kill tests need of the system: our processes by parent or by the folder their program
// was started from, whether one still runs, an immediate kill (SIGKILL on Linux, TerminateProcess
// on Windows), and a network link left behind as a killed engine would leave its adapter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvel::killtest {

struct Proc {
  int pid = 0;
  std::string name;  // the program's file name without ".exe"
};

// The running children of `parent`.
std::vector<Proc> ChildrenOf(int parent);
// The running processes whose program file lies in `dir` (or below it).
std::vector<Proc> RunningFrom(const std::filesystem::path& dir);
// True while `pid` runs (a zombie does not count).
bool Alive(int pid);
// Ends `pid` at once; false when that could not be done.
bool KillNow(int pid);

// Makes a network link named `name`, as the adapter of an engine that was killed stays behind;
// false where the test cannot make one (no privilege, or no such facility).
bool MakeStaleAdapter(const std::string& name);
// Whether a network link named `name` exists.
bool AdapterExists(const std::string& name);

}  // namespace orvel::killtest
