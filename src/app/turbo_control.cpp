// App: turbo (the service's full-tunnel mode) with its automatic connect. The service ends turbo at
// its end time and its snapshot says so; App keeps no timer of its own.
#include "app/app.h"

namespace orvel::app {

// Runs the service calls one at a time in the order they were queued, so an enable followed by a
// disable cannot reach the service the wrong way round. The caller does not wait for the call.
void App::QueueTurboCall(std::function<void(const Context&)> call) {
  {
    std::lock_guard lock(turbo_calls_mu_);
    turbo_calls_.push_back(std::move(call));
    // The running drain task will take this call too; a second one would break the order.
    if (turbo_calls_running_) return;
    turbo_calls_running_ = true;
  }
  if (!tasks_.Go([this](const Context& ctx) { DrainTurboCalls(ctx); })) {
    std::lock_guard lock(turbo_calls_mu_);  // shutting down: the calls are dropped
    turbo_calls_.clear();
    turbo_calls_running_ = false;
  }
}

void App::DrainTurboCalls(const Context& ctx) {
  for (;;) {
    std::function<void(const Context&)> call;
    {
      std::lock_guard lock(turbo_calls_mu_);
      // The flag is cleared under the same lock as the empty check. A call queued at that moment
      // is either seen here or finds the flag false and starts a new task, so none is left behind.
      if (turbo_calls_.empty()) {
        turbo_calls_running_ = false;
        return;
      }
      call = std::move(turbo_calls_.front());
      turbo_calls_.pop_front();
    }
    // Runs without the lock, so further calls can be queued during a slow RPC.
    call(ctx);
  }
}

nlohmann::json App::GetFullTunnelState() const {
  std::lock_guard lock(mu_);
  return turbo_.ToMap();
}

// Answers at once with the current map. When a connect is needed first, that map may still say
// off; the later change reaches the page through EmitTurbo.
nlohmann::json App::EnableFullTunnel() {
  {
    std::unique_lock lock(mu_);
    switch (state_) {
      case State::kRunning:
        // DoActivateTurbo and GetFullTunnelState lock mu_ themselves, so it has to be released
        // first.
        lock.unlock();
        logger_->Info("EnableFullTunnel");
        DoActivateTurbo();
        return GetFullTunnelState();
      case State::kIdle:
      case State::kFailed:
        // An automatic connect is already on its way and will switch turbo on; a second request
        // adds nothing.
        if (turbo_connecting_) return turbo_.ToMap();
        turbo_connecting_ = true;
        break;
      default:  // starting, stopping, unknown
        return turbo_.ToMap();
    }
  }
  logger_->Info("EnableFullTunnel: auto-connecting first");
  Go([this](const Context& ctx) { ConnectAndEnableTurbo(ctx); });
  return GetFullTunnelState();
}

// Changes the local state and tells the page before the service is asked. A failed RPC is only
// logged here; the local state is not rolled back. Must be called without mu_ held.
void App::DoActivateTurbo() {
  const auto now = Now();
  WallClock::time_point end;
  {
    std::lock_guard lock(mu_);
    turbo_.Enable(now);
    end = turbo_.end_time.value_or(now);
  }
  EmitTurbo();
  if (auto client = CurrentClient()) {
    std::chrono::milliseconds deadline;
    {
      std::lock_guard lock(setup_mu_);
      deadline = timing_.turbo_call_deadline;
    }
    QueueTurboCall([this, client, end, deadline](const Context& ctx) {
      auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
      auto answer = client->EnableFullTunnel(call_ctx, end);
      cancel();
      if (!answer) logger_->Errorf("EnableFullTunnel RPC error: {}", answer.error().message());
    });
  }
}

nlohmann::json App::ExtendFullTunnel() {
  const auto now = Now();
  {
    std::lock_guard lock(mu_);
    if (!turbo_.active) return turbo_.ToMap();
    turbo_.Extend(now);
  }
  EmitTurbo();
  logger_->Info("ExtendFullTunnel");
  if (auto client = CurrentClient()) {
    std::chrono::milliseconds deadline;
    {
      std::lock_guard lock(setup_mu_);
      deadline = timing_.turbo_call_deadline;
    }
    QueueTurboCall([this, client, deadline](const Context& ctx) {
      auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
      std::optional<WallClock::time_point> end;
      {
        // The end is read when the call runs, not when it is queued, so after several quick
        // extensions even the first queued call can send the latest end.
        std::lock_guard lock(mu_);
        end = turbo_.end_time;
      }
      auto answer = client->EnableFullTunnel(call_ctx, end.value_or(WallClock::time_point{}));
      cancel();
      if (!answer) logger_->Errorf("ExtendFullTunnel RPC error: {}", answer.error().message());
    });
  }
  return GetFullTunnelState();
}

// Does not check whether turbo is on here, so the service is told to end it even when this side
// already shows it as off.
nlohmann::json App::DisableFullTunnel() {
  {
    std::lock_guard lock(mu_);
    turbo_.Disable();
  }
  EmitTurbo();
  logger_->Info("DisableFullTunnel");
  if (auto client = CurrentClient()) {
    std::chrono::milliseconds deadline;
    {
      std::lock_guard lock(setup_mu_);
      deadline = timing_.turbo_call_deadline;
    }
    QueueTurboCall([this, client, deadline](const Context& ctx) {
      auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
      auto answer = client->DisableFullTunnel(call_ctx);
      cancel();
      if (!answer) logger_->Errorf("DisableFullTunnel RPC error: {}", answer.error().message());
    });
  }
  return GetFullTunnelState();
}

// Returns true once the state is Running. It either makes the connect itself or waits for one
// already under way, and blocks up to the connect time plus `auto_connect_wait`, so it belongs on
// a task.
bool App::EnsureConnected(const Context& ctx) {
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kRunning) return true;
    // Checked and claimed under one lock, so two tasks cannot both start a connect.
    if (!connecting_ && (state_ == State::kIdle || state_ == State::kFailed)) {
      connecting_ = true;
      mine = true;
    }
  }
  if (mine) {
    logger_->Info("Connect requested");
    // This task's own connect: its answer says whether the tunnel came up.
    if (!ConnectNow(ctx)) return false;
  }
  Timing timing;
  {
    std::lock_guard lock(setup_mu_);
    timing = timing_;
  }
  // Running arrives with the service's snapshot, which may come a moment after the answer.
  const auto deadline = Context::Clock::now() + timing.auto_connect_wait;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kRunning) return true;
      // Idle or failed with no connect under way means that the other task's connect came to
      // nothing. For this task's own connect the state may merely lag behind the successful
      // answer, so the wait goes on.
      if (!mine && !connecting_ && (state_ == State::kIdle || state_ == State::kFailed)) {
        return false;
      }
    }
    if (Context::Clock::now() >= deadline) break;
    // True means that the context is done, as at shutdown, so the wait ends early.
    if (ctx.WaitFor(timing.auto_connect_poll)) return false;
  }
  logger_->Warn("ensureConnected timed out waiting for Running state");
  return false;
}

void App::ConnectAndEnableTurbo(const Context& ctx) {
  if (EnsureConnected(ctx)) {
    bool running;
    {
      // The lock was free since EnsureConnected looked, so the tunnel may have stopped meanwhile;
      // the state is read again.
      std::lock_guard lock(mu_);
      running = state_ == State::kRunning;
    }
    if (running) {
      logger_->Info("EnableFullTunnel: activated after auto-connect");
      DoActivateTurbo();
    } else {
      logger_->Warn("EnableFullTunnel: state changed during auto-connect");
    }
  } else {
    logger_->Warn("EnableFullTunnel: auto-connect failed, turbo not activated");
  }
  // Reached on success and failure alike. If the flag stayed set, later requests from the idle
  // state would only get the map back.
  std::lock_guard lock(mu_);
  turbo_connecting_ = false;
}

}  // namespace orvel::app
