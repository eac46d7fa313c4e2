// The service program's two run modes and what the platform supplies for them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"

namespace orvel::service_main {

inline constexpr const char* kVersion = ORVEL_VERSION;
// The name under which the system's service manager knows the service.
inline constexpr const char* kServiceName = "OrvelVPN";

// Status reports to the system's service manager.
enum class ServiceStatus { kStartPending, kRunning, kStopPending };

// The user-defined service control by which the installer announces that a stop for an upgrade
// follows (packaging/windows/orvel-vpn.nsi sends it before it stops the service). It stops
// nothing itself: any interactive user may send user-defined controls.
inline constexpr unsigned kUpgradeNoticeControl = 128;
// How long an upgrade notice holds: a stop later than this is an ordinary stop.
inline constexpr std::chrono::seconds kUpgradeNoticeLimit{180};
// A control request from the service manager, with the status that was last reported.
struct ControlRequest {
  enum class Command {
    kStop,
    kShutdown,
    kInterrogate,
    kUpgradeNotice,  // kUpgradeNoticeControl
    kOther
  } command = Command::kOther;
  ServiceStatus current = ServiceStatus::kStartPending;
};

// The service manager as the service mode sees it.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual void Report(ServiceStatus status) = 0;
  // Incoming control requests.
  virtual BoundedQueue<ControlRequest>& Requests() = 0;
};

// Service mode: runs until a stop request or a shutdown over the control channel. Returns whether
// the exit code is service-specific, and the code ((false, 0) for a normal stop, (true, 1) when
// start-up failed).
std::pair<bool, int> Execute(ServiceHost& host);

// Foreground mode: runs until a console signal or a shutdown over the control channel.
Result<> RunForeground();

// Platform parts.
// Makes the data directory's folders with the owners and rights that keep users from planting
// anything where the service writes (Linux, as root: the data directory not writable by others,
// logs/ root:orvel 2750, private/ root 0700, the secret key), and mends an older installation.
// Fails naming a link found in place of one of the folders.
Result<> PrepareDataDir(const std::filesystem::path& base_dir);
// Blocks the console signals in every thread so that the waits below receive them; called first
// thing in main, before any thread exists.
void PrepareSignals();
// Waits until a console interrupt or termination signal arrives or `shutdown` is done.
void WaitForConsoleSignalOr(const Context& shutdown);
// Called once the foreground mode's orderly stop is over: a console event that Windows ends the
// process after (close, log-off, shutdown) is held until then.
void FinishedStopping();
// Runs the program as a service of the system's service manager; returns the exit code. Prints
// "Service error: %v\n" and returns 1 when it is not started by the service manager.
int RunServiceMode();

}  // namespace orvel::service_main
