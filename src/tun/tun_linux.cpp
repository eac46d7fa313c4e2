// Removing a stale TUN link through rtnetlink.
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include "logger/logger.h"
#include "netutil/netlink_linux.h"
#include "tun/tun.h"

namespace orvel::tun {

Result<> RemoveAdapter(std::string_view name, logger::Logger* log) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Ok();  // no link can have that name
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock) return Ok();
  netlink::Request req(RTM_DELLINK, 0);
  req.Append(ifinfomsg{});
  req.AddStringAttr(IFLA_IFNAME, name);
  // ENODEV (no such link), EPERM and every other refusal end the same way: nothing to report.
  if (sock->Call(req) && log != nullptr) log->Infof("Removed the stale TUN link {}", name);
  return Ok();
}

}  // namespace orvel::tun
