// Interface notifications from an rtnetlink multicast subscription.
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "netdetect/watcher.h"
#include "netutil/netlink_linux.h"

namespace orvel::netdetect {

namespace {

// Waits on a reader thread for kernel link, address and route changes and calls the subscriber's
// callback. Subscribe opens the multicast socket and an eventfd before starting the thread; Read
// polls both until Cancel writes to the eventfd and joins. Message contents are not parsed, since
// only the fact of a change is passed on.
constexpr std::uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// A joinable reader_ marks a live subscription. The socket and eventfd members change only while
// no reader runs, so they need no lock.
class NetlinkChangeSource final : public ChangeSource {
 public:
  ~NetlinkChangeSource() override { Cancel(); }

  Result<> Subscribe(std::function<void()> notify) override {
    if (reader_.joinable()) return Failf("netlink watcher: already subscribed");
    auto sock = netlink::Socket::Open(NETLINK_ROUTE, kGroups);
    if (!sock) return Failf("netlink watcher: {}", netlink::ErrnoText(sock.error()));
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Failf("netlink watcher: eventfd: {}", netlink::ErrnoText(errno));
    // Members are set once both descriptors exist, so an earlier failure leaves the object
    // unsubscribed.
    sock_ = std::move(*sock);
    wake_fd_ = wake;
    reader_ = std::thread([this, notify = std::move(notify)] { Read(notify); });
    return Ok();
  }

  void Cancel() override {
    if (!reader_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    reader_.join();  // never called from `notify` itself, which runs on the reader
    ::close(wake_fd_);
    wake_fd_ = -1;
    // Replaced only after the join, because the reader uses the socket until it exits.
    sock_ = netlink::Socket();
  }

 private:
  void Read(const std::function<void()>& notify) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a cancel wins over messages still queued.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        // An overrun (ENOBUFS) is reported as an error: changes were lost, so count it as one.
        int err = 0;
        // Reading SO_ERROR clears the pending error, which poll would otherwise report again at
        // once.
        socklen_t len = sizeof(err);
        ::getsockopt(sock_.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        notify();
        if (fds[0].revents & POLLNVAL) return;
        continue;
      }
      // Drain what is queued; each datagram counts as one notification.
      for (;;) {
        // MSG_DONTWAIT matters: a blocking read here would not notice the eventfd.
        ssize_t n = ::recv(sock_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == ENOBUFS) {
            notify();
            continue;
          }
          break;  // EAGAIN: drained
        }
        if (n > 0) notify();
      }
    }
  }

  netlink::Socket sock_;
  int wake_fd_ = -1;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<ChangeSource> NewPlatformChangeSource() {
  return std::make_unique<NetlinkChangeSource>();
}

}  // namespace orvel::netdetect
