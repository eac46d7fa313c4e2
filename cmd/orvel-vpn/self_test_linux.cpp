// The self-test's Linux checks: the service as its systemd unit names it. The window's checks
// (WebKitGTK page and tray icon) are Windows-only for now; the desktop tests cover them here.
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <system_error>

#include "app/platform.h"
#include "base/file.h"
#include "self_test.h"

namespace orvel::selftest {

namespace {

namespace fs = std::filesystem;

// Where systemd keeps unit files, the administrator's first.
constexpr const char* kUnitFolders[] = {"/etc/systemd/system", "/usr/local/lib/systemd/system",
                                        "/usr/lib/systemd/system", "/lib/systemd/system"};

}  // namespace

void CheckWindow(const Env&, const std::function<void(Check)>&) {}

InstalledService CheckInstalledService() {
  InstalledService out;
  out.check.name = "service installed";
  for (const char* folder : kUnitFolders) {
    const fs::path unit = fs::path(folder) / app::kServiceName;
    // A unit file is read as a plain file of modest size, never through a link.
    auto text = ReadFileNoFollow(unit, 64 * 1024);
    if (!text) continue;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ExecStart=", 0) != 0) continue;
      std::string command = line.substr(10);
      // Prefixes such as "-" or "+" and the arguments do not belong to the path.
      while (!command.empty() && (command.front() == '-' || command.front() == '+' ||
                                  command.front() == '@' || command.front() == '!' ||
                                  command.front() == ':')) {
        command.erase(0, 1);
      }
      out.program = fs::path(command.substr(0, command.find(' ')));
      break;
    }
    out.check.ok = out.program.has_value();
    out.check.detail = out.program ? unit.string() + ", program " + out.program->string()
                                   : unit.string() + " names no program (ExecStart)";
    return out;
  }
  out.check.detail = std::string("no unit ") + app::kServiceName + " in the systemd folders";
  return out;
}

std::FILE* TakeStandardOutput() {
  std::fflush(stdout);
  const int copy = ::dup(STDOUT_FILENO);
  std::FILE* report = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
  if (report == nullptr) return stdout;  // the log lines then mix in
  (void)std::freopen("/dev/null", "w", stdout);
  return report;
}

}  // namespace orvel::selftest
