// The commands of the tunnel service's owner thread: every event that can change the connection,
// from the service's callers, from the children's supervision, from the network watcher, from the
// owner's own full-tunnel timer and from the ends of slow work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "ipc/full_tunnel.h"
#include "ipc/status_update.h"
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

// Where a probe's results go for a caller of ProbeStrategies; closed when the probe is over.
using ResultFeed = BoundedQueue<StrategyResult>;
using FeedPtr = std::shared_ptr<ResultFeed>;

// A connection that the start task brought up.
struct Started {
  netdetect::Info info;
  EnginePtr engine;
  WatcherPtr watcher;  // none when it could not start
  std::string network_id;                         // of the network it came up on
  std::optional<byedpi::strategyEntry> strategy;  // what the bypass proxy runs
  bool remembered = false;  // the strategy is the one remembered for this network
  bool probe_off = false;   // probing is turned off or has no targets
};

// How a probe ended.
enum class ProbeEnd {
  kOff,        // not run: probing is off, there are no targets or no strategies
  kCancelled,  // a Disconnect, a shutdown or a network change ended it
  kDone,       // every candidate needed was tried (within the time limit)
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
  std::string network_id;
  std::optional<byedpi::strategyEntry> remembered;  // what this network used last
  bool probe_off = false;
};
// A caller asks for a probe now; `feed` gets the results. Answered once it runs, or refused.
struct ProbeNow {
  FeedPtr feed;
  Reply<Result<>> reply;
};
// The probe `probe` has begun (`result` none) or a candidate of it has finished.
struct ProbeProgress {
  std::uint64_t probe = 0;
  int tried = 0;
  int total = 0;
  std::optional<StrategyResult> result;
};
struct ProbeFinished {
  std::uint64_t probe = 0;
  ProbeEnd end = ProbeEnd::kDone;
  std::string reason;  // why it did not run (kOff)
  std::string network_id;
  std::optional<byedpi::strategyEntry> chosen;
  std::optional<byedpi::strategyEntry> first;  // the list's first, kept when none passed
  int tried = 0;
  int total = 0;
};
// The bypass proxy was asked to run `wanted`; it now runs `running`.
struct ProxySwitched {
  byedpi::strategyEntry wanted;
  std::optional<byedpi::strategyEntry> running;
  Result<> result;
  ProbeState shown = ProbeState::kFound;  // what the status says of the switch's reason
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
                 command::NetworkDetected, command::RestartFinished, command::StopFinished,
                 command::ProbeNow, command::ProbeProgress, command::ProbeFinished,
                 command::ProxySwitched>;

}  // namespace orvel::service
