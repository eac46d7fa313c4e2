// Resetting the machine's established IPv4 TCP connections, so that applications reconnect
// through a tunnel that has just come up or been rebuilt; and the system's name resolver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvel::logger {
class Logger;
}

namespace orvel::netutil {

// TCP connection states as the connection table reports them.
inline constexpr std::uint32_t kTcpStateClosed = 1;
inline constexpr std::uint32_t kTcpStateListen = 2;
inline constexpr std::uint32_t kTcpStateSynSent = 3;
inline constexpr std::uint32_t kTcpStateSynReceived = 4;
inline constexpr std::uint32_t kTcpStateEstablished = 5;
inline constexpr std::uint32_t kTcpStateFinWait1 = 6;
inline constexpr std::uint32_t kTcpStateFinWait2 = 7;
inline constexpr std::uint32_t kTcpStateCloseWait = 8;
inline constexpr std::uint32_t kTcpStateClosing = 9;
inline constexpr std::uint32_t kTcpStateLastAck = 10;
inline constexpr std::uint32_t kTcpStateTimeWait = 11;
inline constexpr std::uint32_t kTcpStateDeleteTcb = 12;

// One IPv4 TCP connection. Addresses are in network byte order (the first octet in the lowest
// byte); ports are in network byte order in the low 16 bits.
struct TcpRow {
  std::uint32_t DwState = 0;
  std::uint32_t DwLocalAddr = 0;
  std::uint32_t DwLocalPort = 0;
  std::uint32_t DwRemoteAddr = 0;
  std::uint32_t DwRemotePort = 0;
};

// Builds a row from host-order values: `a.b.c.d` as 0xaabbccdd and plain port numbers.
TcpRow MakeTcpRow(std::uint32_t state, std::uint32_t local_addr_host, std::uint16_t local_port,
                  std::uint32_t remote_addr_host, std::uint16_t remote_port);

// "a.b.c.d", the first octet from the lowest byte of the stored value.
std::string FormatAddr(std::uint32_t addr);
// A stored port in host order.
std::uint16_t PortToHost(std::uint32_t port);

// Which rows a reset touches: established connections only; those with 127.0.0.1 exactly on
// either side are counted as skipped (other 127.x.x.x addresses are reset).
struct Selection {
  std::vector<std::size_t> reset;  // indexes into the rows, in table order
  int skipped = 0;
};
Selection SelectForReset(std::span<const TcpRow> rows);

// The connection table of the system, as the reset walk needs it.
class TcpTable {
 public:
  virtual ~TcpTable() = default;
  // Reads the IPv4 connections.
  virtual Result<std::vector<TcpRow>> Read() = 0;
  // Resets the connection of row `index` of the last Read.
  virtual Result<> Reset(std::size_t index) = 0;
};

// The reset walk over any table: reads it, resets the selected rows and logs
//   warn  "Failed to get TCP table: %v"                         (and nothing is reset)
//   debug "SetTcpEntry failed for %s:%d → %s:%d: %v"             (per refused connection)
//   info  "Reset TCP connections: %d killed, %d skipped (loopback)"
void ResetConnections(TcpTable& table, logger::Logger& log);

// The system's IPv4 TCP connection table (on Linux through sock_diag; resetting needs
// CAP_NET_ADMIN and a kernel with socket destruction).
std::unique_ptr<TcpTable> NewSystemTcpTable();

// Resets the machine's established IPv4 TCP connections that do not involve 127.0.0.1. Never
// fails towards its caller; reports through `log`. Safe from any thread.
void ResetNonLoopbackConnections(logger::Logger& log);

// Looks `host` up through the system's resolver (getaddrinfo): its addresses as text, each once,
// in the resolver's order, or "lookup <host>: <reason>" ("no such host" when the name is unknown).
// May block for as long as the system takes; callers bound the wait themselves.
Result<std::vector<std::string>> SystemResolve(const std::string& host);

}  // namespace orvel::netutil
