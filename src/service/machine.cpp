// The owner thread: takes each command, steps the model and runs the effects.
#include "service/machine.h"

#include <algorithm>
#include <utility>

#include "tun/tun.h"

namespace orvel::service {
namespace {

// How long shutdown waits for a system lookup that is still running.
constexpr auto kProbeShutdownWait = std::chrono::seconds(3);

// Inherits the call operator of each lambda, so that std::visit picks the handler by the effect's
// type. An effect type that no handler accepts fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The switch has no default, so a compiler can warn when a level is added but not mapped; the
// return after it serves only a value outside the enum.
logger::Level LoggerLevel(effect::Level level) {
  switch (level) {
    case effect::Level::kDebug:
      return logger::Level::kDebug;
    case effect::Level::kInfo:
      return logger::Level::kInfo;
    case effect::Level::kWarn:
      return logger::Level::kWarn;
    case effect::Level::kError:
      return logger::Level::kError;
  }
  return logger::Level::kError;
}

}  // namespace

// logger_ is made from log_fact_, which works because members are initialised in the order the
// class declares them. Without a process group the machine still runs: proc_group_ stays null, and
// the shutdown checks for that.
Service::Machine::Machine(std::shared_ptr<config::Store> store,
                          std::shared_ptr<logger::Factory> factory, Deps deps)
    : cfg_(std::move(store)),
      log_fact_(std::move(factory)),
      logger_(log_fact_->NewLogger("service")),
      deps_(std::move(deps)) {
  auto group = deps_.process_group();
  if (!group) {
    logger_->Warnf("Failed to create process group: {} (subprocesses won't be auto-killed)",
                   group.error());
  } else {
    proc_group_ = std::move(*group);
  }
}

Service::Machine::~Machine() {
  // End has run (the service's destructor shuts down); this only covers a machine that never
  // began.
  if (owner_.joinable()) owner_.join();
}

void Service::Machine::Begin() {
  owner_ = std::thread([this] { Run(); });
}

void Service::Machine::Post(Command command) {
  // A refused Post leaves the command intact, so it can still be moved into Refuse here. The
  // refusal then runs on the posting thread, which is why it uses the published state and not the
  // model.
  if (!queue_.Post(command)) RunEffects(Refuse(std::move(command), CurrentState()));
}

// Needs a Begin before it, since the reply is set by the owner as its last act. The join after the
// reply makes the owner's fields free for this thread to use in FinishShutdown.
void Service::Machine::End() {
  logger_->Info("Shutting down");
  auto reply = NewReply<void>();
  Post(command::Shutdown{.reply = reply});
  reply->get_future().get();
  owner_.join();
  FinishShutdown();
}

// ---- the owner thread ----

void Service::Machine::Run() {
  for (;;) {
    Command command = queue_.Take();
    if (!Current(command)) continue;
    // Step consumes the model, so model_ holds nothing useful until the next line. The effects run
    // only after the new model is in place.
    Transition step = Step(std::move(model_), std::move(command));
    model_ = std::move(step.next);
    RunEffects(std::move(step.effects));
    // Checked after every step, because any command may have changed the end of the full tunnel.
    TimeFullTunnel();
    const bool ended = std::holds_alternative<phase::Idle>(model_.phase) ||
                       std::holds_alternative<phase::Failed>(model_.phase);
    // A shutdown request alone does not end the loop: with a connection still up, the owner goes
    // on taking commands until the phase is Idle or Failed.
    if (model_.shutdown && ended) break;
  }
  // Nothing is under way any more; what comes from now on is refused.
  full_tunnel_timer_.reset();
  // Closing the feeds and answering the waiting callers matters here, as no later command will be
  // taken to do it and they would wait forever.
  if (model_.probe) {
    model_.probe->cancel();
    for (const FeedPtr& feed : model_.probe->feeds) feed->Close();
    for (auto& reply : model_.probe->waiting) reply->set_value(Fail(Error("service: shut down")));
    model_.probe.reset();
  }
  const State final_state = CurrentState();
  // Commands that arrived after the last Take are answered here; from Close onwards Post refuses
  // them itself.
  for (Command& c : queue_.Close()) RunEffects(Refuse(std::move(c), final_state));
  // Must stay last: it releases End.
  model_.shutdown->set_value();
}

bool Service::Machine::Current(const Command& command) {
  const auto* exited = std::get_if<command::BypassExited>(&command);
  // A proxy that runs again was started again by a Connect since.
  return !exited || (exited->proxy == byedpi_ && !exited->proxy->Running());
}

void Service::Machine::RunEffects(std::vector<Effect> effects) {
  for (Effect& e : effects) RunEffect(e);
}

void Service::Machine::RunEffect(Effect& effect) {
  std::visit(
      Overloaded{
          [&](effect::Log& e) { logger_->Log(LoggerLevel(e.level), e.text); },
          [&](effect::Publish& e) { Publish(e); },
          [&](effect::Answer& e) { e.answer(); },
          [&](effect::Cancel& e) { e.cancel(); },
          [&](effect::MakeProxy&) { MakeProxy(); },
          [&](effect::Start& e) { StartConnection(e.ctx, e.proxy_is_new); },
          [&](effect::Stop& e) {
            StartStop(std::move(e.engine), std::move(e.watcher), e.disable_full_tunnel);
          },
          [&](effect::Detect&) { StartDetection(); },
          [&](effect::Restart& e) {
            StartRestart(e.ctx, std::move(e.old_engine), std::move(e.info));
          },
          [&](effect::Supervise& e) { Supervise(e.engine); },
          [&](effect::ResetConnections&) { StartResetTask(); },
          [&](effect::SetMode& e) {
            // Engine calls can take long, so they run as tasks and leave the owner free for the
            // next command. The captured pointer keeps the engine alive until the call returns.
            tasks_.Go([engine = std::move(e.engine), mode = std::move(e.mode),
                       reply = std::move(e.reply)] { reply->set_value(engine->SetMode(mode)); });
          },
          [&](effect::FullTunnelCall& e) {
            tasks_.Go([this, engine = std::move(e.engine), until = e.enable_until,
                       reply = std::move(e.reply)] {
              FullTunnel result =
                  until ? engine->EnableFullTunnel(*until) : engine->DisableFullTunnel();
              // The reply travels back with the result instead of being set here, so the owner can
              // take the result into its model.
              Post(command::FullTunnelAnswered{.engine = engine, .result = result, .reply = reply});
            });
          },
          [&](effect::EndFullTunnel& e) {
            // Nobody waits for this answer, so the result is dropped.
            tasks_.Go([engine = std::move(e.engine)] { engine->DisableFullTunnel(); });
          },
          [&](effect::Probe& e) { StartProbeTask(std::move(e)); },
          [&](effect::Feed& e) {
            for (const FeedPtr& feed : e.feeds) feed->TryPush(e.result);
          },
          [&](effect::CloseFeeds& e) {
            for (const FeedPtr& feed : e.feeds) feed->Close();
          },
          [&](effect::SwitchProxy& e) { StartSwitch(std::move(e)); },
          [&](effect::Remember& e) { StartRemember(std::move(e)); },
      },
      effect);
}

// ---- what the owner publishes ----

void Service::Machine::Publish(const effect::Publish& shown) {
  const StatusUpdate& s = shown.status;
  {
    std::lock_guard lock(view_mu_);
    // The view is replaced before the comparison, so a change in the full tunnel alone still
    // reaches QueryFullTunnel even when the early return skips the board. The board and the
    // callback are called after the lock is released, so that the callback may itself ask for the
    // current status.
    const StatusUpdate before = std::exchange(view_status_, s);
    view_full_tunnel_ = shown.full_tunnel;
    // A status that has not changed is not published again.
    if (before.State == s.State && before.Mode == s.Mode && before.FullTunnelOn == s.FullTunnelOn &&
        before.FullTunnelEnd == s.FullTunnelEnd && before.ErrorMessage == s.ErrorMessage &&
        before.Strategy == s.Strategy) {
      return;
    }
  }
  board_->Publish(s);
  if (deps_.published) deps_.published(s);
}

void Service::Machine::TimeFullTunnel() {
  const auto end = FullTunnelEnd(model_.phase);
  // An unchanged end keeps the armed timer, so unrelated commands do not restart it.
  if (end == timed_end_) return;
  timed_end_ = end;
  // Replacing the timer disarms the old one; an expiry it reports all the same names its end,
  // which then no longer counts.
  full_tunnel_timer_.reset();
  if (!end) return;
  // An end already past fires at once: with the end at 12:00:00 and the clock at 12:00:05, the
  // difference of -5 s becomes 0; at 11:59:30 the delay is 30 s.
  const auto delay = std::max(*end - std::chrono::system_clock::now(),
                              std::chrono::system_clock::duration::zero());
  full_tunnel_timer_ =
      Timer::AfterFunc(std::chrono::duration_cast<Timer::Clock::duration>(delay),
                       [this, end = *end] { Post(command::FullTunnelExpired{.end = end}); });
}

StatusUpdate Service::Machine::CurrentStatus() {
  std::lock_guard lock(view_mu_);
  return view_status_;
}

State Service::Machine::CurrentState() {
  std::lock_guard lock(view_mu_);
  return view_status_.State;
}

FullTunnel Service::Machine::QueryFullTunnel() {
  std::lock_guard lock(view_mu_);
  return view_full_tunnel_;
}

// ---- the end ----

void Service::Machine::FinishShutdown() {
  // The owner has ended: what it held is this thread's now.
  if (byedpi_) {
    byedpi_->Stop();  // closes its queue, which ends its supervision
    byedpi_.reset();
  }
  // Comes after the proxy's stop, because the join would otherwise wait for a supervision task
  // whose queue is still open.
  tasks_.CloseAndJoin();
  board_->Close();
  // Lookups run on detached threads outside tasks_, so the join above does not cover them and they
  // get a bounded wait of their own.
  if (!probes_->WaitAll(kProbeShutdownWait)) {
    logger_->Warn("A system DNS lookup is still running; shutting down without it");
  }
  if (proc_group_) {
    if (auto closed = proc_group_->Close(); !closed) {
      logger_->Warnf("Failed to close process group: {}", closed.error());
    }
  }
  deps_.remove_adapter(tun::kAdapterName);
  logger_->Info("Shutdown complete");
}

}  // namespace orvel::service
