// orvelctl turbo on|off|status: the service's full tunnel. The end is worked out with the window's
// rules (five-minute steps, at most an hour from now) from the end the service holds, sent in one
// call, and the service's answer is what is printed.
#include <iostream>

#include "app/turbo.h"
#include "common.h"
#include "ipc/full_tunnel.h"
#include "ipc/state.h"
#include "ipc/wire_time.h"

namespace orvel::ctl {
namespace {

// The end of a full tunnel in whole Unix seconds, as the service holds it; 0 when off or none.
std::int64_t EndUnix(const FullTunnel& t) {
  return t.Enabled && t.EndTime ? ipc::ToUnixSeconds(*t.EndTime) : 0;
}

void PrintTurbo(const Output& out, const FullTunnel& t) {
  if (out.as_json) {
    out.Json(json{{"active", t.Enabled}, {"endTime", EndUnix(t)}});
    return;
  }
  if (const std::int64_t end = EndUnix(t); end > 0) {
    out.Field("Turbo",
              out.Paint("on", "32") + " until " + LocalTime(end) + " (" + Remaining(end) + ")");
  } else {
    out.Field("Turbo", "off");
  }
}

}  // namespace

int RunTurboStatus(const Env& env) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  Deadline deadline(kCallDeadline);
  auto t = control->QueryFullTunnel(deadline.ctx());
  if (!t) return Unreachable(t.error());
  PrintTurbo(env.out, *t);
  return kExitOk;
}

int RunTurboOn(const Env& env, std::optional<int> minutes) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  {
    Deadline deadline(kConnectWait);
    auto stream = control->Watch(deadline.ctx());
    if (!stream) return Unreachable(stream.error());
    auto current = (*stream)->Recv();
    if (!current) return Unreachable(current.error());
    if (current->State == State::kStarting || current->State == State::kStopping) {
      return Problem(kExitFailed, "the tunnel is " + StateString(current->State) +
                                      "; try again when it has settled (orvelctl status --watch)");
    }
    if (current->State != State::kRunning) {
      // Turbo needs the tunnel: connect first, as the window's turbo does.
      std::cerr << "Connecting first...\n";
      if (int code = ConnectAndWait(*control, **stream, *current, false, false); code != kExitOk) {
        return code;
      }
    }
  }
  Deadline deadline(kCallDeadline);
  auto held = control->QueryFullTunnel(deadline.ctx());
  if (!held) return Unreachable(held.error());
  const auto now = std::chrono::system_clock::now();
  app::TurboState turbo;
  if (held->Enabled && held->EndTime) {
    turbo.active = true;
    turbo.end_time = held->EndTime;
  }
  const bool was_active = turbo.active;
  if (!was_active) turbo.Enable(now);
  // Each extension adds the standard duration, never beyond the cap from now.
  const auto target = now + std::chrono::minutes(minutes.value_or(0));
  bool extend = was_active && !minutes;  // "turbo on" while on: one more period
  for (int i = 0; i < 60; ++i) {
    if (!extend && target <= *turbo.end_time) break;
    extend = false;
    const auto before = *turbo.end_time;
    turbo.Extend(now);
    if (*turbo.end_time == before) break;  // at the cap
  }
  auto applied = control->EnableFullTunnel(deadline.ctx(), *turbo.end_time);
  if (!applied) return Unreachable(applied.error());
  if (!applied->Enabled) {
    return Problem(kExitFailed, "turbo could not be switched on; see: orvelctl logs");
  }
  PrintTurbo(env.out, *applied);
  return kExitOk;
}

int RunTurboOff(const Env& env) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  Deadline deadline(kCallDeadline);
  auto t = control->DisableFullTunnel(deadline.ctx());
  if (!t) return Unreachable(t.error());
  if (t->Enabled) return Problem(kExitFailed, "the service kept turbo on; see: orvelctl logs");
  PrintTurbo(env.out, *t);
  return kExitOk;
}

}  // namespace orvel::ctl
