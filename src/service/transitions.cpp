// The transition function; the table it implements is in transitions.h.
#include "service/transitions.h"

#include <fmt/format.h>

#include <utility>

#include "base/quote.h"

namespace orvel::service {
namespace {

using effect::Level;
using SysClock = std::chrono::system_clock;

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// One step under construction: the model as it becomes, and the effects in the order they run.
class Stepper {
 public:
  explicit Stepper(Model model) : m_(std::move(model)) {}

  Transition Finish() && { return Transition{std::move(m_), std::move(fx_)}; }

  void On(command::Connect& c);
  void On(command::Disconnect& c);
  void On(command::Shutdown& c);
  void On(command::Reconnect& c);
  void On(command::SetMode& c);
  void On(command::EnableFullTunnel& c);
  void On(command::DisableFullTunnel& c);
  void On(command::FullTunnelAnswered& c);
  void On(command::FullTunnelExpired& c);
  void On(command::NetworkChanged& c);
  void On(command::EngineExited& c);
  void On(command::BypassExited& c);
  void On(command::StartFinished& c);
  void On(command::NetworkDetected& c);
  void On(command::RestartFinished& c);
  void On(command::StopFinished& c);
  void On(command::ProbeNow& c);
  void On(command::ProbeProgress& c);
  void On(command::ProbeFinished& c);
  void On(command::ProxySwitched& c);

 private:
  template <typename P>
  P* Is() {
    return std::get_if<P>(&m_.phase);
  }
  std::string StateText() const { return StateString(ShownAs(m_.phase)); }

  // Moves to `next` and publishes what it shows.
  void Enter(Phase next) {
    m_.phase = std::move(next);
    Publish();
  }
  void Publish() { fx_.emplace_back(Show(m_)); }
  void Log(Level level, std::string text) { fx_.emplace_back(effect::Log{level, std::move(text)}); }
  template <typename T, typename V>
  void Answer(const Reply<T>& reply, V value) {
    if (!reply) return;
    fx_.emplace_back(effect::Answer{
        [reply, value = std::move(value)]() mutable { reply->set_value(std::move(value)); }});
  }
  void Answer(const Reply<void>& reply) {
    if (!reply) return;
    fx_.emplace_back(effect::Answer{[reply] { reply->set_value(); }});
  }
  void Do(Effect e) { fx_.push_back(std::move(e)); }

  // A Connect in Idle or Failed.
  void BeginStart(const Context& caller, Reply<Result<>> reply);
  // -> TearingDown: what is left of the connection goes (a failed state means no tunnel).
  void FailConnection(Connection conn, Error reason);
  // -> Stopping: the stop task takes `conn` down.
  void StopConnection(Connection conn, Phase cancelling_or_running);
  // Ends the refresh and answers its caller.
  void FinishRefresh(Refresh refresh, Result<> result);
  // Back to Running after a refresh; a bypass proxy that exited meanwhile fails the connection.
  void ResumeRunning(Connection conn, std::optional<Error> engine_exit,
                     std::optional<Error> bypass_exit, bool restarted);
  // The report of a cancelled start: logs why it failed and gives the error its caller hears, the
  // start's own or, when it came up all the same, the cancel (its engine and watcher then belong
  // to the connection, for the stop to take down).
  Error TakeCancelledStart(command::StartFinished& c, Connection& conn);
  // Takes a held Connect or Disconnect on from Failed.
  void EnterFailed(Error reason, std::vector<command::Connect> connects,
                   std::vector<Reply<void>> disconnects);
  // The connection of a phase in which the tunnel runs (Running, Detecting, Restarting).
  Connection* Live();
  // Starts a probe for `network_id` (empty: the probe task detects it); none may be running.
  void StartProbe(std::string network_id);
  // Ends the running probe's bookkeeping: cancels it, closes its feeds and answers the callers
  // still waiting with `refusal` (or success).
  void DropProbe(const Result<>& answer);

  Model m_;
  std::vector<Effect> fx_;
};

// ---- connect, disconnect, reconnect ----

void Stepper::On(command::Connect& c) {
  if (m_.shutdown) {
    Log(Level::kDebug, "Connect rejected, service is shut down");
    Answer(c.reply, Result<>(Failf("service: shut down")));
    return;
  }
  if (auto* p = Is<phase::TearingDown>()) {
    p->connects.push_back(std::move(c));
    return;
  }
  if (!Is<phase::Idle>() && !Is<phase::Failed>()) {
    Log(Level::kDebug, fmt::format("Connect rejected, state={}", StateText()));
    Answer(c.reply, Result<>(Failf("service: cannot connect in state {}", StateText())));
    return;
  }
  BeginStart(c.ctx, std::move(c.reply));
}

void Stepper::BeginStart(const Context& caller, Reply<Result<>> reply) {
  const bool proxy_is_new = !m_.has_proxy;
  if (proxy_is_new) {
    m_.has_proxy = true;
    Do(effect::MakeProxy{});
  }
  // The connection context exists from the first moment of starting, so that a Disconnect at any
  // point of the start can cancel it.
  auto [ctx, cancel] = WithCancel(caller);
  Enter(phase::Starting{StartInFlight{std::move(reply), std::move(cancel)}});
  Do(effect::Start{std::move(ctx), proxy_is_new});
}

void Stepper::On(command::Reconnect& c) {
  if (m_.shutdown) {
    Log(Level::kDebug, "Reconnect rejected, service is shut down");
    Answer(c.reply, Result<>(Failf("service: shut down")));
    return;
  }
  if (auto* p = Is<phase::Running>()) {
    Log(Level::kInfo, "Reconnecting");
    Connection conn = std::move(p->conn);
    phase::Stopping next{.disconnects = {},
                         .cancelled_start = std::nullopt,
                         .reconnect = std::move(c.reply),
                         .shown = conn.full_tunnel};
    Enter(std::move(next));
    Do(effect::Stop{std::move(conn.engine), std::move(conn.watcher), true});
    return;
  }
  if (Is<phase::Detecting>() || Is<phase::Restarting>()) {
    Log(Level::kInfo, "Reconnecting");
    Connection conn;
    Refresh refresh;
    if (auto* d = Is<phase::Detecting>()) {
      conn = std::move(d->conn);
      refresh = std::move(d->refresh);
    } else {
      auto* r = Is<phase::Restarting>();
      conn = std::move(r->conn);
      refresh = std::move(r->refresh);
    }
    CancelFunc cancel = refresh.cancel;
    const FullTunnel shown = conn.full_tunnel;
    Enter(phase::Cancelling{.cancelled = std::pair{std::move(conn), std::move(refresh)},
                            .disconnects = {},
                            .reconnect = std::move(c.reply),
                            .shown = shown});
    Do(effect::Cancel{std::move(cancel)});
    return;
  }
  Log(Level::kDebug, fmt::format("Reconnect rejected, state={}", StateText()));
  Answer(c.reply, Result<>(Failf("service: cannot reconnect in state {}", StateText())));
}

void Stepper::On(command::Disconnect& c) {
  // A probe ends with the connection (and at shutdown), leaving no candidate proxy behind.
  if (m_.probe) {
    Log(Level::kInfo, "Strategy probe cancelled");
    DropProbe(Fail(Error("service: the probe was cancelled")));
    m_.strategy.Probe = ProbeState::kNone;
  }
  if (auto* p = Is<phase::Running>()) {
    Connection conn = std::move(p->conn);
    std::vector<Reply<void>> disconnects;
    if (c.reply) disconnects.push_back(std::move(c.reply));
    phase::Stopping next{.disconnects = std::move(disconnects),
                         .cancelled_start = std::nullopt,
                         .reconnect = nullptr,
                         .shown = conn.full_tunnel};
    Enter(std::move(next));
    Log(Level::kInfo, "Disconnecting");
    Do(effect::Stop{std::move(conn.engine), std::move(conn.watcher), true});
    return;
  }
  if (Is<phase::Starting>() || Is<phase::Detecting>() || Is<phase::Restarting>()) {
    phase::Cancelling next;
    if (c.reply) next.disconnects.push_back(std::move(c.reply));
    CancelFunc cancel;
    if (auto* s = Is<phase::Starting>()) {
      cancel = s->start.cancel;
      next.cancelled = std::move(s->start);
    } else if (auto* d = Is<phase::Detecting>()) {
      cancel = d->refresh.cancel;
      next.shown = d->conn.full_tunnel;
      next.cancelled = std::pair{std::move(d->conn), std::move(d->refresh)};
    } else {
      auto* r = Is<phase::Restarting>();
      cancel = r->refresh.cancel;
      next.shown = r->conn.full_tunnel;
      next.cancelled = std::pair{std::move(r->conn), std::move(r->refresh)};
    }
    Enter(std::move(next));
    Log(Level::kInfo, "Disconnecting");
    Do(effect::Cancel{std::move(cancel)});
    return;
  }
  if (auto* p = Is<phase::Cancelling>()) {
    Log(Level::kDebug, fmt::format("Disconnect rejected, state={}", StateText()));
    // Answered once the stop under way has finished: no routing engine runs then.
    if (c.reply) p->disconnects.push_back(std::move(c.reply));
    if (p->reconnect) {
      Answer(p->reconnect, Result<>(Fail(Error(kContextCanceled))));
      p->reconnect = nullptr;
    }
    return;
  }
  if (auto* p = Is<phase::Stopping>()) {
    Log(Level::kDebug, fmt::format("Disconnect rejected, state={}", StateText()));
    if (c.reply) p->disconnects.push_back(std::move(c.reply));
    if (p->reconnect) {
      Answer(p->reconnect, Result<>(Fail(Error(kContextCanceled))));
      p->reconnect = nullptr;
    }
    return;
  }
  if (auto* p = Is<phase::TearingDown>()) {
    if (c.reply) p->disconnects.push_back(std::move(c.reply));
    return;
  }
  // Idle, Failed.
  Log(Level::kDebug, fmt::format("Disconnect rejected, state={}", StateText()));
  Answer(c.reply);
}

void Stepper::On(command::Shutdown& c) {
  m_.shutdown = std::move(c.reply);
  // As a Disconnect; while tearing down after a child's exit there is nothing to disconnect, and
  // the owner ends once that is over.
  command::Disconnect disconnect;
  On(disconnect);
  // Connects held for the end of a teardown will not be taken on any more.
  if (auto* p = Is<phase::TearingDown>()) {
    for (auto& held : std::exchange(p->connects, {})) {
      Log(Level::kDebug, "Connect rejected, service is shut down");
      Answer(held.reply, Result<>(Failf("service: shut down")));
    }
  }
}

// ---- the start's end ----

void Stepper::On(command::StartFinished& c) {
  if (auto* p = Is<phase::Starting>()) {
    StartInFlight start = std::move(p->start);
    Do(effect::Cancel{start.cancel});  // the start is over; this only releases the context
    if (!c.outcome) {
      Log(Level::kError, fmt::format("Startup error: {}", c.outcome.error().logged));
      Enter(phase::Failed{c.outcome.error().returned});
      Answer(start.reply, Result<>(Fail(c.outcome.error().returned)));
      return;
    }
    Connection conn{.engine = std::move(c.outcome->engine),
                    .watcher = std::move(c.outcome->watcher),
                    .net = std::move(c.outcome->info),
                    .full_tunnel = {}};
    EnginePtr engine = conn.engine;
    m_.network_id = c.outcome->network_id;
    if (c.outcome->strategy) {
      m_.strategy.Title = c.outcome->strategy->Title;
      m_.strategy.Command = c.outcome->strategy->Command;
    }
    const bool probe = !c.outcome->remembered && !c.outcome->probe_off && !m_.probe;
    if (c.outcome->remembered || (c.outcome->probe_off && !m_.probe)) {
      m_.strategy.Probe = c.outcome->remembered ? ProbeState::kRemembered : ProbeState::kOff;
      m_.strategy.Tried = m_.strategy.Total = 0;
    }
    Enter(phase::Running{std::move(conn)});
    // Supervised from the moment the connection counts as running: an exit that happened during
    // the start waits in its queue.
    Do(effect::Supervise{std::move(engine)});
    Log(Level::kInfo, "Connected");
    Do(effect::ResetConnections{});
    Answer(start.reply, Result<>(Ok()));
    // The connection runs at once with what it has; a better strategy is looked for behind it.
    if (probe) StartProbe(m_.network_id);
    return;
  }
  if (auto* p = Is<phase::Cancelling>()) {
    auto* start = std::get_if<StartInFlight>(&p->cancelled);
    if (!start) return;
    // A Disconnect cancelled this start: whatever it left is stopped, and the caller hears of the
    // failure once the Disconnect has finished.
    Connection conn;
    Error failure = TakeCancelledStart(c, conn);
    Do(effect::Cancel{start->cancel});
    phase::Stopping next{.disconnects = std::move(p->disconnects),
                         .cancelled_start = std::pair{std::move(start->reply), std::move(failure)},
                         .reconnect = std::move(p->reconnect),
                         .shown = {}};
    // A Reconnect never cancels a start; a start cancelled by a Disconnect has none.
    Enter(std::move(next));
    Do(effect::Stop{std::move(conn.engine), std::move(conn.watcher), true});
    return;
  }
  if (auto* p = Is<phase::TearingDown>(); p && p->start) {
    // The start cancelled when its proxy exited.
    StartInFlight start = std::move(*p->start);
    p->start.reset();
    Do(effect::Cancel{start.cancel});
    Connection conn;
    Error failure = TakeCancelledStart(c, conn);
    Answer(start.reply, Result<>(Fail(std::move(failure))));
    if (conn.engine) {
      // It came up just as it was cancelled: its engine goes, and then the state is failed.
      Do(effect::Stop{std::move(conn.engine), std::move(conn.watcher), false});
      return;
    }
    EnterFailed(std::move(p->reason), std::move(p->connects), std::move(p->disconnects));
  }
  // In any other phase it cannot come: a start always reports while starting, cancelling or
  // tearing down.
}

Error Stepper::TakeCancelledStart(command::StartFinished& c, Connection& conn) {
  if (!c.outcome) {
    Log(Level::kError, fmt::format("Startup error: {}", c.outcome.error().logged));
    return c.outcome.error().returned;
  }
  conn.engine = std::move(c.outcome->engine);
  conn.watcher = std::move(c.outcome->watcher);
  const Error err(kContextCanceled);
  Log(Level::kError, fmt::format("Startup error: {}", Wrap("singbox start", err)));
  return err;
}

// ---- the stop's end ----

void Stepper::On(command::StopFinished&) {
  if (auto* p = Is<phase::TearingDown>()) {
    if (p->start) return;  // the start's report comes first
    EnterFailed(std::move(p->reason), std::move(p->connects), std::move(p->disconnects));
    return;
  }
  auto* p = Is<phase::Stopping>();
  if (!p) return;
  phase::Stopping stopping = std::move(*p);
  if (stopping.reconnect && !m_.shutdown) {
    // The connection is down; it starts again at once, without passing through idle.
    for (auto& reply : stopping.disconnects) Answer(reply);
    BeginStart(Context::Background(), std::move(stopping.reconnect));
    return;
  }
  Enter(phase::Idle{});
  Log(Level::kInfo, "Disconnected");
  for (auto& reply : stopping.disconnects) Answer(reply);
  if (stopping.reconnect) {
    Answer(stopping.reconnect, Result<>(Failf("service: shut down")));
  }
  if (stopping.cancelled_start) {
    // The start that the Disconnect cancelled fails after the idle state.
    auto& [reply, failure] = *stopping.cancelled_start;
    Enter(phase::Failed{failure});
    Answer(reply, Result<>(Fail(failure)));
  }
}

void Stepper::EnterFailed(Error reason, std::vector<command::Connect> connects,
                          std::vector<Reply<void>> disconnects) {
  Enter(phase::Failed{std::move(reason)});
  for (auto& reply : disconnects) {
    Log(Level::kDebug, fmt::format("Disconnect rejected, state={}", StateText()));
    Answer(reply);
  }
  // Connects that came while tearing down: the first starts over, the rest find it starting.
  for (auto& held : connects) On(held);
}

// ---- supervision ----

Connection* Stepper::Live() {
  if (auto* p = Is<phase::Running>()) return &p->conn;
  if (auto* p = Is<phase::Detecting>()) return &p->conn;
  if (auto* p = Is<phase::Restarting>()) return &p->conn;
  return nullptr;
}

void Stepper::FailConnection(Connection conn, Error reason) {
  Enter(phase::TearingDown{
      .reason = std::move(reason), .start = std::nullopt, .connects = {}, .disconnects = {}});
  Do(effect::Stop{std::move(conn.engine), std::move(conn.watcher), false});
}

void Stepper::On(command::EngineExited& c) {
  if (auto* p = Is<phase::Running>(); p && p->conn.engine == c.engine) {
    FailConnection(std::move(p->conn), std::move(c.error));
    return;
  }
  // A detection under way decides first whether the engine is replaced anyway.
  if (auto* p = Is<phase::Detecting>(); p && p->conn.engine == c.engine) {
    if (!p->engine_exit) p->engine_exit = std::move(c.error);
  }
  // Otherwise replaced, or stopped by the service.
}

void Stepper::On(command::BypassExited& c) {
  // Nothing runs a strategy until the proxy is started again.
  m_.strategy.Title.clear();
  m_.strategy.Command.clear();
  if (auto* p = Is<phase::Running>()) {
    FailConnection(std::move(p->conn), std::move(c.error));
    return;
  }
  if (auto* p = Is<phase::Starting>()) {
    // A start that has lost its proxy has failed: shown so at once, while the start stops what
    // it made so far (its engine's stop sequence can take seconds).
    StartInFlight start = std::move(p->start);
    CancelFunc cancel = start.cancel;
    Enter(phase::TearingDown{.reason = std::move(c.error),
                             .start = std::move(start),
                             .connects = {},
                             .disconnects = {}});
    Do(effect::Cancel{std::move(cancel)});
    return;
  }
  // Judged on what the refresh leaves.
  if (auto* p = Is<phase::Detecting>()) {
    if (!p->bypass_exit) p->bypass_exit = std::move(c.error);
  } else if (auto* p = Is<phase::Restarting>()) {
    if (!p->bypass_exit) p->bypass_exit = std::move(c.error);
  }
}

// ---- network change ----

void Stepper::On(command::NetworkChanged& c) {
  if (!Live()) {
    Answer(c.reply, Result<>(Ok()));
    return;
  }
  if (c.from_watcher) Log(Level::kInfo, "Network change detected, checking for config update");
  auto* p = Is<phase::Running>();
  if (!p) {
    Log(Level::kInfo, "Network refresh already in progress, skipping");
    Answer(c.reply, Result<>(Ok()));
    return;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  Enter(phase::Detecting{.conn = std::move(p->conn),
                         .refresh = Refresh{.from_watcher = c.from_watcher,
                                            .reply = std::move(c.reply),
                                            .ctx = std::move(ctx),
                                            .cancel = std::move(cancel)},
                         .engine_exit = std::nullopt,
                         .bypass_exit = std::nullopt});
  Do(effect::Detect{});
}

void Stepper::FinishRefresh(Refresh refresh, Result<> result) {
  Do(effect::Cancel{refresh.cancel});
  if (!result && refresh.from_watcher) {
    Log(Level::kWarn, fmt::format("Network refresh after change failed: {}", result.error()));
  }
  Answer(refresh.reply, std::move(result));
}

void Stepper::StopConnection(Connection conn, Phase from) {
  auto& cancelling = std::get<phase::Cancelling>(from);
  Enter(phase::Stopping{.disconnects = std::move(cancelling.disconnects),
                        .cancelled_start = std::nullopt,
                        .reconnect = std::move(cancelling.reconnect),
                        .shown = conn.full_tunnel});
  Do(effect::Stop{std::move(conn.engine), std::move(conn.watcher), true});
}

void Stepper::ResumeRunning(Connection conn, std::optional<Error> engine_exit,
                            std::optional<Error> bypass_exit, bool restarted) {
  EnginePtr engine = conn.engine;
  if (engine_exit) {
    FailConnection(std::move(conn), std::move(*engine_exit));
    return;
  }
  if (bypass_exit) {
    FailConnection(std::move(conn), std::move(*bypass_exit));
    return;
  }
  Enter(phase::Running{std::move(conn)});
  if (restarted) {
    Do(effect::Supervise{std::move(engine)});
    Do(effect::ResetConnections{});
  }
}

void Stepper::On(command::NetworkDetected& c) {
  if (auto* p = Is<phase::Cancelling>()) {
    auto* refreshed = std::get_if<std::pair<Connection, Refresh>>(&p->cancelled);
    if (!refreshed) return;
    // The connection ended while the network was detected.
    FinishRefresh(std::move(refreshed->second), Ok());
    Connection conn = std::move(refreshed->first);
    StopConnection(std::move(conn), std::move(m_.phase));
    return;
  }
  auto* p = Is<phase::Detecting>();
  if (!p) return;
  const netdetect::Info& info = c.info;
  const netdetect::Info old = p->conn.net;
  if (info.SystemDNS == old.SystemDNS && info.BindInterface == old.BindInterface &&
      info.LocalIP == old.LocalIP) {
    Log(Level::kInfo, "Network is unchanged, skipping");
    phase::Detecting detecting = std::move(*p);
    Enter(phase::Running{detecting.conn});
    FinishRefresh(std::move(detecting.refresh), Ok());
    if (detecting.engine_exit || detecting.bypass_exit) {
      ResumeRunning(std::move(detecting.conn), std::move(detecting.engine_exit),
                    std::move(detecting.bypass_exit), false);
    }
    return;
  }
  Log(Level::kInfo, fmt::format("Network changed (DNS: {}\u2192{}, Interface: {}\u2192{}, LocalIP: "
                                "{}\u2192{}), restarting sing-box",
                                old.SystemDNS, info.SystemDNS, Quote(old.BindInterface),
                                Quote(info.BindInterface), old.LocalIP, info.LocalIP));
  phase::Detecting detecting = std::move(*p);
  // A new network: the strategy it used before, or a probe for it (one for the network before is
  // of no use any more).
  m_.network_id = c.network_id;
  if (m_.probe) {
    Log(Level::kInfo, "Strategy probe cancelled: the network changed");
    DropProbe(Fail(Error("service: the probe was cancelled: the network changed")));
  }
  if (c.remembered) {
    m_.strategy.Probe = ProbeState::kRemembered;
    m_.strategy.Tried = m_.strategy.Total = 0;
    Do(effect::SwitchProxy{*c.remembered, ProbeState::kRemembered});
  } else if (c.probe_off) {
    m_.strategy.Probe = ProbeState::kOff;
    m_.strategy.Tried = m_.strategy.Total = 0;
  } else {
    StartProbe(m_.network_id);
  }
  // Taken before the attempt: after a failed restart the same network counts as unchanged. The
  // old engine's full tunnel ends with it; the new one starts without.
  detecting.conn.net = info;
  detecting.conn.full_tunnel = {};
  EnginePtr old_engine = detecting.conn.engine;
  Context ctx = detecting.refresh.ctx;
  Enter(phase::Restarting{.conn = std::move(detecting.conn),
                          .refresh = std::move(detecting.refresh),
                          .bypass_exit = std::move(detecting.bypass_exit)});
  Do(effect::Restart{std::move(ctx), std::move(old_engine), info});
}

void Stepper::On(command::RestartFinished& c) {
  Connection* conn = nullptr;
  Refresh* refresh = nullptr;
  if (auto* p = Is<phase::Restarting>()) {
    conn = &p->conn;
    refresh = &p->refresh;
  } else if (auto* p = Is<phase::Cancelling>()) {
    auto* refreshed = std::get_if<std::pair<Connection, Refresh>>(&p->cancelled);
    if (!refreshed) return;
    conn = &refreshed->first;
    refresh = &refreshed->second;
  } else {
    return;
  }
  // The new engine takes the old one's place, also when it failed to start (it has no process
  // left then); without a new one the old, stopped one stays.
  if (c.engine) conn->engine = std::move(c.engine);
  if (c.result) Log(Level::kInfo, "SingBox restarted after network change");
  const bool ok = c.result.has_value();
  FinishRefresh(std::move(*refresh), std::move(c.result));
  if (Is<phase::Cancelling>()) {
    Connection taken = std::move(*conn);
    StopConnection(std::move(taken), std::move(m_.phase));
    return;
  }
  auto* p = Is<phase::Restarting>();
  ResumeRunning(std::move(p->conn), std::nullopt, std::move(p->bypass_exit), ok);
}

// ---- mode and full tunnel ----

void Stepper::On(command::SetMode& c) {
  Connection* conn = Live();
  if (!conn || !conn->engine) {
    Answer(c.reply, Result<>(Failf("service: not running")));
    return;
  }
  Do(effect::SetMode{conn->engine, std::move(c.mode), std::move(c.reply)});
}

void Stepper::On(command::EnableFullTunnel& c) {
  Connection* conn = Live();
  if (!conn || !conn->engine) {
    Log(Level::kWarn, fmt::format("EnableFullTunnel rejected, state={}", StateText()));
    Answer(c.reply, FullTunnel{});
    return;
  }
  Do(effect::FullTunnelCall{conn->engine, c.end, std::move(c.reply)});
}

void Stepper::On(command::DisableFullTunnel& c) {
  Connection* conn = Live();
  if (!conn || !conn->engine) {
    Log(Level::kDebug, fmt::format("DisableFullTunnel skipped, state={}", StateText()));
    Answer(c.reply, FullTunnel{});
    return;
  }
  Do(effect::FullTunnelCall{conn->engine, std::nullopt, std::move(c.reply)});
}

void Stepper::On(command::FullTunnelAnswered& c) {
  // Only the engine that runs the connection sets its full tunnel: one being replaced by a restart
  // has ended it, and a connection that has gone has none.
  Connection* conn = nullptr;
  if (auto* p = Is<phase::Running>()) conn = &p->conn;
  if (auto* p = Is<phase::Detecting>()) conn = &p->conn;
  if (conn && conn->engine == c.engine) {
    conn->full_tunnel = c.result;
    Publish();
  }
  Answer(c.reply, c.result);
}

void Stepper::On(command::FullTunnelExpired& c) {
  Connection* conn = nullptr;
  if (auto* p = Is<phase::Running>()) conn = &p->conn;
  if (auto* p = Is<phase::Detecting>()) conn = &p->conn;
  // A timer replaced by a later call may still report: only the end in force counts.
  if (!conn || !conn->full_tunnel.Enabled || conn->full_tunnel.EndTime != c.end) return;
  conn->full_tunnel = {};
  Publish();
  Do(effect::EndFullTunnel{conn->engine});
}

// ---- the search for a working bypass strategy ----

void Stepper::StartProbe(std::string network_id) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::uint64_t id = ++m_.probes;
  m_.probe = ProbeRun{.id = id,
                      .cancel = std::move(cancel),
                      .network_id = network_id,
                      .begun = false,
                      .feeds = {},
                      .waiting = {}};
  Do(effect::Probe{.id = id, .ctx = std::move(ctx), .network_id = std::move(network_id)});
}

void Stepper::DropProbe(const Result<>& answer) {
  if (!m_.probe) return;
  ProbeRun run = std::move(*m_.probe);
  m_.probe.reset();
  Do(effect::Cancel{run.cancel});
  if (!run.feeds.empty()) Do(effect::CloseFeeds{std::move(run.feeds)});
  for (auto& reply : run.waiting) Answer(reply, answer);
}

void Stepper::On(command::ProbeNow& c) {
  if (m_.shutdown) {
    Answer(c.reply, Result<>(Failf("service: shut down")));
    return;
  }
  if (!m_.probe) {
    Log(Level::kInfo, "Strategy probe requested");
    StartProbe(m_.network_id);
  }
  m_.probe->feeds.push_back(std::move(c.feed));
  // A probe that has begun is what the caller asked for; one that has not may still be refused.
  if (m_.probe->begun) {
    Answer(c.reply, Result<>(Ok()));
  } else {
    m_.probe->waiting.push_back(std::move(c.reply));
  }
}

void Stepper::On(command::ProbeProgress& c) {
  if (!m_.probe || m_.probe->id != c.probe) return;  // one that was cancelled
  ProbeRun& run = *m_.probe;
  if (!run.begun) {
    run.begun = true;
    for (auto& reply : std::exchange(run.waiting, {})) Answer(reply, Result<>(Ok()));
  }
  m_.strategy.Probe = ProbeState::kRunning;
  m_.strategy.Tried = c.tried;
  m_.strategy.Total = c.total;
  if (c.result && !run.feeds.empty()) Do(effect::Feed{run.feeds, *c.result});
  Publish();
}

void Stepper::On(command::ProbeFinished& c) {
  if (!m_.probe || m_.probe->id != c.probe) return;
  std::vector<FeedPtr> feeds = m_.probe->feeds;
  auto final_result = [&](const byedpi::strategyEntry& entry, bool passed, std::string reason) {
    if (feeds.empty()) return;
    Do(effect::Feed{feeds, StrategyResult{.Title = entry.Title,
                                          .Passed = passed,
                                          .Reason = std::move(reason),
                                          .ElapsedMs = 0,
                                          .Chosen = true}});
  };
  switch (c.end) {
    case ProbeEnd::kOff:
      Log(Level::kInfo, fmt::format("Strategy probe not run: {}", c.reason));
      DropProbe(Fail(Error(c.reason)));
      m_.strategy.Probe = ProbeState::kOff;
      m_.strategy.Tried = m_.strategy.Total = 0;
      break;
    case ProbeEnd::kCancelled:
      DropProbe(Fail(Error("service: the probe was cancelled")));
      m_.strategy.Probe = ProbeState::kNone;
      break;
    case ProbeEnd::kDone:
      m_.strategy.Tried = c.tried;
      m_.strategy.Total = c.total;
      if (c.chosen) {
        Log(Level::kInfo, fmt::format("Strategy probe chose {}", Quote(c.chosen->Title)));
        final_result(*c.chosen, true, "chosen");
        m_.strategy.Probe = ProbeState::kFound;
        if (!c.network_id.empty()) Do(effect::Remember{c.network_id, *c.chosen});
        // The proxy, when it runs, switches to it on its port: the engine keeps its outbound.
        if (m_.has_proxy) Do(effect::SwitchProxy{*c.chosen, ProbeState::kFound});
      } else {
        Log(Level::kWarn, "Strategy probe: no candidate got through, keeping the first");
        if (c.first) final_result(*c.first, false, "no candidate got through; the first is kept");
        m_.strategy.Probe = ProbeState::kNonePassed;
      }
      DropProbe(Ok());
      break;
  }
  Publish();
}

void Stepper::On(command::ProxySwitched& c) {
  if (c.running) {
    m_.strategy.Title = c.running->Title;
    m_.strategy.Command = c.running->Command;
  }
  if (!c.result) {
    Log(Level::kWarn,
        fmt::format("Bypass strategy {} not used: {}", Quote(c.wanted.Title), c.result.error()));
    // A remembered strategy that is no longer usable: look for one instead.
    if (c.shown == ProbeState::kRemembered && !m_.probe && !m_.shutdown) {
      m_.strategy.Probe = ProbeState::kNone;
      StartProbe(m_.network_id);
    }
  }
  Publish();
}

}  // namespace

Transition Step(Model model, Command command) {
  Stepper stepper(std::move(model));
  std::visit([&](auto& c) { stepper.On(c); }, command);
  return std::move(stepper).Finish();
}

State ShownAs(const Phase& phase) {
  return std::visit(Overloaded{
                        [](const phase::Idle&) { return State::kIdle; },
                        [](const phase::Starting&) { return State::kStarting; },
                        [](const phase::Running&) { return State::kRunning; },
                        [](const phase::Detecting&) { return State::kRunning; },
                        [](const phase::Restarting&) { return State::kRunning; },
                        [](const phase::Cancelling&) { return State::kStopping; },
                        [](const phase::Stopping&) { return State::kStopping; },
                        [](const phase::TearingDown&) { return State::kFailed; },
                        [](const phase::Failed&) { return State::kFailed; },
                    },
                    phase);
}

effect::Publish Show(const Phase& phase) {
  effect::Publish shown;
  shown.status.State = ShownAs(phase);
  std::visit(
      Overloaded{
          [&](const phase::Running& p) { shown.full_tunnel = p.conn.full_tunnel; },
          [&](const phase::Detecting& p) { shown.full_tunnel = p.conn.full_tunnel; },
          [&](const phase::Restarting& p) { shown.full_tunnel = p.conn.full_tunnel; },
          [&](const phase::Cancelling& p) { shown.full_tunnel = p.shown; },
          [&](const phase::Stopping& p) { shown.full_tunnel = p.shown; },
          [&](const phase::TearingDown& p) { shown.status.ErrorMessage = p.reason.message(); },
          [&](const phase::Failed& p) { shown.status.ErrorMessage = p.reason.message(); },
          [](const auto&) {},
      },
      phase);
  if (shown.full_tunnel.Enabled) {
    shown.status.FullTunnelOn = true;
    if (shown.full_tunnel.EndTime) {
      shown.status.FullTunnelEnd = std::chrono::duration_cast<std::chrono::seconds>(
                                       shown.full_tunnel.EndTime->time_since_epoch())
                                       .count();
    }
  } else {
    shown.full_tunnel = {};
  }
  return shown;
}

effect::Publish Show(const Model& model) {
  effect::Publish shown = Show(model.phase);
  shown.status.Strategy = model.strategy;
  return shown;
}

std::optional<SysClock::time_point> FullTunnelEnd(const Phase& phase) {
  const Connection* conn = nullptr;
  if (auto* p = std::get_if<phase::Running>(&phase)) conn = &p->conn;
  if (auto* p = std::get_if<phase::Detecting>(&phase)) conn = &p->conn;
  if (!conn || !conn->full_tunnel.Enabled) return std::nullopt;
  return conn->full_tunnel.EndTime;
}

std::vector<Effect> Refuse(Command command, State final_state) {
  std::vector<Effect> fx;
  auto answer = [&](auto reply, auto value) {
    if (!reply) return;
    fx.emplace_back(effect::Answer{[reply, value]() mutable { reply->set_value(value); }});
  };
  auto log = [&](Level level, std::string text) {
    fx.emplace_back(effect::Log{level, std::move(text)});
  };
  std::visit(
      Overloaded{
          [&](command::Connect& c) {
            log(Level::kDebug, "Connect rejected, service is shut down");
            answer(c.reply, Result<>(Failf("service: shut down")));
          },
          [&](command::Reconnect& c) {
            log(Level::kDebug, "Reconnect rejected, service is shut down");
            answer(c.reply, Result<>(Failf("service: shut down")));
          },
          [&](command::Disconnect& c) {
            if (c.reply) fx.emplace_back(effect::Answer{[r = c.reply] { r->set_value(); }});
          },
          [&](command::Shutdown& c) {
            if (c.reply) fx.emplace_back(effect::Answer{[r = c.reply] { r->set_value(); }});
          },
          [&](command::SetMode& c) { answer(c.reply, Result<>(Failf("service: not running"))); },
          [&](command::EnableFullTunnel& c) {
            log(Level::kWarn,
                fmt::format("EnableFullTunnel rejected, state={}", StateString(final_state)));
            answer(c.reply, FullTunnel{});
          },
          [&](command::DisableFullTunnel& c) {
            log(Level::kDebug,
                fmt::format("DisableFullTunnel skipped, state={}", StateString(final_state)));
            answer(c.reply, FullTunnel{});
          },
          [&](command::FullTunnelAnswered& c) { answer(c.reply, c.result); },
          [&](command::NetworkChanged& c) { answer(c.reply, Result<>(Ok())); },
          [&](command::ProbeNow& c) {
            if (c.feed) fx.emplace_back(effect::CloseFeeds{{c.feed}});
            answer(c.reply, Result<>(Failf("service: shut down")));
          },
          // Exits and the ends of work cannot matter any more.
          [](auto&) {},
      },
      command);
  return fx;
}

}  // namespace orvel::service
