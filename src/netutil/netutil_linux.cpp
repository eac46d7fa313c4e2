// The IPv4 TCP connection table through sock_diag, and resets through SOCK_DESTROY.
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "netutil/netlink_linux.h"
#include "netutil/netutil.h"

namespace orvel::netutil {

namespace {

// Linux TCP states (include/net/tcp_states.h) in the connection table's numbering.
std::uint32_t TableState(std::uint8_t linux_state) {
  // The two numberings disagree, so the value cannot be passed through: Linux has 1 for an
  // established connection, which in the table means closed, and the table has 5.
  switch (linux_state) {
    case TCP_ESTABLISHED:
      return kTcpStateEstablished;
    case TCP_SYN_SENT:
      return kTcpStateSynSent;
    case TCP_SYN_RECV:
      return kTcpStateSynReceived;
    case TCP_FIN_WAIT1:
      return kTcpStateFinWait1;
    case TCP_FIN_WAIT2:
      return kTcpStateFinWait2;
    case TCP_TIME_WAIT:
      return kTcpStateTimeWait;
    case TCP_CLOSE:
      return kTcpStateClosed;
    case TCP_CLOSE_WAIT:
      return kTcpStateCloseWait;
    case TCP_LAST_ACK:
      return kTcpStateLastAck;
    case TCP_LISTEN:
      return kTcpStateListen;
    case TCP_CLOSING:
      return kTcpStateClosing;
    default:
      return kTcpStateSynReceived;  // TCP_NEW_SYN_RECV: a request socket
  }
}

std::uint32_t StoredAddr(const void* four_bytes) {
  const auto* b = static_cast<const std::uint8_t*>(four_bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Same form as PortToStored yields: port 443 arrives as the bytes 01 BB and gives 0xBB01.
std::uint32_t StoredPort(std::uint16_t be_port) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&be_port);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8;
}

// True for ::ffff:a.b.c.d, which is ten zero bytes, two 0xFF bytes and then the four IPv4 bytes,
// found in the last word of the array.
bool IsV4Mapped(const __be32 addr[4]) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(addr);
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(b, kPrefix, sizeof(kPrefix)) == 0;
}

inet_diag_req_v2 DiagRequest(std::uint8_t family) {
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_TCP;
  // One bit per state, all set, so a dump is not narrowed by state; SelectForReset does that
  // later.
  req.idiag_states = ~0u;
  return req;
}

// Holds two parallel lists from the last Read: the rows shown to callers and the kernel's own
// identity of each socket. An index picked from the rows is therefore enough for Reset to name the
// connection to the kernel. Read opens a netlink socket for each call, while Reset keeps one for
// reuse.
class SockDiagTable final : public TcpTable {
 public:
  Result<std::vector<TcpRow>> Read() override {
    rows_.clear();
    sockets_.clear();
    auto sock = netlink::Socket::Open(NETLINK_SOCK_DIAG);
    if (!sock) return Failf("netlink socket: {}", netlink::ErrnoText(sock.error()));
    // IPv4 sockets, then IPv6 sockets that carry IPv4 (dual-stack sockets with mapped addresses).
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
      netlink::Request req(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP);
      req.Append(DiagRequest(family));
      auto res = sock->Call(req, [&](const nlmsghdr* msg) {
        // The length is checked before the copy below, which would otherwise read past a short
        // message.
        if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return;
        }
        inet_diag_msg diag;
        std::memcpy(&diag, NLMSG_DATA(msg), sizeof(diag));
        const inet_diag_sockid& id = diag.id;
        TcpRow row;
        row.DwState = TableState(diag.idiag_state);
        row.DwLocalPort = StoredPort(id.idiag_sport);
        row.DwRemotePort = StoredPort(id.idiag_dport);
        if (diag.idiag_family == AF_INET) {
          row.DwLocalAddr = StoredAddr(&id.idiag_src[0]);
          row.DwRemoteAddr = StoredAddr(&id.idiag_dst[0]);
        } else if (IsV4Mapped(id.idiag_src) && IsV4Mapped(id.idiag_dst)) {
          // Both ends are mapped here, so the fourth word of each holds its IPv4 address; the row
          // then looks like that of an IPv4 socket.
          row.DwLocalAddr = StoredAddr(&id.idiag_src[3]);
          row.DwRemoteAddr = StoredAddr(&id.idiag_dst[3]);
        } else {
          return;  // a real IPv6 connection: not in this table
        }
        rows_.push_back(row);
        // Pushed together with the row, and after the last early return, so that both lists keep
        // the same indexes.
        sockets_.push_back(Socket{diag.idiag_family, id});
      });
      // A failure in either family fails the whole Read, even if the IPv4 rows were already
      // collected.
      if (!res) return Failf("sock_diag dump: {}", netlink::ErrnoText(res.error()));
    }
    return rows_;
  }

  Result<> Reset(std::size_t index) override {
    if (index >= sockets_.size()) return Failf("no connection {}", index);
    // Opened on the first reset and kept, so that a walk over many connections does not open a
    // socket for each.
    if (!destroy_sock_) {
      auto sock = netlink::Socket::Open(NETLINK_SOCK_DIAG);
      if (!sock) return Fail(Error(netlink::ErrnoText(sock.error())));
      destroy_sock_ = std::move(*sock);
    }
    // No extra flags are needed: Call asks for the acknowledgement itself, and that carries the
    // kernel's verdict on the reset.
    netlink::Request req(SOCK_DESTROY, 0);
    // The family is the one the kernel reported, so a mapped connection is asked for as AF_INET6,
    // matching the id it was listed under.
    inet_diag_req_v2 body = DiagRequest(sockets_[index].family);
    body.id = sockets_[index].id;  // the cookie makes sure it is still the same socket
    req.Append(body);
    if (auto res = destroy_sock_->Call(req); !res) {
      return Fail(Error(netlink::ErrnoText(res.error())));
    }
    return Ok();
  }

 private:
  // What the kernel needs to find a connection again; not to be confused with netlink::Socket, the
  // channel the request travels on.
  struct Socket {
    std::uint8_t family;
    inet_diag_sockid id;
  };
  std::vector<TcpRow> rows_;
  std::vector<Socket> sockets_;
  std::optional<netlink::Socket> destroy_sock_;
};

}  // namespace

std::unique_ptr<TcpTable> NewSystemTcpTable() { return std::make_unique<SockDiagTable>(); }

}  // namespace orvel::netutil
