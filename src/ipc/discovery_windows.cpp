#include <winsock2.h>
// (winsock2.h before windows.h)
#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "base/win32.h"
#include "ipc/discovery.h"

namespace orvel::ipc {
namespace {

// Winsock is started once for the process and stays up.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

Result<> ProbeLoopbackPort(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) {
    return Failf("dial tcp: address 127.0.0.1:{}: invalid port", port);
  }
  StartWinsock();
  const std::string target = fmt::format("tcp 127.0.0.1:{}", port);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    return Failf("dial {}: socket: {}", target, win::ErrorText(::WSAGetLastError()));
  }
  ScopeExit close_socket([s] { ::closesocket(s); });
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    return Failf("dial {}: ioctlsocket: {}", target, win::ErrorText(::WSAGetLastError()));
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) {
    return Failf("dial {}: connectex: {}", target, win::ErrorText(err));
  }

  // A refused connection shows in the exception set, an established one in the write set.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("dial {}: i/o timeout", target);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(left.count() / 1000000),
               static_cast<long>(left.count() % 1000000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) {
      return Failf("dial {}: select: {}", target, win::ErrorText(::WSAGetLastError()));
    }
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = ::WSAGetLastError();
    }
    if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
    if (err != 0) return Failf("dial {}: connectex: {}", target, win::ErrorText(err));
    return Ok();
  }
}

}  // namespace orvel::ipc
