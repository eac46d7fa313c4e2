/*
 * Gives callers one kind of result for control commands by sorting the client's outcomes into
 * failure kinds. A call that fails becomes kUnreachable, a service that answers with success false
 * becomes kRefused, and a mode name rejected here becomes kInvalid without any call. Control's
 * methods delegate to client_ and pass the answer through the small converters at the top; status
 * reading is built on the stream that Watch opens.
 */
#include "ipc/control.h"

#include <utility>

#include "ipc/wire_time.h"

namespace orvel::ipc {
namespace {

// Covers every error of a call, so a cancelled or timed-out context also ends up as kUnreachable;
// only the text tells them apart.
ControlError Unreachable(const Error& error) {
  return ControlError{ControlFailure::kUnreachable, error.message()};
}

ControlResult<> FromOperation(const Result<OperationResult>& answer) {
  if (!answer) return std::unexpected(Unreachable(answer.error()));
  if (!answer->success) {
    return std::unexpected(ControlError{ControlFailure::kRefused, answer->error_message});
  }
  return {};
}

ControlResult<FullTunnel> FromFullTunnel(Result<FullTunnel> answer) {
  if (!answer) return std::unexpected(Unreachable(answer.error()));
  return std::move(*answer);
}

}  // namespace

// Accepts 1 to kMaxModeLength bytes, each from '!' to '~'. "a-b" passes and "a b" fails; bytes of
// non-ASCII characters fail whether char is signed or not.
bool ValidModeName(std::string_view mode) {
  if (mode.empty() || mode.size() > kMaxModeLength) return false;
  for (const char c : mode) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Empty both when the full tunnel is off and when it is on without an end, so check FullTunnelOn
// to tell these apart.
std::optional<std::chrono::system_clock::time_point> FullTunnelEndOf(const StatusUpdate& status) {
  if (!status.FullTunnelOn || status.FullTunnelEnd <= 0) return std::nullopt;
  return FromUnixSeconds(status.FullTunnelEnd);
}

ControlResult<> Control::Connect(const Context& ctx) const {
  return FromOperation(client_->ConnectVPN(ctx));
}

// The flag inside the answer is not used: the backend's Disconnect always succeeds, which leaves a
// failed call as the only error.
ControlResult<> Control::Disconnect(const Context& ctx) const {
  auto answer = client_->Disconnect(ctx);
  if (!answer) return std::unexpected(Unreachable(answer.error()));
  return {};
}

ControlResult<> Control::Reconnect(const Context& ctx) const {
  return FromOperation(client_->Reconnect(ctx));
}

ControlResult<> Control::SetMode(const Context& ctx, std::string_view mode) const {
  if (!ValidModeName(mode)) {
    return std::unexpected(ControlError{ControlFailure::kInvalid, "invalid mode name"});
  }
  return FromOperation(client_->SetMode(ctx, std::string(mode)));
}

ControlResult<FullTunnel> Control::EnableFullTunnel(
    const Context& ctx, std::chrono::system_clock::time_point end) const {
  return FromFullTunnel(client_->EnableFullTunnel(ctx, end));
}

ControlResult<FullTunnel> Control::DisableFullTunnel(const Context& ctx) const {
  return FromFullTunnel(client_->DisableFullTunnel(ctx));
}

ControlResult<FullTunnel> Control::QueryFullTunnel(const Context& ctx) const {
  return FromFullTunnel(client_->QueryFullTunnel(ctx));
}

ControlResult<> Control::Shutdown(const Context& ctx) const {
  if (auto done = client_->Shutdown(ctx); !done) return std::unexpected(Unreachable(done.error()));
  return {};
}

ControlResult<> Control::ProbeStrategies(
    const Context& ctx, const std::function<void(const StrategyResult&)>& on_result) const {
  return FromOperation(client_->ProbeStrategies(ctx, on_result));
}

// The context governs the whole life of the stream, not just its opening: cancelling it ends a
// later Recv.
ControlResult<std::unique_ptr<StatusStream>> Control::Watch(const Context& ctx) const {
  auto stream = client_->StreamStatus(ctx);
  if (!stream) return std::unexpected(Unreachable(stream.error()));
  return std::move(*stream);
}

// Reads one status by opening a stream, waiting for its first update and closing it again. The
// derived context lets this call be cancelled without touching the caller's.
ControlResult<StatusUpdate> Control::Status(const Context& ctx) const {
  auto [call_ctx, cancel] = WithCancel(ctx);
  auto stream = Watch(call_ctx);
  if (!stream) return std::unexpected(stream.error());
  auto first = (*stream)->Recv();
  stream->reset();
  cancel();
  if (!first) return std::unexpected(Unreachable(first.error()));
  return std::move(*first);
}

// Tests each update in turn, the first included, and returns the first that satisfies `done`. It
// has no time limit of its own; the context the stream was opened with sets one. A stream that
// ends normally before a match also counts as kUnreachable.
ControlResult<StatusUpdate> WaitForStatus(StatusStream& stream,
                                          const std::function<bool(const StatusUpdate&)>& done) {
  for (;;) {
    auto next = stream.Recv();
    if (!next) return std::unexpected(Unreachable(next.error()));
    if (done(*next)) return std::move(*next);
  }
}

}  // namespace orvel::ipc
