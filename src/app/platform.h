#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace orvel::app {

// The user's home directory, when it can be found.
std::optional<std::filesystem::path> UserHomeDir();

// The name under which the service program is installed: the systemd unit on Linux, the SCM
// service on Windows.
extern const char* const kServiceName;

// Makes sure the service `name` runs: nothing when it runs or is starting, otherwise it is started
// (without waiting for it to come up). Errors: "open service %q: %w", "query service: %w",
// "start service: %w", and on Linux "systemd connect: %w" for the bus, on Windows
// "scm connect: %w" and "service name: %w".
Result<> EnsureServiceRunning(std::string_view name);

// EnsureServiceRunning as the desktop program's start-up asks for it, before its window, whose wait
// is bounded. On Linux no password prompt is offered (an open prompt would hold start-up until the
// user answers it or the bus call times out) and each call to systemd waits at most 1 s: a start
// that needs the user's consent fails here, and the first connect asks again, with the prompt.
// On Windows the same as EnsureServiceRunning.
Result<> EnsureServiceRunningAtStartup(std::string_view name);

}  // namespace orvel::app
