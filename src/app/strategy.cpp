// App: the bypass strategy in the status, the page's probe of the strategies and the switch of the
// automatic search.
#include <algorithm>

#include "app/app.h"
#include "base/quote.h"

namespace orvel::app {

namespace {

// `why` is a short code that the page reads, such as "off" or "busy", or the service's own refusal
// text.
nlohmann::json Refused(const std::string& why) {
  return nlohmann::json{{"success", false}, {"error", why}};
}

}  // namespace

// Negative counts are raised to 0, so a `Tried` of -1 reaches the page as 0.
nlohmann::json StrategyMap(const StrategyStatus& strategy) {
  return nlohmann::json{{"title", strategy.Title},
                        {"probe", ProbeStateString(strategy.Probe)},
                        {"tried", std::max(strategy.Tried, 0)},
                        {"total", std::max(strategy.Total, 0)}};
}

// Starts the probe on a task and waits a limited time for its first sign: a result, a refusal or
// the end. The probe itself goes on after this has answered.
nlohmann::json App::ProbeStrategies() {
  if (!settings_.GetStrategyProbing()) {
    logger_->Info("ProbeStrategies: the automatic search is switched off");
    return Refused("off");
  }
  auto client = CurrentClient();
  if (!client) {
    logger_->Info("ProbeStrategies: no service client");
    return Refused("not_available");
  }
  auto call = std::make_shared<ProbeCall>();
  {
    // The check and the claim share one lock, so two calls at once cannot both start a probe.
    std::lock_guard lock(mu_);
    if (probe_call_) {
      logger_->Info("ProbeStrategies: a probe asked for here is still running");
      return Refused("busy");
    }
    probe_call_ = call;
  }
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(setup_mu_);
    wait = timing_.probe_answer_wait;
  }
  logger_->Info("Strategy probe requested");
  // When the task set is closed no RunProbe will free the slot, so it is freed here; otherwise
  // later calls would answer "busy".
  if (!tasks_.Go([this, client, call](const Context& ctx) { RunProbe(ctx, client, call); })) {
    std::lock_guard lock(mu_);
    probe_call_.reset();
    return Refused("not_available");
  }
  // The service refuses a probe it cannot run at once; one it takes on shows in its status.
  std::unique_lock lock(call->mu);
  // Running out of time counts as success: a refusal that comes later is only logged. The shared
  // `call` outlives this wait, so RunProbe can still settle it.
  call->cv.wait_for(lock, wait, [&] { return call->settled; });
  if (call->settled && !call->refusal.empty()) return Refused(call->refusal);
  return nlohmann::json{{"success", true}};
}

void App::RunProbe(const Context& ctx, ClientPtr client, std::shared_ptr<ProbeCall> call) {
  std::chrono::milliseconds deadline;
  {
    std::lock_guard lock(setup_mu_);
    deadline = timing_.probe_deadline;
  }
  auto [call_ctx, cancel] = WithTimeout(ctx, deadline);
  // The first strategy result shows that the service took the probe on, so the waiting page call
  // is released without waiting for the rest.
  auto done = ipc::Control(client).ProbeStrategies(call_ctx, [&](const StrategyResult& result) {
    call->Settle("");
    logger_->Infof("Strategy {}: {} in {} ms ({}){}", Quote(result.Title),
                   result.Passed ? "passed" : "failed", result.ElapsedMs, result.Reason,
                   result.Chosen ? ", chosen" : "");
  });
  cancel();
  if (done) {
    logger_->Info("Strategy probe finished");
    call->Settle("");
  } else if (done.error().kind == ipc::ControlFailure::kRefused) {
    logger_->Warnf("Strategy probe refused: {}", done.error().message);
    // An empty refusal means success to ProbeStrategies, so a refusal without a message needs a
    // text of its own.
    call->Settle(done.error().message.empty() ? "refused" : done.error().message);
  } else {
    logger_->Errorf("Strategy probe RPC error: {}", done.error().message);
    call->Settle("not_available");
  }
  std::lock_guard lock(mu_);
  if (probe_call_ == call) probe_call_.reset();
}

nlohmann::json App::GetStrategyProbing() {
  return nlohmann::json{{"enabled", settings_.GetStrategyProbing()}};
}

nlohmann::json App::SetStrategyProbing(bool enabled) {
  auto stored = settings_.SetStrategyProbing(enabled);
  // A store that cannot be written, for instance, answers "save_failed".
  if (!stored) return Refused(SettingErrorCode(stored.error()));
  return nlohmann::json{{"success", true}};
}

}  // namespace orvel::app
