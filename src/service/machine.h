// The owner of the tunnel's state. One thread (the owner) holds the phase of the connection and
// everything that belongs to it: the two managers, the watcher, the network the engine was
// configured with, the replies that wait for a transition. Every event reaches it as a command on
// one queue: the calls of the service's clients, the exits of the children, network changes, and
// the end of each piece of slow work. Slow work (the start, a refresh's detection and restart, a
// stop) runs as a task that reports back with a command; a Disconnect cancels a start or a refresh
// through its context and waits for it to report.
//
// Phases and the state each shows (the transitions are in machine.cpp):
//   idle         idle      nothing runs but perhaps the bypass proxy
//   starting     starting  the start task runs
//   running      running   the connection runs
//   detecting    running   a refresh detects the network
//   restarting   running   a refresh restarts the routing engine
//   cancelling   stopping  a Disconnect waits for the start or the refresh it cancelled
//   stopping     stopping  the stop task takes the connection down
//   tearingDown  failed    a child died; the stop task removes what is left of the connection
//   failed       failed    nothing of the connection runs
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/full_tunnel.h"
#include "base/state.h"
#include "base/task_set.h"
#include "config/store.h"
#include "ipc/backend.h"
#include "logger/logger.h"
#include "netdetect/netdetect.h"
#include "netdetect/watcher.h"
#include "procgroup/procgroup.h"
#include "service/service.h"
#include "singbox/manager.h"

namespace orvel::byedpi {
class Manager;
}

namespace orvel::service {

using EnginePtr = std::shared_ptr<singbox::Manager>;
using ProxyPtr = std::shared_ptr<byedpi::Manager>;

// The answer a caller waits for; shared between the command and whoever answers it.
template <typename T>
using Reply = std::shared_ptr<std::promise<T>>;

template <typename T>
Reply<T> NewReply() {
  return std::make_shared<std::promise<T>>();
}

// A connection that the start task brought up.
struct Started {
  netdetect::Info info;
  EnginePtr engine;
  std::unique_ptr<netdetect::Watcher> watcher;  // none when it could not start
};

// Why a start failed: as logged ("byedpi start: ...", "singbox start: ...") and as the caller
// gets it (the manager's own error).
struct StartFailure {
  Error logged;
  Error returned;
};

namespace command {
struct Connect {
  Context ctx;
  Reply<Result<>> reply;
};
struct Disconnect {
  Reply<void> reply;  // none when part of a shutdown
};
struct Shutdown {
  Reply<void> reply;
};
struct SetMode {
  std::string mode;
  Reply<Result<>> reply;
};
struct EnableFullTunnel {
  std::chrono::system_clock::time_point end;
  Reply<FullTunnel> reply;
};
struct DisableFullTunnel {
  Reply<FullTunnel> reply;
};
// The routing engine answered a full-tunnel call.
struct FullTunnelAnswered {
  FullTunnel result;
  Reply<FullTunnel> reply;
};
// The watcher saw a change (from_watcher), or refreshNetworkIfChanged was called.
struct NetworkChanged {
  bool from_watcher = false;
  Reply<Result<>> reply;  // none from the watcher
};
// An unexpected exit, reported on the manager's queue.
struct EngineExited {
  EnginePtr engine;
};
struct BypassExited {
  ProxyPtr proxy;
};
// The ends of the slow work.
struct StartFinished {
  std::expected<Started, StartFailure> outcome;
};
struct NetworkDetected {
  netdetect::Info info;
};
struct RestartFinished {
  EnginePtr engine;  // the new manager, also a failed one; none when none was made
  Result<> result;
};
struct StopFinished {};
}  // namespace command

using Command =
    std::variant<command::Connect, command::Disconnect, command::Shutdown, command::SetMode,
                 command::EnableFullTunnel, command::DisableFullTunnel, command::FullTunnelAnswered,
                 command::NetworkChanged, command::EngineExited, command::BypassExited,
                 command::StartFinished, command::NetworkDetected, command::RestartFinished,
                 command::StopFinished>;

// The commands for the owner, in arrival order. Closed when the owner ends: what is posted then is
// handed back.
class CommandQueue {
 public:
  // False (and the command untouched) once closed.
  bool Post(Command& command);
  Command Take();
  // Closes the queue and hands out what is still in it.
  std::deque<Command> Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> commands_;
  bool closed_ = false;
};

// The resolver probes: each lookup runs on a thread of its own that holds nothing of the service,
// so that a lookup that hangs in the system can be left behind at shutdown after a bounded wait.
class ProbeThreads : public std::enable_shared_from_this<ProbeThreads> {
 public:
  void Launch(std::function<void()> lookup);
  // Waits until every lookup has returned or `limit` has passed; true when all have returned.
  bool WaitAll(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

class Service::Machine {
 public:
  Machine(std::shared_ptr<config::Store> store, std::shared_ptr<logger::Factory> factory,
          Deps deps);
  ~Machine();

  // Starts the owner thread.
  void Begin();
  // Hands a command to the owner; once the owner has ended, the command is answered as refused.
  void Post(Command command);
  // Shuts down: the owner takes the connection down and ends, then the bypass proxy, the tasks,
  // the process group and the adapter go.
  void End();

  // Answers that need no command: they read what the owner last published.
  StatusUpdate CurrentStatus();
  State CurrentState();
  FullTunnel QueryFullTunnel();
  std::shared_ptr<ipc::StatusQueue> Status() { return status_ch_; }

 private:
  enum class Phase {
    kIdle,
    kStarting,
    kRunning,
    kDetecting,
    kRestarting,
    kCancelling,
    kStopping,
    kTearingDown,
    kFailed,
  };
  static State ShownAs(Phase phase);

  // The start of the connection under way, and its caller.
  struct StartInFlight {
    Reply<Result<>> reply;
    CancelFunc cancel;             // ends the connection context
    std::optional<Error> failure;  // what the caller gets once a Disconnect has finished
  };
  // The refresh under way.
  struct RefreshInFlight {
    bool from_watcher = false;
    Reply<Result<>> reply;
    CancelFunc cancel;  // ends the restart's start context
  };

  // ---- the owner thread (machine.cpp) ----
  void Run();
  // False when the command must wait until the phase changes.
  bool Handle(Command& command);
  bool On(command::Connect& c);
  bool On(command::Disconnect& c);
  bool On(command::Shutdown& c);
  bool On(command::SetMode& c);
  bool On(command::EnableFullTunnel& c);
  bool On(command::DisableFullTunnel& c);
  bool On(command::FullTunnelAnswered& c);
  bool On(command::NetworkChanged& c);
  bool On(command::EngineExited& c);
  bool On(command::BypassExited& c);
  bool On(command::StartFinished& c);
  bool On(command::NetworkDetected& c);
  bool On(command::RestartFinished& c);
  bool On(command::StopFinished& c);
  // Answers a command that comes after the owner has ended.
  void Refuse(Command& command);

  void Enter(Phase phase);
  bool Connected() const;
  void Publish();
  void PushStatus();
  void BeginDisconnect();
  // -> stopping: the stop task takes the watcher and the engine down.
  void StopConnection();
  // The report of a cancelled start: logs why it failed and gives the error its caller hears, the
  // start's own or, when it came up all the same, the cancel (its engine and watcher are then the
  // connection's, for the stop to take down).
  Error TakeCancelledStart(command::StartFinished& c);
  void FailConnection();
  void FinishRefresh(Result<> result);
  // Hands a full-tunnel call to the connection's engine as a task; false when there is none.
  bool ForwardFullTunnel(const Reply<FullTunnel>& reply,
                         std::function<FullTunnel(singbox::Manager&)> call);

  // ---- the slow work (tasks.cpp) ----
  void StartConnection(const Context& ctx, bool proxy_is_new);
  std::expected<Started, StartFailure> RunStart(const Context& conn_ctx, ProxyPtr proxy,
                                                bool proxy_is_new);
  void StartDetection();
  void StartRestart(const Context& ctx, EnginePtr old_engine, netdetect::Info info, int port);
  // Stops the watcher and `engine` (switching the full tunnel off first when asked).
  void StartStop(EnginePtr engine, bool disable_full_tunnel);
  void StartResetTask();
  void Supervise(const EnginePtr& engine);
  void Supervise(const ProxyPtr& proxy);
  // Logs each exit on `errors` as "<program> error: %v" and posts what `exited` makes of it.
  void WatchExits(std::shared_ptr<BoundedQueue<Error>> errors, std::string program,
                  std::function<Command()> exited);
  void ApplyCustomDNS(netdetect::Info& info);
  std::vector<std::string> ResolveSystemDNS(const Context& ctx);
  std::function<void(int)> MakeOnStart(std::string name);
  logger::LoggerPtr EngineLogger();
  EnginePtr NewEngine(const netdetect::Info& info, std::vector<std::string> default_dns, int port);
  ProxyPtr NewProxy();
  void FinishShutdown();

  const std::shared_ptr<config::Store> cfg_;
  const std::shared_ptr<logger::Factory> log_fact_;
  const logger::LoggerPtr logger_;
  const Deps deps_;
  const std::shared_ptr<ipc::StatusQueue> status_ch_;
  // Made at construction and never replaced (a group is safe from any thread); none when it
  // could not be made.
  std::unique_ptr<procgroup::Group> proc_group_;
  const std::shared_ptr<ProbeThreads> probes_ = std::make_shared<ProbeThreads>();
  TaskSet tasks_;  // the slow work, supervision, resets and full-tunnel calls
  CommandQueue queue_;
  std::thread owner_;
  // "singbox", shared by every routing engine manager (a logger holds its log file open for the
  // life of the factory, so one per connection would pile up open files); made at the first use.
  std::once_flag engine_logger_once_;
  logger::LoggerPtr engine_logger_;

  // What the owner last published, for the answers that need no command.
  std::mutex view_mu_;  // guards the two below
  State view_state_ = State::kIdle;
  EnginePtr view_engine_;

  // ---- owned by the owner thread (and by End once the owner has ended) ----
  Phase phase_ = Phase::kIdle;
  ProxyPtr byedpi_;
  EnginePtr singbox_;
  std::unique_ptr<netdetect::Watcher> watcher_;
  netdetect::Info last_net_info_;
  std::optional<StartInFlight> start_;
  std::optional<RefreshInFlight> refresh_;
  std::vector<Reply<void>> disconnects_;  // answered when the stop under way has finished
  std::deque<Command> waiting_;           // commands that wait for the phase to change
  Reply<void> shutdown_;                  // set once a shutdown has begun
};

}  // namespace orvel::service
