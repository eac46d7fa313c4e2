/*
 * Finds programs on the PATH and runs a virtual display and a session bus as child processes. Each
 * constructor waits until its service is usable, its process has ended or the limit has passed, so
 * callers must check Ready. The destructors ask for a clean end and wait up to five seconds.
 */
#include "support/desktop_session_linux.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/wait.h"

namespace orvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    // Takes the first match in PATH order that this user may execute.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Xvfb::Xvfb(const fs::path& xvfb, const fs::path& dir, std::chrono::milliseconds limit)
    : process_(
          xvfb,
          {"-displayfd", "2", "-screen", "0", "1024x768x24", "-br", "-nolisten", "tcp", "-noreset"},
          {}, dir) {
  WaitUntil(
      [&] {
        for (const auto& line : process_.StderrLines()) {
          // Other output may share standard error, so only a line made wholly of digits counts:
          // "99" gives ":99".
          if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            name_ = ":" + line;
            return true;
          }
        }
        return !process_.Running();
      },
      limit);
}

Xvfb::~Xvfb() {
  process_.Interrupt();
  (void)process_.WaitExit(5s);
}

SessionBus::SessionBus(const fs::path& dbus_daemon, const fs::path& dir,
                       std::chrono::milliseconds limit)
    : socket_(dir / "bus"),
      process_(dbus_daemon,
               {"--config-file=/usr/share/dbus-1/session.conf",
                "--address=unix:path=" + socket_.string(), "--nofork", "--nopidfile", "--nosyslog"},
               {}, dir) {
  // The socket's appearance is the sign that the bus is up.
  WaitUntil([&] { return fs::exists(socket_) || !process_.Running(); }, limit);
}

SessionBus::~SessionBus() {
  process_.Interrupt();
  (void)process_.WaitExit(5s);
}

bool SessionBus::Ready() const { return fs::exists(socket_); }

}  // namespace orvel::test
