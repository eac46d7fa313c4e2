// The owner thread: every command and what it does in each phase.
//
//   command          phase                       what happens
//   Connect          idle, failed                -> starting; the start task runs
//                    tearingDown                 waits for failed
//                    any other                   rejected ("service: cannot connect in state %s")
//                    (shutdown begun)            rejected ("service: shut down")
//   StartFinished    starting                    -> running, or -> failed with the start's error
//                    cancelling                  -> stopping: the stop task takes down what it left
//                    tearingDown                 -> failed; an engine the start made goes first
//   Disconnect       running                     -> stopping; the stop task runs
//                    starting, detecting,        -> cancelling; the task under way is cancelled
//                    restarting
//                    cancelling, stopping        answered once the stop has finished
//                    tearingDown                 waits for failed
//                    idle, failed                answered at once
//   StopFinished     stopping                    -> idle (then -> failed after a cancelled start)
//                    tearingDown                 -> failed
//   EngineExited     running (its engine)        -> tearingDown
//                    detecting (its engine)      waits for the detection's end
//   BypassExited     running (proxy down)        -> tearingDown
//                    starting (proxy down)       -> tearingDown; the start is cancelled
//                    detecting, restarting       waits for the refresh's end
//   NetworkChanged   running                     -> detecting; the detection task runs
//                    detecting, restarting       skipped ("Network refresh already in progress")
//   NetworkDetected  detecting                   -> running (unchanged), or -> restarting
//                    cancelling                  -> stopping
//   RestartFinished  restarting                  -> running (also after a failed restart)
//                    cancelling                  -> stopping
//   SetMode, full-tunnel calls: forwarded to the engine in running, detecting and restarting.
//   Shutdown         as Disconnect; the owner ends once the phase is idle or failed.
// Exits and changes that come in any other phase are the ones a stop forces, or come too late,
// and are ignored.
#include <utility>

#include "base/quote.h"
#include "byedpi/manager.h"
#include "service/machine.h"

namespace orvel::service {

State Service::Machine::ShownAs(Phase phase) {
  switch (phase) {
    case Phase::kIdle:
      return State::kIdle;
    case Phase::kStarting:
      return State::kStarting;
    case Phase::kRunning:
    case Phase::kDetecting:
    case Phase::kRestarting:
      return State::kRunning;
    case Phase::kCancelling:
    case Phase::kStopping:
      return State::kStopping;
    case Phase::kTearingDown:
    case Phase::kFailed:
      return State::kFailed;
  }
  return State::kFailed;
}

bool Service::Machine::Connected() const {
  return phase_ == Phase::kRunning || phase_ == Phase::kDetecting || phase_ == Phase::kRestarting;
}

void Service::Machine::Run() {
  for (;;) {
    Command command = queue_.Take();
    if (!Handle(command)) waiting_.push_back(std::move(command));
    // What waited gets another look: the phase may have changed.
    if (!waiting_.empty()) {
      std::deque<Command> again = std::exchange(waiting_, {});
      for (Command& c : again) {
        if (!Handle(c)) waiting_.push_back(std::move(c));
      }
    }
    if (shutdown_ && (phase_ == Phase::kIdle || phase_ == Phase::kFailed)) break;
  }
  // Nothing is under way any more; what comes from now on is refused.
  for (Command& c : queue_.Close()) Refuse(c);
  for (Command& c : waiting_) Refuse(c);
  waiting_.clear();
  shutdown_->set_value();
}

bool Service::Machine::Handle(Command& command) {
  return std::visit([this](auto& c) { return On(c); }, command);
}

// ---- state and status ----

void Service::Machine::Enter(Phase phase) {
  const State before = ShownAs(phase_);
  phase_ = phase;
  Publish();
  // Every change of the state shown goes to the queue, in the order of the changes.
  if (ShownAs(phase) != before) PushStatus();
}

void Service::Machine::Publish() {
  std::lock_guard lock(view_mu_);
  view_state_ = ShownAs(phase_);
  view_engine_ = singbox_;
}

// ---- connect and disconnect ----

bool Service::Machine::On(command::Connect& c) {
  if (shutdown_) {
    logger_->Debug("Connect rejected, service is shut down");
    c.reply->set_value(Failf("service: shut down"));
    return true;
  }
  if (phase_ == Phase::kTearingDown) return false;
  if (phase_ != Phase::kIdle && phase_ != Phase::kFailed) {
    const std::string state = StateString(ShownAs(phase_));
    logger_->Debugf("Connect rejected, state={}", state);
    c.reply->set_value(Failf("service: cannot connect in state {}", state));
    return true;
  }
  const bool proxy_is_new = !byedpi_;
  if (proxy_is_new) {
    byedpi_ = NewProxy();
    Supervise(byedpi_);
  }
  // The connection context exists from the first moment of starting, so that a Disconnect at any
  // point of the start can cancel it.
  auto [conn_ctx, cancel] = WithCancel(c.ctx);
  start_ = StartInFlight{.reply = c.reply, .cancel = cancel, .failure = std::nullopt};
  Enter(Phase::kStarting);
  StartConnection(conn_ctx, proxy_is_new);
  return true;
}

bool Service::Machine::On(command::StartFinished& c) {
  if (phase_ == Phase::kStarting) {
    StartInFlight start = std::move(*start_);
    start_.reset();
    start.cancel();  // the start is over; this only releases the context
    if (!c.outcome) {
      logger_->Errorf("Startup error: {}", c.outcome.error().logged);
      Enter(Phase::kFailed);
      start.reply->set_value(Fail(c.outcome.error().returned));
      return true;
    }
    last_net_info_ = c.outcome->info;
    singbox_ = std::move(c.outcome->engine);
    watcher_ = std::move(c.outcome->watcher);
    Enter(Phase::kRunning);
    // Supervised from the moment the connection counts as running: an exit that happened during
    // the start waits in the queue.
    Supervise(singbox_);
    logger_->Info("Connected");
    StartResetTask();
    start.reply->set_value(Ok());
    return true;
  }
  if (phase_ == Phase::kCancelling) {
    // A Disconnect cancelled this start: whatever it left is stopped, and the caller hears of the
    // failure once the Disconnect has finished.
    start_->failure = TakeCancelledStart(c);
    Publish();
    StopConnection();
    return true;
  }
  if (phase_ == Phase::kTearingDown && start_) {
    // The start cancelled when its proxy exited.
    StartInFlight start = std::move(*start_);
    start_.reset();
    start.cancel();
    start.reply->set_value(Fail(TakeCancelledStart(c)));
    if (singbox_) {
      // It came up just as it was cancelled: its engine goes, and then the state is failed.
      FailConnection();
      return true;
    }
    Enter(Phase::kFailed);
    return true;
  }
  return true;  // cannot happen: a start always reports while starting, cancelling or tearing down
}

Error Service::Machine::TakeCancelledStart(command::StartFinished& c) {
  if (!c.outcome) {
    logger_->Errorf("Startup error: {}", c.outcome.error().logged);
    return c.outcome.error().returned;
  }
  singbox_ = std::move(c.outcome->engine);
  watcher_ = std::move(c.outcome->watcher);
  const Error err(kContextCanceled);
  logger_->Errorf("Startup error: {}", Wrap("singbox start", err));
  return err;
}

bool Service::Machine::On(command::Disconnect& c) {
  switch (phase_) {
    case Phase::kRunning:
    case Phase::kStarting:
    case Phase::kDetecting:
    case Phase::kRestarting:
      if (c.reply) disconnects_.push_back(c.reply);
      BeginDisconnect();
      return true;
    case Phase::kCancelling:
    case Phase::kStopping:
      // Answered once the stop under way has finished: no routing engine runs then.
      logger_->Debugf("Disconnect rejected, state={}", StateString(ShownAs(phase_)));
      if (c.reply) disconnects_.push_back(c.reply);
      return true;
    case Phase::kTearingDown:
      return false;
    case Phase::kIdle:
    case Phase::kFailed:
      logger_->Debugf("Disconnect rejected, state={}", StateString(ShownAs(phase_)));
      if (c.reply) c.reply->set_value();
      return true;
  }
  return true;
}

void Service::Machine::BeginDisconnect() {
  const Phase from = phase_;
  Enter(from == Phase::kRunning ? Phase::kStopping : Phase::kCancelling);
  logger_->Info("Disconnecting");
  switch (from) {
    case Phase::kRunning:
      StartStop(singbox_, true);
      break;
    case Phase::kStarting:
      start_->cancel();
      break;
    case Phase::kDetecting:
    case Phase::kRestarting:
      refresh_->cancel();
      break;
    default:
      break;
  }
}

void Service::Machine::StopConnection() {
  Enter(Phase::kStopping);
  StartStop(singbox_, true);
}

bool Service::Machine::On(command::StopFinished&) {
  if (phase_ == Phase::kTearingDown) {
    Enter(Phase::kFailed);
    return true;
  }
  if (phase_ != Phase::kStopping) return true;
  singbox_.reset();
  Enter(Phase::kIdle);
  logger_->Info("Disconnected");
  for (auto& reply : std::exchange(disconnects_, {})) reply->set_value();
  if (start_) {
    // The start that the Disconnect cancelled fails after the idle state.
    StartInFlight start = std::move(*start_);
    start_.reset();
    start.cancel();
    Enter(Phase::kFailed);
    start.reply->set_value(Fail(start.failure.value_or(Error(kContextCanceled))));
  }
  return true;
}

bool Service::Machine::On(command::Shutdown& c) {
  shutdown_ = c.reply;
  // As a Disconnect; while tearing down after a child's exit there is nothing to disconnect, and
  // the owner ends once that is over.
  command::Disconnect disconnect;
  (void)On(disconnect);
  return true;
}

// ---- supervision ----

void Service::Machine::FailConnection() {
  // Failed means no tunnel: what is left of the connection goes, the engine with its adapter.
  EnginePtr engine = std::move(singbox_);
  Enter(Phase::kTearingDown);
  StartStop(std::move(engine), false);
}

bool Service::Machine::On(command::EngineExited& c) {
  if (c.engine != singbox_) return true;  // replaced, or stopped by the service
  if (phase_ == Phase::kRunning) {
    FailConnection();
    return true;
  }
  // A detection under way decides first whether the engine is replaced anyway.
  if (phase_ == Phase::kDetecting) return false;
  return true;
}

bool Service::Machine::On(command::BypassExited& c) {
  // A proxy that runs again was started again by a Connect since.
  if (c.proxy != byedpi_ || c.proxy->Running()) return true;
  switch (phase_) {
    case Phase::kRunning:
      FailConnection();
      return true;
    case Phase::kStarting:
      // A start that has lost its proxy has failed: shown so at once, while the start stops what
      // it made so far (its engine's stop sequence can take seconds).
      start_->cancel();
      Enter(Phase::kTearingDown);
      return true;
    case Phase::kDetecting:
    case Phase::kRestarting:
      // Judged on what the refresh leaves.
      return false;
    default:
      return true;
  }
}

// ---- network change ----

bool Service::Machine::On(command::NetworkChanged& c) {
  if (!Connected()) {
    if (c.reply) c.reply->set_value(Ok());
    return true;
  }
  if (c.from_watcher) logger_->Info("Network change detected, checking for config update");
  if (phase_ != Phase::kRunning) {
    logger_->Info("Network refresh already in progress, skipping");
    if (c.reply) c.reply->set_value(Ok());
    return true;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  refresh_ = RefreshInFlight{.from_watcher = c.from_watcher, .reply = c.reply, .cancel = cancel};
  Enter(Phase::kDetecting);
  StartDetection();
  return true;
}

bool Service::Machine::On(command::NetworkDetected& c) {
  if (phase_ == Phase::kCancelling) {
    // The connection ended while the network was detected.
    FinishRefresh(Ok());
    StopConnection();
    return true;
  }
  if (phase_ != Phase::kDetecting) return true;
  const netdetect::Info& info = c.info;
  const netdetect::Info old = last_net_info_;
  if (info.SystemDNS == old.SystemDNS && info.BindInterface == old.BindInterface &&
      info.LocalIP == old.LocalIP) {
    logger_->Info("Network is unchanged, skipping");
    Enter(Phase::kRunning);
    FinishRefresh(Ok());
    return true;
  }
  // Taken before the attempt: after a failed restart the same network counts as unchanged.
  last_net_info_ = info;
  logger_->Infof(
      "Network changed (DNS: {}\u2192{}, Interface: {}\u2192{}, LocalIP: {}\u2192{}), restarting "
      "sing-box",
      old.SystemDNS, info.SystemDNS, Quote(old.BindInterface), Quote(info.BindInterface),
      old.LocalIP, info.LocalIP);
  // A fresh start limit, not tied to the connection context; a Disconnect cancels it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), deps_.start_timeout);
  refresh_->cancel = cancel;
  Enter(Phase::kRestarting);
  StartRestart(ctx, singbox_, info, byedpi_ ? byedpi_->Port() : 0);
  return true;
}

bool Service::Machine::On(command::RestartFinished& c) {
  if (phase_ != Phase::kRestarting && phase_ != Phase::kCancelling) return true;
  // The new manager takes the old one's place, also when it failed to start (it has no process
  // left then); without a new one the old, stopped one stays.
  if (c.engine) {
    singbox_ = c.engine;
    Publish();
  }
  if (c.result) logger_->Info("SingBox restarted after network change");
  const bool ok = c.result.has_value();
  FinishRefresh(std::move(c.result));
  if (phase_ == Phase::kCancelling) {
    StopConnection();
    return true;
  }
  Enter(Phase::kRunning);
  if (ok) {
    Supervise(singbox_);
    StartResetTask();
  }
  return true;
}

void Service::Machine::FinishRefresh(Result<> result) {
  RefreshInFlight refresh = std::move(*refresh_);
  refresh_.reset();
  refresh.cancel();
  if (!result && refresh.from_watcher) {
    logger_->Warnf("Network refresh after change failed: {}", result.error());
  }
  if (refresh.reply) refresh.reply->set_value(std::move(result));
}

// ---- mode and full tunnel ----

bool Service::Machine::On(command::SetMode& c) {
  if (!Connected() || !singbox_) {
    c.reply->set_value(Failf("service: not running"));
    return true;
  }
  tasks_.Go([engine = singbox_, mode = std::move(c.mode), reply = c.reply] {
    reply->set_value(engine->SetMode(mode));
  });
  return true;
}

bool Service::Machine::ForwardFullTunnel(const Reply<FullTunnel>& reply,
                                         std::function<FullTunnel(singbox::Manager&)> call) {
  if (!Connected() || !singbox_) return false;
  tasks_.Go([this, engine = singbox_, call = std::move(call), reply] {
    Post(command::FullTunnelAnswered{.result = call(*engine), .reply = reply});
  });
  return true;
}

bool Service::Machine::On(command::EnableFullTunnel& c) {
  if (!ForwardFullTunnel(c.reply, [end = c.end](singbox::Manager& engine) {
        return engine.EnableFullTunnel(end);
      })) {
    logger_->Warnf("EnableFullTunnel rejected, state={}", StateString(ShownAs(phase_)));
    c.reply->set_value(FullTunnel{});
  }
  return true;
}

bool Service::Machine::On(command::DisableFullTunnel& c) {
  if (!ForwardFullTunnel(c.reply,
                         [](singbox::Manager& engine) { return engine.DisableFullTunnel(); })) {
    logger_->Debugf("DisableFullTunnel skipped, state={}", StateString(ShownAs(phase_)));
    c.reply->set_value(FullTunnel{});
  }
  return true;
}

bool Service::Machine::On(command::FullTunnelAnswered& c) {
  PushStatus();
  c.reply->set_value(c.result);
  return true;
}

// ---- after the owner has ended ----

void Service::Machine::Refuse(Command& command) {
  std::visit(
      [this](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, command::Connect>) {
          logger_->Debug("Connect rejected, service is shut down");
          c.reply->set_value(Failf("service: shut down"));
        } else if constexpr (std::is_same_v<T, command::Disconnect> ||
                             std::is_same_v<T, command::Shutdown>) {
          if (c.reply) c.reply->set_value();
        } else if constexpr (std::is_same_v<T, command::SetMode>) {
          c.reply->set_value(Failf("service: not running"));
        } else if constexpr (std::is_same_v<T, command::EnableFullTunnel>) {
          logger_->Warnf("EnableFullTunnel rejected, state={}", StateString(CurrentState()));
          c.reply->set_value(FullTunnel{});
        } else if constexpr (std::is_same_v<T, command::DisableFullTunnel>) {
          logger_->Debugf("DisableFullTunnel skipped, state={}", StateString(CurrentState()));
          c.reply->set_value(FullTunnel{});
        } else if constexpr (std::is_same_v<T, command::FullTunnelAnswered>) {
          c.reply->set_value(c.result);
        } else if constexpr (std::is_same_v<T, command::NetworkChanged>) {
          if (c.reply) c.reply->set_value(Ok());
        }
        // Exits and the ends of work cannot matter any more.
      },
      command);
}

}  // namespace orvel::service
