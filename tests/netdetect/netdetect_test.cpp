/*
 * Checks the platform-independent half of detection with tables of made-up adapters and addresses.
 * Text becomes a sockaddr_storage, then an IP, and the predicates for usable servers and physical
 * adapters are tested on their own before the walk that combines them. DetectFrom fills interface
 * name, DNS server and local address separately, so one Info can draw on several adapters. What
 * the walk cannot find is replaced by defaults.
 */
#include "netdetect/netdetect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::netdetect {
namespace {

// Text that does not parse gives an AF_UNSPEC address, which SockaddrToIP turns into an empty
// optional.
std::optional<IP> ParseIP(const std::string& text) { return SockaddrToIP(ParseSockaddr(text)); }

// Unparsable text stays in the list as an AF_UNSPEC entry; the "junk" rows further down depend on
// that.
std::vector<sockaddr_storage> Addrs(std::initializer_list<const char*> texts) {
  std::vector<sockaddr_storage> out;
  for (const char* t : texts) out.push_back(ParseSockaddr(t));
  return out;
}

Adapter MakeAdapter(std::uint32_t type, int status, std::string description, std::string name,
                    std::initializer_list<const char*> dns,
                    std::initializer_list<const char*> unicast) {
  Adapter a;
  a.if_type = type;
  a.oper_status = status;
  a.description = std::move(description);
  a.friendly_name = std::move(name);
  a.dns_servers = Addrs(dns);
  a.unicast_addresses = Addrs(unicast);
  return a;
}

// The description counts for Ethernet alone: a Wi-Fi adapter with "Virtual" in its name is still
// physical. The match ignores case and finds the word inside others, so "VIRTUALBOX" is rejected,
// while "virtio" does not contain it and passes.
TEST(IsPhysicalAdapterTest, EthernetUnlessVirtualAndWireless) {
  struct Case {
    std::uint32_t type;
    const char* description;
    bool physical;
  } cases[] = {
      {kIfTypeEthernet, "Intel(R) Ethernet Connection I219-V", true},
      {kIfTypeEthernet, "Hyper-V Virtual Ethernet Adapter", false},
      {kIfTypeEthernet, "VIRTUALBOX Host-Only Ethernet Adapter", false},
      {kIfTypeEthernet, "virtual veth", false},
      {kIfTypeEthernet, "virtio device virtio2", true},
      {kIfTypeWireless, "Microsoft Wi-Fi Direct Virtual Adapter", true},
      {kIfTypeLoopback, "Software Loopback Interface 1", false},
      {kIfTypeTunnel, "Wintun Userspace Tunnel", false},
      {kIfTypePpp, "WAN Miniport (PPPOE)", false},
      {kIfTypeOther, "Something", false},
  };
  for (const auto& c : cases) {
    Adapter a;
    a.if_type = c.type;
    a.description = c.description;
    EXPECT_EQ(IsPhysicalAdapter(a), c.physical) << c.type << " " << c.description;
  }
}

TEST(IsUsableDNSTest, Table) {
  struct Case {
    const char* address;
    bool usable;
  } cases[] = {
      {"8.8.8.8", true},
      {"10.0.0.1", true},
      {"::ffff:1.1.1.1", true},  // an IPv4-mapped address counts as IPv4
      {"127.0.0.1", false},
      {"127.53.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::1", false},
      {"169.254.10.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"fec0:0:0:ffff::3", false},
      {"feff::1", false},
      {"fe00::1", true},
      {"fc00::53", true},
      {"2001:4860:4860::8888", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUsableDNS(ParseIP(c.address)), c.usable) << c.address;
  }
  EXPECT_FALSE(IsUsableDNS(std::nullopt));
}

TEST(SockaddrToIPTest, FamiliesAndNothingElse) {
  auto v4 = ParseIP("192.0.2.7");
  ASSERT_TRUE(v4);
  // An IPv4 address is stored in IPv4-mapped form: ten zero bytes, two of 0xFF, then the four
  // address bytes. One 16-byte type thus covers both families.
  EXPECT_EQ(*v4, (IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7}));
  auto v6 = ParseIP("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (IP{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  sockaddr_storage none{};
  none.ss_family = AF_UNSPEC;
  EXPECT_FALSE(SockaddrToIP(none));
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_FALSE(SockaddrToIP(unix_addr));
  // A failed parse is signalled by the family alone, so callers have to check it or go through
  // SockaddrToIP.
  EXPECT_EQ(ParseSockaddr("not an address").ss_family, AF_UNSPEC);
}

// The longest run of zero groups is the one compressed. In 2001:db8:0:1:0:0:0:1 the third group is
// a run of one and groups five to seven a run of three, which gives 2001:db8:0:1::1. An
// IPv4-mapped address prints as plain IPv4, since both are stored as the same bytes.
TEST(IPStringTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // equal runs: the first is compressed
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::102:304", "::102:304"},              // no dotted form for IPv4-compatible addresses
      {"fe80::abcd", "fe80::abcd"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:0:0:0", "1:2:3:4:5::"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(IPString(*ip), c.out) << c.in;
  }
}

struct DetectCase {
  const char* name;
  std::vector<Adapter> adapters;
  Info want;
};

TEST(DetectFromTest, WalkAndFallbacks) {
  const Info defaults{"8.8.8.8", "", ""};
  std::vector<DetectCase> cases = {
      {"no adapters", {}, defaults},
      {"only a virtual Ethernet adapter",
       {MakeAdapter(kIfTypeEthernet, kOperUp, "Hyper-V vIrTuAl Ethernet Adapter", "vEthernet",
                    {"10.0.0.1"}, {"10.0.0.5"})},
       defaults},
      {"loopback and tunnel only",
       {MakeAdapter(kIfTypeLoopback, kOperUp, "Loopback", "lo", {"1.1.1.1"}, {"127.0.0.1"}),
        MakeAdapter(kIfTypeTunnel, kOperUp, "Wintun", "OrvelVPN", {"1.1.1.1"}, {"172.19.0.1"})},
       defaults},
      {"Wi-Fi with IPv6-only DNS",
       {MakeAdapter(kIfTypeWireless, kOperUp, "Intel Wireless-AC", "Wi-Fi",
                    {"fe80::1", "2001:4860:4860::8888", "2606:4700::1111"},
                    {"fe80::1234", "192.168.1.10"})},
       {"2001:4860:4860::8888", "Wi-Fi", "192.168.1.10"}},
      {"site-local and loopback DNS only",
       {MakeAdapter(kIfTypeEthernet, kOperUp, "Realtek PCIe GbE", "Ethernet",
                    {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3", "127.0.0.1"},
                    {"192.168.0.4"})},
       {"8.8.8.8", "Ethernet", "192.168.0.4"}},
      {"two adapters: name from the first, DNS and address from the second",
       {MakeAdapter(kIfTypeEthernet, kOperUp, "Realtek PCIe GbE", "Ethernet", {},
                    {"fe80::2", "169.254.7.7"}),
        MakeAdapter(kIfTypeWireless, kOperUp, "Intel Wireless", "Wi-Fi", {"192.168.1.1"},
                    {"192.168.1.20"})},
       {"192.168.1.1", "Ethernet", "192.168.1.20"}},
      {"adapters that are down are skipped",
       {MakeAdapter(kIfTypeEthernet, kOperDown, "Realtek", "Ethernet", {"1.1.1.1"}, {"10.1.1.1"}),
        MakeAdapter(kIfTypeWireless, kOperUp, "Intel", "Wi-Fi", {"9.9.9.9"}, {"10.2.2.2"})},
       {"9.9.9.9", "Wi-Fi", "10.2.2.2"}},
      {"an IPv4 server of a later adapter beats an IPv6 server of an earlier one",
       {MakeAdapter(kIfTypeEthernet, kOperUp, "Realtek", "Ethernet", {"2001:db8::53"},
                    {"2001:db8::10"}),
        MakeAdapter(kIfTypeWireless, kOperUp, "Intel", "Wi-Fi", {"192.0.2.53"}, {})},
       {"192.0.2.53", "Ethernet", "2001:db8::10"}},
      {"first usable server and first address in order",
       {MakeAdapter(kIfTypeEthernet, kOperUp, "Realtek", "Ethernet",
                    {"169.254.1.1", "fe80::1", "1.1.1.1", "9.9.9.9", "2001:db8::1"},
                    {"127.0.0.1", "169.254.3.3", "10.1.1.1", "10.1.1.2"})},
       {"1.1.1.1", "Ethernet", "10.1.1.1"}},
      {"missing server entries are skipped",
       {MakeAdapter(kIfTypeEthernet, kOperUp, "Realtek", "Ethernet", {"junk", "8.8.4.4"},
                    {"junk", "10.9.9.9"})},
       {"8.8.4.4", "Ethernet", "10.9.9.9"}},
      {"a physical adapter without servers or addresses gives only its name",
       {MakeAdapter(kIfTypeWireless, kOperUp, "Intel", "Wi-Fi", {}, {})},
       {"8.8.8.8", "Wi-Fi", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectFrom(c.adapters), c.want) << c.name;
  }
}

TEST(DetectFromTest, FailuresGiveTheDefaults) {
  auto missing = DetectAdapter({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no physical adapter found");
  // A failed listing gives the same result as a host without a physical adapter: the error does
  // not reach the caller of DetectFrom.
  EXPECT_EQ(DetectFrom(Fail(Error("RTM_GETLINK: Operation not permitted"))),
            (Info{"8.8.8.8", "", ""}));
  // The adapter search itself reports an empty server when none was found; Detect fills in the
  // default.
  auto found = DetectAdapter({MakeAdapter(kIfTypeEthernet, kOperUp, "e1000", "eth0", {}, {})});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->SystemDNS, "");
}

}  // namespace
}  // namespace orvel::netdetect
