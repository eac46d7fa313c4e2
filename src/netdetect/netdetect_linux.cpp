// Adapter records from rtnetlink.
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "netdetect/netdetect_linux.h"
#include "netutil/netlink_linux.h"

namespace orvel::netdetect {

namespace {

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
  std::ifstream in(dir / "ifindex");
  int sys_index = 0;
  return static_cast<bool>(in >> sys_index) && sys_index == index;
}

void AddSysfsFacts(LinkRecord& link) {
  std::filesystem::path dir = std::filesystem::path("/sys/class/net") / link.name;
  std::error_code ec;
  if (link.name.empty() || link.name.find('/') != std::string::npos ||
      !SysfsLinkMatches(dir, link.index)) {
    return;
  }
  link.wireless = std::filesystem::exists(dir / "wireless", ec) ||
                  std::filesystem::exists(dir / "phy80211", ec);
  if (link.parent_dev.empty() && std::filesystem::exists(dir / "device", ec)) {
    auto target = std::filesystem::read_symlink(dir / "device", ec);
    link.parent_dev = ec ? "device" : target.filename().string();
    auto subsystem = std::filesystem::read_symlink(dir / "device" / "subsystem", ec);
    link.parent_bus = ec ? "bus" : subsystem.filename().string();
  }
}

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

Adapter AdapterFromLink(const LinkRecord& link, std::vector<sockaddr_storage> dns_servers) {
  Adapter a;
  a.if_type = IfType(link);
  a.oper_status = OperStatus(link.oper_state, link.flags);
  a.friendly_name = link.name;
  if (!link.parent_dev.empty()) {
    a.description = fmt::format("{} device {}", link.parent_bus, link.parent_dev);
  } else if (link.wireless) {
    a.description = "wireless";
  } else {
    a.description = fmt::format("virtual {}", link.kind.empty() ? "link" : link.kind);
  }
  a.dns_servers = std::move(dns_servers);
  a.unicast_addresses = link.addresses;
  return a;
}

Result<std::vector<LinkRecord>> ReadLinks() {
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock) return Failf("netlink socket: {}", netlink::ErrnoText(sock.error()));

  std::map<int, LinkRecord> links;
  netlink::Request link_req(RTM_GETLINK, NLM_F_DUMP);
  link_req.Append(ifinfomsg{});
  auto res = sock->Call(link_req, [&](const nlmsghdr* msg) {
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

Result<std::vector<Adapter>> ListAdapters() {
  auto links = ReadLinks();
  if (!links) return Fail(links.error());
  DnsConfig dns = ReadSystemDNS();
  std::vector<Adapter> adapters;
  adapters.reserve(links->size());
  for (const auto& link : *links) {
    adapters.push_back(AdapterFromLink(link, ServersForLink(dns, link.index)));
  }
  return adapters;
}

}  // namespace orvel::netdetect
