/*
 * Covers the stored form of TCP table rows, the choice of connections to reset, and the reset with
 * its log lines. The first tests need no network: kRows goes straight into SelectForReset, or
 * through FakeTable into ResetConnections, with ScratchLog capturing what is logged. The last test
 * opens real connections in a network namespace, runs ResetNonLoopbackConnections on them, and
 * tells reset sockets from untouched ones by their read errors or by a byte sent each way.
 */
#include "netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace orvel::netutil {
namespace {

using Line = test::LogLine;

// A logger whose entries the test reads back, writing into a scratch folder.
struct ScratchLog {
  logger::Logger& Log() { return capture.log(); }
  std::vector<Line> Lines() { return capture.Lines(); }

  // Declared before capture, which is built from its path, so the folder is also removed only
  // after the capture is gone.
  test::TempDir dir{"netutil"};
  test::LogCapture capture{dir.path(), "service"};
};

// Puts the first octet in the highest byte: Addr(127, 0, 0, 1) is 0x7F000001. This is the reverse
// of the stored form that MakeTcpRow produces from it.
constexpr std::uint32_t Addr(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a << 24 | b << 16 | c << 8 | d);
}

const std::vector<TcpRow> kRows = {
    MakeTcpRow(kTcpStateEstablished, Addr(192, 168, 1, 5), 50000, Addr(93, 184, 216, 34), 443),
    MakeTcpRow(kTcpStateEstablished, Addr(127, 0, 0, 1), 5000, Addr(127, 0, 0, 1), 6000),
    MakeTcpRow(kTcpStateEstablished, Addr(127, 0, 0, 2), 5001, Addr(8, 8, 8, 8), 53),
    MakeTcpRow(kTcpStateEstablished, Addr(10, 0, 0, 1), 40000, Addr(127, 0, 0, 1), 9000),
    MakeTcpRow(kTcpStateListen, Addr(0, 0, 0, 0), 80, 0, 0),
    MakeTcpRow(kTcpStateTimeWait, Addr(192, 168, 1, 5), 50001, Addr(1, 1, 1, 1), 443),
    MakeTcpRow(kTcpStateCloseWait, Addr(127, 0, 0, 1), 5002, Addr(127, 0, 0, 1), 6001),
    MakeTcpRow(kTcpStateEstablished, Addr(127, 1, 0, 1), 7000, Addr(127, 0, 0, 2), 7001),
    MakeTcpRow(kTcpStateEstablished, Addr(127, 0, 0, 1), 7002, Addr(10, 0, 0, 1), 7003),
    MakeTcpRow(kTcpStateSynSent, Addr(10, 0, 0, 2), 7004, Addr(10, 0, 0, 3), 7005),
};

TEST(SelectForResetTest, EstablishedOnlyAndExactly127001Skipped) {
  Selection sel = SelectForReset(kRows);
  EXPECT_EQ(sel.reset, (std::vector<std::size_t>{0, 2, 7}));
  EXPECT_EQ(sel.skipped, 3);
  EXPECT_TRUE(SelectForReset({}).reset.empty());
}

TEST(TcpRowTest, StoredLayout) {
  TcpRow row = MakeTcpRow(kTcpStateEstablished, Addr(192, 168, 1, 5), 50000, Addr(8, 8, 4, 4), 53);
  EXPECT_EQ(row.DwLocalAddr, 0x0501A8C0u);  // first octet in the lowest byte
  EXPECT_EQ(row.DwLocalPort, 0x50C3u);      // 50000 = 0xC350 in network order
  EXPECT_EQ(FormatAddr(row.DwLocalAddr), "192.168.1.5");
  EXPECT_EQ(FormatAddr(row.DwRemoteAddr), "8.8.4.4");
  EXPECT_EQ(PortToHost(row.DwLocalPort), 50000);
  EXPECT_EQ(PortToHost(row.DwRemotePort), 53);
}

class FakeTable final : public TcpTable {
 public:
  // Starts out as kRows; a test can put an error here to make Read fail.
  Result<std::vector<TcpRow>> read = kRows;
  std::vector<std::size_t> refuse;
  std::vector<std::size_t> reset_calls;

  Result<std::vector<TcpRow>> Read() override { return read; }
  Result<> Reset(std::size_t index) override {
    // Recorded before the refusal check, so reset_calls shows attempts, not successes.
    reset_calls.push_back(index);
    for (auto r : refuse) {
      if (r == index) return Fail(Error("Operation not permitted"));
    }
    return Ok();
  }
};

TEST(ResetConnectionsTest, ResetsTheSelectionAndCounts) {
  ScratchLog capture;
  FakeTable table;
  // Of the chosen rows 0, 2 and 7 the middle one fails. The walk must still go on to row 7, log
  // the failure at debug level, and count only the other two as killed.
  table.refuse = {2};
  ResetConnections(table, capture.Log());
  EXPECT_EQ(table.reset_calls, (std::vector<std::size_t>{0, 2, 7}));
  EXPECT_EQ(capture.Lines(), (std::vector<Line>{
                                 {"debug",
                                  "SetTcpEntry failed for 127.0.0.2:5001 \u2192 8.8.8.8:53: "
                                  "Operation not permitted"},
                                 {"info", "Reset TCP connections: 2 killed, 3 skipped (loopback)"},
                             }));
}

TEST(ResetConnectionsTest, UnreadableTableIsLoggedAndNothingReset) {
  ScratchLog capture;
  FakeTable table;
  table.read = Fail(Error("sock_diag dump: Operation not permitted"));
  ResetConnections(table, capture.Log());
  EXPECT_TRUE(table.reset_calls.empty());
  // The warning is the only line: without a table there is no summary of killed and skipped
  // connections.
  EXPECT_EQ(capture.Lines(),
            (std::vector<Line>{{"warn",
                                "Failed to get TCP table: sock_diag dump: Operation not "
                                "permitted"}}));
}

// --- The real thing, inside a namespace of its own so that only the test's connections exist.

struct Conn {
  // The -1 values mark a connection that was not made. Connect returns a default Conn when bind or
  // connect fails, and the test checks both ends before using them.
  int client = -1;
  int server = -1;
};

// Returns a listening socket, or -1 when bind or listen fails. The port is left at zero so that
// the kernel picks a free one, which PortOf then reads back.
int Listen(int family, const char* addr, bool v6only) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET6) {
    // Set before bind, where the choice takes effect. With the option off, a listener on "::"
    // accepts IPv4 clients as well.
    int on = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &sa.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
  }
  // The backlog lets the kernel complete connections before accept is called, so Connect can do
  // both ends on one thread.
  return ::listen(fd, 8) == 0 ? fd : -1;
}

std::uint16_t PortOf(int fd) {
  // Large enough for either address family; ss_family then tells which layout to read the port
  // from.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Connects from `from` to `to`:port (IPv4 texts, or IPv6 when `family` says so).
Conn Connect(int listener, int family, const char* from, const char* to) {
  Conn c;
  c.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = PortOf(listener);
  // The IPv6 branch does not use `from`; the kernel picks the source address.
  if (family == AF_INET6) {
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(port);
    ::inet_pton(AF_INET6, to, &dst.sin6_addr);
    if (::connect(c.client, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) return {};
  } else {
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::inet_pton(AF_INET, to, &dst.sin_addr);
    dst.sin_port = htons(port);
    // Binding first fixes the client's local address, which the selection looks at; without it the
    // kernel would choose. The source port stays zero, so it is picked freely.
    if (::bind(c.client, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return {};
    if (::connect(c.client, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) return {};
  }
  c.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return c;
}

// Whether a connection still carries data both ways.
bool Works(const Conn& c) {
  char out = 'x', in = 0;
  // MSG_NOSIGNAL turns a write to a broken connection into an error return instead of a SIGPIPE
  // that would end the test program. Each byte sent is read again on the other side, so a later
  // read finds nothing left over.
  if (::send(c.client, &out, 1, MSG_NOSIGNAL) != 1) return false;
  if (::recv(c.server, &in, 1, 0) != 1 || in != 'x') return false;
  if (::send(c.server, &out, 1, MSG_NOSIGNAL) != 1) return false;
  return ::recv(c.client, &in, 1, 0) == 1;
}

// The error a reset socket reports on its next read.
int ReadError(int fd) {
  char in;
  // MSG_DONTWAIT keeps a healthy, idle connection from blocking the test; it reports EAGAIN
  // instead. A pending socket error is cleared by the read that returns it, so each socket can be
  // asked only once. Data or an orderly end gives 0.
  ssize_t n = ::recv(fd, &in, 1, MSG_DONTWAIT);
  return n < 0 ? errno : 0;
}

TEST(ResetNonLoopbackConnectionsTest, ResetsRealConnectionsInANamespace) {
  std::string why;
  auto ns = test::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  ScratchLog capture;
  // Skipping or failing inside the lambda would only leave the lambda, so the reason is carried
  // out and the skip happens after Run.
  std::string skip_reason;
  ns->Run([&] {
    int v4 = Listen(AF_INET, "0.0.0.0", false);
    int dual = Listen(AF_INET6, "::", false);  // IPv4 clients arrive as mapped addresses
    int v6 = Listen(AF_INET6, "::1", true);
    ASSERT_GE(v4, 0);
    ASSERT_GE(dual, 0);
    ASSERT_GE(v6, 0);
    Conn other_loopback = Connect(v4, AF_INET, "127.0.0.2", "127.0.0.3");  // reset: not 127.0.0.1
    Conn mapped = Connect(dual, AF_INET, "127.0.0.5", "127.0.0.4");        // reset
    Conn loopback = Connect(v4, AF_INET, "127.0.0.1", "127.0.0.1");        // skipped
    Conn ipv6 = Connect(v6, AF_INET6, "", "::1");                          // not in the table
    for (const Conn* c : {&other_loopback, &mapped, &loopback, &ipv6}) {
      ASSERT_GE(c->client, 0);
      ASSERT_GE(c->server, 0);
      ASSERT_TRUE(Works(*c));
    }

    ResetNonLoopbackConnections(capture.Log());

    auto lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    // No kill at all, with other lines before the summary, means that every attempt was refused,
    // so the first line gives the reason for the skip. A summary standing alone does not count as
    // a refusal and fails the line count below.
    if (lines.back().msg.starts_with("Reset TCP connections: 0 killed") && lines.size() > 1) {
      skip_reason = "this kernel refuses to destroy sockets: " + lines.front().msg;
      return;
    }
    // Both ends of each connection are local: resetting one end tears down the other with its
    // reset segment, so the second attempt finds no socket and is logged at debug level.
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(lines[i].level, "debug");
      EXPECT_TRUE(lines[i].msg.starts_with("SetTcpEntry failed for 127.0.0.")) << lines[i];
      EXPECT_TRUE(lines[i].msg.ends_with(": No such file or directory")) << lines[i];
    }
    EXPECT_EQ(lines[2], (Line{"info", "Reset TCP connections: 2 killed, 2 skipped (loopback)"}));
    for (const Conn* c : {&other_loopback, &mapped}) {
      // The destroyed socket reports the abort, its peer the reset it received.
      std::vector<int> errors = {ReadError(c->client), ReadError(c->server)};
      // The test does not fix which end is destroyed first, so the two errors are sorted. On Linux
      // ECONNABORTED is the smaller number and comes first.
      std::sort(errors.begin(), errors.end());
      EXPECT_EQ(errors, (std::vector<int>{ECONNABORTED, ECONNRESET}));
    }
    EXPECT_TRUE(Works(loopback)) << "a 127.0.0.1 connection was touched";
    EXPECT_TRUE(Works(ipv6)) << "an IPv6 connection was touched";
    for (const Conn* c : {&other_loopback, &mapped, &loopback, &ipv6}) {
      ::close(c->client);
      ::close(c->server);
    }
    for (int fd : {v4, dual, v6}) ::close(fd);
  });
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
}

}  // namespace
}  // namespace orvel::netutil
