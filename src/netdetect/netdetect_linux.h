// The Linux sources of the adapter records: links from rtnetlink, DNS servers from
// systemd-resolved or resolv.conf. Declared here for the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include "base/error.h"
#include "netdetect/netdetect.h"

namespace orvel::netdetect {

// DNS servers: per link index, and global ones that serve every link.
struct DnsConfig {
  std::map<int, std::vector<sockaddr_storage>> per_link;
  std::vector<sockaddr_storage> global;
};

// What rtnetlink (and sysfs, where it says nothing) tells about one link.
struct LinkRecord {
  int index = 0;
  std::string name;
  unsigned short arp_type = 0;  // ARPHRD_*
  unsigned flags = 0;           // IFF_*
  std::uint8_t oper_state = 0;  // IF_OPER_*
  std::string kind;             // IFLA_INFO_KIND ("veth", "bridge", "tun", ...), empty for none
  std::string parent_bus;       // bus of the device behind the link ("pci", "usb", ...), if any
  std::string parent_dev;       // that device's name
  bool wireless = false;
  std::vector<sockaddr_storage> addresses;  // unicast addresses in the kernel's order
  bool default_route = false;  // a default route of the main table leaves through it
};

// The adapter record of a link: Ethernet backed by a bus device and wireless links are physical;
// so is an Ethernet-type link without a device (bridge, bond, VLAN, veth, macvlan) that carries a
// default route, as a bridged host's or a container's uplink does. Loopback, tun and other links
// without a device and without the default route are marked virtual.
Adapter AdapterFromLink(const LinkRecord& link, std::vector<sockaddr_storage> dns_servers);

// The links of the calling thread's network namespace, in index order, with their addresses.
Result<std::vector<LinkRecord>> ReadLinks();

// A unicast default route of the main routing table.
struct DefaultRoute {
  int family = AF_INET;      // AF_INET or AF_INET6
  int ifindex = 0;           // the link it leaves through
  std::uint32_t metric = 0;  // RTA_PRIORITY; lower wins
};

// The default routes of the calling thread's network namespace (one per next hop of a multipath
// route). Unreachable, blackhole and prohibit defaults and those of other tables are left out.
Result<std::vector<DefaultRoute>> ReadDefaultRoutes();

// The adapters in the order detection walks them: the links that carry a default route first
// (IPv4 before IPv6, then by metric), then every other link in index order. The first physical
// adapter that is up names the interface, so the uplink the system routes through is preferred
// to a physical link that merely is up.
std::vector<Adapter> AdaptersFromLinks(std::vector<LinkRecord> links,
                                       const std::vector<DefaultRoute>& routes,
                                       const DnsConfig& dns);

// The servers of one link: its own, then the global ones (without repeats).
std::vector<sockaddr_storage> ServersForLink(const DnsConfig& config, int index);

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<sockaddr_storage> ParseResolvConf(std::string_view text);

// The DNS servers systemd-resolved uses (its Manager's DNS property) over `bus`.
Result<DnsConfig> ReadResolvedDNS(sd_bus* bus);

// systemd-resolved over the system bus when it runs, else /run/systemd/resolve/resolv.conf, else
// /etc/resolv.conf (as global servers). Empty when none can be read.
DnsConfig ReadSystemDNS();

}  // namespace orvel::netdetect
