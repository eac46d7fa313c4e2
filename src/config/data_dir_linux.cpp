/*
 * Works out the Linux data and log folders and looks up the desktop group's id, creating nothing
 * on disk.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/data_dir.h"

namespace orvel::config {

std::filesystem::path PlatformDataDir() { return "/var/lib/OrvelVPN"; }

std::filesystem::path PlatformUserLogDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The base directory specification ignores a relative value.
  if (state != nullptr && state[0] == '/')
    return std::filesystem::path(state) / "OrvelVPN" / "logs";
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The strings in pw point into buf, so the assignment to home has to copy the path before buf
    // goes away.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) home = "/tmp";
  return home / ".local" / "state" / "OrvelVPN" / "logs";
}

std::optional<unsigned> DesktopGroupId() {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  // A group that does not exist is no error to getgrnam_r: it returns 0 and leaves found null,
  // hence both tests.
  if (::getgrnam_r(kDesktopGroup, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return static_cast<unsigned>(found->gr_gid);
}

}  // namespace orvel::config
