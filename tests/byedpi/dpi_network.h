// A simulated DPI box for the bypass proxy's tests. The test's own network namespace plays the
// user's computer; a middlebox namespace routes between it and a server namespace and, like simple
// DPI, looks at the first data segment of each TCP connection: when that segment carries a blocked
// name whole, the connection is reset (or, for a "silent" name, every further packet of it is
// dropped). A name cut across two segments gets through. The server namespace runs a TLS front
// that answers each ClientHello with a ServerHello and records which server names it answered.
//
//   computer 10.27.1.2/24 (or 10.27.3.2/24)  --  10.27.1.1, 10.27.3.1  middlebox  10.27.2.1
//                                                                          |
//                                                              server 10.27.2.2:443
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace orvel::bypasstest {

inline constexpr const char* kServerAddress = "10.27.2.2";
inline constexpr int kServerPort = 443;

// The TLS front: on each connection it reads one TLS record, and when that is a ClientHello it
// answers with a ServerHello record (TLS 1.3, the session id echoed) and keeps the connection open
// until the client ends it. Everything it starts is joined by its destructor.
class TlsFront {
 public:
  // Listens on kServerPort in `ns`; nullptr with `why` when it cannot.
  static std::unique_ptr<TlsFront> Start(const test::NetNamespace& ns, std::string* why);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // The server names of the ClientHellos answered so far, in order.
  std::vector<std::string> Answered() const;

 private:
  explicit TlsFront(int listener) : listener_(listener) {}
  void AcceptLoop();
  void Serve(int fd);

  int listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards answered_ and workers_
  std::vector<std::string> answered_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

class DpiNetwork {
 public:
  // The network, or nullptr with `why`. `skip` is set when the reason is that this machine cannot
  // make namespaces here (not root, or the test does not run in a namespace of its own, in which
  // case nothing is touched); a missing tool or a failed step is a failure, not a reason to skip.
  static std::unique_ptr<DpiNetwork> Create(std::string* why, bool* skip);
  ~DpiNetwork();
  DpiNetwork(const DpiNetwork&) = delete;
  DpiNetwork& operator=(const DpiNetwork&) = delete;

  // Connections whose first data segment carries `name` whole are reset.
  bool Block(const std::string& name);
  // Connections whose first data segment carries `name` whole go silent: that segment and every
  // later packet of the connection are dropped.
  bool Silence(const std::string& name);

  // Moves the computer to network 0 (10.27.1.0/24) or 1 (10.27.3.0/24): its address and default
  // route change, the link stays.
  bool UseNetwork(int which);

  TlsFront& Server() { return *front_; }

  // The value of the bypass stand-in's name map for `names`, all of them at the server.
  static std::string HostsFor(const std::vector<std::string>& names);

 private:
  DpiNetwork() = default;
  bool Middlebox(const std::string& iptables_args) const;

  std::unique_ptr<test::NetNamespace> middle_;
  std::unique_ptr<test::NetNamespace> server_;
  std::unique_ptr<TlsFront> front_;
  int network_ = 0;
};

// A TLS ClientHello record that names `server_name`; a padding extension follows the name, so the
// name is neither at the start nor at the end of the record.
std::vector<unsigned char> ClientHello(const std::string& server_name);

// What became of a TLS handshake opened through a SOCKS5 proxy.
enum class Outcome { kServerHello, kReset, kClosed, kTimeout, kSocksFailed, kOther };
const char* OutcomeName(Outcome o);

struct Handshake {
  Outcome outcome = Outcome::kOther;
  std::string detail;  // what happened, for the failure message
};

// SOCKS5 CONNECT to `host`:`port` (as a domain name) through the proxy on 127.0.0.1:`socks_port`,
// then a ClientHello naming `host`, then waits up to `limit` for the answer.
Handshake HandshakeThrough(int socks_port, const std::string& host, int port,
                           std::chrono::milliseconds limit);

}  // namespace orvel::bypasstest
