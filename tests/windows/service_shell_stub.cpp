// The service program's entry and its Windows service layer, built around stand-in run modes so
// that the command line and the SCM dispatcher can be tried without the control channel.
#include <cstdio>

#include "base/context.h"
#include "program.h"

namespace orvel::service_main {

std::pair<bool, int> Execute(ServiceHost& host) {
  host.Report(ServiceStatus::kStartPending);
  host.Report(ServiceStatus::kStopPending);
  return {true, 1};
}

// Waits for a console event or a 300 ms shutdown, then succeeds.
Result<> RunForeground() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  WaitForConsoleSignalOr(ctx);
  std::fprintf(stderr, "foreground done\n");
  return Ok();
}

}  // namespace orvel::service_main
