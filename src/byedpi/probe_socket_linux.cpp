#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "byedpi/probe_socket.h"

namespace orvel::byedpi {
namespace {

// How often a wait looks at the context.
constexpr auto kSlice = std::chrono::milliseconds(100);

IoError FromErrno(int err, std::string_view step) {
  IoFailure kind = IoFailure::kOther;
  // EPIPE counts as a reset: a send gets it once the connection can no longer be written to.
  if (err == ECONNRESET || err == EPIPE) kind = IoFailure::kReset;
  if (err == ECONNREFUSED) kind = IoFailure::kRefused;
  if (err == ETIMEDOUT) kind = IoFailure::kTimeout;
  return IoError{kind, fmt::format("{}: {}", step, ::strerror(err))};
}

// Waits until `fd` is ready for `events`, the deadline passes or the context ends.
IoResult<> WaitReady(int fd, short events, ProbeClock::time_point deadline, const Context& ctx) {
  for (;;) {
    // Looked at before the deadline, so a wait that is both cancelled and late reports kCanceled.
    if (ctx.Done()) return std::unexpected(IoError{IoFailure::kCanceled, ctx.Err().message()});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now());
    if (left.count() <= 0) return std::unexpected(IoError{IoFailure::kTimeout, "timeout"});
    pollfd p{fd, events, 0};
    // With 250 ms left the waits last at most about 100, 100 and 50 ms, so a cancelled context is
    // noticed within roughly one slice.
    const int n =
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kSlice.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FromErrno(errno, "poll"));
    }
    // poll also wakes for POLLERR and POLLHUP, which are not asked for, so success may mean a
    // broken socket; the caller's next system call shows the error.
    if (n > 0) return {};
  }
}

class LinuxStream final : public ProbeStream {
 public:
  explicit LinuxStream(int fd) : fd_(fd) {}
  ~LinuxStream() override { ::close(fd_); }

  IoResult<> SendAll(std::span<const std::uint8_t> data, ProbeClock::time_point deadline,
                     const Context& ctx) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE
      // would by default end the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ready = WaitReady(fd_, POLLOUT, deadline, ctx); !ready) return ready;
        continue;
      }
      return std::unexpected(FromErrno(n < 0 ? errno : EPIPE, "send"));
    }
    return {};
  }

  IoResult<std::size_t> Receive(std::span<std::uint8_t> buffer, ProbeClock::time_point deadline,
                                const Context& ctx) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // A zero-byte recv means the peer finished sending; `buffer` must not be empty, or the same
      // 0 would come back from an open connection.
      if (n == 0) return std::unexpected(IoError{IoFailure::kClosed, "closed by peer"});
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = WaitReady(fd_, POLLIN, deadline, ctx); !ready) {
          return std::unexpected(ready.error());
        }
        continue;
      }
      return std::unexpected(FromErrno(errno, "recv"));
    }
  }

 private:
  const int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<int> SpareLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", ::strerror(errno));
  // Port 0 lets the system pick a port, and getsockname then overwrites `addr` with the one it
  // picked.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Kept before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return Failf("bind 127.0.0.1:0: {}", ::strerror(err));
  return static_cast<int>(ntohs(addr.sin_port));
}

IoResult<std::unique_ptr<ProbeStream>> ConnectLoopback(int port, ProbeClock::time_point deadline,
                                                       const Context& ctx) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(FromErrno(errno, "socket"));
  // Takes ownership of `fd` at once, so each early return below closes it.
  auto stream = std::make_unique<LinuxStream>(fd);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return std::unique_ptr<ProbeStream>(std::move(stream));
  }
  if (errno != EINPROGRESS) return std::unexpected(FromErrno(errno, "connect"));
  if (auto ready = WaitReady(fd, POLLOUT, deadline, ctx); !ready) {
    return std::unexpected(ready.error());
  }
  // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded, for example 0
  // or ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return std::unexpected(FromErrno(err, "connect"));
  return std::unique_ptr<ProbeStream>(std::move(stream));
}

}  // namespace orvel::byedpi
