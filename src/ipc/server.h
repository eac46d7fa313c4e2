// The service program's end of the control channel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "ipc/backend.h"
#include "logger/logger.h"

namespace orvel::ipc {

// Serves OrvelService on 127.0.0.1 with a port chosen by the system, publishes the port and a
// fresh token in "service.json", and answers each call that carries the token by driving the
// tunnel backend and the logger factory. A call without it is answered UNAUTHENTICATED and logged
// as a warning.
class Server {
 public:
  // `svc` and `log_fact` are not owned and must outlive the server; `logger` is the server's own
  // component logger ("grpc").
  Server(TunnelBackend* svc, logger::Factory* log_fact, logger::LoggerPtr logger);
  // Stops the server when it is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Draws the token, listens on 127.0.0.1:0, writes `base_dir`/service.json (readable only by
  // those who may drive the service) and starts serving; returns at once. Called once.
  Result<> Start(const std::filesystem::path& base_dir);
  // Stops gracefully, forcibly after one second, waits for the serving task and removes
  // service.json. Does nothing when Start was never called or failed, or when already stopped.
  void Stop();
  // The bound port; 0 before Start.
  int Port() const;
  // The token that every call must carry (metadata "authorization: Bearer <token>"), drawn by
  // Start and published in service.json; empty before Start.
  const std::string& Token() const;
  // Sets or replaces the callback that a Shutdown request runs on its own call thread. The
  // callback must tolerate being called more than once.
  void SetOnShutdown(std::function<void()> on_shutdown);

  // The discovery file's name in the base directory.
  static constexpr const char* kServiceFileName = "service.json";

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::ipc
