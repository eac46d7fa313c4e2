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
};

// The adapter record of a link: Ethernet backed by a bus device and wireless links are physical;
// loopback, bridges, veth, tun, dummy and other links without a device are marked virtual.
Adapter AdapterFromLink(const LinkRecord& link, std::vector<sockaddr_storage> dns_servers);

// The links of the calling thread's network namespace, in index order, with their addresses.
Result<std::vector<LinkRecord>> ReadLinks();

// DNS servers: per link index, and global ones that serve every link.
struct DnsConfig {
  std::map<int, std::vector<sockaddr_storage>> per_link;
  std::vector<sockaddr_storage> global;
};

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
