#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/full_tunnel.h"
#include "ipc/status_update.h"

namespace orvel::ipc {

// The answer of an operation that the service may report as failed.
struct OperationResult {
  bool success = false;
  std::string error_message;
};

// The receiving end of a status stream. Recv blocks until the next message; once the call is over
// it fails: with kEndOfStream when the server ended the call cleanly, otherwise with the call's
// error. Destroying the stream cancels the call.
class StatusStream {
 public:
  virtual ~StatusStream() = default;
  virtual Result<StatusUpdate> Recv() = 0;
};

inline constexpr const char* kEndOfStream = "EOF";

// What the desktop application needs of the service. Every method takes the caller's context,
// which alone sets deadlines and cancellation; transport errors come back as errors, operation
// failures as `success` false with the service's text.
class VPNClient {
 public:
  virtual ~VPNClient() = default;
  virtual Result<> Close() = 0;
  virtual Result<OperationResult> ConnectVPN(const Context& ctx) = 0;
  virtual Result<FullTunnel> DisableFullTunnel(const Context& ctx) = 0;
  virtual Result<bool> Disconnect(const Context& ctx) = 0;
  virtual Result<FullTunnel> EnableFullTunnel(const Context& ctx,
                                              std::chrono::system_clock::time_point end) = 0;
  virtual Result<FullTunnel> QueryFullTunnel(const Context& ctx) = 0;
  // Takes the running tunnel down and up again with the current settings, as one command of the
  // service; answered once the new connection runs or has failed.
  virtual Result<OperationResult> Reconnect(const Context& ctx) = 0;
  virtual Result<OperationResult> SetMode(const Context& ctx, const std::string& mode) = 0;
  virtual Result<> Shutdown(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<StatusStream>> StreamStatus(const Context& ctx) = 0;
  // Runs a probe of the bypass strategies in the service and calls `on_result` (on the caller's
  // thread) with each candidate's result as it finishes, the chosen one last; answered when the
  // probe is over. The service's refusal (probing off, no targets) is `success` false with its
  // text. A client that cannot probe answers so.
  virtual Result<OperationResult> ProbeStrategies(
      const Context& ctx, const std::function<void(const StrategyResult&)>& on_result);
};

}  // namespace orvel::ipc
