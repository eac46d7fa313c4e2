#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "config/keys.h"
#include "config/store.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "process/find_binary.h"
#include "process/supervised_child.h"

namespace orvel::byedpi {

// One bypass strategy: a display name and the proxy's command line without the listen options.
struct strategyEntry {
  std::string Title;
  std::string Command;
  bool operator==(const strategyEntry&) const = default;
};

// Parses a JSON array of {"title", "command"} objects; unknown members are ignored and a missing
// member reads as empty text.
Result<std::vector<strategyEntry>> ParseStrategies(std::string_view json_text);

// Replaces every {{FAKE_ZEROES_DATA}} with the zero-byte fake data text (one argument).
std::string replaceFakeZeroesData(std::string_view strategy);
// The strategy split at runs of white space, then "-i 127.0.0.1 -p <port> -x 1".
std::vector<std::string> buildArgs(std::string_view strategy, int port);

// Checks a strategy's options (split as buildArgs splits them, placeholders already replaced)
// against the proxy's desync options: only those are allowed, long options by their full name
// (no abbreviation), data options (--fake-data, --hosts, --ipset, --ip-opt, --oob-data) only
// inline (":..."; --oob-data also as a single character), and nothing that is no option. Refused
// in particular: the listen address and port (-i, -p), -D/--daemon, -w/--pidfile,
// -y/--cache-dump, -E/--transparent, -x/--debug (the service sets these itself or not at all),
// the outgoing address and proxy chain options, and "--" (which would make the proxy ignore the
// listen options the service appends). The error names the option and the reason.
Result<> CheckStrategy(const std::vector<std::string>& options);

// The strategy list a start uses: the stored remote list when it can be read, is longer than two
// bytes and starts (after white space) with "[", else the embedded one (a warning says why);
// then parsed. Fails with "byedpi: parse strategies: %w".
Result<std::vector<strategyEntry>> LoadStrategies(const config::Store* cfg, logger::Logger& log);
// The entries of the loaded list that CheckStrategy accepts, in list order (each refused one is
// logged with its reason); when none is, those of the embedded list. Fails when the list cannot be
// loaded, is empty ("byedpi: no strategies available") or nothing is acceptable.
Result<std::vector<strategyEntry>> UsableStrategies(const config::Store* cfg, logger::Logger& log);
// The proxy's arguments for `entry`: its command with the placeholder replaced, split, then the
// listen options for `port`; refused (with CheckStrategy's reason) when its options are not all
// desync options.
Result<std::vector<std::string>> StrategyArgs(const strategyEntry& entry, int port);
// The outside program's file name.
inline constexpr const char* kBinaryName = "OrvelBypass";

// Runs the bypass proxy as a child process on a local port of its own, with the first strategy of
// the stored (else the embedded) list that CheckStrategy accepts; reports an unexpected exit on its
// error queue.
class Manager {
 public:
  // The port is drawn from 8000..8899 at creation.
  static std::unique_ptr<Manager> New(logger::LoggerPtr logger,
                                      std::shared_ptr<const config::Store> cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The listen port, fixed for the manager's life.
  int Port() const { return port_; }
  // Called with the process id once the proxy process exists.
  void SetOnStart(std::function<void(int pid)> on_start);
  // Starts the proxy with `preferred` when its command is one of the usable strategies, else with
  // the first usable one; `ctx` plays no part (the process lives on on its own, no readiness wait).
  Result<> Start(const Context& ctx, const std::optional<strategyEntry>& preferred = std::nullopt);
  // Replaces the running proxy by one with `entry` on the same port; its end is not reported as an
  // exit. Returns once the new one takes connections (or has not within 3 s, which is logged).
  // When the new one cannot start, the one before is started again and the error returned.
  // Nothing to do (and an error) when no proxy runs or `entry` is not in the strategy list.
  Result<> Switch(const strategyEntry& entry);
  // The strategy of the proxy started last; none before the first start.
  std::optional<strategyEntry> Current();
  void Stop();
  // The queue of unexpected exits; closed and forgotten by Stop (null afterwards).
  std::shared_ptr<BoundedQueue<Error>> Errors();
  // True while a started proxy has not exited.
  bool Running();

  // Test seams: where the executable is looked for, and the stop sequence's waits.
  void SetBinarySearch(process::BinarySearch where);
  void SetStopTimings(process::StopTimings timings);
  void SetExtraEnv(std::vector<std::pair<std::string, std::string>> env);

 private:
  Manager(logger::LoggerPtr logger, std::shared_ptr<const config::Store> cfg, int port);
  // Starts the child with `args` (mu_ held).
  Result<> StartLocked(const std::vector<std::string>& args);
  const int port_;
  const logger::LoggerPtr logger_;
  const std::shared_ptr<const config::Store> cfg_;
  std::function<void(int)> on_start_;

  std::mutex mu_;                                    // guards everything below
  std::unique_ptr<process::SupervisedChild> child_;  // the current proxy; kept after it exited
  std::optional<strategyEntry> current_;             // the strategy child_ runs
  std::shared_ptr<BoundedQueue<Error>> err_ch_;
  std::optional<process::BinarySearch> binary_search_;
  process::StopTimings stop_timings_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

}  // namespace orvel::byedpi
