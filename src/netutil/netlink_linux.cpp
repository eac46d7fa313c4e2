/*
 * Builds netlink requests in a byte buffer, exchanges them with the kernel over an owned
 * descriptor and splits the answers into attributes. A request starts as a bare header; each
 * append grows the buffer and brings the header's length up to date. Socket::Call stamps the
 * sequence number and flags into that same buffer, sends it, and reads datagrams until the answer
 * to that number is complete. A message given to the callback can go to ParseAttrs, and an
 * attribute from it to ParseNested; both yield views into Call's receive buffer, which the next
 * recv overwrites.
 */
#include "netutil/netlink_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace orvel::netlink {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

Request::Request(std::uint16_t type, std::uint16_t flags) : buf_(NLMSG_HDRLEN) {
  auto* h = Header();
  h->nlmsg_len = NLMSG_HDRLEN;
  h->nlmsg_type = type;
  h->nlmsg_flags = flags | NLM_F_REQUEST;
}

std::byte* Request::AppendRaw(const void* data, std::size_t len) {
  std::size_t offset = buf_.size();
  // Rounds up to four bytes, with zeroes as padding: a 5-byte value takes 8. The resize may move
  // the storage, so a pointer returned by an earlier append is no longer valid.
  buf_.resize(offset + NLMSG_ALIGN(len));
  std::memcpy(buf_.data() + offset, data, len);
  Header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  return buf_.data() + offset;
}

void Request::AddAttr(std::uint16_t type, const void* data, std::size_t len) {
  nlattr attr{};
  // The length covers the attribute header and payload but not the padding: 5 bytes of payload
  // give 9 here, while the buffer grows by 12.
  attr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
  attr.nla_type = type;
  std::size_t offset = buf_.size();
  buf_.resize(offset + NLA_ALIGN(NLA_HDRLEN + len));
  std::memcpy(buf_.data() + offset, &attr, sizeof(attr));
  if (len > 0) std::memcpy(buf_.data() + offset + NLA_HDRLEN, data, len);
  Header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
}

void Request::AddStringAttr(std::uint16_t type, std::string_view text) {
  // A string_view need not end in a NUL, so the copy supplies one, and the payload counts it:
  // "eth0" is sent as 5 bytes.
  std::string copy(text);
  AddAttr(type, copy.c_str(), copy.size() + 1);
}

std::string_view Attr::String() const {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  auto nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

namespace {

std::vector<Attr> ParseAttrSpan(const std::byte* p, std::size_t len) {
  std::vector<Attr> attrs;
  while (len >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, p, sizeof(a));
    // A length below the header size would make the payload size negative, and one beyond the rest
    // would read past the span. Parsing stops there and keeps the attributes already found.
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len) break;
    // The mask drops the two flag bits at the top of the type (nested, network byte order), so
    // callers can compare plain type numbers.
    attrs.push_back(Attr{static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK),
                         {p + NLA_HDRLEN, static_cast<std::size_t>(a.nla_len - NLA_HDRLEN)}});
    std::size_t step = NLA_ALIGN(a.nla_len);
    // The last attribute may come without its padding: with 9 bytes left and a length of 9 the
    // step is 12, and subtracting it would wrap the unsigned len.
    if (step >= len) break;
    p += step;
    len -= step;
  }
  return attrs;
}

}  // namespace

std::vector<Attr> ParseAttrs(const nlmsghdr* msg, std::size_t fixed_len) {
  std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(fixed_len);
  if (msg->nlmsg_len < start) return {};
  return ParseAttrSpan(reinterpret_cast<const std::byte*>(msg) + start, msg->nlmsg_len - start);
}

std::vector<Attr> ParseNested(const Attr& attr) {
  return ParseAttrSpan(attr.data.data(), attr.data.size());
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seq_ = other.seq_;
  }
  return *this;
}

Expected<Socket> Socket::Open(int protocol, std::uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return std::unexpected(errno);
  // From here the Socket owns the descriptor, so a failed bind closes it on return, after errno
  // has been copied into the result.
  Socket sock(fd);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    return std::unexpected(errno);
  }
  int one = 1;
  // Extended acknowledgements are optional; older kernels simply refuse the option.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof(one));
  return sock;
}

Expected<> Socket::Call(Request& req, const std::function<void(const nlmsghdr*)>& on_message) {
  auto* h = req.Header();
  h->nlmsg_seq = ++seq_;
  // NLM_F_DUMP is made of two bits, so both must be set for the request to count as a dump.
  const bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  // A dump ends with NLMSG_DONE. Any other request needs the acknowledgement as its end mark, or
  // the loop below would wait for more after the last reply.
  if (!dump) h->nlmsg_flags |= NLM_F_ACK;
  const std::uint32_t seq = h->nlmsg_seq;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  auto bytes = req.Bytes();
  ssize_t sent;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(errno);

  std::vector<std::byte> buf(1 << 16);
  for (;;) {
    ssize_t n;
    do {
      // With MSG_TRUNC the result is the datagram's full length even if it did not fit, which is
      // how the check below notices a cut message.
      n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) > buf.size()) return std::unexpected(EMSGSIZE);
    auto len = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_seq != seq) continue;  // a late answer to an earlier request, or a multicast
      if (msg->nlmsg_type == NLMSG_DONE) {
        // A dump may end with the errno that cut it short.
        int status = 0;
        if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
          std::memcpy(&status, NLMSG_DATA(msg), sizeof(int));
        if (status < 0) return std::unexpected(-status);
        return {};
      }
      if (msg->nlmsg_type == NLMSG_ERROR) {
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(EBADMSG);
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        // The kernel sends negative errno values, so -19 becomes 19 (ENODEV); zero is the plain
        // acknowledgement.
        if (err->error != 0) return std::unexpected(-err->error);
        if (!dump) return {};
        continue;
      }
      if (on_message) on_message(msg);
      if (!dump && !(msg->nlmsg_flags & NLM_F_MULTI)) {
        // A plain reply; the acknowledgement follows it.
        continue;
      }
    }
  }
}

}  // namespace orvel::netlink
