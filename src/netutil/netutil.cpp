/*
 * Picks the established TCP connections to break and has a connection table reset them one at a
 * time. ResetConnections reads the table, SelectForReset turns the rows into indexes, and each
 * index goes back to the same table, so no other Read may come in between. A failed read ends the
 * walk with a warning, while a refused reset is logged and the walk goes on.
 */
#include "netutil/netutil.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace orvel::netutil {

namespace {

std::uint32_t ToStored(std::uint32_t host_addr) {
  // Network byte order in memory: the first octet (the high byte of the host value) lowest.
  return ((host_addr >> 24) & 0xFF) | ((host_addr >> 8) & 0xFF00) | ((host_addr << 8) & 0xFF0000) |
         ((host_addr << 24) & 0xFF000000u);
}

// Swaps the two bytes: port 443 (0x01BB) is stored as 0xBB01, and PortToHost turns it back.
std::uint32_t PortToStored(std::uint16_t port) {
  return static_cast<std::uint32_t>(((port & 0xFF) << 8) | (port >> 8));
}

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as stored

}  // namespace

TcpRow MakeTcpRow(std::uint32_t state, std::uint32_t local_addr_host, std::uint16_t local_port,
                  std::uint32_t remote_addr_host, std::uint16_t remote_port) {
  return TcpRow{state, ToStored(local_addr_host), PortToStored(local_port),
                ToStored(remote_addr_host), PortToStored(remote_port)};
}

std::string FormatAddr(std::uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr & 0xFF, (addr >> 8) & 0xFF, (addr >> 16) & 0xFF,
                     (addr >> 24) & 0xFF);
}

// Only the low 16 bits count; whatever the upper half of the stored value holds is masked away.
std::uint16_t PortToHost(std::uint32_t port) {
  return static_cast<std::uint16_t>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF));
}

Selection SelectForReset(std::span<const TcpRow> rows) {
  Selection sel;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TcpRow& row = rows[i];
    // Rows in other states are passed over without being counted, so skipped covers established
    // loopback connections only.
    if (row.DwState != kTcpStateEstablished) continue;
    if (row.DwLocalAddr == kLoopback || row.DwRemoteAddr == kLoopback) {
      ++sel.skipped;
      continue;
    }
    sel.reset.push_back(i);
  }
  return sel;
}

void ResetConnections(TcpTable& table, logger::Logger& log) {
  auto rows = table.Read();
  if (!rows) {
    log.Warnf("Failed to get TCP table: {}", rows.error());
    return;
  }
  Selection sel = SelectForReset(*rows);
  int killed = 0;
  for (std::size_t index : sel.reset) {
    const TcpRow& row = (*rows)[index];
    // The index is that of the row in the table's last Read, not a position within sel.reset.
    if (auto res = table.Reset(index); !res) {
      log.Debugf("SetTcpEntry failed for {}:{} \u2192 {}:{}: {}", FormatAddr(row.DwLocalAddr),
                 PortToHost(row.DwLocalPort), FormatAddr(row.DwRemoteAddr),
                 PortToHost(row.DwRemotePort), res.error());
      continue;
    }
    ++killed;
  }
  log.Infof("Reset TCP connections: {} killed, {} skipped (loopback)", killed, sel.skipped);
}

void ResetNonLoopbackConnections(logger::Logger& log) {
  auto table = NewSystemTcpTable();
  ResetConnections(*table, log);
}

}  // namespace orvel::netutil
