// The typed layer over the control client that the desktop application and orvelctl share: one
// call per operation of the service, its outcome as a value whose kind says whether the service
// refused the operation or was not reached, and the service's status as snapshots.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/full_tunnel.h"
#include "ipc/state.h"
#include "ipc/status_update.h"
#include "ipc/vpn_client.h"

namespace orvel::ipc {

// Why a call did not do what it asked.
enum class ControlFailure {
  kUnreachable,  // no answer: the service is gone, the deadline passed or the call was cancelled
  kRefused,      // the service answered that the operation failed; the text is the service's
  kInvalid,      // refused before any call: the argument is not one the service takes
};

struct ControlError {
  ControlFailure kind = ControlFailure::kUnreachable;
  std::string message;
};

template <typename T = void>
using ControlResult = std::expected<T, ControlError>;

// The longest routing mode name passed on; mode names are short words of the configuration.
inline constexpr std::size_t kMaxModeLength = 64;

// Whether `mode` can be a routing mode name: 1 to kMaxModeLength printable ASCII characters other
// than the space.
bool ValidModeName(std::string_view mode);

// The end of the full tunnel that a snapshot reports; empty when it is off or has no end.
std::optional<std::chrono::system_clock::time_point> FullTunnelEndOf(const StatusUpdate& status);

// Calls of the service through one client. Safe from several threads at once, as the client is.
class Control {
 public:
  explicit Control(std::shared_ptr<VPNClient> client) : client_(std::move(client)) {}

  // Brings the tunnel up; answered once it runs or has failed (refused with the service's reason).
  ControlResult<> Connect(const Context& ctx) const;
  // Takes the tunnel down; answered once it is down.
  ControlResult<> Disconnect(const Context& ctx) const;
  // Takes the running tunnel down and up again with the current settings, in the service.
  ControlResult<> Reconnect(const Context& ctx) const;
  // Switches the routing mode of the running tunnel; a name that ValidModeName refuses is not sent.
  ControlResult<> SetMode(const Context& ctx, std::string_view mode) const;
  // The full tunnel as the service holds it after the call (its end in whole seconds).
  ControlResult<FullTunnel> EnableFullTunnel(const Context& ctx,
                                             std::chrono::system_clock::time_point end) const;
  ControlResult<FullTunnel> DisableFullTunnel(const Context& ctx) const;
  ControlResult<FullTunnel> QueryFullTunnel(const Context& ctx) const;
  ControlResult<> Shutdown(const Context& ctx) const;
  // Runs a probe of the bypass strategies in the service, connected or not; `on_result` gets each
  // candidate's result as it finishes and the chosen one last (with Chosen set). Refused with the
  // service's reason when probing is off or there are no probe targets.
  ControlResult<> ProbeStrategies(
      const Context& ctx, const std::function<void(const StrategyResult&)>& on_result) const;

  // The service's status: its current snapshot first, then one per change, newest first when the
  // reader falls behind, until `ctx` ends. Opening does not wait for the first snapshot.
  ControlResult<std::unique_ptr<StatusStream>> Watch(const Context& ctx) const;
  // The current snapshot alone.
  ControlResult<StatusUpdate> Status(const Context& ctx) const;

  const std::shared_ptr<VPNClient>& client() const { return client_; }

 private:
  std::shared_ptr<VPNClient> client_;
};

// Reads `stream` until a snapshot satisfies `done` and returns it; an unreachable error when the
// stream ends first (by `ctx`'s deadline, for example).
ControlResult<StatusUpdate> WaitForStatus(StatusStream& stream,
                                          const std::function<bool(const StatusUpdate&)>& done);

}  // namespace orvel::ipc
