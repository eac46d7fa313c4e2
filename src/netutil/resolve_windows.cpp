// The system resolver through getaddrinfo (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "base/win32.h"
#include "netutil/netutil.h"

namespace orvel::netutil {

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  // Winsock must be initialised once per process before its resolver may be used.
  static const int startup = [] {
    // The initialiser of a function's static runs once even if several threads arrive together;
    // the others wait for it. Its result is kept, so a failed start is reported by every later
    // call without a new try.
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly, so there is no last error to fetch.
  if (startup != 0) return Failf("lookup {}: {}", host, win::ErrorText(startup));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Winsock's getaddrinfo also returns the error itself, as a Windows error number that
    // ErrorText can be given.
    if (rc == WSAHOST_NOT_FOUND) return Failf("lookup {}: no such host", host);
    return Failf("lookup {}: {}", host, win::ErrorText(static_cast<DWORD>(rc)));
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
    // The buffer has room for the longest IPv6 text and its NUL, so it serves both families; an
    // address that cannot be formatted is left out.
    if (::inet_ntop(ai->ai_family, addr, text, sizeof(text)) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(list);
  return addresses;
}

}  // namespace orvel::netutil
