/*
 * Polls for the service after asking the system to start it, and scans the arguments for the
 * hidden-start flag.
 */
#include "shell/startup.h"

namespace orvel::shell {

app::ClientPtr FindOrStartService(const ServiceBootstrap& bootstrap, logger::Logger& logger) {
  auto client = bootstrap.discover();
  if (client) return std::move(*client);
  logger.Warnf("Service not found: {}, attempting to start via SCM", client.error().message());
  if (auto started = bootstrap.ensure_service_running(); !started) {
    logger.Warnf("Failed to start service via SCM: {}", started.error().message());
    return nullptr;
  }
  // Sleeps before each look, because the start request does not wait for the service: 10 attempts
  // at 500 ms sleep 5 s at most.
  for (int i = 0; i < bootstrap.attempts; ++i) {
    bootstrap.sleep(bootstrap.interval);
    client = bootstrap.discover();
    if (client) return std::move(*client);
  }
  // `client` now holds the error of the last look.
  logger.Warnf(
      "Service started but connection failed: {} (UI will start without service connection)",
      client.error().message());
  return nullptr;
}

bool StartHidden(std::span<const std::string_view> args_after_program) {
  for (std::string_view arg : args_after_program) {
    if (arg == "--minimized") return true;
  }
  return false;
}

}  // namespace orvel::shell
