#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "app/shell.h"
#include "app/turbo.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_set.h"
#include "config/store.h"
#include "ipc/control.h"
#include "ipc/state.h"
#include "ipc/status_update.h"
#include "ipc/vpn_client.h"
#include "logger/logger.h"

namespace orvel::app {

using ClientPtr = std::shared_ptr<ipc::VPNClient>;
// Discovers the service under a data directory and makes a client for it.
using DialFn = std::function<Result<ClientPtr>(const std::filesystem::path& base_dir)>;
// Makes sure the service has been started (does not wait for it to come up).
using EnsureServiceFn = std::function<Result<>()>;
using StateCallback = std::function<void(State)>;
using NowFn = std::function<WallClock::time_point()>;

// The waits and deadlines of App; tests shorten them.
struct Timing {
  std::chrono::milliseconds fallback_interval{500};  // between discoveries after a service start
  int fallback_attempts = 10;
  std::chrono::milliseconds connect_deadline{30'000};
  std::chrono::milliseconds disconnect_deadline{10'000};
  std::chrono::milliseconds shutdown_deadline{5'000};
  std::chrono::milliseconds turbo_call_deadline{5'000};
  std::chrono::milliseconds stream_retry{2'000};        // after a failed stream open
  std::chrono::milliseconds auto_connect_wait{15'000};  // turbo's automatic connect
  std::chrono::milliseconds auto_connect_poll{500};
  std::chrono::milliseconds reconnect_deadline{60'000};  // the service's reconnect after a setting
  std::chrono::seconds download_timeout{60};  // rule-set archive, whole request
  // How long ProbeStrategies waits for the service to refuse or start the probe before it answers.
  std::chrono::milliseconds probe_answer_wait{1'000};
  // The whole probe call; the service bounds its probe well within this.
  std::chrono::milliseconds probe_deadline{300'000};
};

// The desktop application object: the methods the page calls, the status stream from the service,
// and the two events "state:changed" and "turbo:changed".
//
// The service is the one authority on what the window and the tray show: the connection state, its
// reason and the turbo end come from the service's snapshots alone. App sets a state of its own
// only when the service cannot be reached at all (failed, with why), and turbo's record between
// the user's change and the service's snapshot of it.
//
// Threads: the shell calls the page's methods from several threads at once; the tray calls
// Connect, Disconnect and ShutdownService from its tasks. mu_ guards the connection state, the
// error text, the turbo record and the automatic-connect flag, and is never held across a remote
// call, a sleep, an event or a callback. Background work (connect, disconnect, turbo calls,
// reconnects, the status stream) runs on tasks owned by App that Shutdown cancels and joins.
//
// The page's methods answer JSON values exactly as the page reads them. Invoke dispatches a call
// by method name for the shell's bridge.
class App {
 public:
  App(logger::LoggerPtr logger, std::filesystem::path base_dir,
      std::shared_ptr<config::Store> store, std::filesystem::path log_dir);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The app in state idle without a client. Its dial discovers the service under `base_dir`
  // (ipc::DiscoverAndConnect); its service starter does nothing.
  static std::shared_ptr<App> NewApp(logger::LoggerPtr logger, std::filesystem::path base_dir,
                                     std::shared_ptr<config::Store> store,
                                     std::filesystem::path log_dir);

  // Set-up, before Startup.
  void SetVersion(std::string version);
  void SetEnsureServiceFn(EnsureServiceFn fn);
  void SetClient(ClientPtr client);
  void SetOnStateChange(StateCallback fn);
  void SetDialFn(DialFn fn);
  // This user's own log folder (config::UserLogDir, where "ui.log" lives), when it is not the
  // shared log folder: export and clearing take both.
  void SetUserLogDir(std::filesystem::path dir);
  void SetTiming(const Timing& timing);
  void SetNowFn(NowFn now);

  // Life cycle, called by the shell. Startup keeps `shell` (which must stay valid until Shutdown
  // has returned) and starts the status stream when there is a client. Shutdown cancels the
  // stream and every background task and waits for them, switches turbo off, closes the client
  // and forgets the shell; it neither disconnects nor stops the service, and emits nothing (also
  // not for the background work it cancels).
  void Startup(Shell* shell);
  void Shutdown();

  // --- Methods of the page ---

  // "v" + version.
  std::string GetVersion() const;

  // Connection: each answers the status map {"state", "error", "strategy"} at once; outcomes
  // arrive as events. "strategy" is {"title", "probe", "tried", "total"}: the bypass strategy in
  // use and where the search for a working one stands ("none", "running", "found",
  // "none_passed", "off", "remembered"), as the service last said.
  nlohmann::json Connect();
  nlohmann::json Disconnect();
  nlohmann::json GetStatus() const;

  // Turbo: each answers the turbo map {"active", "endTime" (Unix ms)}.
  nlohmann::json EnableFullTunnel();
  nlohmann::json ExtendFullTunnel();
  nlohmann::json DisableFullTunnel();
  nlohmann::json GetFullTunnelState() const;

  // Custom DNS server and bypass domains.
  nlohmann::json GetCustomDNS();
  nlohmann::json SetCustomDNS(const std::string& address);
  nlohmann::json ResetCustomDNS();
  nlohmann::json GetCustomBypassDomains();
  nlohmann::json AddCustomBypassDomain(const std::string& input);
  nlohmann::json RemoveCustomBypassDomain(std::int64_t index);

  // Bypass strategies. ProbeStrategies asks the service to try the strategies now and answers
  // {"success": true} once the service has taken the probe on (or has not refused it within
  // Timing::probe_answer_wait); its progress arrives with the status. Refusals: "off" (the
  // automatic search is switched off here), "busy" (a probe asked for by this program runs),
  // "not_available" (no service), or the service's own reason.
  nlohmann::json ProbeStrategies();
  // The settings switch of the automatic search: {"enabled"}; Set answers {"success"} or the
  // error "save_failed".
  nlohmann::json GetStrategyProbing();
  nlohmann::json SetStrategyProbing(bool enabled);

  // Remote configuration and rule sets; errors reach the page as failed calls. The probe targets
  // are checked here too: entries that do not fit are left out and logged, and a text that is
  // not a list at all is stored as an empty one (the service then uses its own).
  Result<> ApplyRemoteConfig(const std::string& config, const std::string& strategies,
                             std::int64_t update_time, const std::string& probe_targets = "");
  std::string GetSRSGenerationID();
  Result<> DownloadSRS(const std::string& url, const std::string& generation);

  // First-run welcome and outside pages.
  bool HasSeenWelcome();
  nlohmann::json CompleteWelcome();
  // Opens http and https addresses in the browser; anything else is ignored and logged.
  void OpenURL(const std::string& url);

  // Logs: a password-protected archive chosen through the save dialog, and emptying the files.
  nlohmann::json ExportLogs();
  nlohmann::json ClearLogs();

  // The page's screen ("main", "settings", "domains", "dns" or "welcome"): the page tells it as it
  // changes and asks for it as it loads, as the window's page does not live while the window is
  // hidden. GetPageScreen answers "" until the page has told one; SetPageScreen answers
  // {"success"}, false for any other text.
  std::string GetPageScreen() const;
  nlohmann::json SetPageScreen(const std::string& screen);

  // --- For the shell and the tray ---

  // Calls page method `method` with the positional arguments `args` (a JSON array; null counts as
  // no arguments). Answers the method's JSON result (null for methods without one), or an error
  // whose text the page receives as the rejection: the error of ApplyRemoteConfig and
  // DownloadSRS, or "app: unknown method %q" / "app: %s: ..." for a call that does not fit.
  Result<nlohmann::json> Invoke(std::string_view method, const nlohmann::json& args);
  // The names Invoke accepts, in name order.
  static std::vector<std::string> MethodNames();

  // Asks the service process to stop (waits at most 5 s); the tray's quit.
  void ShutdownService();

 private:
  // Connection control.
  // Replaces the client by a freshly discovered one and restarts the status stream.
  Result<> Redial();
  void InstallClient(ClientPtr client);
  // Discovers the service (starting it when it cannot be found) unless the current client's
  // stream is up, then asks it to connect; the outcome of the call. Clears connecting_.
  ipc::ControlResult<> ConnectNow(const Context& ctx);
  bool ConnectAfterStartingTheService(const Context& ctx);
  ipc::ControlResult<> DoConnect(const Context& ctx);
  // The service cannot be reached: failed, with why (nothing else will say so).
  void FailUnreachable(const std::string& message);
  // Starts the status task of `client` in place of the one before, which is cancelled; with
  // `install`, `client` also becomes the current client and the one it replaced is answered.
  // Client and task are recorded in one step, so that of overlapping calls the last one's client
  // and task are the ones left: one status task, on the current client. Without `install`,
  // nothing starts unless `client` is still the current client.
  ClientPtr StartStatusStream(ClientPtr client, bool install);
  void RunStatusStream(const Context& ctx, ClientPtr client);
  void HandleStatusUpdate(const StatusUpdate& message);
  void EmitState();
  void EmitTurbo();
  nlohmann::json StatusMapLocked() const;
  ClientPtr CurrentClient() const;
  Shell* CurrentShell() const { return shell_.load(); }
  // Starts a background task; tasks refused after Shutdown.
  void Go(std::function<void(const Context&)> task);

  // Turbo control. The full-tunnel calls to the service run one after the other in the order they
  // were made, so that an older end time never arrives after a newer one.
  void QueueTurboCall(std::function<void(const Context&)> call);
  void DrainTurboCalls(const Context& ctx);
  void DoActivateTurbo();
  bool EnsureConnected(const Context& ctx);
  void ConnectAndEnableTurbo(const Context& ctx);
  WallClock::time_point Now() const;

  // A probe of the bypass strategies asked for by the page, until the service has answered it:
  // settled once, when the service refuses it, takes it on or has finished it.
  struct ProbeCall {
    std::mutex mu;  // guards settled and refusal
    std::condition_variable cv;
    bool settled = false;
    std::string refusal;  // the error code or the service's reason; empty when taken on
    void Settle(std::string why) {
      {
        std::lock_guard lock(mu);
        if (settled) return;
        settled = true;
        refusal = std::move(why);
      }
      cv.notify_all();
    }
  };
  void RunProbe(const Context& ctx, ClientPtr client, std::shared_ptr<ProbeCall> call);

  // After a change of the custom DNS server or the bypass domains.
  void TriggerReconnectIfRunning();
  void ReconnectForConfigChange(const Context& ctx);

  logger::LoggerPtr logger_;
  const std::filesystem::path base_dir_;
  const std::shared_ptr<config::Store> config_store_;
  const std::filesystem::path log_dir_;
  Settings settings_;

  std::atomic<Shell*> shell_{nullptr};

  // Set-up values; written before Startup, read by tasks.
  mutable std::mutex setup_mu_;  // guards the members up to client_
  DialFn dial_fn_;
  EnsureServiceFn ensure_service_fn_;
  std::string version_;
  std::filesystem::path user_log_dir_;
  StateCallback on_state_change_;
  Timing timing_;
  NowFn now_fn_;

  mutable std::mutex client_mu_;  // guards client_ and status_cancel_
  ClientPtr client_;
  CancelFunc status_cancel_;
  bool has_status_cancel_ = false;

  // Guards state_, err_, strategy_, connecting_, turbo_, turbo_connecting_ and probe_call_.
  mutable std::mutex mu_;
  State state_ = State::kIdle;
  std::string err_;
  StrategyStatus strategy_;
  // The page's probe while its call runs in the service; empty otherwise.
  std::shared_ptr<ProbeCall> probe_call_;
  // A connect of this program is under way (from Connect until the service's answer): a second
  // one is refused, as the service would refuse it.
  bool connecting_ = false;
  TurboState turbo_;
  bool turbo_connecting_ = false;
  // Whether the status stream of the current client has delivered since it last failed; a connect
  // discovers the service again when it has not (the service may have restarted on a new port).
  std::atomic<bool> stream_up_{false};

  std::mutex turbo_calls_mu_;  // guards turbo_calls_ and turbo_calls_running_
  std::deque<std::function<void(const Context&)>> turbo_calls_;
  bool turbo_calls_running_ = false;

  mutable std::mutex page_mu_;  // guards page_screen_
  std::string page_screen_;

  TaskSet tasks_;
  std::atomic<bool> shut_down_{false};
};

// The "strategy" member of the status map: {"title", "probe", "tried", "total"}, with the probe
// state's text (ProbeStateString) and counts below 0 read as 0.
nlohmann::json StrategyMap(const StrategyStatus& strategy);

// Empties the log files in the shared log folder and in this user's own (`own`, when another
// folder): plain files only, each opened without following a link. The number emptied; an error
// "log directory not configured" or "failed to read log directory".
Result<int> ClearLogFiles(const std::filesystem::path& shared, const std::filesystem::path& own,
                          logger::Logger& log);

// The domain as it is stored: trimmed, without "https://", "http://" or "www." in front (exact
// case), cut at the first "/" and then at the first "?", lower-cased. Empty when the result is
// empty, has no "." or holds a space or tab.
std::string ParseDomain(std::string_view input);

// The IPv4 address in dotted-decimal form of `text` when it is an IPv4 address or an IPv4-mapped
// IPv6 address (the text exactly, no trimming); empty otherwise.
std::string ParseIPv4Form(const std::string& text);

// What a rule-set archive may hold. The archive comes from a remote configuration and is unpacked
// by the window's process: a small archive that unpacks to gigabytes must not take its memory.
struct RuleSetLimits {
  std::size_t max_download = 32u << 20;      // bytes of the archive itself
  std::size_t max_entries = 256;             // entries in its central directory, of any kind
  std::uint64_t max_entry_size = 32u << 20;  // unpacked bytes of one rule set
  std::uint64_t max_total_size = 64u << 20;  // unpacked bytes of all rule sets together
};

// Unpacks the rule sets of a downloaded ZIP archive (held in memory) into `asset_dir`: every entry
// whose name ends in ".srs", under its last name element, each file replaced atomically; entries
// with ".." in the name, other files and unsafe names are skipped. Returns how many were written.
// The limits are checked against the central directory before anything is written, and again
// while inflating (a declared size can lie): "download SRS: archive too large: ...". Other errors
// read "download SRS: parse ZIP: ...", "download SRS: read <name> from ZIP: ..." and so on.
Result<int> ExtractRuleSets(std::string_view archive_bytes, const std::filesystem::path& asset_dir,
                            logger::Logger& log, const RuleSetLimits& limits = {});

}  // namespace orvel::app
