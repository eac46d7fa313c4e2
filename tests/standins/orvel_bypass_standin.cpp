// Stand-in for the bypass proxy, used only by tests. It accepts the command line the service gives
// the real proxy (the strategy options followed by -i <address> -p <port> -x 1), rejects anything
// it does not know with exit code 1, and serves SOCKS5 CONNECT without authentication on the given
// address and port, so tests can pass real traffic through it.
//
// Like the real proxy, it cuts the first data segment that a client sends on a connection at the
// positions its split and disorder options name (-s/--split, -d/--disorder; disorder is treated as
// a plain split) and sends each part as a segment of its own: Nagle off, and each part written
// only once the one before has been acknowledged. A position is an offset with an optional base:
//   N       N bytes from the start of the segment; a negative N counts from its end
//   N+s     N bytes from the start of the host name in it (TLS server name or HTTP Host value)
//   N+se    ... from the end of the host name;  N+sm  ... from its middle  (+h is the same as +s)
// (anything after the base, such as a repeat count, is ignored). Positions of every option group
// count; a position relative to a host name is dropped when the segment carries none, and one
// outside the segment is dropped. Without a split option the segment is forwarded whole.
//
// Environment:
//   ORVEL_BYPASS_STANDIN_ARGS_FILE   write the received arguments there, one per line
//   ORVEL_BYPASS_STANDIN_EXIT_MS     exit after this many milliseconds ...
//   ORVEL_BYPASS_STANDIN_EXIT_CODE   ... with this code (default 1)
//   ORVEL_BYPASS_STANDIN_CRASH_MS    abort() after this many milliseconds
//   ORVEL_BYPASS_STANDIN_HOSTS       "name=address,name=address": how a SOCKS domain name is
//                                    resolved before the system is asked (for tests in network
//                                    namespaces without a resolver)
// The arguments file's path is UTF-8; the file holds the arguments as UTF-8 with LF line ends.
// It writes a few diagnostic lines to standard error and ends by the default action of SIGTERM; on
// Windows it runs until it is ended from outside (taskkill /F, TerminateProcess).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standin_platform.h"

namespace {

using standin::Socket;

// The real proxy's desync options and the listen options the service appends. Short options that
// take a value, attached ("-d1") or as the next argument ("-i 127.0.0.1"):
const std::set<char> kShortWithValue = {'d', 's', 'r', 'a', 'A', 'i', 'p', 'x', 'g', 'L',
                                        'u', 'T', 'K', 'H', 'j', 'V', 'R', 'o', 'q', 'f',
                                        't', 'O', 'l', 'e', 'n', 'Q', 'M', 'm'};
const std::set<char> kShortFlags = {'N', 'U', 'F', 'S', 'Y'};
// Long options that take a value ("--pf 443" or "--auto=none").
const std::set<std::string> kLongWithValue = {
    "pf",          "proto",     "disorder", "split",   "auto",         "ttl",
    "udp-fake",    "fake-data", "round",    "def-ttl", "auto-mode",    "cache-ttl",
    "timeout",     "hosts",     "ipset",    "oob",     "disoob",       "fake",
    "fake-offset", "oob-data",  "fake-sni", "tls-sni", "fake-tls-mod", "mod-http",
    "tlsrec",      "tlsminor",  "ip",       "port",    "debug"};
const std::set<std::string> kLongFlags = {"no-domain", "no-udp", "tfo", "md5sig", "drop-sack"};

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "OrvelBypass: %s\n", message.c_str());
  std::exit(1);
}

// Where a split option cuts the first data segment.
struct SplitPosition {
  enum class Base { kSegment, kNameStart, kNameMiddle, kNameEnd };
  long offset = 0;
  Base base = Base::kSegment;
};

// "N", "N+s", "N+se", "N+sm" (and +h for +s); nothing when the text is no position.
std::optional<SplitPosition> ParsePosition(const std::string& text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  const std::size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits || at - digits > 6) return std::nullopt;
  SplitPosition pos;
  pos.offset = std::strtol(text.substr(0, at).c_str(), nullptr, 10);
  if (at + 1 < text.size() && text[at] == '+' && (text[at + 1] == 's' || text[at + 1] == 'h')) {
    pos.base = SplitPosition::Base::kNameStart;
    if (at + 2 < text.size() && text[at + 2] == 'e') pos.base = SplitPosition::Base::kNameEnd;
    if (at + 2 < text.size() && text[at + 2] == 'm') pos.base = SplitPosition::Base::kNameMiddle;
  }
  return pos;
}

struct NameSpan {
  std::size_t start = 0;
  std::size_t size = 0;
};

std::size_t Be16(const unsigned char* p) { return static_cast<std::size_t>(p[0] << 8 | p[1]); }

// The server name of a TLS ClientHello that starts the segment.
std::optional<NameSpan> FindTlsName(const std::vector<unsigned char>& d) {
  // record header (5), handshake type and length (4), version (2), random (32)
  std::size_t at = 5 + 4 + 2 + 32;
  if (d.size() < at + 1 || d[0] != 0x16 || d[5] != 0x01) return std::nullopt;
  at += 1 + d[at];  // session id
  if (d.size() < at + 2) return std::nullopt;
  at += 2 + Be16(&d[at]);  // cipher suites
  if (d.size() < at + 1) return std::nullopt;
  at += 1 + d[at];  // compression methods
  if (d.size() < at + 2) return std::nullopt;
  const std::size_t end = std::min(d.size(), at + 2 + Be16(&d[at]));
  at += 2;
  while (at + 4 <= end) {
    const std::size_t type = Be16(&d[at]);
    const std::size_t size = Be16(&d[at + 2]);
    at += 4;
    if (at + size > end) return std::nullopt;
    // server_name: list length (2), name type (1, host name = 0), name length (2), name
    if (type == 0 && size >= 5 && d[at + 2] == 0) {
      const std::size_t name_size = Be16(&d[at + 3]);
      if (at + 5 + name_size > end) return std::nullopt;
      return NameSpan{at + 5, name_size};
    }
    at += size;
  }
  return std::nullopt;
}

// The value of the Host header of an HTTP request in the segment.
std::optional<NameSpan> FindHttpHost(const std::vector<unsigned char>& d) {
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  std::size_t at = text.find("\r\nHost:");
  if (at == std::string_view::npos) return std::nullopt;
  at += 7;
  while (at < text.size() && text[at] == ' ') ++at;
  std::size_t end = at;
  while (end < text.size() && text[end] != '\r' && text[end] != ':') ++end;
  if (end == at) return std::nullopt;
  return NameSpan{at, end - at};
}

// The cuts in a segment of `d.size()` bytes: ascending, each inside the segment, no repeats.
std::vector<std::size_t> CutsFor(const std::vector<SplitPosition>& positions,
                                 const std::vector<unsigned char>& d) {
  std::optional<NameSpan> name = FindTlsName(d);
  if (!name) name = FindHttpHost(d);
  std::vector<std::size_t> cuts;
  for (const auto& p : positions) {
    long base = 0;
    switch (p.base) {
      case SplitPosition::Base::kSegment:
        base = p.offset < 0 ? static_cast<long>(d.size()) : 0;
        break;
      case SplitPosition::Base::kNameStart:
        if (!name) continue;
        base = static_cast<long>(name->start);
        break;
      case SplitPosition::Base::kNameMiddle:
        if (!name) continue;
        base = static_cast<long>(name->start + name->size / 2);
        break;
      case SplitPosition::Base::kNameEnd:
        if (!name) continue;
        base = static_cast<long>(name->start + name->size);
        break;
    }
    const long cut = base + p.offset;
    if (cut > 0 && cut < static_cast<long>(d.size())) cuts.push_back(static_cast<std::size_t>(cut));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The split positions of the command line; set once in main before any connection is served.
std::vector<SplitPosition> g_positions;
// Names a SOCKS request may give, with the address each stands for.
std::map<std::string, std::string> g_hosts;

bool ReadFull(Socket fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    long r = standin::Receive(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(Socket fd, const void* buf, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    long w = standin::Send(fd, p, n, standin::kSendNoSignal);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends the first data segment of a connection to `upstream`, cut at the split positions: each
// part is a segment of its own, the next written only once the last has been acknowledged.
bool SendFirstSegment(Socket upstream, const std::vector<unsigned char>& d) {
  const std::vector<std::size_t> cuts = CutsFor(g_positions, d);
  if (cuts.empty()) return WriteFull(upstream, d.data(), d.size());
  std::string where;
  for (auto c : cuts) where += (where.empty() ? "" : ",") + std::to_string(c);
  std::fprintf(stderr, "split %zu bytes at %s\n", d.size(), where.c_str());
  std::fflush(stderr);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (!WriteFull(upstream, d.data() + from, cut - from)) return false;
    if (!standin::WaitSent(upstream, 2000)) {
      std::fprintf(stderr, "split: part %zu..%zu not acknowledged\n", from, cut);
      std::fflush(stderr);
    }
    from = cut;
  }
  return WriteFull(upstream, d.data() + from, d.size() - from);
}

// Relays until either side ends. True when the upstream connection failed (reset by its peer or
// by a box on the way), which the caller passes on to the client as a reset.
bool Relay(Socket client, Socket upstream) {
  standin::PollEntry fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  std::vector<unsigned char> buf(16384);
  bool first = true;
  for (;;) {
    if (standin::Poll(fds, 2, -1) < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        long r = standin::Receive(fds[i].fd, buf.data(), buf.size());
        if (r <= 0) return i == 1 && r < 0;
        const auto n = static_cast<std::size_t>(r);
        bool sent;
        if (i == 0 && first) {
          first = false;
          sent =
              SendFirstSegment(upstream, std::vector<unsigned char>(buf.begin(), buf.begin() + r));
        } else {
          sent = WriteFull(fds[1 - i].fd, buf.data(), n);
        }
        if (!sent) return i == 0;
      }
    }
  }
}

void ServeClient(Socket client) {
  auto drop = [client] { standin::CloseSocket(client); };
  unsigned char head[2];
  std::vector<unsigned char> methods;
  if (!ReadFull(client, head, 2) || head[0] != 5) return drop();
  methods.resize(head[1]);
  if (!ReadFull(client, methods.data(), methods.size())) return drop();
  const unsigned char choice[2] = {5, 0};
  if (!WriteFull(client, choice, 2)) return drop();

  unsigned char req[4];
  if (!ReadFull(client, req, 4) || req[0] != 5) return drop();
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!ReadFull(client, a, 4)) return drop();
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    unsigned char len;
    if (!ReadFull(client, &len, 1)) return drop();
    host.resize(len);
    if (!ReadFull(client, host.data(), len)) return drop();
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (!ReadFull(client, a, 16)) return drop();
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
  } else {
    return drop();
  }
  unsigned char port_bytes[2];
  if (!ReadFull(client, port_bytes, 2)) return drop();
  const int port = port_bytes[0] << 8 | port_bytes[1];

  unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (req[1] != 1) {  // only CONNECT
    reply[1] = 7;
    WriteFull(client, reply, sizeof reply);
    return drop();
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  Socket upstream = standin::kNoSocket;
  const auto mapped = g_hosts.find(host);
  const std::string lookup = mapped != g_hosts.end() ? mapped->second : host;
  if (getaddrinfo(lookup.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
    for (addrinfo* ai = res; ai && upstream == standin::kNoSocket; ai = ai->ai_next) {
      Socket fd = standin::OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (fd == standin::kNoSocket) continue;
      if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        upstream = fd;
      } else {
        standin::CloseSocket(fd);
      }
    }
    freeaddrinfo(res);
  }
  if (upstream == standin::kNoSocket) {
    reply[1] = 5;  // connection refused
    WriteFull(client, reply, sizeof reply);
    return drop();
  }
  standin::SetNoDelay(upstream);
  std::fprintf(stderr, "connect %s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  const bool reset = WriteFull(client, reply, sizeof reply) && Relay(client, upstream);
  if (reset) {
    std::fprintf(stderr, "upstream %s:%d failed: %s\n", host.c_str(), port,
                 standin::LastError().c_str());
    std::fflush(stderr);
  }
  standin::CloseSocket(upstream);
  if (reset) {
    standin::AbortSocket(client);
  } else {
    standin::CloseSocket(client);
  }
}

void AddPosition(const std::string& option, const std::string& value) {
  auto pos = ParsePosition(value);
  if (!pos) Usage("bad position for " + option + ": " + value);
  g_positions.push_back(*pos);
}

// "name=address,name=address" -> g_hosts.
void ReadHosts(const std::string& text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
      if (!item.empty()) Usage("bad ORVEL_BYPASS_STANDIN_HOSTS entry: " + item);
    } else {
      g_hosts[item.substr(0, eq)] = item.substr(eq + 1);
    }
    at = end + 1;
  }
}

long EnvMillis(const char* name) {
  auto v = standin::Env(name);
  return v && !v->empty() ? std::strtol(v->c_str(), nullptr, 10) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, port_text, x_value;
  std::vector<std::string> args = standin::Arguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      const auto eq = name.find('=');
      if (eq != std::string::npos) name.resize(eq);
      if (kLongFlags.count(name) && eq == std::string::npos) continue;
      if (!kLongWithValue.count(name)) Usage("unknown option: " + a);
      if (eq == std::string::npos && ++i >= args.size()) Usage("missing value for " + a);
      if (name == "split" || name == "disorder") {
        AddPosition(a, eq == std::string::npos ? args[i] : a.substr(2 + eq + 1));
      }
      continue;
    }
    if (a.size() < 2 || a[0] != '-') Usage("unexpected argument: " + a);
    // Flags may be clustered in front of one option that takes a value ("-Ns1").
    std::size_t at = 1;
    while (at < a.size() && kShortFlags.count(a[at])) ++at;
    if (at == a.size()) continue;
    const char opt = a[at];
    if (!kShortWithValue.count(opt)) Usage("unknown option: " + a);
    std::string value = a.substr(at + 1);
    if (value.empty()) {
      if (++i >= args.size()) Usage("missing value for " + a);
      value = args[i];
    }
    if (opt == 's' || opt == 'd') AddPosition(a, value);
    if (opt == 'i') address = value;
    if (opt == 'p') port_text = value;
    if (opt == 'x') x_value = value;
  }
  if (address.empty() || port_text.empty()) Usage("-i and -p are required");
  if (auto hosts = standin::Env("ORVEL_BYPASS_STANDIN_HOSTS"); hosts) ReadHosts(*hosts);

  if (auto file = standin::Env("ORVEL_BYPASS_STANDIN_ARGS_FILE"); file && !file->empty()) {
    // Written beside the file and renamed over it, so a test that sees the file sees all of it.
    const auto part = standin::PathFromUtf8(*file + ".part");
    {
      std::ofstream out(part, std::ios::trunc | std::ios::binary);
      for (const auto& a : args) out << a << '\n';
    }
    if (!standin::RenameOver(part, standin::PathFromUtf8(*file))) Usage("cannot write " + *file);
  }

  if (!standin::StartSockets()) Usage("cannot start sockets: " + standin::LastError());
  Socket listener = standin::OpenSocket(AF_INET, SOCK_STREAM, 0);
  standin::AllowRebind(listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text.c_str())));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    Usage("bad listen address " + address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 64) != 0) {
    std::fprintf(stderr, "listen %s:%s: %s\n", address.c_str(), port_text.c_str(),
                 standin::LastError().c_str());
    return 2;
  }
  std::fprintf(stderr, "listening on %s:%s\n", address.c_str(), port_text.c_str());
  std::fflush(stderr);

  if (long ms = EnvMillis("ORVEL_BYPASS_STANDIN_EXIT_MS"); ms >= 0) {
    const long code = EnvMillis("ORVEL_BYPASS_STANDIN_EXIT_CODE");
    std::thread([ms, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fprintf(stderr, "exiting as told\n");
      std::_Exit(code >= 0 ? static_cast<int>(code) : 1);
    }).detach();
  }
  if (long ms = EnvMillis("ORVEL_BYPASS_STANDIN_CRASH_MS"); ms >= 0) {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::abort();
    }).detach();
  }

  for (;;) {
    Socket client = standin::Accept(listener);
    if (client == standin::kNoSocket) continue;
    std::thread(ServeClient, client).detach();
  }
}
