#include <winsock2.h>
// (winsock2.h before windows.h)
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "base/win32.h"
#include "byedpi/probe_socket.h"

namespace orvel::byedpi {
namespace {

// How often a wait looks at the context.
constexpr auto kSlice = std::chrono::milliseconds(100);

// Winsock is started once for the process and stays up.
void StartWinsock() {
  // Probes may connect from several threads at once; call_once makes the later callers wait until
  // the first start has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

IoError FromWsa(int err, std::string_view step) {
  IoFailure kind = IoFailure::kOther;
  // An abort raised by the local side (WSAECONNABORTED) is reported as a reset too.
  if (err == WSAECONNRESET || err == WSAECONNABORTED) kind = IoFailure::kReset;
  if (err == WSAECONNREFUSED) kind = IoFailure::kRefused;
  if (err == WSAETIMEDOUT) kind = IoFailure::kTimeout;
  return IoError{kind, fmt::format("{}: {}", step, win::ErrorText(static_cast<DWORD>(err)))};
}

// Waits until `s` is readable (or writable), the deadline passes or the context ends. A failed
// connect shows in the exception set.
IoResult<> WaitReady(SOCKET s, bool write, ProbeClock::time_point deadline, const Context& ctx) {
  for (;;) {
    // Looked at before the deadline, so a wait that is both cancelled and late reports kCanceled.
    if (ctx.Done()) return std::unexpected(IoError{IoFailure::kCanceled, ctx.Err().message()});
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - ProbeClock::now());
    if (left.count() <= 0) return std::unexpected(IoError{IoFailure::kTimeout, "timeout"});
    // Counted in microseconds because timeval takes them: with 250 ms left the slice is 100000,
    // giving tv = {0, 100000}.
    const auto slice = std::min<std::int64_t>(
        left.count(), std::chrono::duration_cast<std::chrono::microseconds>(kSlice).count());
    // Rebuilt on every pass, because select overwrites the sets with the sockets that are ready.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(slice / 1000000), static_cast<long>(slice % 1000000)};
    // Winsock ignores the first argument. A result of 0 means only that this slice ran out, so the
    // loop looks at the context and the deadline again.
    const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return std::unexpected(FromWsa(::WSAGetLastError(), "select"));
    // Also reached when only `failed` is set, so success does not prove that the socket works;
    // ConnectLoopback reads SO_ERROR afterwards for this reason.
    if (n > 0) return {};
  }
}

class WindowsStream final : public ProbeStream {
 public:
  explicit WindowsStream(SOCKET s) : s_(s) {}
  ~WindowsStream() override { ::closesocket(s_); }

  IoResult<> SendAll(std::span<const std::uint8_t> data, ProbeClock::time_point deadline,
                     const Context& ctx) override {
    // The deadline and the context are looked at only when the send buffer is full; data that fits
    // goes out without a wait.
    while (!data.empty()) {
      // Winsock takes the length as an int, so one call is capped at 1 MiB (1048576 bytes) and the
      // loop sends the rest.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const int n = ::send(s_, reinterpret_cast<const char*>(data.data()), chunk, 0);
      if (n > 0) {
        // A send may take only part of the chunk; `data` shrinks to what is left, so a retry never
        // repeats bytes.
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      const int err = ::WSAGetLastError();
      if (n == SOCKET_ERROR && err == WSAEWOULDBLOCK) {
        if (auto ready = WaitReady(s_, true, deadline, ctx); !ready) return ready;
        continue;
      }
      return std::unexpected(FromWsa(err, "send"));
    }
    return {};
  }

  IoResult<std::size_t> Receive(std::span<std::uint8_t> buffer, ProbeClock::time_point deadline,
                                const Context& ctx) override {
    for (;;) {
      // The cap keeps the size within an int; a larger buffer is simply filled less, as Receive
      // promises at least one byte, not a full buffer.
      const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
      const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // 0 means an orderly close by the peer; `buffer` must not be empty, or the same 0 would come
      // back from an open connection.
      if (n == 0) return std::unexpected(IoError{IoFailure::kClosed, "closed by peer"});
      const int err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        if (auto ready = WaitReady(s_, false, deadline, ctx); !ready) {
          return std::unexpected(ready.error());
        }
        continue;
      }
      return std::unexpected(FromWsa(err, "recv"));
    }
  }

 private:
  const SOCKET s_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<int> SpareLoopbackPort() {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Failf("socket: {}", win::ErrorText(::WSAGetLastError()));
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Kept before closesocket, which may replace the thread's last error.
  const int err = ::WSAGetLastError();
  ::closesocket(s);
  if (!ok) return Failf("bind 127.0.0.1:0: {}", win::ErrorText(static_cast<DWORD>(err)));
  return static_cast<int>(ntohs(addr.sin_port));
}

IoResult<std::unique_ptr<ProbeStream>> ConnectLoopback(int port, ProbeClock::time_point deadline,
                                                       const Context& ctx) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected(FromWsa(::WSAGetLastError(), "socket"));
  // Takes ownership of `s` at once, so each early return below closes it.
  auto stream = std::make_unique<WindowsStream>(s);
  u_long nonblocking = 1;
  // Must come before connect: on a blocking socket connect, send and recv would wait inside the
  // call, where neither the deadline nor the context is looked at.
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    return std::unexpected(FromWsa(::WSAGetLastError(), "ioctlsocket"));
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  const sockaddr_in addr = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return std::unique_ptr<ProbeStream>(std::move(stream));
  }
  // On a non-blocking socket WSAEWOULDBLOCK means the attempt is under way; any other code is
  // final.
  if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) {
    return std::unexpected(FromWsa(err, "connect"));
  }
  if (auto ready = WaitReady(s, true, deadline, ctx); !ready) return std::unexpected(ready.error());
  // The wait ends for a failed attempt as well as a finished one; SO_ERROR holds 0 after success
  // or the reason, such as WSAECONNREFUSED, which becomes kRefused.
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = ::WSAGetLastError();
  }
  if (err != 0) return std::unexpected(FromWsa(err, "connect"));
  return std::unique_ptr<ProbeStream>(std::move(stream));
}

}  // namespace orvel::byedpi
