// The tunnel service: the connection state machine of the service program. It brings the tunnel
// up on Connect (network detection, bypass proxy, routing engine, process group, supervision,
// network-change watcher), takes it down on Disconnect, forwards mode and full-tunnel requests to
// the routing engine, reports every state change on its status queue, and restarts the routing
// engine when the network changes under a running connection.
//
// The service makes no operating-system call itself: everything it needs of the system comes in
// through Deps, whose unset members are filled with the system's facilities.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/state.h"
#include "base/task_set.h"
#include "config/store.h"
#include "ipc/backend.h"
#include "logger/logger.h"
#include "netdetect/netdetect.h"
#include "netdetect/watcher.h"
#include "process/child_process.h"
#include "process/find_binary.h"
#include "procgroup/procgroup.h"
#include "singbox/manager.h"
#include "tun/tun.h"

namespace orvel::byedpi {
class Manager;
}

namespace orvel::service {

// The default DNS servers handed to every routing engine, in this order.
std::vector<std::string> DefaultDNS();

// The public name that the resolver probe looks up.
inline constexpr const char* kProbeHost = "www.google.com";


// Looks a host name up through the system's resolver; the addresses as text, or the failure.
// May block; the service bounds the wait itself (Deps::probe_timeout).
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo).
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// Options of the bypass proxy manager that the service makes (test seams; production leaves them).
struct ByeDPIOptions {
  std::optional<process::BinarySearch> binary_search;
  std::optional<process::StopTimings> stop_timings;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// What the service uses of the system. Every unset member gets the system's facility.
struct Deps {
  // Network detection (netdetect::SystemDetector()).
  std::shared_ptr<netdetect::Detector> detector;
  // The network-change watcher of a connection (netdetect::NewPlatformWatcher).
  netdetect::WatcherFactory watcher_factory;
  // Makes the process group at New (procgroup::New()).
  std::function<Result<std::unique_ptr<procgroup::Group>>()> process_group;
  // Resets the machine's established non-loopback TCP connections
  // (netutil::ResetNonLoopbackConnections).
  std::function<void(logger::Logger&)> reset_connections;
  // Removes a TUN adapter by name (tun::RemoveAdapter); also given to every routing engine
  // manager unless engine_options.remove_adapter is set.
  std::function<void(std::string_view name)> remove_adapter;
  // The OS version text (sysinfo::OSVersion).
  std::function<std::string()> os_version;

  // The resolver probe: the name looked up, the lookup (SystemResolve), and its time limit.
  std::string probe_host = kProbeHost;
  Resolver resolve;
  std::chrono::milliseconds probe_timeout{2000};

  // The limit of a routing engine start (Connect and network refresh).
  std::chrono::milliseconds start_timeout{20000};

  // Options of every routing engine manager (timings, executable search, adapter removal).
  singbox::ManagerOptions engine_options;
  // Options of the bypass proxy manager.
  ByeDPIOptions bypass_options;
};

class Service final : public ipc::TunnelBackend {
 public:
  // Makes the logger "service" and the process group (on failure it warns and goes on without
  // one) and the status queue; the state is idle and nothing is started.
  static std::unique_ptr<Service> New(std::shared_ptr<config::Store> store,
                                      std::shared_ptr<logger::Factory> factory, Deps deps = {});
  // Shuts down when Shutdown has not been called, then joins every background task.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ipc::TunnelBackend.
  Result<> Connect(const Context& ctx) override;
  Result<> Disconnect() override;
  Result<> SetMode(const std::string& mode) override;
  FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point end) override;
  FullTunnel DisableFullTunnel() override;
  FullTunnel QueryFullTunnel() override;
  StatusUpdate CurrentStatus() override;
  std::shared_ptr<ipc::StatusQueue> Status() override;

  // Ends everything at program stop: disconnects, stops the bypass proxy, closes the process
  // group, removes the TUN adapter and joins the background tasks. Always succeeds; later calls
  // do nothing. Connect fails afterwards.
  Result<> Shutdown();

  // The current state.
  State CurrentState();

  // The network-change callback given to each connection's watcher.
  void onNetworkChange();
  // Re-detects the network and restarts the routing engine when it has changed.
  Result<> refreshNetworkIfChanged();

 private:
  using EnginePtr = std::shared_ptr<singbox::Manager>;

  Service(std::shared_ptr<config::Store> store, std::shared_ptr<logger::Factory> factory,
          Deps deps);

  StatusUpdate snapshotLocked();
  void pushStatusLocked();
  void setStateLocked(State state);
  void applyCustomDNS(netdetect::Info& info);
  std::vector<std::string> resolveSystemDNS();
  Result<int> ensureByeDPI(const Context& start_ctx);
  std::function<void(int)> makeOnStart(std::string name);
  logger::LoggerPtr engineLogger();
  EnginePtr newEngineLocked(const netdetect::Info& info, std::vector<std::string> default_dns,
                            int byedpi_port, std::string os_version);
  void handleStartupError(std::uint64_t generation, const Error& err);
  void monitorSingBox(EnginePtr engine, std::shared_ptr<singbox::ErrorQueue> errors);
  void monitorByeDPI(std::shared_ptr<byedpi::Manager> proxy,
                     std::shared_ptr<BoundedQueue<Error>> errors);
  void failAfterExit(const std::function<bool()>& applies_locked);
  void startResetTask();
  void settle();

  const std::shared_ptr<config::Store> cfg_;
  const std::shared_ptr<logger::Factory> log_fact_;
  const logger::LoggerPtr logger_;
  const Deps deps_;
  const std::shared_ptr<ipc::StatusQueue> status_ch_;
  // Set once at New and never replaced (Group is safe from any thread); none when it could not
  // be made.
  std::unique_ptr<procgroup::Group> proc_group_;
  std::unique_ptr<TaskSet> conn_tasks_;  // supervision of routing engines, connection resets
  std::unique_ptr<TaskSet> bg_tasks_;    // supervision of the bypass proxy, resolver probes

  std::once_flag engine_logger_once_;
  logger::LoggerPtr engine_logger_;  // "singbox", shared by every routing engine manager

  // Held by whoever starts or stops a routing engine (Connect, the network refresh, Disconnect,
  // the teardown after an unexpected exit), so that these never overlap. Taken before mu_, never
  // while mu_ is held.
  std::mutex engine_mu_;
  // Held while the bypass proxy is checked, made or started (Connect) or stopped (Shutdown);
  // guards byedpi_monitored_. Taken before mu_.
  std::mutex bypass_mu_;
  bool byedpi_monitored_ = false;

  std::mutex mu_;               // guards everything below; every status push happens under it
  std::condition_variable cv_;  // signalled on every change of state_ and refreshing_
  State state_ = State::kIdle;
  std::shared_ptr<byedpi::Manager> byedpi_;
  EnginePtr singbox_;
  std::optional<CancelFunc> cancel_;          // the connection context of the current connection
  std::optional<CancelFunc> refresh_cancel_;  // the start context of a refresh under way
  std::unique_ptr<netdetect::Watcher> net_watcher_;
  netdetect::Info last_net_info_;
  bool refreshing_ = false;
  std::uint64_t generation_ = 0;  // counts accepted Connects
  bool shut_down_ = false;
};

}  // namespace orvel::service
