// The discovery file "service.json" and the operating-system pieces that discovery needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"  // ReadWholeFile, WriteFileAtomic

namespace orvel::ipc {

// The content of service.json.
struct ServiceInfo {
  std::int64_t grpc_port = 0;
  std::int64_t pid = 0;
};

// The compact JSON form, members in this order: {"grpc_port":N,"pid":M}.
std::string EncodeServiceInfo(const ServiceInfo& info);
// Reads a JSON object; `grpc_port` and `pid` must be integers when present (null or absent reads
// as 0); other members are ignored.
Result<ServiceInfo> ParseServiceInfo(std::string_view text);

// The identifier of the current process.
std::int64_t CurrentProcessId();
// Opens a TCP connection to 127.0.0.1:`port` within `timeout` and closes it at once. Errors read
// like "dial tcp 127.0.0.1:9: connect: connection refused".
Result<> ProbeLoopbackPort(std::int64_t port, std::chrono::milliseconds timeout);

}  // namespace orvel::ipc
