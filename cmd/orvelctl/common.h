// What orvelctl's commands share: exit codes, output, the environment and the way to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/store.h"
#include "ipc/control.h"
#include "logger/logger.h"

namespace orvel::ctl {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUnreachable = 2;
inline constexpr int kExitUsage = 64;

inline constexpr auto kCallDeadline = 5s;
inline constexpr auto kConnectWait = 45s;  // the service's own connect deadline is 30 s
inline constexpr auto kDisconnectWait = 20s;
inline constexpr auto kConfirmWait = 10s;    // --no-wait: until the service has taken the request
inline constexpr auto kReconnectWait = 60s;  // settings: the service's reconnect
inline constexpr auto kServiceStartWait = 20s;

struct Output {
  bool as_json = false;
  bool colour = false;

  std::string Paint(std::string_view text, const char* code) const;
  std::string StateText(const std::string& state) const;
  // "label:   value", labels aligned to `width`.
  void Field(std::string_view label, std::string_view value, std::size_t width = 12) const;
  void Json(const json& value) const;
};

// One line on standard error; returns `code`.
int Problem(int code, std::string_view message);

// The local time of `unix_seconds` in strftime's `format`.
std::string LocalTime(std::int64_t unix_seconds, const char* format = "%Y-%m-%d %H:%M:%S");
std::int64_t NowUnix();
// "m:ss left" until `end_unix`.
std::string Remaining(std::int64_t end_unix);
bool Contains(const std::string& text, std::string_view part);

// The data directory, the store (null when it cannot be opened), the logger and the output.
struct Env {
  std::filesystem::path base_dir;
  std::shared_ptr<config::Store> store;
  std::string store_error;
  logger::LoggerPtr logger;
  Output out;
};

// The application's own log lines go to standard error with --verbose, else nowhere (the CLI
// prints what matters itself, and the files belong to the programs that own them).
logger::LoggerPtr MakeLogger(bool verbose);

// The store, or a one-line problem naming what to do.
std::optional<int> NeedStore(const Env& env);

// A one-line explanation of a failed discovery or call, with what to do.
int Unreachable(const std::string& text);
inline int Unreachable(const Error& error) { return Unreachable(error.message()); }
inline int Unreachable(const ipc::ControlError& error) { return Unreachable(error.message); }

// The service, found through service.json.
Result<ipc::Control> Dial(const Env& env);

// A context that ends after `limit`; cancelled with the object.
class Deadline {
 public:
  explicit Deadline(Context::Clock::duration limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Deadline() { cancel_(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// --- The commands (one file per group) ---

int RunStatus(const Env& env, bool watch);
int RunConnect(const Env& env, bool no_wait);
int RunDisconnect(const Env& env, bool no_wait);
// Connects and waits until the tunnel runs or has failed; an exit code, with "Connected." printed
// when `report`. `stream` follows the service's status (its current snapshot already read as
// `current`).
int ConnectAndWait(const ipc::Control& control, ipc::StatusStream& stream,
                   const StatusUpdate& current, bool no_wait, bool report);

int RunTurboOn(const Env& env, std::optional<int> minutes);
int RunTurboOff(const Env& env);
int RunTurboStatus(const Env& env);

int RunDnsShow(const Env& env);
int RunDnsSet(const Env& env, const std::string& address);
int RunDnsClear(const Env& env);
int RunDomainsShow(const Env& env);
int RunDomainsAdd(const Env& env, const std::string& input);
int RunDomainsRemove(const Env& env, const std::string& which);

int RunLogs(const Env& env, bool follow, const std::string& component, std::size_t count);
int RunLogsExport(const Env& env, const std::string& path);
int RunLogsVerbose(const Env& env, const std::string& setting);
int RunLogsClear(const Env& env);

int RunStrategyShow(const Env& env);
int RunStrategyProbe(const Env& env);

int RunServiceStart(const Env& env);
int RunServiceStop(const Env& env);

}  // namespace orvel::ctl
