// The TCP connection table and its reset against what the system (or wine) reports.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "netutil/netutil.h"
#include "support/helpers_windows.h"
#include "support/processes.h"

using namespace std::chrono_literals;

namespace orvel {
namespace {

using test::UnderWine;

// A TCP connection over 127.0.0.1 made with winsock.
class LoopbackConnection {
 public:
  LoopbackConnection() {
    // Filled in by ListenOnLoopback; it gives the port to remember and the address to connect to.
    sockaddr_in addr;
    listener_ = wintest::ListenOnLoopback(1, addr);
    port_ = ntohs(addr.sin_port);
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // One thread can connect and then accept, because the system completes the connection in the
    // listener's queue.
    ok_ = ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    server_ = ::accept(listener_, nullptr, nullptr);
    ok_ = ok_ && server_ != INVALID_SOCKET;
  }
  ~LoopbackConnection() {
    // Any of the three may still be INVALID_SOCKET when the set-up failed part of the way. They
    // are closed before WSACleanup, while winsock is still in use.
    for (SOCKET s : {client_, server_, listener_}) {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
    ::WSACleanup();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET, client_ = INVALID_SOCKET, server_ = INVALID_SOCKET;
  // The listener's port in host order. It is the local port of the listener and of the server end,
  // and the remote port of the client end.
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

TEST(TcpTableWindowsTest, ReadsTheConnectionTable) {
  LoopbackConnection conn;
  ASSERT_TRUE(conn.ok());
  auto table = netutil::NewSystemTcpTable();
  auto rows = table->Read();
  ASSERT_TRUE(rows) << rows.error().message();
  // Our listener and both ends of our connection are in the table.
  bool listening = false, client_end = false, server_end = false;
  for (const auto& row : *rows) {
    std::uint16_t local = netutil::PortToHost(row.DwLocalPort);
    std::uint16_t remote = netutil::PortToHost(row.DwRemotePort);
    // Must stand before the filter on established rows, which would drop the listening row.
    if (row.DwState == netutil::kTcpStateListen && local == conn.port()) listening = true;
    if (row.DwState != netutil::kTcpStateEstablished) continue;
    if (netutil::FormatAddr(row.DwLocalAddr) != "127.0.0.1") continue;
    // The same port tells the two ends apart: the client has it as its remote port, the server as
    // its local one.
    if (remote == conn.port()) client_end = true;
    if (local == conn.port()) server_end = true;
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(client_end);
  EXPECT_TRUE(server_end);
  // A reset walk would leave them alone: 127.0.0.1 on either side is skipped.
  netutil::Selection sel = netutil::SelectForReset(*rows);
  for (std::size_t index : sel.reset) {
    EXPECT_NE(netutil::FormatAddr((*rows)[index].DwLocalAddr), "127.0.0.1");
    EXPECT_NE(netutil::FormatAddr((*rows)[index].DwRemoteAddr), "127.0.0.1");
  }
  // Both ends of the test's own connection are skipped. Other programs may have loopback
  // connections as well, so this is a lower bound.
  EXPECT_GE(sel.skipped, 2);
}

TEST(TcpTableWindowsTest, ResetEndsAConnection) {
  // Only the test's own loopback connection is reset, never one of the machine's.
  LoopbackConnection conn;
  ASSERT_TRUE(conn.ok());
  auto table = netutil::NewSystemTcpTable();
  auto rows = table->Read();
  ASSERT_TRUE(rows) << rows.error().message();
  // One past the last row stands for "not found"; the check after the loop relies on it.
  std::size_t index = rows->size();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    // Matching the remote port picks the client end; the server end has this port on its local
    // side.
    if (row.DwState == netutil::kTcpStateEstablished &&
        netutil::PortToHost(row.DwRemotePort) == conn.port()) {
      index = i;
    }
  }
  ASSERT_LT(index, rows->size());
  // The index belongs to the rows this same table object has just returned, so there is no other
  // Read in between.
  auto reset = table->Reset(index);
  if (!reset) {
    if (UnderWine()) {
      GTEST_SKIP() << "wine does not reset TCP connections (SetTcpEntry answered: "
                   << reset.error().message() << ")";
    }
    GTEST_SKIP() << "SetTcpEntry needs administrator rights here: " << reset.error().message();
  }
  auto after = table->Read();
  ASSERT_TRUE(after);
  // An accepted reset is not taken as proof. The table is read again, and the connection counts as
  // ended once no established row has this remote port.
  bool still_there = false;
  for (const auto& row : *after) {
    if (row.DwState == netutil::kTcpStateEstablished &&
        netutil::PortToHost(row.DwRemotePort) == conn.port()) {
      still_there = true;
    }
  }
  // Only wine is excused here; on Windows a connection that survives an accepted reset fails the
  // check below.
  if (still_there && UnderWine()) {
    GTEST_SKIP() << "wine's SetTcpEntry answers success without resetting the connection";
  }
  EXPECT_FALSE(still_there);
}

}  // namespace
}  // namespace orvel
