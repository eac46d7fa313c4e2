#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "ipc/discovery.h"

namespace orvel::ipc {

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

Result<> ProbeLoopbackPort(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) {
    return Failf("dial tcp: address 127.0.0.1:{}: invalid port", port);
  }
  const std::string target = fmt::format("tcp 127.0.0.1:{}", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial {}: socket: {}", target, ErrnoText(errno));
  ScopeExit close_socket([fd] { ::close(fd); });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  if (errno != EINPROGRESS) return Failf("dial {}: connect: {}", target, ErrnoText(errno));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("dial {}: i/o timeout", target);
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("dial {}: poll: {}", target, ErrnoText(errno));
    }
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Failf("dial {}: connect: {}", target, ErrnoText(err));
    return Ok();
  }
}

}  // namespace orvel::ipc
