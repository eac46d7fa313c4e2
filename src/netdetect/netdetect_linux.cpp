// Adapter records from rtnetlink.
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "netdetect/netdetect_linux.h"
#include "netutil/netlink_linux.h"

namespace orvel::netdetect {

namespace {

// Turns the kernel's link, address and route dumps into the ordered adapter list that detection
// walks. ListAdapters first runs ReadLinks, which merges link and address messages by interface
// index and then adds sysfs facts, and next ReadDefaultRoutes. AdaptersFromLinks ranks the links
// by those routes, marks the ones that carry a default route and only then calls AdapterFromLink,
// because the description written there depends on that mark. The description is more than display
// text: the word "virtual" in it keeps an Ethernet link from counting as physical.
int OperStatus(std::uint8_t oper_state, unsigned flags) {
  switch (oper_state) {
    case IF_OPER_UP:
      return kOperUp;
    case IF_OPER_DOWN:
      return kOperDown;
    case IF_OPER_LOWERLAYERDOWN:
      return kOperLowerLayerDown;
    case IF_OPER_TESTING:
      return 3;
    case IF_OPER_DORMANT:
      return kOperDormant;
    case IF_OPER_NOTPRESENT:
      return kOperNotPresent;
    default:
      // Drivers without carrier reporting leave the state unknown; up and running counts as up.
      return (flags & IFF_UP) && (flags & IFF_RUNNING) ? kOperUp : kOperUnknown;
  }
}

// The wireless flag is tested before the ARP type because Wi-Fi interfaces usually report
// ARPHRD_ETHER too and would otherwise come out as Ethernet. ARPHRD_NONE is grouped with the
// tunnels since tun devices, which have no link-layer header, report it.
std::uint32_t IfType(const LinkRecord& link) {
  if (link.wireless) return kIfTypeWireless;
  switch (link.arp_type) {
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    case ARPHRD_PPP:
      return kIfTypePpp;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

// sysfs shows the links of the namespace it was mounted in; an entry counts only when its index
// matches, so that a same-named link of another namespace is not mistaken for this one.
bool SysfsLinkMatches(const std::filesystem::path& dir, int index) {
  // A missing or unreadable ifindex file makes the extraction fail, which counts as no match.
  std::ifstream in(dir / "ifindex");
  int sys_index = 0;
  return static_cast<bool>(in >> sys_index) && sys_index == index;
}

// Needs the name and index already filled in, so ReadLinks calls it after its dumps. A link that
// sysfs cannot confirm keeps just what netlink said about it.
void AddSysfsFacts(LinkRecord& link) {
  std::filesystem::path dir = std::filesystem::path("/sys/class/net") / link.name;
  std::error_code ec;
  // An empty name would leave the path at the directory of all links, and a slash would make it
  // point at some other entry.
  if (link.name.empty() || link.name.find('/') != std::string::npos ||
      !SysfsLinkMatches(dir, link.index)) {
    return;
  }
  // The error_code overloads turn a failed check into false instead of an exception.
  link.wireless = std::filesystem::exists(dir / "wireless", ec) ||
                  std::filesystem::exists(dir / "phy80211", ec);
  // Sysfs is the fallback here: a parent device named by netlink is kept. The last part of the
  // symlink target is the device name, so a target ending in "/0000:03:00.0" gives "0000:03:00.0".
  if (link.parent_dev.empty() && std::filesystem::exists(dir / "device", ec)) {
    auto target = std::filesystem::read_symlink(dir / "device", ec);
    // The placeholder keeps parent_dev non-empty when the symlink cannot be read. AdapterFromLink
    // tests exactly that to tell a device-backed link from a virtual one.
    link.parent_dev = ec ? "device" : target.filename().string();
    auto subsystem = std::filesystem::read_symlink(dir / "device" / "subsystem", ec);
    link.parent_bus = ec ? "bus" : subsystem.filename().string();
  }
}

// The address bytes are copied as they come, already in network order, and the port stays 0.
// Another family or too short an attribute leaves AF_UNSPEC, which ReadLinks uses to drop the
// address.
sockaddr_storage MakeSockaddr(int family, const netlink::Attr& attr) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNSPEC;
  if (family == AF_INET && attr.data.size() >= 4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, attr.data.data(), 4);
    std::memcpy(&ss, &in, sizeof(in));
  } else if (family == AF_INET6 && attr.data.size() >= 16) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, attr.data.data(), 16);
    std::memcpy(&ss, &in6, sizeof(in6));
  }
  return ss;
}

}  // namespace

// The branches run from the strongest evidence to the weakest. Bus "pci" and device "0000:03:00.0"
// give "pci device 0000:03:00.0", whatever the routes say.
Adapter AdapterFromLink(const LinkRecord& link, std::vector<sockaddr_storage> dns_servers) {
  Adapter a;
  a.if_type = IfType(link);
  a.oper_status = OperStatus(link.oper_state, link.flags);
  a.friendly_name = link.name;
  if (!link.parent_dev.empty()) {
    a.description = fmt::format("{} device {}", link.parent_bus, link.parent_dev);
  } else if (link.wireless) {
    a.description = "wireless";
  } else if (link.default_route && link.arp_type == ARPHRD_ETHER) {
    // The host's traffic leaves through it: a bridge or bond over the real ports, a VLAN, or a
    // container's veth. Its ports, if any, carry no addresses of their own.
    a.description = fmt::format("{} with the default route", link.kind.empty() ? "link" : link.kind);
  } else {
    // IsPhysicalAdapter looks for this word, so changing it would let such Ethernet links pass as
    // physical. A veth without a default route becomes "virtual veth".
    a.description = fmt::format("virtual {}", link.kind.empty() ? "link" : link.kind);
  }
  a.dns_servers = std::move(dns_servers);
  a.unicast_addresses = link.addresses;
  return a;
}

// Links are dumped before addresses so that each address finds a record to join. A failure of
// either dump fails the whole call.
Result<std::vector<LinkRecord>> ReadLinks() {
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock) return Failf("netlink socket: {}", netlink::ErrnoText(sock.error()));

  // Keyed by interface index, which serves the address lookup below and also yields the result in
  // index order.
  std::map<int, LinkRecord> links;
  netlink::Request link_req(RTM_GETLINK, NLM_F_DUMP);
  link_req.Append(ifinfomsg{});
  auto res = sock->Call(link_req, [&](const nlmsghdr* msg) {
    // The length check must come before the copy, which reads a full ifinfomsg from the message.
    if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    ifinfomsg ifi;
    std::memcpy(&ifi, NLMSG_DATA(msg), sizeof(ifi));
    LinkRecord link;
    link.index = ifi.ifi_index;
    link.arp_type = ifi.ifi_type;
    link.flags = ifi.ifi_flags;
    for (const auto& attr : netlink::ParseAttrs(msg, sizeof(ifinfomsg))) {
      switch (attr.type) {
        case IFLA_IFNAME:
          link.name = std::string(attr.String());
          break;
        case IFLA_OPERSTATE:
          attr.Get(&link.oper_state);
          break;
        case IFLA_PARENT_DEV_NAME:
          link.parent_dev = std::string(attr.String());
          break;
        case IFLA_PARENT_DEV_BUS_NAME:
          link.parent_bus = std::string(attr.String());
          break;
        case IFLA_LINKINFO:
          for (const auto& info : netlink::ParseNested(attr)) {
            if (info.type == IFLA_INFO_KIND) link.kind = std::string(info.String());
          }
          break;
        default:
          break;
      }
    }
    links[link.index] = std::move(link);
  });
  if (!res) return Failf("RTM_GETLINK: {}", netlink::ErrnoText(res.error()));

  netlink::Request addr_req(RTM_GETADDR, NLM_F_DUMP);
  addr_req.Append(ifaddrmsg{});
  res = sock->Call(addr_req, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    ifaddrmsg ifa;
    std::memcpy(&ifa, NLMSG_DATA(msg), sizeof(ifa));
    auto it = links.find(static_cast<int>(ifa.ifa_index));
    // An address whose link was not in the earlier dump, for example one created in between, is
    // dropped.
    if (it == links.end()) return;
    const netlink::Attr* local = nullptr;
    const netlink::Attr* address = nullptr;
    auto attrs = netlink::ParseAttrs(msg, sizeof(ifaddrmsg));
    for (const auto& attr : attrs) {
      if (attr.type == IFA_LOCAL) local = &attr;
      if (attr.type == IFA_ADDRESS) address = &attr;
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always this host's address.
    const netlink::Attr* own = local ? local : address;
    if (!own) return;
    auto sa = MakeSockaddr(ifa.ifa_family, *own);
    if (sa.ss_family != AF_UNSPEC) it->second.addresses.push_back(sa);
  });
  if (!res) return Failf("RTM_GETADDR: {}", netlink::ErrnoText(res.error()));

  std::vector<LinkRecord> out;
  out.reserve(links.size());
  for (auto& [index, link] : links) {
    AddSysfsFacts(link);
    out.push_back(std::move(link));
  }
  return out;
}

// Runs one dump per address family and collects both into one list. If either fails, the routes
// already gathered are discarded with it.
Result<std::vector<DefaultRoute>> ReadDefaultRoutes() {
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock) return Failf("netlink socket: {}", netlink::ErrnoText(sock.error()));
  std::vector<DefaultRoute> routes;
  for (int family : {AF_INET, AF_INET6}) {
    netlink::Request req(RTM_GETROUTE, NLM_F_DUMP);
    rtmsg rtm{};
    rtm.rtm_family = static_cast<unsigned char>(family);
    req.Append(rtm);
    auto res = sock->Call(req, [&](const nlmsghdr* msg) {
      if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      rtmsg r;
      std::memcpy(&r, NLMSG_DATA(msg), sizeof(r));
      if (r.rtm_family != family || r.rtm_dst_len != 0 || r.rtm_type != RTN_UNICAST) return;
      // The header field has only 8 bits, so RTA_TABLE, when present, replaces it with the full
      // table number. The table test therefore waits until the attributes are read. A route
      // without RTA_PRIORITY keeps metric 0.
      std::uint32_t table = r.rtm_table;
      std::uint32_t metric = 0;
      int oif = 0;
      std::vector<int> hops;
      for (const auto& attr : netlink::ParseAttrs(msg, sizeof(rtmsg))) {
        switch (attr.type) {
          case RTA_TABLE:
            attr.Get(&table);
            break;
          case RTA_PRIORITY:
            attr.Get(&metric);
            break;
          case RTA_OIF:
            attr.Get(&oif);
            break;
          case RTA_MULTIPATH: {
            // A list of rtnexthop records, each followed by its own attributes.
            std::size_t at = 0;
            while (at + sizeof(rtnexthop) <= attr.data.size()) {
              rtnexthop hop;
              std::memcpy(&hop, attr.data.data() + at, sizeof(hop));
              // A length shorter than the header is malformed, and a length of 0 would keep the
              // loop at the same offset forever.
              if (hop.rtnh_len < sizeof(rtnexthop)) break;
              if ((hop.rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0) {
                hops.push_back(hop.rtnh_ifindex);
              }
              // The record length covers the header and its attributes. An 8-byte rtnexthop with
              // an 8-byte IPv4 gateway attribute has length 16, so the next record starts 16 bytes
              // on.
              at += RTNH_ALIGN(hop.rtnh_len);
            }
            break;
          }
          default:
            break;
        }
      }
      if (table != RT_TABLE_MAIN) return;
      // A single-hop route names its link in RTA_OIF and a multipath one in its hop list; both end
      // up in the same list, sharing the route's metric.
      if (oif != 0) hops.insert(hops.begin(), oif);
      for (int index : hops) {
        routes.push_back(DefaultRoute{.family = family, .ifindex = index, .metric = metric});
      }
    });
    if (!res) return Failf("RTM_GETROUTE: {}", netlink::ErrnoText(res.error()));
  }
  return routes;
}

// Takes the links by value because it reorders and marks them.
std::vector<Adapter> AdaptersFromLinks(std::vector<LinkRecord> links,
                                       const std::vector<DefaultRoute>& routes,
                                       const DnsConfig& dns) {
  // Each link's best default route as (family rank, metric); links without one sort after.
  std::map<int, std::pair<int, std::uint32_t>> best;
  for (const auto& route : routes) {
    // Pairs compare by family first, so IPv4 with metric 600, (0, 600), beats IPv6 with metric
    // 100, (1, 100). When a link has several default routes, the smallest pair is kept.
    std::pair<int, std::uint32_t> rank{route.family == AF_INET ? 0 : 1, route.metric};
    auto [it, inserted] = best.emplace(route.ifindex, rank);
    if (!inserted && rank < it->second) it->second = rank;
  }
  // Rank 2 is above both families, so the metric of 0 never lifts a link without a route over one
  // that has it.
  constexpr std::pair<int, std::uint32_t> kNone{2, 0};
  auto rank_of = [&](const LinkRecord& link) {
    auto it = best.find(link.index);
    return it == best.end() ? kNone : it->second;
  };
  std::stable_sort(links.begin(), links.end(), [&](const LinkRecord& a, const LinkRecord& b) {
    // The index settles equal ranks, which also puts all links without a default route in index
    // order.
    return std::pair(rank_of(a), a.index) < std::pair(rank_of(b), b.index);
  });
  std::vector<Adapter> adapters;
  adapters.reserve(links.size());
  for (auto& link : links) {
    // Must be set before the next call, which reads it to decide whether a deviceless Ethernet
    // link is described as virtual.
    link.default_route = best.contains(link.index);
    adapters.push_back(AdapterFromLink(link, ServersForLink(dns, link.index)));
  }
  return adapters;
}

// Only a failed link listing is an error here. ReadSystemDNS reports no failure, so missing DNS
// data merely leaves the adapters without servers.
Result<std::vector<Adapter>> ListAdapters() {
  auto links = ReadLinks();
  if (!links) return Fail(links.error());
  // Without the routes, the links keep their index order and only physical devices count.
  auto routes = ReadDefaultRoutes();
  return AdaptersFromLinks(std::move(*links), routes ? *routes : std::vector<DefaultRoute>{},
                           ReadSystemDNS());
}

}  // namespace orvel::netdetect
