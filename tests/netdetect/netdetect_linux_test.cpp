/*
 * Exercises Linux network detection from the inside out. Hand-built LinkRecords, default routes
 * and DnsConfigs go through AdaptersFromLinks, which orders them into adapters, and DetectFrom
 * reduces that list to an Info, so routing choices can be tested without a kernel. DNS input comes
 * from resolv.conf text and from a D-Bus peer that runs on its own thread inside the test. The
 * last tests read the real kernel, first on the host and then in network namespaces; the namespace
 * tests are skipped when no namespace can be created.
 */
#include <linux/if.h>
#include <linux/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netdetect/netdetect.h"
#include "netdetect/netdetect_linux.h"
#include "support/netns.h"

namespace orvel::netdetect {
namespace {

// An address that SockaddrToIP rejects becomes "none" instead of being dropped, so a bad entry
// shows up in a comparison at its own position.
std::vector<std::string> Texts(const std::vector<sockaddr_storage>& addrs) {
  std::vector<std::string> out;
  for (const auto& sa : addrs) {
    auto ip = SockaddrToIP(sa);
    out.push_back(ip ? IPString(*ip) : "none");
  }
  return out;
}

using Strings = std::vector<std::string>;

// Checks how link type, state and parent device turn into the fields that IsPhysicalAdapter reads.
// An Ethernet link with a parent device is described by its bus; one without is described as
// virtual, and that word makes it non-physical. Holding the default route changes "virtual veth"
// to "veth with the default route", which makes the link count as physical. A tun or PPP link
// stays non-physical even with the route, because its interface type already rules it out.
TEST(AdapterFromLinkTest, ClassifiesLinuxLinks) {
  struct Case {
    const char* what;
    LinkRecord link;
    std::uint32_t type;
    int status;
    std::string description;
    bool physical;
  };
  // Index and name are fixed, which lets the loop below expect the friendly name x0 for every row.
  auto link = [](unsigned short arp, std::uint8_t oper, unsigned flags, std::string kind,
                 std::string bus, std::string dev, bool wireless) {
    LinkRecord l;
    l.index = 2;
    l.name = "x0";
    l.arp_type = arp;
    l.oper_state = oper;
    l.flags = flags;
    l.kind = std::move(kind);
    l.parent_bus = std::move(bus);
    l.parent_dev = std::move(dev);
    l.wireless = wireless;
    return l;
  };
  // Takes the record by value and returns the changed copy, so it can wrap a link() call inside
  // the table.
  auto routed = [](LinkRecord l) {
    l.default_route = true;
    return l;
  };
  // The flags matter when the kernel reports IF_OPER_UNKNOWN, as for loopback, tun and PPP here:
  // with IFF_RUNNING set the expected status is kOperUp, while the row with IFF_UP alone expects
  // kOperUnknown.
  const unsigned up_running = IFF_UP | IFF_RUNNING;
  Case cases[] = {
      {"PCI Ethernet", link(ARPHRD_ETHER, IF_OPER_UP, up_running, "", "pci", "0000:00:1f.6", false),
       kIfTypeEthernet, kOperUp, "pci device 0000:00:1f.6", true},
      {"virtio NIC of a VM",
       link(ARPHRD_ETHER, IF_OPER_UP, up_running, "", "virtio", "virtio2", false), kIfTypeEthernet,
       kOperUp, "virtio device virtio2", true},
      {"USB Wi-Fi", link(ARPHRD_ETHER, IF_OPER_DORMANT, IFF_UP, "", "usb", "1-2:1.0", true),
       kIfTypeWireless, kOperDormant, "usb device 1-2:1.0", true},
      {"veth", link(ARPHRD_ETHER, IF_OPER_UP, up_running, "veth", "", "", false), kIfTypeEthernet,
       kOperUp, "virtual veth", false},
      {"docker bridge", link(ARPHRD_ETHER, IF_OPER_UP, up_running, "bridge", "", "", false),
       kIfTypeEthernet, kOperUp, "virtual bridge", false},
      {"Ethernet link without a device",
       link(ARPHRD_ETHER, IF_OPER_UP, up_running, "", "", "", false), kIfTypeEthernet, kOperUp,
       "virtual link", false},
      {"loopback", link(ARPHRD_LOOPBACK, IF_OPER_UNKNOWN, up_running, "", "", "", false),
       kIfTypeLoopback, kOperUp, "virtual link", false},
      {"tun", link(ARPHRD_NONE, IF_OPER_UNKNOWN, up_running, "tun", "", "", false), kIfTypeTunnel,
       kOperUp, "virtual tun", false},
      {"cable out", link(ARPHRD_ETHER, IF_OPER_DOWN, IFF_UP, "", "pci", "0000:03:00.0", false),
       kIfTypeEthernet, kOperDown, "pci device 0000:03:00.0", true},
      {"no carrier yet", link(ARPHRD_ETHER, IF_OPER_LOWERLAYERDOWN, IFF_UP, "", "pci", "p", false),
       kIfTypeEthernet, kOperLowerLayerDown, "pci device p", true},
      {"unknown state, up but not running",
       link(ARPHRD_ETHER, IF_OPER_UNKNOWN, IFF_UP, "", "pci", "p", false), kIfTypeEthernet,
       kOperUnknown, "pci device p", true},
      {"PPP", link(ARPHRD_PPP, IF_OPER_UNKNOWN, up_running, "", "", "", false), kIfTypePpp, kOperUp,
       "virtual link", false},
      {"veth with the default route", routed(link(ARPHRD_ETHER, IF_OPER_UP, up_running, "veth", "",
                                                  "", false)),
       kIfTypeEthernet, kOperUp, "veth with the default route", true},
      {"bridge with the default route",
       routed(link(ARPHRD_ETHER, IF_OPER_UP, up_running, "bridge", "", "", false)), kIfTypeEthernet,
       kOperUp, "bridge with the default route", true},
      {"tun with the default route",
       routed(link(ARPHRD_NONE, IF_OPER_UNKNOWN, up_running, "tun", "", "", false)), kIfTypeTunnel,
       kOperUp, "virtual tun", false},
      {"PPP with the default route",
       routed(link(ARPHRD_PPP, IF_OPER_UNKNOWN, up_running, "", "", "", false)), kIfTypePpp, kOperUp,
       "virtual link", false},
  };
  for (const auto& c : cases) {
    Adapter a = AdapterFromLink(c.link, {});
    EXPECT_EQ(a.if_type, c.type) << c.what;
    EXPECT_EQ(a.oper_status, c.status) << c.what;
    EXPECT_EQ(a.description, c.description) << c.what;
    EXPECT_EQ(IsPhysicalAdapter(a), c.physical) << c.what;
    EXPECT_EQ(a.friendly_name, "x0") << c.what;
  }
}

// Links as hosts have them: up, with their addresses.
LinkRecord Lnk(int index, std::string name, unsigned short arp, std::string kind, std::string bus,
               std::vector<std::string> addresses) {
  LinkRecord l;
  l.index = index;
  l.name = std::move(name);
  l.arp_type = arp;
  l.flags = IFF_UP | IFF_RUNNING;
  // Links other than Ethernet get IF_OPER_UNKNOWN, so for Lo and Tun the up state has to be
  // derived from the flags set above.
  l.oper_state = arp == ARPHRD_ETHER ? IF_OPER_UP : IF_OPER_UNKNOWN;
  l.kind = std::move(kind);
  // A parent device is given only along with a bus, which is what separates a card from a virtual
  // link. Its name comes from the index: link 2 on pci gets dev2.
  if (!bus.empty()) {
    l.parent_bus = bus;
    l.parent_dev = "dev" + std::to_string(index);
  }
  for (const auto& a : addresses) l.addresses.push_back(ParseSockaddr(a));
  return l;
}
LinkRecord Lo() { return Lnk(1, "lo", ARPHRD_LOOPBACK, "", "", {"127.0.0.1", "::1"}); }
// The pci parent makes this link physical even when no default route goes through it.
LinkRecord Nic(int index, std::string name, std::vector<std::string> addresses = {}) {
  return Lnk(index, std::move(name), ARPHRD_ETHER, "", "pci", std::move(addresses));
}
// Wi-Fi links carry the Ethernet ARP type too, so the wireless flag is all that tells this record
// from a Nic.
LinkRecord Wifi(int index, std::string name, std::vector<std::string> addresses = {}) {
  LinkRecord l = Lnk(index, std::move(name), ARPHRD_ETHER, "", "pci", std::move(addresses));
  l.wireless = true;
  return l;
}
// Has no parent bus, so a veth or bridge built here counts as physical only while it holds the
// default route.
LinkRecord Virt(int index, std::string name, std::string kind,
                std::vector<std::string> addresses = {}) {
  return Lnk(index, std::move(name), ARPHRD_ETHER, std::move(kind), "", std::move(addresses));
}
LinkRecord Tun(int index, std::string name, std::vector<std::string> addresses = {}) {
  return Lnk(index, std::move(name), ARPHRD_NONE, "tun", "", std::move(addresses));
}
// Drops IFF_RUNNING along with the operational state, so both sources agree that the link is
// enabled but has no carrier.
LinkRecord Down(LinkRecord l) {
  l.oper_state = IF_OPER_DOWN;
  l.flags = IFF_UP;
  return l;
}
// The default metrics are those Linux gives a route added without one: 0 for IPv4 here and 1024
// for IPv6 below.
DefaultRoute V4(int ifindex, std::uint32_t metric = 0) { return {AF_INET, ifindex, metric}; }
DefaultRoute V6(int ifindex, std::uint32_t metric = 1024) { return {AF_INET6, ifindex, metric}; }

// Runs whole host layouts through AdaptersFromLinks and DetectFrom. The link with the best default
// route is tried first: IPv4 routes go before IPv6 ones, and within a family the lower metric
// wins. A link that is down, non-physical or not listed is passed over, and detection goes on with
// the remaining links.
TEST(AdaptersFromLinksTest, NamesTheLinkTheHostRoutesThrough) {
  struct Case {
    const char* what;
    std::vector<LinkRecord> links;
    std::vector<DefaultRoute> routes;
    Info want;
  };
  // In the VPN row tun0 has metric 0 and beats wlan0 with 600, but a tun is not physical even with
  // the route, so the name and address come from wlan0. In the IPv6 row the metric 1 over eth0
  // loses to the metric 600 over wlan0, since family is compared before metric.
  const Case cases[] = {
      {"laptop on Wi-Fi with Docker and a container",
       {Lo(), Nic(2, "enp0s31f6"), Wifi(3, "wlp2s0", {"192.168.1.23", "fe80::1"}),
        Virt(4, "docker0", "bridge", {"172.17.0.1"}), Virt(6, "veth12ab", "veth")},
       {V4(3, 600)},
       {"8.8.8.8", "wlp2s0", "192.168.1.23"}},
      {"container whose uplink is a veth",
       {Lo(), Virt(7, "eth0", "veth", {"10.88.0.5"})},
       {V4(7)},
       {"8.8.8.8", "eth0", "10.88.0.5"}},
      {"bridged host: the address and the route are on the bridge, the card is its port",
       {Lo(), Nic(2, "enp3s0"), Virt(3, "br0", "bridge", {"192.168.1.10"}),
        Virt(4, "virbr0", "bridge", {"192.168.122.1"})},
       {V4(3, 425)},
       {"8.8.8.8", "br0", "192.168.1.10"}},
      {"USB Ethernet plugged in after Docker: the route, not the index, decides",
       {Lo(), Virt(3, "docker0", "bridge", {"172.17.0.1"}), Nic(9, "enx00e04c", {"10.0.0.7"})},
       {V4(9, 100)},
       {"8.8.8.8", "enx00e04c", "10.0.0.7"}},
      {"two cards up, the default route over the second",
       {Lo(), Nic(2, "eth0", {"10.1.0.2"}), Wifi(3, "wlan0", {"192.168.5.5"})},
       {V4(3, 600)},
       {"8.8.8.8", "wlan0", "192.168.5.5"}},
      {"two default routes: the lower metric wins",
       {Lo(), Nic(2, "eth0", {"10.1.0.2"}), Wifi(3, "wlan0", {"192.168.5.5"})},
       {V4(3, 600), V4(2, 100)},
       {"8.8.8.8", "eth0", "10.1.0.2"}},
      {"IPv4 default before an IPv6 one of lower metric",
       {Lo(), Nic(2, "eth0", {"10.1.0.2"}), Wifi(3, "wlan0", {"192.168.5.5"})},
       {V6(2, 1), V4(3, 600)},
       {"8.8.8.8", "wlan0", "192.168.5.5"}},
      {"IPv6-only uplink over a veth",
       {Lo(), Virt(5, "eth0", "veth", {"2001:db8::5"})},
       {V6(5)},
       {"8.8.8.8", "eth0", "2001:db8::5"}},
      {"another VPN's tun holds the default route: the card behind it is named",
       {Lo(), Wifi(2, "wlan0", {"192.168.5.5"}), Tun(8, "tun0", {"10.8.0.2"})},
       {V4(8, 0), V4(2, 600)},
       {"8.8.8.8", "wlan0", "192.168.5.5"}},
      {"the default route's link is down: the next physical link",
       {Lo(), Down(Virt(3, "br0", "bridge", {"192.168.1.10"})), Nic(4, "eth1", {"10.2.0.2"})},
       {V4(3)},
       {"8.8.8.8", "eth1", "10.2.0.2"}},
      {"no default route: a veth does not count",
       {Lo(), Virt(2, "veth0", "veth", {"10.77.0.1"})},
       {},
       {"8.8.8.8", "", ""}},
      {"no default route: the card, not the Docker bridge",
       {Lo(), Virt(2, "docker0", "bridge", {"172.17.0.1"}), Nic(3, "eth0", {"10.1.0.2"})},
       {},
       {"8.8.8.8", "eth0", "10.1.0.2"}},
      {"a route through a link that is not listed changes nothing",
       {Lo(), Nic(2, "eth0", {"10.1.0.2"})},
       {V4(42)},
       {"8.8.8.8", "eth0", "10.1.0.2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectFrom(AdaptersFromLinks(c.links, c.routes, DnsConfig{})), c.want) << c.what;
  }
}

TEST(AdaptersFromLinksTest, DnsServersFollowTheLinks) {
  DnsConfig dns;
  // The key is the interface index, so this server belongs to wlan0, which is link 3 below.
  dns.per_link[3] = {ParseSockaddr("192.168.1.1")};
  dns.per_link[2] = {ParseSockaddr("10.1.0.1")};
  dns.global = {ParseSockaddr("127.0.0.53")};
  // The routed link's own server comes first, though the other card has the lower index.
  auto adapters = AdaptersFromLinks({Lo(), Nic(2, "eth0", {"10.1.0.2"}), Wifi(3, "wlan0")},
                                    {V4(3, 600)}, dns);
  // The routed link moves to the front and the others keep their index order: 3, then 1 and 2. The
  // size has to be asserted because the lines below index into the vector.
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].friendly_name, "wlan0");
  EXPECT_EQ(Texts(adapters[0].dns_servers), (Strings{"192.168.1.1", "127.0.0.53"}));
  EXPECT_EQ(adapters[1].friendly_name, "lo");
  EXPECT_EQ(adapters[2].friendly_name, "eth0");
  // wlan0 has no address of its own: the local address comes from the other card.
  EXPECT_EQ(DetectFrom(adapters), (Info{"192.168.1.1", "wlan0", "10.1.0.2"}));
}

// Covers the separators and the lines that must be skipped. A comment, an unparsable address or a
// nameserver line without a value does not end the parse, so the last line is still reached even
// without a line feed.
TEST(DnsSourcesTest, ResolvConf) {
  const char* text =
      "# Generated\n"
      "search example.org\n"
      "nameserver 192.0.2.53\n"
      "nameserver\t2001:db8::53\n"
      "  nameserver fe80::1%eth0  \n"
      "#nameserver 9.9.9.9\n"
      "nameserver bogus\n"
      "nameserver\n"
      "options edns0\n"
      "nameserver 8.8.4.4";  // no final line feed
  // The zone in fe80::1%eth0 does not appear in the text, because an IP holds just the 16 address
  // bytes. Had the bogus line been kept as an entry, it would show here as "none".
  EXPECT_EQ(Texts(ParseResolvConf(text)),
            (Strings{"192.0.2.53", "2001:db8::53", "fe80::1", "8.8.4.4"}));
  EXPECT_TRUE(ParseResolvConf("").empty());
}

TEST(DnsSourcesTest, ServersForLinkPutsTheLinkFirstThenGlobalOnes) {
  DnsConfig config;
  config.per_link[2] = {ParseSockaddr("192.0.2.1"), ParseSockaddr("192.0.2.2")};
  config.global = {ParseSockaddr("192.0.2.2"), ParseSockaddr("9.9.9.9")};
  EXPECT_EQ(Texts(ServersForLink(config, 2)), (Strings{"192.0.2.1", "192.0.2.2", "9.9.9.9"}));
  EXPECT_EQ(Texts(ServersForLink(config, 3)), (Strings{"192.0.2.2", "9.9.9.9"}));
  EXPECT_TRUE(ServersForLink(DnsConfig{}, 1).empty());
}

// A stand-in for systemd-resolved on a direct (peer-to-peer) D-Bus connection.
struct ResolvedEntry {
  // Index 0 marks a server that belongs to no link; ReadResolvedDNS puts it in the global list.
  std::int32_t ifindex;
  std::int32_t family;
  // The raw address in network byte order. The length is not tied to the family, which lets a test
  // send a malformed entry.
  std::vector<std::uint8_t> bytes;
};

// Serves the resolve1 Manager object from a thread of its own, while the test thread makes
// blocking calls through Client(). The two sides share no bus object, just the two ends of a
// socket pair. The entries do not change after construction, so the server thread reads them
// without a lock; stop_ is the one member both threads use while running.
class FakeResolved {
 public:
  FakeResolved(std::vector<ResolvedEntry> entries, bool with_dns)
      : entries_(std::move(entries)), with_dns_(with_dns) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    // The thread starts after socketpair has filled fds_, since Serve reads fds_[0] right away. It
    // has to run before the client calls anything, because nobody else answers the handshake.
    server_ = std::thread([this] { Serve(); });
    EXPECT_GE(sd_bus_new(&client_), 0);
    // The bus takes over its descriptor and closes it, which is why the destructor has no close()
    // for either end.
    sd_bus_set_fd(client_, fds_[1], fds_[1]);
    EXPECT_GE(sd_bus_start(client_), 0);
  }
  ~FakeResolved() {
    // The client goes first, so the server loop sees the connection end. If it does not notice at
    // once, it reads stop_ after its wait of at most 50 ms. The join must come last and cannot be
    // left out: Serve uses the members through this, and destroying a joinable std::thread
    // terminates the program.
    sd_bus_flush_close_unref(client_);
    stop_ = true;
    server_.join();
  }
  sd_bus* Client() { return client_; }

 private:
  static int GetDNS(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
    // The vtable entries give offset 0, so userdata is exactly the pointer passed to
    // sd_bus_add_object_vtable.
    auto* self = static_cast<FakeResolved*>(userdata);
    // The value is an array of structs, each with two 32-bit integers and a byte array. The array
    // is opened and closed even when there are no entries, as an empty array is still a valid
    // value.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& e : self->entries_) {
      // The first negative result makes the remaining steps no-ops and is returned, which sd-bus
      // turns into an error reply.
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", e.ifindex, e.family);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', e.bytes.data(), e.bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  void Serve() {
    static const sd_bus_vtable kWithDNS[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("DNS", "a(iiay)", GetDNS, 0, 0),
        SD_BUS_VTABLE_END,
    };
    // Offers the same object path and interface under another property name. The connection
    // therefore works and only the read of DNS fails, which is the case ResolvedWithoutTheProperty
    // needs.
    static const sd_bus_vtable kWithout[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Domains", "a(iiay)", GetDNS, 0, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    sd_id128_t id;
    // A bus in server mode must present a 128-bit id during authentication; a random one will do,
    // as the client does not compare it with anything.
    sd_id128_randomize(&id);
    if (sd_bus_new(&bus) < 0) return;
    sd_bus_set_fd(bus, fds_[0], fds_[0]);
    sd_bus_set_server(bus, 1, id);
    sd_bus_set_anonymous(bus, 1);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_start(bus) >= 0 &&
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager",
                                 with_dns_ ? kWithDNS : kWithout, this) >= 0) {
      // A positive result means a message was handled and more may be queued, so the loop goes
      // straight on. Zero means idle, and the wait is capped at 50,000 microseconds so that stop_
      // is looked at again. A negative result, such as after the client has disconnected, ends the
      // loop.
      while (!stop_) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus, 50'000);
      }
    }
    // The slot holds a reference to the bus, so it is released first. If the start failed the slot
    // is still null, which the unref accepts.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::vector<ResolvedEntry> entries_;
  bool with_dns_;
  int fds_[2] = {-1, -1};
  // Atomic because the destructor sets it on the test thread while Serve polls it on the server
  // thread.
  std::atomic<bool> stop_{false};
  std::thread server_;
  sd_bus* client_ = nullptr;
};

TEST(DnsSourcesTest, ReadsSystemdResolvedServersPerLinkAndGlobal) {
  FakeResolved resolved(
      {
          {0, AF_INET, {9, 9, 9, 9}},
          {2, AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}},
          {2, AF_INET, {192, 0, 2, 1}},
          {2, AF_INET, {192, 0, 2, 1}},   // repeated
          {3, AF_INET, {1, 2, 3, 4, 5}},  // malformed: ignored
          {4, AF_UNIX, {1, 2, 3, 4}},     // unknown family: ignored
          {0, AF_INET6, {0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}},
      },
      true);
  auto config = ReadResolvedDNS(resolved.Client());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(Texts(config->global), (Strings{"9.9.9.9", "2606:4700::1111"}));
  // Asserted first because at(2) would throw on a missing key. Links 3 and 4 had nothing but
  // ignored entries, so they must get no key at all, not an empty list.
  ASSERT_EQ(config->per_link.count(2), 1u);
  EXPECT_EQ(Texts(config->per_link.at(2)), (Strings{"2001:db8::53", "192.0.2.1"}));
  EXPECT_EQ(config->per_link.count(3), 0u);
  EXPECT_EQ(config->per_link.count(4), 0u);
}

// A missing property has to surface as an error, not as an empty configuration. Just the prefix is
// compared, because the rest of the message is the D-Bus error text.
TEST(DnsSourcesTest, ResolvedWithoutTheProperty) {
  FakeResolved resolved({}, false);
  auto config = ReadResolvedDNS(resolved.Client());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("resolved: get DNS: "))
      << config.error().message();
}

TEST(ListAdaptersTest, HostHasItsLoopback) {
  auto adapters = ListAdapters();
  ASSERT_TRUE(adapters) << adapters.error().message();
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const Adapter& a) { return a.friendly_name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->if_type, kIfTypeLoopback);
  EXPECT_FALSE(IsPhysicalAdapter(*lo));
}

TEST(ListAdaptersTest, LinksAndAddressesInANamespace) {
  std::string why;
  auto ns = test::NetNamespace::Create(&why);
  // A namespace may be unavailable where the test runs, so that case skips the test with the
  // reason from Create and does not fail it.
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(ns->Ip("link add orvd0 type veth peer name orvd1"));
  ASSERT_TRUE(ns->Ip("link set orvd0 up"));
  // A veth has carrier only when both ends are up. Without this line orvd0 would not reach the
  // kOperUp state expected below.
  ASSERT_TRUE(ns->Ip("link set orvd1 up"));
  ASSERT_TRUE(ns->Ip("addr add 10.77.0.1/24 dev orvd0"));
  ASSERT_TRUE(ns->Ip("addr add 10.77.0.9/24 dev orvd0"));
  // With nodad the kernel skips duplicate address detection, so the address is usable at once and
  // not tentative while the test reads it.
  ASSERT_TRUE(ns->Ip("-6 addr add 2001:db8:77::1/64 dev orvd0 nodad"));
  ASSERT_TRUE(ns->Ip("tuntap add dev orvt0 mode tun"));

  // Starts as a failure, so a callback that does not run is reported as "not run" and not mistaken
  // for an empty list.
  Result<std::vector<LinkRecord>> links = Fail(Error("not run"));
  Info info;
  ns->Run([&] {
    links = ReadLinks();
    info = Detect();
  });
  ASSERT_TRUE(links) << links.error().message();
  // Returns a pointer into links, valid as long as that vector is not changed, or null if there is
  // no such link.
  auto find = [&](const std::string& name) -> const LinkRecord* {
    for (const auto& l : *links) {
      if (l.name == name) return &l;
    }
    return nullptr;
  };
  const LinkRecord* lo = find("lo");
  const LinkRecord* veth = find("orvd0");
  const LinkRecord* tun = find("orvt0");
  ASSERT_TRUE(lo && veth && tun);
  EXPECT_EQ(lo->arp_type, ARPHRD_LOOPBACK);
  EXPECT_EQ(Texts(lo->addresses), (Strings{"127.0.0.1", "::1"}));
  EXPECT_EQ(veth->kind, "veth");
  EXPECT_EQ(veth->arp_type, ARPHRD_ETHER);
  EXPECT_TRUE(veth->parent_dev.empty());
  // Three addresses are compared and the rest ignored, because the kernel adds an fe80:: address
  // of its own to a link that is up.
  auto veth_addrs = Texts(veth->addresses);
  EXPECT_EQ(std::vector<std::string>(veth_addrs.begin(), veth_addrs.begin() + 3),
            (Strings{"10.77.0.1", "10.77.0.9", "2001:db8:77::1"}));
  EXPECT_EQ(tun->kind, "tun");
  EXPECT_TRUE(std::is_sorted(links->begin(), links->end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; }));

  Adapter veth_adapter = AdapterFromLink(*veth, {});
  EXPECT_EQ(veth_adapter.oper_status, kOperUp);
  EXPECT_FALSE(IsPhysicalAdapter(veth_adapter));
  // Nothing in the namespace is physical: detection falls back to the defaults.
  EXPECT_EQ(info, (Info{"8.8.8.8", "", ""}));
}

// Follows the uplink through route changes in one namespace. The interfaces are both veths, so
// whichever is named got there through its default route and not through being a card.
TEST(ListAdaptersTest, TheDefaultRouteNamesTheUplinkInANamespace) {
  std::string why;
  auto ns = test::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  for (const char* pair : {"orva", "orvb"}) {
    ASSERT_TRUE(ns->Ip(fmt::format("link add {}0 type veth peer name {}1", pair, pair)));
    ASSERT_TRUE(ns->Ip(fmt::format("link set {}1 up", pair)));
    ASSERT_TRUE(ns->Ip(fmt::format("link set {}0 up", pair)));
  }
  ASSERT_TRUE(ns->Ip("addr add 10.77.0.2/24 dev orva0"));
  ASSERT_TRUE(ns->Ip("addr add 10.78.0.2/24 dev orvb0"));
  ASSERT_TRUE(ns->Ip("route add default via 10.77.0.1 metric 100"));
  ASSERT_TRUE(ns->Ip("route add default via 10.78.0.1 metric 50"));
  ASSERT_TRUE(ns->Ip("route add default via 10.77.0.1 table 100"));  // not the main table
  // This route has the lowest metric, 10, but leads to no interface. It must not appear among the
  // default routes or take the choice away from orvb0.
  ASSERT_TRUE(ns->Ip("route add unreachable default metric 10"));

  // Takes routes, link indexes and the detection result in one visit to the namespace, so they
  // describe the same state.
  auto read = [&] {
    struct Seen {
      Result<std::vector<DefaultRoute>> routes = Fail(Error("not run"));
      std::map<std::string, int> index;
      Info info;
    } seen;
    ns->Run([&] {
      seen.routes = ReadDefaultRoutes();
      if (auto links = ReadLinks()) {
        for (const auto& l : *links) seen.index[l.name] = l.index;
      }
      seen.info = Detect();
    });
    return seen;
  };
  // Sorts the routes, so the comparison does not depend on the order in which the kernel lists
  // them.
  auto routes_of = [](const std::vector<DefaultRoute>& routes) {
    std::vector<std::tuple<int, int, std::uint32_t>> out;
    for (const auto& r : routes) out.emplace_back(r.family, r.ifindex, r.metric);
    std::sort(out.begin(), out.end());
    return out;
  };

  auto seen = read();
  ASSERT_TRUE(seen.routes) << seen.routes.error().message();
  // A name that was not read yields index 0 from the map's operator[], and the assertion below
  // catches it, since real interface indexes start at 1.
  const int a = seen.index["orva0"], b = seen.index["orvb0"];
  ASSERT_TRUE(a > 0 && b > 0);
  EXPECT_EQ(routes_of(*seen.routes),
            (std::vector<std::tuple<int, int, std::uint32_t>>{{AF_INET, a, 100}, {AF_INET, b, 50}}));
  EXPECT_EQ(seen.info.BindInterface, "orvb0");
  EXPECT_EQ(seen.info.LocalIP, "10.78.0.2");

  // The uplink moves: the route over orvb0 goes.
  ASSERT_TRUE(ns->Ip("route del default via 10.78.0.1 metric 50"));
  seen = read();
  EXPECT_EQ(seen.info.BindInterface, "orva0");
  EXPECT_EQ(seen.info.LocalIP, "10.77.0.2");

  // A multipath route names each next hop; an IPv6 default route counts too.
  ASSERT_TRUE(ns->Ip("route del default via 10.77.0.1 metric 100"));
  // One route with two next hops must give two records, both with metric 7.
  ASSERT_TRUE(ns->Ip("route add default metric 7 nexthop via 10.77.0.1 dev orva0 "
                     "nexthop via 10.78.0.1 dev orvb0"));
  ASSERT_TRUE(ns->Ip("-6 addr add 2001:db8:78::2/64 dev orvb0 nodad"));
  ASSERT_TRUE(ns->Ip("-6 route add default via 2001:db8:78::1 dev orvb0 metric 5"));
  seen = read();
  ASSERT_TRUE(seen.routes) << seen.routes.error().message();
  EXPECT_EQ(routes_of(*seen.routes),
            (std::vector<std::tuple<int, int, std::uint32_t>>{
                {AF_INET, a, 7}, {AF_INET, b, 7}, {AF_INET6, b, 5}}));
  // The IPv6 route has the lower metric, 5 against 7, but IPv4 still goes first. The two next hops
  // tie at 7, and the first one, orva0, is named.
  EXPECT_EQ(seen.info.BindInterface, "orva0");
}

}  // namespace
}  // namespace orvel::netdetect
