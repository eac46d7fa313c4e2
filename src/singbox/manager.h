// Runs one instance of the routing engine (OrvelRouting) as a child process: ports, configuration,
// start with readiness wait, error output into "singbox-stderr.log", unexpected-exit reports,
// stop, routing mode, and the time-limited full-tunnel mode.
#pragma once

#include <atomic>
#include <chrono>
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
#include "base/timer.h"
#include "clashapi/client.h"
#include "config/store.h"
#include "ipc/full_tunnel.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "process/find_binary.h"
#include "process/supervised_child.h"
#include "singbox/config.h"
#include "tun/tun.h"

namespace orvel::singbox {

using ErrorQueue = BoundedQueue<Error>;

// Timings and hooks of a manager. The defaults are the production values; tests shorten the
// timings, and the service supplies the adapter removal.
struct ManagerOptions {
  std::chrono::milliseconds ready_timeout{20000};  // readiness limit of Start
  // Readiness probes: the first this long after the start, each later one twice as long after
  // the one before, never more than ready_interval apart. An engine that is ready at once is seen
  // as ready at once, and a slow one is asked no more often than every ready_interval.
  std::chrono::milliseconds ready_first_probe{10};
  std::chrono::milliseconds ready_interval{200};
  process::StopTimings stop_timings;                // 2 s after the interrupt, 3 s after the kill
  std::chrono::milliseconds output_wait{2000};      // error output kept open after the exit
  std::chrono::milliseconds request_timeout{5000};  // per control API request (and SetMode)
  // Removes a stale TUN adapter by name (before each start, after each stop). Nothing when unset.
  std::function<void(std::string_view adapter)> remove_adapter;
  // Where the engine's executable is looked for; this process's places when unset.
  std::optional<process::BinarySearch> binary_search;
  // Whether the TUN stack follows the OS version; the platform's rule when unset.
  std::optional<bool> adapt_stack_to_os_version;
  // The present; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Manager {
 public:
  // A manager that is not running, with its three ports drawn from their ranges.
  static std::unique_ptr<Manager> New(logger::LoggerPtr logger, std::shared_ptr<config::Store> cfg,
                                      int byedpi_port, std::vector<std::string> default_dns,
                                      std::string system_dns, std::string bind_interface,
                                      std::string os_version, ManagerOptions options = {});
  // Stops the full-tunnel timer (waiting for an expiry in progress) and kills an engine that is
  // still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // What the manager is doing; answered at once, also while a start or stop is under way.
  enum class EngineState { kStopped, kStarting, kRunning, kStopping };
  EngineState CurrentState() const { return state_; }

  int Port() const { return port_; }
  int DirectPort() const { return direct_port_; }
  int ClashAPIPort() const { return clash_api_port_; }

  // Called with the engine's process id once the process exists.
  void SetOnStart(std::function<void(int pid)> callback);

  // Prepares the configuration, starts the engine and waits until its control API answers
  // (ctx bounds only that wait). Success without action when already running. Start and Stop
  // run one at a time; every other call answers without waiting for them.
  Result<> Start(const Context& ctx);
  // Stops the engine (interrupt, then kill), closes the error queue, removes the adapter.
  void Stop();
  // The queue of unexpected exits (capacity 1); closed by Stop, and null after it.
  std::shared_ptr<ErrorQueue> Errors();

  // Switches the routing mode through the control API and checks that it took effect. Only a
  // mode that the running configuration names is sent (else "singbox: unknown mode %q").
  Result<> SetMode(std::string_view mode);
  // The modes the configuration of the last successful start names.
  std::vector<std::string> Modes();

  FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point until);
  FullTunnel DisableFullTunnel();
  FullTunnel QueryFullTunnel();

  // The configuration for template `tmpl`: processed, then checked and completed by the policy
  // (singbox/policy.h). Start delivers it with its local rule sets pointed at private copies.
  Result<std::string> processConfig(std::string_view tmpl);

  // The control API's secret of this manager's run (hex, 128 bits); every request sends it.
  const std::string& ClashSecret() const { return clash_secret_; }

 private:
  Manager(logger::LoggerPtr logger, std::shared_ptr<config::Store> cfg, int byedpi_port,
          std::vector<std::string> default_dns, std::string system_dns, std::string bind_interface,
          std::string os_version, ManagerOptions options);

  // The stored remote template when there is one to use (nothing otherwise).
  std::optional<std::string> RemoteTemplate();
  // The configuration of this start: the remote template when it passes the policy and its local
  // rule sets can be copied, else the embedded one (a warning names the member the remote one was
  // refused for). Its rule-set paths name the copies in the private folder (singbox/rule_sets.h).
  Result<std::string> PrepareConfig();
  // `config` (checked by the policy) with its local rule sets copied into "rule-sets" in the
  // private folder and its paths pointed at the copies; refused as CopyRuleSets refuses.
  Result<std::string> WithRuleSetCopies(const std::string& config, bool strict);
  Result<> startBox(const Context& ctx, const std::string& config);
  Result<> waitForReady(const Context& ctx);
  void stopProcess();
  void switchSelectors(bool to_full_tunnel);
  void startFullTunnelTimer();
  void stopFullTunnelTimer();
  std::chrono::system_clock::time_point Now() const;

  const int port_;
  const int direct_port_;
  const int clash_api_port_;
  logger::LoggerPtr logger_;
  std::shared_ptr<config::Store> cfg_;
  const int byedpi_port_;
  const std::vector<std::string> default_dns_;
  const std::string system_dns_;
  const std::string bind_interface_;
  const std::string os_version_;
  const ManagerOptions options_;
  const std::string clash_secret_;  // empty when the system gave no random bytes
  const clashapi::Client clash_client_;
  std::function<void(int)> on_start_;  // set before Start

  // Held by Start and Stop throughout (so they never overlap); guards child_.
  std::mutex start_mu_;
  std::unique_ptr<process::SupervisedChild> child_;        // the engine; kept after it has ended
  std::atomic<EngineState> state_{EngineState::kStopped};  // written under start_mu_

  std::mutex mu_;  // guards what follows; never held while a process starts or stops
  std::shared_ptr<ErrorQueue> err_ch_;
  std::vector<std::string> modes_;  // of the running configuration
  std::optional<std::chrono::system_clock::time_point> full_tunnel_end_;
  std::unique_ptr<Timer> full_tunnel_timer_;  // armed while a full-tunnel period is timed
};

// Looks for the executable `name` (process::FindBinary: the program's folder, and "bin" under the
// working folder only when `where` names one; never PATH).
Result<std::filesystem::path> findBinary(std::string_view name,
                                         const std::optional<process::BinarySearch>& where);

// Whether this platform's TUN stack depends on the OS version (only old Windows needs another).
bool StackAdaptsToOsVersion();

// The bypass proxy's process name as this platform's engine matches it in a process rule.
std::string BypassProcessName();

// Local time as RFC 3339 with `fraction_digits` (0 or 3) fraction digits and "Z" for a zero
// offset, e.g. 2026-03-04T14:35:53.123+03:00.
std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t, int fraction_digits);

// A duration as Go prints it for whole milliseconds: "20s", "500ms", "1.5s", "1m30s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace orvel::singbox
