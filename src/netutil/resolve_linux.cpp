// The system resolver through getaddrinfo.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "netutil/netutil.h"

namespace orvel::netutil {

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno, so it is read here before another call can
    // change it.
    if (rc == EAI_SYSTEM) return Failf("lookup {}: {}", host, ErrnoText(errno));
    if (rc == EAI_NONAME) return Failf("lookup {}: no such host", host);
    return Failf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, addr, text, sizeof(text)) == nullptr) continue;
    // Compares the text forms and searches linearly, which keeps the order of first appearance: A,
    // B, A gives A, B.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  // The strings are copies, so they outlive the list freed above.
  return addresses;
}

}  // namespace orvel::netutil
