// A minimal netlink client: one socket, requests with replies (dumps and acknowledgements) and a
// reader for multicast notifications. Used by the network modules on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <linux/netlink.h>

namespace orvel::netlink {

// The text of an errno value ("No such device"); thread-safe.
std::string ErrnoText(int err);

// Errors of this layer are errno values, so that callers can tell "no such device" from a failure.
template <typename T = void>
using Expected = std::expected<T, int>;

// A request under construction: a netlink header, a fixed family header, then attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags);

  // Appends the fixed header of the message family (ifinfomsg, inet_diag_req_v2, ...).
  template <typename T>
  T& Append(const T& value) {
    return *reinterpret_cast<T*>(AppendRaw(&value, sizeof(T)));
  }
  void AddAttr(std::uint16_t type, const void* data, std::size_t len);
  void AddStringAttr(std::uint16_t type, std::string_view text);  // NUL-terminated

  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::span<const std::byte> Bytes() const { return {buf_.data(), buf_.size()}; }

 private:
  std::byte* AppendRaw(const void* data, std::size_t len);
  std::vector<std::byte> buf_;
};

// One attribute of a received message.
struct Attr {
  std::uint16_t type;
  std::span<const std::byte> data;

  std::string_view String() const;  // without a trailing NUL
  template <typename T>
  bool Get(T* out) const {
    if (data.size() < sizeof(T)) return false;
    __builtin_memcpy(out, data.data(), sizeof(T));
    return true;
  }
};

// The attributes that follow a fixed header of `fixed_len` bytes in a message.
std::vector<Attr> ParseAttrs(const nlmsghdr* msg, std::size_t fixed_len);
// The nested attributes inside one attribute.
std::vector<Attr> ParseNested(const Attr& attr);

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a netlink socket of `protocol` in the network namespace of the calling thread,
  // subscribed to the multicast `groups` (a RTMGRP_* mask).
  static Expected<Socket> Open(int protocol, std::uint32_t groups = 0);

  int fd() const { return fd_; }

  // Sends `req` (its sequence number is assigned here) and passes every reply message to
  // `on_message` until the dump ends or the request is acknowledged. A negative acknowledgement
  // yields its errno.
  Expected<> Call(Request& req, const std::function<void(const nlmsghdr*)>& on_message = {});

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace orvel::netlink
