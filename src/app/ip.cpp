/*
 * Turns an IPv4 address, written plainly or as an IPv4-mapped IPv6 address, into dotted IPv4 text,
 * and gives an empty string for other input.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "app/app.h"

namespace orvel::app {

std::string ParseIPv4Form(const std::string& text) {
  // A text with an embedded NUL would parse only up to it.
  if (text.find('\0') != std::string::npos) return "";
  in_addr v4{};
  in6_addr v6{};
  const unsigned char* bytes = nullptr;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes = reinterpret_cast<const unsigned char*>(&v4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    bytes = reinterpret_cast<const unsigned char*>(&v6) + 12;
  } else {
    return "";
  }
  char out[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, bytes, out, sizeof out) == nullptr) return "";
  return out;
}

}  // namespace orvel::app
