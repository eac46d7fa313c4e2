// The tunnel service's state machine as data: the phases of the connection, each holding only its
// own data, and one pure function from (phase, command) to (next phase, effects). The owner thread
// (machine.h) runs the effects; nothing here starts work, waits or calls a child.
//
// Phases and the state each shows:
//   Idle         idle      nothing runs but perhaps the bypass proxy
//   Starting     starting  the start task runs
//   Running      running   the connection runs
//   Detecting    running   a refresh detects the network
//   Restarting   running   a refresh restarts the routing engine (its full tunnel has ended)
//   Cancelling   stopping  a Disconnect or Reconnect waits for the start or refresh it cancelled
//   Stopping     stopping  the stop task takes the connection down (a Reconnect then starts again)
//   TearingDown  failed    a child died; what is left of the connection is removed
//   Failed       failed    nothing of the connection runs
//
//   command            phase                      what happens
//   Connect            Idle, Failed               -> Starting; the start task runs
//                      TearingDown                held in the phase until Failed
//                      any other                  refused ("service: cannot connect in state %s")
//                      (shutdown begun)           refused ("service: shut down")
//   Reconnect          Running                    -> Stopping, then -> Starting once stopped
//                      Detecting, Restarting      -> Cancelling; the refresh is cancelled first
//                      any other                  refused ("service: cannot reconnect in state %s")
//   StartFinished      Starting                   -> Running, or -> Failed with the start's error
//                      Cancelling                 -> Stopping; what it left is taken down
//                      TearingDown (its start)    -> Failed; an engine the start made goes first
//   Disconnect         Running                    -> Stopping; the stop task runs
//                      Starting, Detecting,       -> Cancelling; the task under way is cancelled
//                      Restarting
//                      Cancelling, Stopping       answered once the stop has finished (a pending
//                                                 Reconnect is dropped)
//                      TearingDown                answered once Failed
//                      Idle, Failed               answered at once
//   StopFinished       Stopping                   -> Idle (then -> Failed after a cancelled start,
//                                                 or -> Starting for a Reconnect)
//                      TearingDown (no start)     -> Failed
//   EngineExited       Running (its engine)       -> TearingDown
//                      Detecting (its engine)     noted; judged when the detection ends
//   BypassExited       Running                    -> TearingDown
//                      Starting                   -> TearingDown; the start is cancelled
//                      Detecting, Restarting      noted; the connection fails when the refresh ends
//   NetworkChanged     Running                    -> Detecting; the detection task runs
//                      Detecting, Restarting      skipped ("Network refresh already in progress")
//   NetworkDetected    Detecting                  -> Running (unchanged), or -> Restarting
//                      Cancelling                 -> Stopping
//   RestartFinished    Restarting                 -> Running (also after a failed restart)
//                      Cancelling                 -> Stopping
//   SetMode, full-tunnel calls: forwarded to the engine in Running, Detecting and Restarting.
//   FullTunnelAnswered Running, Detecting (same    the full tunnel as the engine answered
//                      engine)
//   FullTunnelExpired  Running, Detecting (same    the full tunnel is off; the engine is told
//                      end)
//   Shutdown           as Disconnect; the owner ends once the phase is Idle or Failed.
//
// The search for a bypass strategy runs beside the phase (Model::probe), in any phase:
//   StartFinished      (a start that came up)     the remembered strategy is shown, or a probe
//                                                 starts unless one runs
//   NetworkDetected    (a changed network)        the network's remembered strategy is switched
//                                                 to, or a new probe replaces the running one
//   ProbeNow           no probe                   a probe starts; answered once it runs
//                      probe running              the caller joins it
//                      (shutdown begun)           refused ("service: shut down")
//   ProbeProgress      (its probe)                shown as running, with what it has tried
//   ProbeFinished      (its probe)                found: remembered for the network and switched
//                                                 to when the proxy runs; none passed, off or
//                                                 cancelled: shown so
//   ProxySwitched                                 the strategy the proxy runs is shown; a
//                                                 remembered one it refused starts a probe
//   Disconnect, Shutdown                          also cancel a running probe
// Exits, answers and ends of work that come in any other phase are the ones a stop forces, or
// come too late, and are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/full_tunnel.h"
#include "ipc/state.h"
#include "ipc/status_update.h"
#include "netdetect/netdetect.h"
#include "service/commands.h"

namespace orvel::service {

// What a running connection consists of.
struct Connection {
  EnginePtr engine;
  WatcherPtr watcher;      // none when it could not start
  netdetect::Info net;     // what the engine was configured with
  FullTunnel full_tunnel;  // as the engine last answered; ended by the owner's timer
};

// A network refresh under way, and its caller.
struct Refresh {
  bool from_watcher = false;
  Reply<Result<>> reply;  // none from the watcher
  Context ctx;            // the detection's and the restart's context
  CancelFunc cancel;
};

// A start under way, and its caller.
struct StartInFlight {
  Reply<Result<>> reply;
  CancelFunc cancel;  // ends the connection context
};

namespace phase {
struct Idle {};
struct Starting {
  StartInFlight start;
};
struct Running {
  Connection conn;
};
struct Detecting {
  Connection conn;
  Refresh refresh;
  std::optional<Error> engine_exit;  // the engine exited meanwhile
  std::optional<Error> bypass_exit;  // the bypass proxy exited meanwhile
};
struct Restarting {
  Connection conn;  // its engine is the old one until the restart has finished
  Refresh refresh;
  std::optional<Error> bypass_exit;
};
struct Cancelling {
  // What was cancelled: a start (its caller hears once the stop is over) or a refresh (with the
  // connection it refreshed).
  std::variant<StartInFlight, std::pair<Connection, Refresh>> cancelled;
  std::vector<Reply<void>> disconnects;
  Reply<Result<>> reconnect;  // start again once stopped; none for a Disconnect
  FullTunnel shown;
};
struct Stopping {
  std::vector<Reply<void>> disconnects;
  // A start that a Disconnect cancelled: it fails after Idle, with this error.
  std::optional<std::pair<Reply<Result<>>, Error>> cancelled_start;
  Reply<Result<>> reconnect;
  FullTunnel shown;
};
struct TearingDown {
  Error reason;
  // The start cancelled when its bypass proxy exited; the phase waits for its report, and for the
  // stop of what it made, if anything.
  std::optional<StartInFlight> start;
  std::vector<command::Connect> connects;  // held until Failed
  std::vector<Reply<void>> disconnects;    // answered at Failed
};
struct Failed {
  Error reason;
};
}  // namespace phase

using Phase =
    std::variant<phase::Idle, phase::Starting, phase::Running, phase::Detecting, phase::Restarting,
                 phase::Cancelling, phase::Stopping, phase::TearingDown, phase::Failed>;

// A probe under way and the callers that follow it.
struct ProbeRun {
  std::uint64_t id = 0;
  CancelFunc cancel;
  std::string network_id;  // empty: the probe detects the network itself
  bool begun = false;      // it has reported that it runs
  std::vector<FeedPtr> feeds;
  std::vector<Reply<Result<>>> waiting;  // callers answered once it has begun (or was refused)
};

// Everything the owner decides on: the phase, whether the bypass proxy has been made (at the first
// Connect, kept until the end), whether a shutdown has begun, and the bypass strategy with the
// probe that looks for a better one.
struct Model {
  Phase phase;
  bool has_proxy = false;
  Reply<void> shutdown;  // set once a shutdown has begun
  StrategyStatus strategy;
  std::string network_id;  // of the network the last start or refresh found
  std::optional<ProbeRun> probe;
  std::uint64_t probes = 0;  // probes started so far (the id of the last)
};

namespace effect {
enum class Level { kDebug, kInfo, kWarn, kError };
struct Log {
  Level level;
  std::string text;
};
// Publishes the status that `phase` shows (see Show).
struct Publish {
  StatusUpdate status;
  FullTunnel full_tunnel;  // with its exact end
};
// Answers a caller (sets a reply).
struct Answer {
  std::function<void()> answer;
};
struct Cancel {
  CancelFunc cancel;
};
// Makes the bypass proxy and supervises it.
struct MakeProxy {};
// The start task: network, proxy (started again when down), engine, watcher.
struct Start {
  Context ctx;
  bool proxy_is_new = false;
};
// The stop task: the watcher, then the engine (its full tunnel switched off first when asked).
struct Stop {
  EnginePtr engine;
  WatcherPtr watcher;
  bool disable_full_tunnel = false;
};
struct Detect {};
// The restart task: stops `old_engine`, starts a new one for `info` within the start limit.
struct Restart {
  Context ctx;
  EnginePtr old_engine;
  netdetect::Info info;
};
struct Supervise {
  EnginePtr engine;
};
struct ResetConnections {};
struct SetMode {
  EnginePtr engine;
  std::string mode;
  Reply<Result<>> reply;
};
// A full-tunnel call to the engine as a task; the answer comes back as FullTunnelAnswered.
struct FullTunnelCall {
  EnginePtr engine;
  std::optional<std::chrono::system_clock::time_point> enable_until;  // none: disable
  Reply<FullTunnel> reply;
};
// Switches the engine's full tunnel off at its end, with no caller waiting.
struct EndFullTunnel {
  EnginePtr engine;
};
// The probe task: reads the settings, the targets and the strategy list, runs the candidates and
// reports with ProbeProgress and ProbeFinished.
struct Probe {
  std::uint64_t id = 0;
  Context ctx;
  std::string network_id;
};
// Hands a result to the callers that follow the probe (never blocks).
struct Feed {
  std::vector<FeedPtr> feeds;
  StrategyResult result;
};
struct CloseFeeds {
  std::vector<FeedPtr> feeds;
};
// Restarts the bypass proxy, if it runs, with `strategy` (nothing when it runs it already); the
// end comes back as ProxySwitched.
struct SwitchProxy {
  byedpi::strategyEntry strategy;
  ProbeState shown = ProbeState::kFound;
};
// Stores `strategy` as the one for `network_id`.
struct Remember {
  std::string network_id;
  byedpi::strategyEntry strategy;
};
}  // namespace effect

using Effect =
    std::variant<effect::Log, effect::Publish, effect::Answer, effect::Cancel, effect::MakeProxy,
                 effect::Start, effect::Stop, effect::Detect, effect::Restart, effect::Supervise,
                 effect::ResetConnections, effect::SetMode, effect::FullTunnelCall,
                 effect::EndFullTunnel, effect::Probe, effect::Feed, effect::CloseFeeds,
                 effect::SwitchProxy, effect::Remember>;

struct Transition {
  Model next;
  std::vector<Effect> effects;
};

// The one transition function: what `command` does to `model`.
Transition Step(Model model, Command command);

// The state a phase shows, and its whole status: state, the full tunnel (while the connection has
// one) and, while failed, the reason; with a model, also the strategy and the probe.
State ShownAs(const Phase& phase);
effect::Publish Show(const Phase& phase);
effect::Publish Show(const Model& model);
// The end of the full tunnel of the phase's connection, while one is on.
std::optional<std::chrono::system_clock::time_point> FullTunnelEnd(const Phase& phase);

// Answers a command that comes after the owner has ended in `final_state` (idle or failed): the
// service has shut down.
std::vector<Effect> Refuse(Command command, State final_state);

}  // namespace orvel::service
