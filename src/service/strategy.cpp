// The slow work of the bypass strategy search: the probe task, the switch of the running proxy
// and the memory of what each network uses. Like the other tasks, each reports with a command.
#include <chrono>
#include <utility>

#include "base/quote.h"
#include "service/machine.h"

namespace orvel::service {
namespace {

// Chosen stays false for each candidate tried: the final pick is announced as one more result when
// ProbeFinished is handled.
StrategyResult ToResult(const byedpi::CandidateResult& r) {
  return StrategyResult{.Title = r.entry.Title,
                        .Passed = r.passed,
                        .Reason = r.reason,
                        .ElapsedMs = r.elapsed.count(),
                        .Chosen = false};
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Builds the runner on the calling thread, then probes in a task that reports only by commands.
// Each return from the task comes after one ProbeFinished; without it the probe would stay
// registered, and later requests would join it instead of starting a new one.
void Service::Machine::StartProbeTask(effect::Probe probe) {
  if (!probe_logger_) probe_logger_ = log_fact_->NewLogger("byedpi");
  ProbeRunner run = deps_.run_probe;
  if (!run) {
    byedpi::ProbeOptions options{.binary_search = deps_.byedpi_options.binary_search,
                                 .on_start = MakeOnStart("ByeDPI probe"),
                                 .extra_env = deps_.byedpi_options.extra_env,
                                 .stop_timings = deps_.byedpi_options.stop_timings,
                                 .limits = deps_.probe_limits};
    run = [options = std::move(options)](
              const Context& ctx, const std::vector<byedpi::strategyEntry>& candidates,
              const std::vector<byedpi::ProbeTarget>& targets, const logger::LoggerPtr& log,
              const std::function<void(const byedpi::CandidateResult&)>& on_result) {
      return byedpi::RunProbe(ctx, candidates, targets, options, log, on_result);
    };
  }
  tasks_.Go([this, probe = std::move(probe), run = std::move(run), log = probe_logger_] {
    // Goes out with each report: the transition function drops reports whose id is not the current
    // probe's, so a cancelled probe that is still winding down changes nothing.
    const std::uint64_t id = probe.id;
    auto off = [&](std::string reason) {
      Post(command::ProbeFinished{.probe = id, .end = ProbeEnd::kOff, .reason = std::move(reason)});
    };
    if (!byedpi::ProbingEnabled(cfg_.get())) return off("service: probing is turned off");
    const std::vector<byedpi::ProbeTarget> targets = byedpi::LoadProbeTargets(cfg_.get(), *log);
    if (targets.empty()) return off("service: there are no probe targets");
    auto candidates = byedpi::UsableStrategies(cfg_.get(), *log);
    if (!candidates) return off(candidates.error().message());

    std::string network_id = probe.network_id;
    // Empty when no start or refresh has recorded a network yet. The id is made from the detected
    // values, before a custom DNS server is applied, as at connect; otherwise the strategy
    // remembered under it would not be found again.
    if (network_id.empty()) {
      const netdetect::Info info = deps_.detector->Detect();
      network_id = byedpi::NetworkId(info.BindInterface, info.SystemDNS, info.LocalIP);
    }
    const int total = static_cast<int>(candidates->size());
    log->Infof("Probing {} strategies against {} targets", total, targets.size());
    // Tells the callers waiting in ProbeStrategies that the probe has begun, so it must come after
    // the refusals above.
    Post(command::ProbeProgress{.probe = id, .tried = 0, .total = total, .result = std::nullopt});
    int tried = 0;
    const byedpi::ProbeOutcome outcome =
        run(probe.ctx, *candidates, targets, log, [&](const byedpi::CandidateResult& r) {
          // The count is a plain local, so the runner has to call back one at a time and before it
          // returns. With 3 candidates tried in full, the reports read 1, 2 and 3 of 3.
          Post(command::ProbeProgress{
              .probe = id, .tried = ++tried, .total = total, .result = ToResult(r)});
        });
    command::ProbeFinished finished{
        .probe = id,
        .end = outcome.cancelled ? ProbeEnd::kCancelled : ProbeEnd::kDone,
        .reason = {},
        .network_id = std::move(network_id),
        .chosen = std::nullopt,
        .first = candidates->front(),
        .tried = static_cast<int>(outcome.results.size()),
        .total = total};
    // The outcome holds an index into the candidates, so 2 picks the third entry.
    if (outcome.chosen) finished.chosen = (*candidates)[*outcome.chosen];
    if (outcome.timed_out) log->Warn("Strategy probe reached its time limit");
    Post(std::move(finished));
  });
}

void Service::Machine::StartSwitch(effect::SwitchProxy what) {
  tasks_.Go([this, proxy = byedpi_, what = std::move(what)] {
    // With no proxy, or one that is down, this goes out as a success with nothing running, and the
    // strategy shown stays as it is.
    command::ProxySwitched done{
        .wanted = what.strategy, .running = std::nullopt, .result = Ok(), .shown = what.shown};
    if (proxy) {
      const auto current = proxy->Current();
      // A proxy that is down starts with the network's strategy at the next connect.
      if (proxy->Running() && (!current || current->Command != what.strategy.Command)) {
        done.result = proxy->Switch(what.strategy);
      }
      // Read again after the switch, whether it worked or not, so that the report names what the
      // proxy really runs.
      if (proxy->Running()) done.running = proxy->Current();
    }
    Post(std::move(done));
  });
}

void Service::Machine::StartRemember(effect::Remember what) {
  tasks_.Go([this, what = std::move(what)] {
    // Held from load to save: two tasks that both loaded before either saved would lose one
    // network's entry.
    std::lock_guard lock(memory_mu_);
    byedpi::NetworkMemory memory = byedpi::LoadNetworkMemory(cfg_.get(), *logger_);
    byedpi::Remember(memory, what.network_id, what.strategy, UnixNow());
    if (auto saved = byedpi::SaveNetworkMemory(cfg_.get(), memory); !saved) {
      logger_->Warnf("Failed to remember the strategy for this network: {}", saved.error());
      return;
    }
    logger_->Infof("Remembered strategy {} for network {}", Quote(what.strategy.Title),
                   what.network_id);
  });
}

// Looks for the exact network id; when there is none, the start or refresh goes on to a probe
// unless probing is off.
std::optional<byedpi::strategyEntry> Service::Machine::RememberedFor(
    const std::string& network_id) {
  std::lock_guard lock(memory_mu_);
  const byedpi::NetworkMemory memory = byedpi::LoadNetworkMemory(cfg_.get(), *logger_);
  const auto it = memory.find(network_id);
  if (it == memory.end()) return std::nullopt;
  return byedpi::strategyEntry{.Title = it->second.title, .Command = it->second.command};
}

}  // namespace orvel::service
