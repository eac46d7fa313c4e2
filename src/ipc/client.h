// The desktop program's end of the control channel: a client bound to the service's port, found
// through the discovery file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/vpn_client.h"

namespace orvel::ipc {

// One log record of the service, its four texts as the service wrote them.
struct LogMessage {
  std::string timestamp;
  std::string level;
  std::string component;
  std::string message;
};

// The receiving end of a log stream; behaves like StatusStream.
class LogStream {
 public:
  virtual ~LogStream() = default;
  virtual Result<LogMessage> Recv() = 0;
};

// A client of OrvelService on one port of 127.0.0.1. Every method makes exactly one call whose
// deadline and cancellation come from the caller's context alone; transport and status errors come
// back as errors reading "rpc error: code = <Code> desc = <text>". Safe from several threads at
// once. Close (or destruction) ends the calls and streams still open.
class Client final : public VPNClient {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<> Close() override;
  Result<OperationResult> ConnectVPN(const Context& ctx) override;
  Result<bool> Disconnect(const Context& ctx) override;
  Result<OperationResult> Reconnect(const Context& ctx) override;
  Result<OperationResult> SetMode(const Context& ctx, const std::string& mode) override;
  // Sends `end` as whole Unix seconds (the fraction is dropped).
  Result<FullTunnel> EnableFullTunnel(const Context& ctx,
                                      std::chrono::system_clock::time_point end) override;
  Result<FullTunnel> DisableFullTunnel(const Context& ctx) override;
  Result<FullTunnel> QueryFullTunnel(const Context& ctx) override;
  // Opens the call; problems of the call itself show on the stream's first Recv.
  Result<std::unique_ptr<StatusStream>> StreamStatus(const Context& ctx) override;
  Result<std::unique_ptr<LogStream>> StreamLogs(const Context& ctx);
  Result<> Shutdown(const Context& ctx) override;
  Result<OperationResult> ProbeStrategies(
      const Context& ctx, const std::function<void(const StrategyResult&)>& on_result) override;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Client>> Connect(int port, std::string_view token);
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A client for "127.0.0.1:<port>" whose every call carries `token` (metadata "authorization:
// Bearer <token>"). Does not dial: the connection is made on the first call, and made again after
// a loss.
Result<std::unique_ptr<Client>> Connect(int port, std::string_view token);

// Reads <base_dir>/service.json, refusing one that someone other than the service or this user
// made or could change ("ipc: service.json: not trusted: <reason>") and one without a token
// ("ipc: service.json: no token"), checks within one second that its port accepts TCP connections
// (deleting the file when it does not) and returns a client for that port and token.
Result<std::unique_ptr<Client>> DiscoverAndConnect(const std::filesystem::path& base_dir);

}  // namespace orvel::ipc
