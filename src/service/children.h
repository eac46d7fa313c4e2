// The two children as the tunnel service drives them: the routing engine of one connection and the
// bypass proxy that outlives connections. The service sees them only through these interfaces and
// makes them through the factories in its Deps, so that its state machine can be driven without a
// child process; the real ones (singbox::Manager, byedpi::Manager) come from the factories below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "byedpi/manager.h"
#include "byedpi/probe.h"
#include "config/store.h"
#include "ipc/full_tunnel.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "process/find_binary.h"
#include "singbox/manager.h"

namespace orvel::service {

// The queue on which a child reports each unexpected exit; closed when the child is stopped.
using ExitQueue = BoundedQueue<Error>;

// The routing engine of one connection. Start and Stop may take seconds; the other calls answer
// within the engine's request limit. Every call may come from any thread.
class Engine {
 public:
  virtual ~Engine() = default;
  // Starts the engine and waits until it answers (ctx bounds the wait); on failure nothing of it
  // runs.
  virtual Result<> Start(const Context& ctx) = 0;
  // Stops the engine (its full tunnel ends with it) and closes its exit queue.
  virtual void Stop() = 0;
  // The exit queue of the running engine; none once stopped.
  virtual std::shared_ptr<ExitQueue> Errors() = 0;
  virtual Result<> SetMode(std::string_view mode) = 0;
  // The full tunnel as the engine then has it: on with `until` as its end, or off (an end in the
  // past is refused).
  virtual FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point until) = 0;
  virtual FullTunnel DisableFullTunnel() = 0;
};

// The bypass proxy: one for the life of the service, started again when it is down at a connect.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // The local port it listens on, fixed for its life.
  virtual int Port() const = 0;
  // Starts it with `preferred` when that is one of the usable strategies, else with the first.
  virtual Result<> Start(const Context& ctx,
                         const std::optional<byedpi::strategyEntry>& preferred) = 0;
  // Restarts the running proxy with `strategy` on the same port (its end is not an exit); refused
  // when the strategy is not one of the usable ones or nothing runs.
  virtual Result<> Switch(const byedpi::strategyEntry& strategy) = 0;
  // The strategy it runs (or ran last); none before its first start.
  virtual std::optional<byedpi::strategyEntry> Current() = 0;
  virtual void Stop() = 0;
  virtual std::shared_ptr<ExitQueue> Errors() = 0;
  // True while a started proxy has not exited.
  virtual bool Running() = 0;
};

using EnginePtr = std::shared_ptr<Engine>;
using ProxyPtr = std::shared_ptr<Proxy>;

// What a routing engine is made with: the network it routes on and the bypass proxy's port.
struct EngineParams {
  int bypass_port = 0;
  std::vector<std::string> default_dns;
  std::string system_dns;
  std::string bind_interface;
  // Called with the engine's process id once the process exists.
  std::function<void(int pid)> on_start;
};

using EngineFactory = std::function<EnginePtr(EngineParams params)>;

// Runs one probe of `candidates` against `targets` (byedpi::RunProbe with the bypass proxy's
// executable search and environment), calling `on_result` as each candidate finishes.
using ProbeRunner = std::function<byedpi::ProbeOutcome(
    const Context& ctx, const std::vector<byedpi::strategyEntry>& candidates,
    const std::vector<byedpi::ProbeTarget>& targets, const logger::LoggerPtr& log,
    const std::function<void(const byedpi::CandidateResult&)>& on_result)>;
// Makes the bypass proxy; `on_start` is called with its process id each time its process starts.
using ProxyFactory = std::function<ProxyPtr(std::function<void(int pid)> on_start)>;

// Options of the bypass proxy manager that the service makes (test seams; production leaves them).
struct ByedpiOptions {
  std::optional<process::BinarySearch> binary_search;
  std::optional<process::StopTimings> stop_timings;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// Routing engines run by singbox::Manager, each with the logger "singbox" (made at the first
// engine and shared by all: a logger keeps its file open for the life of the factory).
EngineFactory SingboxEngines(std::shared_ptr<logger::Factory> factory,
                             std::shared_ptr<config::Store> store,
                             std::function<std::string()> os_version,
                             singbox::ManagerOptions options);

// The bypass proxy run by byedpi::Manager, with the logger "byedpi".
ProxyFactory ByedpiProxies(std::shared_ptr<logger::Factory> factory,
                           std::shared_ptr<config::Store> store, ByedpiOptions options);

}  // namespace orvel::service
