// The tunnel service: the connection state machine of the service program. It brings the tunnel
// up on Connect (network detection, bypass proxy, routing engine, process group, supervision,
// network-change watcher), takes it down on Disconnect, takes it down and up again on Reconnect,
// forwards mode and full-tunnel requests to the routing engine, ends the full tunnel at its end
// time, restarts the routing engine when the network changes under a running connection, and
// publishes its whole status (state, full tunnel, the reason of a failure) on every change.
//
// The service makes no operating-system call itself: everything it needs of the system comes in
// through Deps, whose unset members are filled with the system's facilities.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/store.h"
#include "ipc/backend.h"
#include "ipc/state.h"
#include "ipc/status_board.h"
#include "logger/logger.h"
#include "netdetect/netdetect.h"
#include "netdetect/watcher.h"
#include "procgroup/procgroup.h"
#include "service/children.h"
#include "service/probe.h"
#include "singbox/manager.h"

namespace orvel::service {

// The default DNS servers handed to every routing engine, in this order.
std::vector<std::string> DefaultDNS();

// How many results of a strategy probe wait for a slow caller of ProbeStrategies.
inline constexpr std::size_t kProbeFeedCapacity = 256;

// The public name that the resolver probe looks up.
inline constexpr const char* kProbeHost = "www.google.com";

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
  // manager unless singbox_options.remove_adapter is set.
  std::function<void(std::string_view name)> remove_adapter;
  // The OS version text (sysinfo::OSVersion).
  std::function<std::string()> os_version;

  // The resolver probe: the name looked up, the lookup (netutil::SystemResolve), and its time
  // limit.
  std::string probe_host = kProbeHost;
  Resolver resolve;
  std::chrono::milliseconds probe_timeout{2000};

  // The limit of a routing engine start (Connect and network refresh).
  std::chrono::milliseconds start_timeout{20000};

  // Makes the routing engine of each connection (SingboxEngines with singbox_options and
  // os_version) and the bypass proxy (ByedpiProxies with byedpi_options).
  EngineFactory engine_factory;
  ProxyFactory proxy_factory;
  // Options of every routing engine manager (timings, executable search, adapter removal).
  singbox::ManagerOptions singbox_options;
  // Options of the bypass proxy manager.
  ByedpiOptions byedpi_options;
  // Runs a probe of the bypass strategies (byedpi::RunProbe with byedpi_options, probe_limits and
  // the candidates' processes in the process group).
  ProbeRunner run_probe;
  byedpi::ProbeLimits probe_limits;

  // Told of every status the service publishes, in the order published, on the thread that owns
  // the state (tests watch the service through it; nothing when unset).
  std::function<void(const StatusUpdate&)> published;
};

class Service final : public ipc::TunnelBackend {
 public:
  // Makes the logger "service" and the process group (on failure it warns and goes on without
  // one) and the status board, and starts the thread that owns the state; the state is idle and
  // nothing else is started.
  static std::unique_ptr<Service> New(std::shared_ptr<config::Store> store,
                                      std::shared_ptr<logger::Factory> factory, Deps deps = {});
  // Shuts down when Shutdown has not been called.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ipc::TunnelBackend. Each call is a command to the owner thread and waits for its answer.
  Result<> Connect(const Context& ctx) override;
  Result<> Disconnect() override;
  Result<> SetMode(const std::string& mode) override;
  FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point end) override;
  FullTunnel DisableFullTunnel() override;
  FullTunnel QueryFullTunnel() override;
  // The status last published (the board's latest value).
  StatusUpdate CurrentStatus() override;
  // The old status queue, no longer filled: the board has taken its place.
  // Running (also while a network refresh is under way): takes the connection down and starts it
  // again with the current settings; the answer is the new start's. Otherwise refused with
  // "service: cannot reconnect in state %s".
  Result<> Reconnect() override;
  // Every published status, as a latest value with its sequence number.
  std::shared_ptr<ipc::StatusBoard> Board() override;
  // Runs a probe of the bypass strategies now (or joins the one under way) and calls `on_result`
  // with each result on this thread; refused when probing is off, there are no targets or the
  // service has shut down. Returns when the probe is over or `ctx` ends (the probe goes on).
  Result<> ProbeStrategies(const Context& ctx,
                           const std::function<void(const StrategyResult&)>& on_result) override;

  // Ends everything at program stop: disconnects, stops the bypass proxy, closes the process
  // group, removes the TUN adapter and ends every task (a system lookup that hangs is waited for
  // a bounded time only). Always succeeds; later calls do nothing. Connect fails afterwards.
  Result<> Shutdown();

  // The current state.
  State CurrentState();

  // The network-change callback given to each connection's watcher.
  void onNetworkChange();
  // Re-detects the network and restarts the routing engine when it has changed; returns once
  // that is done (or skipped).
  Result<> refreshNetworkIfChanged();

 private:
  class Machine;
  Service(std::shared_ptr<config::Store> store, std::shared_ptr<logger::Factory> factory,
          Deps deps);

  std::unique_ptr<Machine> machine_;
  std::once_flag shutdown_once_;
};

}  // namespace orvel::service
