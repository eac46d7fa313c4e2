// The few socket operations the strategy probe needs: a spare loopback port for a candidate proxy,
// and a TCP connection to it with deadlines on every step. Platform files implement it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orvel::byedpi {

// How a step on the connection ended when it did not succeed.
enum class IoFailure {
  kTimeout,   // the deadline passed
  kReset,     // the peer reset the connection
  kClosed,    // the peer closed it
  kRefused,   // nothing listens
  kCanceled,  // the context ended
  kOther,
};

struct IoError {
  IoFailure kind = IoFailure::kOther;
  std::string message;
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

using ProbeClock = std::chrono::steady_clock;

// A port on 127.0.0.1 that was free a moment ago (the system chose it).
Result<int> SpareLoopbackPort();

// A connected TCP stream; closed with the object.
class ProbeStream {
 public:
  virtual ~ProbeStream() = default;
  // Writes all of `data` before the deadline.
  virtual IoResult<> SendAll(std::span<const std::uint8_t> data, ProbeClock::time_point deadline,
                             const Context& ctx) = 0;
  // Reads what has arrived (at least one byte) before the deadline.
  virtual IoResult<std::size_t> Receive(std::span<std::uint8_t> buffer,
                                        ProbeClock::time_point deadline, const Context& ctx) = 0;
};

// Connects to 127.0.0.1:`port` before the deadline.
IoResult<std::unique_ptr<ProbeStream>> ConnectLoopback(int port, ProbeClock::time_point deadline,
                                                       const Context& ctx);

}  // namespace orvel::byedpi
