// Processes seen from a test: ours by parent or by the folder their program was started from,
// whether one still runs, waiting for one to end, an immediate kill (SIGKILL on Linux,
// TerminateProcess on Windows), and whether the test itself runs under wine.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test {

struct Proc {
  int pid = 0;
  std::string name;  // the program's file name without ".exe"
};

// "name(pid) " for each, for a failure message.
std::string Names(const std::vector<Proc>& procs);

// The running children of `parent`; with `zombies`, also those that have ended but are not reaped
// yet (Linux).
std::vector<Proc> ChildrenOf(int parent, bool zombies = false);
// The running processes whose program file lies in `dir` (or below it).
std::vector<Proc> RunningFrom(const std::filesystem::path& dir);
// True while `pid` runs (a zombie does not count).
bool Alive(int pid);
// Waits until `pid` has ended (or `limit` has passed); true when it has.
bool WaitProcessGone(int pid, std::chrono::milliseconds limit);
// Ends `pid` at once; false when that could not be done.
bool KillNow(int pid);

// True for a Windows test under wine (its ntdll exports wine_get_version); false on Linux.
bool UnderWine();

}  // namespace orvel::test
