// orvelctl status [--watch], connect and disconnect: the service's own snapshots, followed on one
// status stream; each command's request goes to the service through the typed control calls.
#include <iostream>
#include <optional>
#include <thread>

#include "common.h"
#include "ipc/state.h"

namespace orvel::ctl {
namespace {

json StatusJson(const StatusUpdate& m) {
  return json{
      {"state", StateString(m.State)},
      {"error", m.ErrorMessage},
      {"mode", m.Mode},
      {"turbo", {{"active", m.FullTunnelOn}, {"endTime", m.FullTunnelOn ? m.FullTunnelEnd : 0}}}};
}

void PrintStatus(const Output& out, const StatusUpdate& m) {
  if (out.as_json) {
    out.Json(StatusJson(m));
    return;
  }
  out.Field("State", out.StateText(StateString(m.State)));
  if (!m.ErrorMessage.empty()) out.Field("Error", out.Paint(m.ErrorMessage, "31"));
  if (!m.Mode.empty()) out.Field("Mode", m.Mode);
  if (m.FullTunnelOn && m.FullTunnelEnd > 0) {
    out.Field("Turbo",
              "on until " + LocalTime(m.FullTunnelEnd) + " (" + Remaining(m.FullTunnelEnd) + ")");
  } else {
    out.Field("Turbo", "off");
  }
  std::cout << std::flush;
}

bool Settled(State s) { return s == State::kRunning || s == State::kFailed; }

// Runs `call` on a thread of its own until the object goes, which cancels the call (the service
// goes on with what it was asked: its operations do not end with the call).
class Background {
 public:
  template <typename Call>
  explicit Background(Call call) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([call = std::move(call), ctx = ctx] { call(ctx); });
  }
  ~Background() {
    cancel_();
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

int ConnectFailed(const StatusUpdate& failed, const std::string& answer_text) {
  // The snapshot's reason is the one the window shows; the answer's text is the same one.
  const std::string& reason = failed.ErrorMessage.empty() ? answer_text : failed.ErrorMessage;
  return Problem(kExitFailed, "connect failed: " + (reason.empty() ? "see: orvelctl logs" : reason));
}

}  // namespace

int RunStatus(const Env& env, bool watch) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  if (!watch) {
    Deadline deadline(kCallDeadline);
    auto m = control->Status(deadline.ctx());
    if (!m) return Unreachable(m.error());
    PrintStatus(env.out, *m);
    return kExitOk;
  }
  // Until Ctrl+C (which ends the process) or the end of the service: the current snapshot, then
  // every change.
  auto stream = control->Watch(Context::Background());
  if (!stream) return Unreachable(stream.error());
  bool first = true;
  for (;;) {
    auto m = (*stream)->Recv();
    if (!m) {
      if (first) return Unreachable(m.error());
      return Problem(kExitUnreachable,
                     "the service ended the status stream (" + m.error().message() + ")");
    }
    if (!first && !env.out.as_json) std::cout << "\n";
    first = false;
    PrintStatus(env.out, *m);
  }
}

int ConnectAndWait(const ipc::Control& control, ipc::StatusStream& stream,
                   const StatusUpdate& current, bool no_wait, bool report) {
  StatusUpdate now = current;
  if (now.State == State::kStopping) {
    // Let the running disconnect finish first.
    auto settled = ipc::WaitForStatus(stream, [](const StatusUpdate& s) {
      return s.State != State::kStopping;
    });
    if (!settled) return Unreachable(settled.error());
    now = *settled;
  }
  if (now.State == State::kRunning) {
    if (report) std::cout << "Already connected.\n";
    return kExitOk;
  }
  std::string answer_text;
  if (now.State == State::kStarting) {
    // Someone else's connect is under way: its outcome is this one's.
  } else if (no_wait) {
    // Done once the service shows that it has taken the request.
    Background call([&control](const Context& ctx) { (void)control.Connect(ctx); });
    auto taken = ipc::WaitForStatus(stream, [](const StatusUpdate&) { return true; });
    if (!taken || taken->State == State::kIdle || taken->State == State::kStopping) {
      return Problem(kExitFailed, "the service did not confirm the connect request");
    }
    if (taken->State == State::kFailed) return ConnectFailed(*taken, "");
    if (report) std::cout << "Connecting.\n";
    return kExitOk;
  } else {
    // Answered once the tunnel runs or has failed; the snapshots say which, with the reason.
    Deadline call(kConnectWait);
    auto answer = control.Connect(call.ctx());
    if (!answer) {
      if (answer.error().kind == ipc::ControlFailure::kUnreachable) {
        return Unreachable(answer.error());
      }
      answer_text = answer.error().message;
    }
  }
  auto outcome = ipc::WaitForStatus(stream, [](const StatusUpdate& s) { return Settled(s.State); });
  if (outcome && outcome->State == State::kRunning) {
    if (report) std::cout << "Connected.\n";
    return kExitOk;
  }
  if (outcome) return ConnectFailed(*outcome, answer_text);
  return Problem(kExitFailed, "no connection after " + std::to_string(kConnectWait.count()) +
                                  " s (state " + StateString(now.State) + "); see: orvelctl logs");
}

int RunConnect(const Env& env, bool no_wait) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  Deadline deadline(no_wait ? kConfirmWait : kConnectWait);
  auto stream = control->Watch(deadline.ctx());
  if (!stream) return Unreachable(stream.error());
  auto current = (*stream)->Recv();
  if (!current) return Unreachable(current.error());
  return ConnectAndWait(*control, **stream, *current, no_wait, true);
}

int RunDisconnect(const Env& env, bool no_wait) {
  auto control = Dial(env);
  if (!control) return Unreachable(control.error());
  Deadline deadline(no_wait ? kConfirmWait : kDisconnectWait);
  auto stream = control->Watch(deadline.ctx());
  if (!stream) return Unreachable(stream.error());
  auto current = (*stream)->Recv();
  if (!current) return Unreachable(current.error());
  const State state = current->State;
  if (state == State::kIdle || state == State::kFailed) {
    std::cout << "Not connected.\n";
    return kExitOk;
  }
  if (state != State::kRunning) {
    return Problem(kExitFailed, "the tunnel is " + StateString(state) +
                                    "; try again when it has settled (orvelctl status --watch)");
  }
  if (no_wait) {
    Background call([&control](const Context& ctx) { (void)control->Disconnect(ctx); });
    auto taken = ipc::WaitForStatus(
        **stream, [](const StatusUpdate& s) { return s.State != State::kRunning; });
    if (!taken) return Problem(kExitFailed, "the service did not confirm the disconnect request");
    std::cout << "Disconnecting.\n";
    return kExitOk;
  }
  if (auto done = control->Disconnect(deadline.ctx()); !done) return Unreachable(done.error());
  auto outcome = ipc::WaitForStatus(**stream, [](const StatusUpdate& s) {
    return s.State == State::kIdle || s.State == State::kFailed;
  });
  if (!outcome) return Problem(kExitFailed, "the tunnel did not stop; see: orvelctl logs");
  std::cout << "Disconnected.\n";
  return kExitOk;
}

}  // namespace orvel::ctl
