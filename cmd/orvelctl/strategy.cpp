// orvelctl strategy [probe]: the bypass strategy the service uses and the search for a better one.
// Titles and reasons come from the remote strategy list and the network: they are printed with
// control characters replaced, so that no text can move the terminal's cursor or change colours.
#include <iostream>

#include "common.h"
#include "ipc/status_update.h"

namespace orvel::ctl {
namespace {

// Long enough for the whole probe (the service bounds it at 30 s) and the proxy's switch.
constexpr auto kProbeWait = 90s;

std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

std::string ProbeText(const StrategyStatus& s) {
  switch (s.Probe) {
    case ProbeState::kNone:
      return "not run since the proxy started";
    case ProbeState::kRunning:
      return "running (" + std::to_string(s.Tried) + " of " + std::to_string(s.Total) + " tried)";
    case ProbeState::kFound:
      return "found a working strategy";
    case ProbeState::kNonePassed:
      return "no strategy got through; the first is kept";
    case ProbeState::kOff:
      return "off (turned off, or no probe targets)";
    case ProbeState::kRemembered:
      return "remembered for this network";
  }
  return ProbeStateString(s.Probe);
}

}  // namespace

int RunStrategyShow(const Env& env) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  Deadline deadline(kCallDeadline);
  auto status = control->Status(deadline.ctx());
  if (!status) return Unreachable(status.error());
  const StrategyStatus& s = status->Strategy;
  if (env.out.as_json) {
    env.out.Json(
        json{{"title", s.Title}, {"command", s.Command}, {"probe", ProbeStateString(s.Probe)}});
    return kExitOk;
  }
  env.out.Field("Strategy",
                s.Title.empty() ? "(the bypass proxy is not running)" : Printable(s.Title));
  if (!s.Command.empty()) env.out.Field("Command", Printable(s.Command));
  env.out.Field("Probe", ProbeText(s));
  return kExitOk;
}

int RunStrategyProbe(const Env& env) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  Deadline deadline(kProbeWait);
  std::optional<StrategyResult> chosen;
  auto done = control->ProbeStrategies(deadline.ctx(), [&](const StrategyResult& r) {
    if (r.Chosen) chosen = r;
    if (env.out.as_json) {
      env.out.Json(json{{"title", r.Title},
                        {"passed", r.Passed},
                        {"reason", r.Reason},
                        {"elapsedMs", r.ElapsedMs},
                        {"chosen", r.Chosen}});
      return;
    }
    if (r.Chosen) return;  // said once the probe is over
    const std::string mark = r.Passed ? env.out.Paint("pass", "32") : env.out.Paint("fail", "31");
    std::cout << mark << "  " << Printable(r.Title) << " (" << r.ElapsedMs
              << " ms): " << Printable(r.Reason) << "\n"
              << std::flush;
  });
  if (!done) {
    if (done.error().kind == ipc::ControlFailure::kRefused) {
      return Problem(kExitFailed, "the service did not probe: " + done.error().message);
    }
    return Unreachable(done.error());
  }
  if (!chosen) return Problem(kExitFailed, "the probe ended without a result; see: orvelctl logs");
  if (!env.out.as_json) {
    if (chosen->Passed) {
      std::cout << "Chosen: " << Printable(chosen->Title) << "\n";
    } else {
      std::cout << "No strategy got through; keeping: " << Printable(chosen->Title) << "\n";
    }
  }
  return chosen->Passed ? kExitOk : kExitFailed;
}

}  // namespace orvel::ctl
