// What the control server needs of the tunnel service, and the values that cross between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/full_tunnel.h"
#include "ipc/state.h"
#include "ipc/status_board.h"
#include "ipc/status_update.h"

namespace orvel::ipc {

// The tunnel service as the control server drives it. Every method may be called from several
// request threads at once; the implementation does its own locking.
class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;

  // Brings the tunnel up; returns once the connection is running or has failed.
  virtual Result<> Connect(const Context& ctx) = 0;
  // Takes the tunnel down; always succeeds.
  virtual Result<> Disconnect() = 0;
  // Switches the routing mode of the running tunnel ("service: not running" otherwise).
  virtual Result<> SetMode(const std::string& mode) = 0;
  virtual FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point end) = 0;
  virtual FullTunnel DisableFullTunnel() = 0;
  virtual FullTunnel QueryFullTunnel() = 0;
  // A snapshot of the current status, whole: the state, the failure's reason while failed, the
  // full tunnel and its end.
  virtual StatusUpdate CurrentStatus() = 0;
  // The service's status as a latest value that every stream follows (see StatusBoard); the same
  // board for the service's whole life, never null.
  virtual std::shared_ptr<StatusBoard> Board() = 0;
  // Takes the running tunnel down and brings it up again with the current settings, as one
  // command; answered once the new connection runs or has failed.
  virtual Result<> Reconnect() = 0;
  // Runs a probe of the bypass strategies now (connected or not) and calls `on_result` with each
  // candidate's result as it finishes, the chosen one last; returns when the probe is over. An
  // error when probing is off or there are no probe targets (the text says which). A caller that
  // goes away cancels `ctx`; the probe itself goes on in the service.
  virtual Result<> ProbeStrategies(const Context& ctx,
                                   const std::function<void(const StrategyResult&)>& on_result) = 0;
};

}  // namespace orvel::ipc
