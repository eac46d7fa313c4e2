// DNS servers from systemd-resolved (over D-Bus) or from resolv.conf.
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/file.h"
#include "netdetect/netdetect_linux.h"
#include "netutil/netlink_linux.h"

namespace orvel::netdetect {

namespace {

// In microseconds, so two seconds: the longest ReadSystemDNS waits for a bus reply before it falls
// back to the files.
constexpr std::uint64_t kBusTimeoutUsec = 2'000'000;

// Compares the address bytes only, not port or scope. An entry that is neither IPv4 nor IPv6
// equals nothing, not even itself.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto ia = SockaddrToIP(a);
  auto ib = SockaddrToIP(b);
  return ia && ib && *ia == *ib;
}

void AppendUnique(std::vector<sockaddr_storage>& out, const sockaddr_storage& sa) {
  for (const auto& have : out) {
    if (SameAddress(have, sa)) return;
  }
  out.push_back(sa);
}

// Returns a copy, so the caller can free `error` afterwards. sd-bus reports failures as negative
// errno values, hence the sign change.
std::string BusErrorText(int r, const sd_bus_error& error) {
  if (error.message != nullptr) return error.message;
  return netlink::ErrnoText(-r);
}

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

}  // namespace

std::vector<sockaddr_storage> ServersForLink(const DnsConfig& config, int index) {
  std::vector<sockaddr_storage> out;
  if (auto it = config.per_link.find(index); it != config.per_link.end()) {
    for (const auto& sa : it->second) AppendUnique(out, sa);
  }
  for (const auto& sa : config.global) AppendUnique(out, sa);
  return out;
}

std::vector<sockaddr_storage> ParseResolvConf(std::string_view text) {
  std::vector<sockaddr_storage> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line feed gives npos; emptying `text` then ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::istringstream words{std::string(line)};
    std::string key, value;
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    // A zone suffix ("fe80::1%eth0") is not part of the address.
    if (auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    // ParseSockaddr signals unreadable text with AF_UNSPEC, and such lines are dropped. Repeats
    // stay in here; ServersForLink filters them out.
    auto sa = ParseSockaddr(value);
    if (sa.ss_family != AF_UNSPEC) out.push_back(sa);
  }
  return out;
}

// The property is an array of (interface index, family, address bytes) structs, read strictly in
// that order because the message is a forward-only cursor.
Result<DnsConfig> ReadResolvedDNS(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_get_property(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                              "org.freedesktop.resolve1.Manager", "DNS", &error, &raw, "a(iiay)");
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
  if (r < 0) {
    auto text = BusErrorText(r, error);
    sd_bus_error_free(&error);
    return Failf("resolved: get DNS: {}", text);
  }
  auto bad_reply = [](int code) {
    return Failf("resolved: read DNS: {}", netlink::ErrnoText(-code));
  };
  DnsConfig config;
  if ((r = sd_bus_message_enter_container(reply.get(), 'a', "(iiay)")) < 0) return bad_reply(r);
  // Positive means a struct was entered, zero the end of the array and negative an error, which
  // the check after the loop picks up.
  while ((r = sd_bus_message_enter_container(reply.get(), 'r', "iiay")) > 0) {
    int32_t ifindex = 0, family = 0;
    const void* data = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(reply.get(), "ii", &ifindex, &family)) < 0) return bad_reply(r);
    if ((r = sd_bus_message_read_array(reply.get(), 'y', &data, &size)) < 0) return bad_reply(r);
    // The struct is left before its content is judged, so the `continue` for an unsupported entry
    // finds the cursor at the next one.
    if ((r = sd_bus_message_exit_container(reply.get())) < 0) return bad_reply(r);
    sockaddr_storage ss{};
    // The length must match the family before the copy, since `data` points at just `size` bytes
    // inside the message.
    if (family == AF_INET && size == 4) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_addr, data, 4);
      std::memcpy(&ss, &in, sizeof(in));
    } else if (family == AF_INET6 && size == 16) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      std::memcpy(&in6.sin6_addr, data, 16);
      std::memcpy(&ss, &in6, sizeof(in6));
    } else {
      continue;
    }
    // Index 0 marks a server that belongs to no particular link.
    if (ifindex == 0) {
      AppendUnique(config.global, ss);
    } else {
      AppendUnique(config.per_link[ifindex], ss);
    }
  }
  if (r < 0) return bad_reply(r);
  if ((r = sd_bus_message_exit_container(reply.get())) < 0) return bad_reply(r);
  return config;
}

// The first source that answers wins, even when it lists no servers: an empty reply from resolved
// does not lead on to the files. If none can be read, the result is an empty config.
DnsConfig ReadSystemDNS() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) >= 0) {
    std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kBusTimeoutUsec);
    if (auto config = ReadResolvedDNS(bus.get())) return std::move(*config);
  }
  // resolved's own list of upstream servers (when it runs but the bus cannot be used), then the
  // classic file.
  for (const char* path : {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}) {
    if (auto text = ReadWholeFile(path)) {
      DnsConfig config;
      config.global = ParseResolvConf(*text);
      return config;
    }
  }
  return {};
}

}  // namespace orvel::netdetect
