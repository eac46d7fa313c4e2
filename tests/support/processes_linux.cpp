/*
 * Answers questions about processes from /proc, where each process has a folder named by its pid.
 * ForEachPid walks those folders, and ReadStat takes name, state and parent from the stat file. A
 * process may end between the two steps, so a failed read just leaves it out.
 */
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "support/processes.h"

namespace orvel::test {
namespace fs = std::filesystem;

namespace {

struct Stat {
  std::string comm;
  char state = '?';
  int ppid = 0;
};

bool ReadStat(int pid, Stat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
  // ')': "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
    return false;
  }
  out.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> out.state >> out.ppid;
  return true;
}

template <typename Fn>
void ForEachPid(Fn fn) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    fn(std::stoi(name));
  }
}

}  // namespace

std::vector<Proc> ChildrenOf(int parent, bool zombies) {
  std::vector<Proc> out;
  ForEachPid([&](int pid) {
    Stat st;
    if (ReadStat(pid, st) && st.ppid == parent && (zombies || st.state != 'Z')) {
      out.push_back({pid, st.comm});
    }
  });
  return out;
}

std::vector<Proc> RunningFrom(const fs::path& dir) {
  // The exe links hold resolved paths, so the folder is resolved too. The closing slash keeps
  // /tmp/ab from matching /tmp/a.
  const std::string prefix = fs::weakly_canonical(dir).string() + "/";
  std::vector<Proc> out;
  ForEachPid([&](int pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    Stat st;
    if (!ec && exe.string().starts_with(prefix) && ReadStat(pid, st) && st.state != 'Z') {
      out.push_back({pid, exe.filename().string()});
    }
  });
  return out;
}

bool Alive(int pid) {
  Stat st;
  return ReadStat(pid, st) && st.state != 'Z';
}

bool KillNow(int pid) { return kill(pid, SIGKILL) == 0; }

bool UnderWine() { return false; }

}  // namespace orvel::test
