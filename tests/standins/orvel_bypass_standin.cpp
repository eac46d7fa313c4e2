// Stand-in for the bypass proxy, used only by tests. It accepts the command line the service gives
// the real proxy (the strategy options followed by -i <address> -p <port> -x 1), rejects anything
// it does not know with exit code 1, and serves SOCKS5 CONNECT without authentication on the given
// address and port, so tests can pass real traffic through it.
//
// Environment:
//   ORVEL_BYPASS_STANDIN_ARGS_FILE   write the received arguments there, one per line
//   ORVEL_BYPASS_STANDIN_EXIT_MS     exit after this many milliseconds ...
//   ORVEL_BYPASS_STANDIN_EXIT_CODE   ... with this code (default 1)
//   ORVEL_BYPASS_STANDIN_CRASH_MS    abort() after this many milliseconds
// The arguments file's path is UTF-8; the file holds the arguments as UTF-8 with LF line ends.
// It writes a few diagnostic lines to standard error and ends by the default action of SIGTERM; on
// Windows it runs until it is ended from outside (taskkill /F, TerminateProcess).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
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

void Relay(Socket a, Socket b) {
  standin::PollEntry fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (standin::Poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        long r = standin::Receive(fds[i].fd, buf, sizeof buf);
        if (r <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<size_t>(r))) return;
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
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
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
  std::fprintf(stderr, "connect %s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  if (WriteFull(client, reply, sizeof reply)) Relay(client, upstream);
  standin::CloseSocket(upstream);
  standin::CloseSocket(client);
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
    if (opt == 'i') address = value;
    if (opt == 'p') port_text = value;
    if (opt == 'x') x_value = value;
  }
  if (address.empty() || port_text.empty()) Usage("-i and -p are required");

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
