// The desktop program's start-up steps that need no window: finding (or starting) the service and
// reading the command line.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "logger/logger.h"

namespace orvel::shell {

struct ServiceBootstrap {
  // Discovers the service (service.json and its port) and makes a client.
  std::function<Result<app::ClientPtr>()> discover;
  // Asks the system's service manager to start the service (does not wait for it).
  std::function<Result<>()> ensure_service_running;
  std::function<void(std::chrono::milliseconds)> sleep;
  int attempts = 10;
  std::chrono::milliseconds interval{500};
};

// Discovers the service; when it is not there, starts it and looks again up to `attempts` times,
// `interval` apart. The client, or nullptr when the program goes on without one (each failure is
// logged as a warning).
app::ClientPtr FindOrStartService(const ServiceBootstrap& bootstrap, logger::Logger& logger);

// Whether "--minimized" is among the arguments after the program's path.
bool StartHidden(std::span<const std::string_view> args_after_program);

}  // namespace orvel::shell
