// orvel-vpn --self-test: checks, on the machine it runs on and without asking the user anything,
// what the desktop program needs there: the web view's runtime, the page loaded through it with
// one call of App answered, the tray icon, the service (installed, reachable with this start's
// token, its state) and the engines beside it. One line per check on standard output, "ok" or
// "FAIL" with the reason; the exit status is 0 when every check passed, else 1.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace orvel::app {
class App;
}

namespace orvel::selftest {

inline constexpr std::string_view kSelfTestFlag = "--self-test";

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;  // what was found, or why it failed
};

// "ok   webview2 runtime: 120.0.2210.91 in C:\..." / "FAIL service reachable: ..."
std::string FormatCheck(const Check& check);

struct Env {
  std::shared_ptr<app::App> app;  // answers the page's calls
  logger::LoggerPtr logger;
  std::filesystem::path base_dir;  // the shared data folder, where service.json is
};

// The stream the report goes to: the program's standard output (or, for a Windows program
// started from a console, that console), which the program's own log lines no longer reach from
// here on (they stay in ui.log). Called first thing, before anything logs.
std::FILE* TakeStandardOutput();

// Runs every check, printing each line to `report` as its check ends; returns the exit status.
int Run(const Env& env, std::FILE* report);

// --- What each platform checks in its own way ---

// The window's checks: the web view's runtime, the page with one call answered, the tray icon.
// `report` prints each as it ends.
void CheckWindow(const Env& env, const std::function<void(Check)>& report);

// The installed service as the system's service manager knows it: the check's line, and the
// program's path when the manager names one.
struct InstalledService {
  Check check;
  std::optional<std::filesystem::path> program;
};
InstalledService CheckInstalledService();

}  // namespace orvel::selftest
