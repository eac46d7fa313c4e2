// The commands of the tunnel service's owner thread: every event that can change the connection,
// from the service's callers, from the children's supervision, from the network watcher, from the
// owner's own full-tunnel timer and from the ends of slow work.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "ipc/full_tunnel.h"
#include "netdetect/netdetect.h"
#include "netdetect/watcher.h"
#include "service/children.h"

namespace orvel::service {

// The answer a caller waits for; shared between the command and whoever answers it.
template <typename T>
using Reply = std::shared_ptr<std::promise<T>>;

template <typename T>
Reply<T> NewReply() {
  return std::make_shared<std::promise<T>>();
}

using WatcherPtr = std::shared_ptr<netdetect::Watcher>;

// A connection that the start task brought up.
struct Started {
  netdetect::Info info;
  EnginePtr engine;
  WatcherPtr watcher;  // none when it could not start
};

// Why a start failed: as logged ("byedpi start: ...", "singbox start: ...") and as the caller
// gets it (the child's own error).
struct StartFailure {
  Error logged;
  Error returned;
};

namespace command {
struct Connect {
  Context ctx;
  Reply<Result<>> reply;
};
struct Disconnect {
  Reply<void> reply;  // none when part of a shutdown
};
struct Shutdown {
  Reply<void> reply;
};
// Take the running connection down and start it again with the current settings.
struct Reconnect {
  Reply<Result<>> reply;
};
struct SetMode {
  std::string mode;
  Reply<Result<>> reply;
};
struct EnableFullTunnel {
  std::chrono::system_clock::time_point end;
  Reply<FullTunnel> reply;
};
struct DisableFullTunnel {
  Reply<FullTunnel> reply;
};
// `engine` answered a full-tunnel call with `result`.
struct FullTunnelAnswered {
  EnginePtr engine;
  FullTunnel result;
  Reply<FullTunnel> reply;
};
// The owner's timer for the full tunnel that ends at `end` has fired.
struct FullTunnelExpired {
  std::chrono::system_clock::time_point end;
};
// The watcher saw a change (from_watcher), or refreshNetworkIfChanged was called.
struct NetworkChanged {
  bool from_watcher = false;
  Reply<Result<>> reply;  // none from the watcher
};
// An unexpected exit, reported on the child's exit queue.
struct EngineExited {
  EnginePtr engine;
  Error error;
};
struct BypassExited {
  ProxyPtr proxy;
  Error error;
};
// The ends of the slow work.
struct StartFinished {
  std::expected<Started, StartFailure> outcome;
};
struct NetworkDetected {
  netdetect::Info info;
};
struct RestartFinished {
  EnginePtr engine;  // the new engine, also a failed one; none when none was made
  Result<> result;
};
struct StopFinished {};
}  // namespace command

using Command =
    std::variant<command::Connect, command::Disconnect, command::Shutdown, command::Reconnect,
                 command::SetMode, command::EnableFullTunnel, command::DisableFullTunnel,
                 command::FullTunnelAnswered, command::FullTunnelExpired, command::NetworkChanged,
                 command::EngineExited, command::BypassExited, command::StartFinished,
                 command::NetworkDetected, command::RestartFinished, command::StopFinished>;

}  // namespace orvel::service
