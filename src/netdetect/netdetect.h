// Detection of the active physical network adapter, its DNS server and local address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netdetect/sockaddr.h"

namespace orvel::netdetect {

inline constexpr const char* kDefaultDNS = "8.8.8.8";

// The detection result.
struct Info {
  std::string SystemDNS = kDefaultDNS;  // DNS server address text
  std::string BindInterface;            // friendly name of the chosen adapter; empty: none found
  std::string LocalIP;                  // local unicast address text; empty: none found

  bool operator==(const Info&) const = default;
};

// Interface types (IANA ifType numbers).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWireless = 71;  // IEEE 802.11
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// Operational status (RFC 2863 ifOperStatus).
inline constexpr int kOperUp = 1;
inline constexpr int kOperDown = 2;
inline constexpr int kOperUnknown = 4;
inline constexpr int kOperDormant = 5;
inline constexpr int kOperNotPresent = 6;
inline constexpr int kOperLowerLayerDown = 7;

// One adapter as the system lists it.
struct Adapter {
  std::uint32_t if_type = kIfTypeOther;
  int oper_status = kOperDown;
  std::string description;                    // driver or device description
  std::string friendly_name;                  // the name the user and the routing engine know it by
  std::vector<sockaddr_storage> dns_servers;  // in the system's order; AF_UNSPEC: no address
  std::vector<sockaddr_storage> unicast_addresses;
};

// An address in its 16-byte form (IPv4 as IPv4-mapped IPv6).
using IP = std::array<std::uint8_t, 16>;

// Ethernet whose description does not contain "virtual" (any case), or IEEE 802.11 wireless.
bool IsPhysicalAdapter(const Adapter& adapter);
// Whether a DNS server address can be used: not missing, loopback, link-local or fec0::/10.
bool IsUsableDNS(const std::optional<IP>& ip);
// IPv4 socket address to its mapped 16-byte form, IPv6 to its 16 bytes; anything else: none.
std::optional<IP> SockaddrToIP(const sockaddr_storage& sa);
// Dotted decimal for IPv4 and IPv4-mapped addresses, compressed lower-case hex for IPv6.
std::string IPString(const IP& ip);

// Helpers to build socket addresses from text ("192.0.2.1", "2001:db8::1"); AF_UNSPEC when the
// text is not an address.
sockaddr_storage ParseSockaddr(const std::string& text);

// The walk over the adapters in system order: the name of the first physical adapter that is up,
// the first usable IPv4 DNS server and first IPv4 unicast address across all of them (IPv6 ones as
// fallbacks). Fails with "no physical adapter found".
Result<Info> DetectAdapter(const std::vector<Adapter>& adapters);

// The detection outcome for a listing that may have failed: the defaults (DNS "8.8.8.8", empty
// name and address) unless an adapter was found.
Info DetectFrom(const Result<std::vector<Adapter>>& adapters);

// The system's adapters, in its order (on Linux from rtnetlink, with DNS servers from
// systemd-resolved or resolv.conf).
Result<std::vector<Adapter>> ListAdapters();

// Detects the network of this machine. Never fails: every error gives the defaults.
Info Detect();

// Detection behind an interface, so that callers can be given a fixed answer in tests.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual Info Detect() = 0;
};

// The detector over the system's adapters (calls Detect()).
std::shared_ptr<Detector> SystemDetector();

}  // namespace orvel::netdetect
