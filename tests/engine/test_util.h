// Small helpers shared by the engine tests.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace orvel::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // create_directory returns false if the name already exists, so a collision draws new numbers
    // and the folder is never shared. Other errors throw.
    do {
      path_ = std::filesystem::temp_directory_path() /
              ("orvel-engine-" + std::to_string(rd()) + std::to_string(rd()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  // A file that can't be opened yields an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
inline void WriteExecutable(const std::filesystem::path& path, const std::string& content) {
  WriteFile(path, content);
  chmod(path.c_str(), 0755);
}

// True while the process exists and is not a zombie.
inline bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself contain ')' or spaces, so the last ')'
  // ends it. In "42 (a) b) S 1" the state is S, two characters further on.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

inline bool WaitProcessGone(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches an exit during the final sleep, and still checks once when limit is
  // zero.
  return !ProcessAlive(pid);
}
#endif

}  // namespace orvel::test
