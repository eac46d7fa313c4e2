// The owner of the tunnel's state. One thread (the owner) holds the model of the connection
// (transitions.h: the phase with its data, the bypass proxy's existence, the shutdown) and the
// bypass proxy. Every event reaches it as a command on one queue: the calls of the service's
// clients, the exits of the children, network changes, the full-tunnel timer and the end of each
// piece of slow work. For each command the owner takes the next model and the effects from Step
// and runs the effects in order: it publishes the status, answers callers, and starts slow work
// (the start, a refresh's detection and restart, a stop, calls to the engine) as tasks that
// report back with a command. Nothing but the owner reads or writes the model.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_set.h"
#include "base/timer.h"
#include "config/store.h"
#include "ipc/backend.h"
#include "ipc/full_tunnel.h"
#include "ipc/state.h"
#include "ipc/status_board.h"
#include "logger/logger.h"
#include "netdetect/netdetect.h"
#include "procgroup/procgroup.h"
#include "service/command_queue.h"
#include "service/commands.h"
#include "service/probe.h"
#include "service/service.h"
#include "service/transitions.h"

namespace orvel::service {

class Service::Machine {
 public:
  Machine(std::shared_ptr<config::Store> store, std::shared_ptr<logger::Factory> factory,
          Deps deps);
  ~Machine();

  // Starts the owner thread.
  void Begin();
  // Hands a command to the owner; once the owner has ended, the command is answered as refused.
  // Any thread.
  void Post(Command command);
  // Shuts down: the owner takes the connection down and ends, then the bypass proxy, the tasks,
  // the process group and the adapter go. Not on the owner thread.
  void End();

  // Answers that need no command: what the owner last published. Any thread.
  StatusUpdate CurrentStatus();
  State CurrentState();
  FullTunnel QueryFullTunnel();
  std::shared_ptr<ipc::StatusBoard> Board() { return board_; }

 private:
  // ---- the owner thread (machine.cpp) ----
  void Run();
  void RunEffects(std::vector<Effect> effects);
  void RunEffect(Effect& effect);
  void Publish(const effect::Publish& shown);
  // Arms the owner's full-tunnel timer for the end the phase now has (disarms it when none).
  void TimeFullTunnel();
  // False for the exit of a bypass proxy that has been started again since (by a Connect).
  bool Current(const Command& command);

  // ---- the slow work (tasks.cpp) ----
  void MakeProxy();
  void StartConnection(const Context& ctx, bool proxy_is_new);
  std::expected<Started, StartFailure> RunStart(const Context& conn_ctx, ProxyPtr proxy,
                                                bool proxy_is_new);
  void StartDetection();
  void StartRestart(const Context& ctx, EnginePtr old_engine, netdetect::Info info);
  // Stops the watcher and `engine` (switching the full tunnel off first when asked).
  void StartStop(EnginePtr engine, WatcherPtr watcher, bool disable_full_tunnel);
  void StartResetTask();
  void Supervise(const EnginePtr& engine);
  void Supervise(const ProxyPtr& proxy);
  // Logs each exit on `errors` as "<program> error: %v" and posts what `exited` makes of it.
  void WatchExits(std::shared_ptr<ExitQueue> errors, std::string program,
                  std::function<Command(Error)> exited);
  void ApplyCustomDNS(netdetect::Info& info);
  std::vector<std::string> ResolveSystemDNS(const Context& ctx);
  std::function<void(int)> MakeOnStart(std::string name);
  EnginePtr NewEngine(const netdetect::Info& info, std::vector<std::string> default_dns, int port);
  void FinishShutdown();
  // ---- the strategy probe (strategy.cpp) ----
  void StartProbeTask(effect::Probe probe);
  void StartSwitch(effect::SwitchProxy what);
  void StartRemember(effect::Remember what);
  // The strategy remembered for `network_id`, as the store has it (not yet checked against the
  // strategy list: the proxy does that).
  std::optional<byedpi::strategyEntry> RememberedFor(const std::string& network_id);

  const std::shared_ptr<config::Store> cfg_;
  const std::shared_ptr<logger::Factory> log_fact_;
  const logger::LoggerPtr logger_;
  const Deps deps_;
  const std::shared_ptr<ipc::StatusBoard> board_ = std::make_shared<ipc::StatusBoard>();
  // Made at construction and never replaced (a group is safe from any thread); none when it
  // could not be made.
  std::unique_ptr<procgroup::Group> proc_group_;
  const std::shared_ptr<ProbeThreads> probes_ = std::make_shared<ProbeThreads>();
  std::mutex memory_mu_;  // one read-modify-write of the per-network memory at a time
  TaskSet tasks_;  // the slow work, supervision, resets and engine calls
  CommandQueue queue_;
  std::thread owner_;

  // What the owner last published, for the answers that need no command.
  std::mutex view_mu_;  // guards the two below
  StatusUpdate view_status_;
  FullTunnel view_full_tunnel_;

  // ---- owned by the owner thread (and by End once the owner has ended) ----
  Model model_;
  ProxyPtr byedpi_;  // made at the first Connect, kept until the end
  std::unique_ptr<Timer> full_tunnel_timer_;
  logger::LoggerPtr probe_logger_;  // "byedpi", made at the first probe
  std::optional<std::chrono::system_clock::time_point> timed_end_;  // what the timer is armed for
};

}  // namespace orvel::service
