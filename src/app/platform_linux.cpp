/*
 * Finds the user's home directory and gets a systemd unit running by calling systemd's manager
 * over the system bus. Both public start functions go through one routine and differ only in the
 * StartManner they hand it. That routine loads the unit, reads its load state and then its active
 * state, and asks for a start only if neither settles the matter. Small owner structs release the
 * connection, errors and replies on each return path.
 */
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/platform.h"
#include "base/quote.h"

namespace orvel::app {

const char* const kServiceName = "orvel-service.service";

std::optional<std::filesystem::path> UserHomeDir() {
  // An empty HOME counts as unset; the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size, so 16384 bytes are used then. The strings of `entry`
  // point into this buffer, which must live until the path is built.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` still null when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

constexpr const char* kSystemdName = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  // `r` is a negative errno, used when the error carries no message: -13 gives the text for errno
  // 13.
  std::string Text(int r) const {
    if (error.message != nullptr && error.message[0] != '\0') return error.message;
    return std::strerror(-r);
  }
};

struct Message {
  sd_bus_message* message = nullptr;
  ~Message() { sd_bus_message_unref(message); }
};

Result<std::string> UnitProperty(sd_bus* bus, const std::string& unit_path, const char* property) {
  BusError error;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, kSystemdName, unit_path.c_str(), kUnitInterface,
                                           property, &error.error, &value);
  if (r < 0) return Failf("{}", error.Text(r));
  // sd-bus hands over an allocated string, so it is copied and then freed.
  std::string text = value != nullptr ? value : "";
  std::free(value);
  return text;
}

}  // namespace

namespace {

// How EnsureServiceRunning talks to systemd.
struct StartManner {
  // Starting a system unit may need the user's consent through the polkit agent; with this set, the
  // agent asks for it and the call waits for the answer.
  bool interactive = true;
  // The longest wait for each call; the bus's default (25 s) when zero.
  std::uint64_t call_timeout_usec = 0;
};

Result<> EnsureUnitRunning(std::string_view name, StartManner manner) {
  const std::string unit(name);
  Bus bus;
  if (int r = sd_bus_open_system(&bus.bus); r < 0) {
    return Failf("systemd connect: {}", std::strerror(-r));
  }
  // The prompt setting and the timeout belong to the connection and must be set before the first
  // call.
  sd_bus_set_allow_interactive_authorization(bus.bus, manner.interactive ? 1 : 0);
  if (manner.call_timeout_usec > 0)
    sd_bus_set_method_call_timeout(bus.bus, manner.call_timeout_usec);

  std::string unit_path;
  {
    BusError error;
    Message reply;
    // LoadUnit also succeeds for a unit that has no file; that case shows only in LoadState below.
    int r = sd_bus_call_method(bus.bus, kSystemdName, kSystemdPath, kManagerInterface, "LoadUnit",
                               &error.error, &reply.message, "s", unit.c_str());
    if (r < 0) return Failf("open service {}: {}", Quote(unit), error.Text(r));
    const char* path = nullptr;
    r = sd_bus_message_read(reply.message, "o", &path);
    if (r < 0) return Failf("open service {}: {}", Quote(unit), std::strerror(-r));
    // `path` points into the reply, so it is copied before the reply is released.
    unit_path = path;
  }
  auto load_state = UnitProperty(bus.bus, unit_path, "LoadState");
  if (!load_state)
    return Fail(Wrap(fmt::format("open service {}", Quote(unit)), load_state.error()));
  if (*load_state == "not-found") {
    return Failf("open service {}: unit not found", Quote(unit));
  }
  auto active_state = UnitProperty(bus.bus, unit_path, "ActiveState");
  if (!active_state) return Fail(Wrap("query service", active_state.error()));
  // Running (also while reloading) or start pending: nothing to do.
  if (*active_state == "active" || *active_state == "reloading" || *active_state == "activating") {
    return Ok();
  }
  BusError error;
  Message reply;
  // The reply comes once the start job is queued, not when the unit is up. "replace" lets this job
  // displace a conflicting queued one.
  if (int r =
          sd_bus_call_method(bus.bus, kSystemdName, kSystemdPath, kManagerInterface, "StartUnit",
                             &error.error, &reply.message, "ss", unit.c_str(), "replace");
      r < 0) {
    return Failf("start service: {}", error.Text(r));
  }
  return Ok();
}

}  // namespace

Result<> EnsureServiceRunning(std::string_view name) { return EnsureUnitRunning(name, {}); }

Result<> EnsureServiceRunningAtStartup(std::string_view name) {
  // The limit is 1,000,000 microseconds for each call, not for the whole run.
  return EnsureUnitRunning(name, {.interactive = false, .call_timeout_usec = 1'000'000});
}

}  // namespace orvel::app
