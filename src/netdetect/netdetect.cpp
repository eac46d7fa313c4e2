/*
 * Picks the network adapter to bind to and works out a DNS server and a local address to go with
 * it. Detect lists the adapters, DetectAdapter scans them, and DetectFrom between the two turns
 * any failure into a default Info. Socket addresses pass through SockaddrToIP into one 16-byte
 * form, with IPv4 stored as IPv4-mapped IPv6, so the same checks and IPString serve both families.
 * Nothing is kept between calls.
 */
#include "netdetect/netdetect.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace orvel::netdetect {

namespace {

bool IsV4(const IP& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, sizeof(kPrefix)) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr IP kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoop6;
}

bool IsLinkLocalUnicast(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 169 && ip[13] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xBF match and 0xC0
  // does not.
  return ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The "virtual" test, in any letter case, applies to Ethernet alone; a wireless adapter passes
// whatever its description says.
bool IsPhysicalAdapter(const Adapter& adapter) {
  if (adapter.if_type == kIfTypeWireless) return true;
  if (adapter.if_type == kIfTypeEthernet) {
    return Lower(adapter.description).find("virtual") == std::string::npos;
  }
  return false;
}

// Accepts an empty optional so that SockaddrToIP's result can be passed straight in; true
// guarantees that `ip` holds a value.
bool IsUsableDNS(const std::optional<IP>& ip) {
  if (!ip || IsLoopback(*ip) || IsLinkLocalUnicast(*ip)) return false;
  if (IsV4(*ip)) return true;
  // fec0::/10, the old site-local range.
  if ((*ip)[0] == 0xFE && ((*ip)[1] & 0xC0) == 0xC0) return false;
  return true;
}

std::optional<IP> SockaddrToIP(const sockaddr_storage& sa) {
  IP ip{};
  if (sa.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &sa, sizeof(in));
    ip[10] = 0xFF;
    ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &in.sin_addr, 4);
    return ip;
  }
  if (sa.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &sa, sizeof(in6));
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IPString(const IP& ip) {
  if (IsV4(ip)) return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  std::array<unsigned, 8> groups{};
  // The high byte comes first: 0x20 and 0x01 make 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, as the loop's own ++i adds the last step.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// Returns family AF_UNSPEC when the text is neither an IPv4 nor an IPv6 address; callers must
// check it. The port stays zero.
sockaddr_storage ParseSockaddr(const std::string& text) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNSPEC;
  sockaddr_in in{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    std::memcpy(&ss, &in, sizeof(in));
    return ss;
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    std::memcpy(&ss, &in6, sizeof(in6));
  }
  return ss;
}

// The name comes from the first named physical adapter that is up, while each address slot takes
// the first usable value over all such adapters, so they can stem from different ones.
Result<Info> DetectAdapter(const std::vector<Adapter>& adapters) {
  std::string iface_name;
  std::optional<IP> dns_v4, dns_v6, local_v4, local_v6;
  for (const Adapter& adapter : adapters) {
    if (adapter.oper_status != kOperUp || !IsPhysicalAdapter(adapter)) continue;
    if (iface_name.empty()) iface_name = adapter.friendly_name;
    for (const auto& sa : adapter.dns_servers) {
      auto ip = SockaddrToIP(sa);
      if (!IsUsableDNS(ip)) continue;
      if (IsV4(*ip)) {
        if (!dns_v4) dns_v4 = ip;
      } else if (!dns_v6) {
        dns_v6 = ip;
      }
    }
    for (const auto& sa : adapter.unicast_addresses) {
      auto ip = SockaddrToIP(sa);
      if (!ip || IsLoopback(*ip) || IsLinkLocalUnicast(*ip)) continue;
      if (IsV4(*ip)) {
        if (!local_v4) local_v4 = ip;
      } else if (!local_v6) {
        local_v6 = ip;
      }
    }
  }
  // IPv4 is preferred; an IPv6 address steps in when no IPv4 one was found.
  if (!dns_v4) dns_v4 = dns_v6;
  if (!local_v4) local_v4 = local_v6;
  // An adapter without a name cannot be bound to; it counts as none found.
  if (iface_name.empty()) return Failf("no physical adapter found");
  Info info;
  info.BindInterface = iface_name;
  info.SystemDNS = dns_v4 ? IPString(*dns_v4) : "";
  info.LocalIP = local_v4 ? IPString(*local_v4) : "";
  return info;
}

Info DetectFrom(const Result<std::vector<Adapter>>& adapters) {
  Info info;
  if (!adapters) return info;
  auto found = DetectAdapter(*adapters);
  if (!found) return info;
  info.BindInterface = found->BindInterface;
  info.LocalIP = found->LocalIP;
  // Copied only when found, so that an empty result does not overwrite Info's default.
  if (!found->SystemDNS.empty()) info.SystemDNS = found->SystemDNS;
  return info;
}

Info Detect() { return DetectFrom(ListAdapters()); }

namespace {
class SystemDetectorImpl final : public Detector {
 public:
  // The qualifier is needed: a plain Detect() would call this method again without end.
  Info Detect() override { return netdetect::Detect(); }
};
}  // namespace

std::shared_ptr<Detector> SystemDetector() { return std::make_shared<SystemDetectorImpl>(); }

}  // namespace orvel::netdetect
