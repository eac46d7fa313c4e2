/*
 * Builds a small routed network out of namespaces and plays both ends of a TLS greeting across it.
 * DpiNetwork::Create lays the links, addresses and routes with shell commands and then starts a
 * TlsFront in the server namespace; Block and Silence add filter rules to the router between them.
 * HandshakeThrough is the client: it asks a SOCKS5 proxy for a connection, sends a ClientHello and
 * sorts what comes back into an Outcome. The front serves each connection on its own thread, and
 * mu_ guards the names and threads these share. Only the two hello messages are exchanged, so no
 * keys are ever computed.
 */
#include "dpi_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace orvel::bypasstest {

namespace {

// Returns 0 only when the command ran and succeeded; a missing program also gives a nonzero
// status. The output is discarded, so callers name the failed step themselves.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Whether `ip` reports the link `name` of the test's namespace as up, waiting up to 10 s.
bool WaitLinkUp(const std::string& name) {
  // 200 tries with a 50 ms pause make up the 10 s.
  for (int i = 0; i < 200; ++i) {
    std::string out;
    if (FILE* p = ::popen(("ip -o link show dev " + name + " 2>/dev/null").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    // The match is on the state field, spaces included, because the flags in the same line can
    // contain UP while the state is still something else.
    if (out.find(" state UP ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Big-endian, as TLS and SOCKS lengths and ports are: 443 becomes 0x01 0xbb. Bits above the low 16
// are dropped, so the caller must keep v below 65536.
void Put16(std::vector<unsigned char>& out, std::size_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}
void Put24(std::vector<unsigned char>& out, std::size_t v) {
  out.push_back(static_cast<unsigned char>(v >> 16));
  Put16(out, v & 0xffff);
}
// Reads big-endian without a bounds check: the caller must already know that d holds at + 2 bytes.
std::size_t Get16(const std::vector<unsigned char>& d, std::size_t at) {
  return static_cast<std::size_t>(d[at] << 8 | d[at + 1]);
}

// A handshake message of `type` in a handshake record.
std::vector<unsigned char> HandshakeRecord(unsigned char type, unsigned char record_minor,
                                           const std::vector<unsigned char>& body) {
  std::vector<unsigned char> out = {0x16, 0x03, record_minor};
  // The record length also counts the 4-byte handshake header, which is the type and a 3-byte
  // length. A 175-byte body gives a record length of 179 and 184 bytes in all.
  Put16(out, body.size() + 4);
  out.push_back(type);
  Put24(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads exactly `n` bytes; the last recv's result when it fell short (0 at the end, -1 on error).
long ReadExactly(int fd, unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // TCP may deliver a message in pieces, above all when the proxy splits it, so reading goes on
    // until n bytes are there.
    const long r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return r;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

bool WriteAll(int fd, const std::vector<unsigned char>& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it, SIGPIPE
    // would by default end the whole test process. A send may also take only part of the data,
    // hence the loop.
    const long w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<std::size_t>(w);
  }
  return true;
}

void SetTimeouts(int fd, std::chrono::milliseconds limit) {
  // Splits the limit into seconds and microseconds: 2500 ms becomes 2 and 500000. Once it runs
  // out, recv returns -1 with EAGAIN, which HandshakeThrough reports as a timeout. The limit holds
  // for each call separately, not for a whole exchange.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct HelloFields {
  std::vector<unsigned char> session_id;
  std::string server_name;
};

// The session id and server name of a ClientHello handshake message (`d` starts at its type).
std::optional<HelloFields> ParseClientHello(const std::vector<unsigned char>& d) {
  HelloFields f;
  // The session id's length byte sits at offset 38. With a 32-byte id, the cipher suite length
  // follows at offset 71.
  std::size_t at = 4 + 2 + 32;  // type and length, version, random
  if (d.size() < at + 1 || d[0] != 0x01) return std::nullopt;
  const std::size_t sid = d[at];
  if (d.size() < at + 1 + sid + 2) return std::nullopt;
  f.session_id.assign(d.begin() + static_cast<long>(at) + 1,
                      d.begin() + static_cast<long>(at + 1 + sid));
  at += 1 + sid;
  at += 2 + Get16(d, at);  // cipher suites
  if (d.size() < at + 1) return std::nullopt;
  at += 1 + d[at];                  // compression methods
  if (d.size() < at + 2) return f;  // no extensions
  // The extensions end at their stated length or at the end of the data, whichever comes first, so
  // the loop below cannot run past the buffer.
  const std::size_t end = std::min(d.size(), at + 2 + Get16(d, at));
  at += 2;
  while (at + 4 <= end) {
    const std::size_t type = Get16(d, at);
    const std::size_t size = Get16(d, at + 2);
    at += 4;
    if (at + size > end) return std::nullopt;
    // Type 0 is server_name. Its data holds a 2-byte list length, a name type (0 for a host name),
    // a 2-byte name length and then the name, so 5 bytes are the least it can have. For
    // "blocked.test" the size is 17 and n is 12.
    if (type == 0 && size >= 5 && d[at + 2] == 0) {
      const std::size_t n = Get16(d, at + 3);
      if (at + 5 + n > end) return std::nullopt;
      f.server_name.assign(d.begin() + static_cast<long>(at + 5),
                           d.begin() + static_cast<long>(at + 5 + n));
    }
    at += size;
  }
  return f;
}

std::vector<unsigned char> ServerHello(const std::vector<unsigned char>& session_id) {
  std::vector<unsigned char> body = {0x03, 0x03};
  // Fixed bytes stand where a real server puts its random, and the same goes for the key share
  // below. That is enough here because the client looks only at the record and message types.
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<unsigned char>(0xa0 + i));
  body.push_back(static_cast<unsigned char>(session_id.size()));
  body.insert(body.end(), session_id.begin(), session_id.end());
  body.insert(body.end(), {0x13, 0x01, 0x00});  // TLS_AES_128_GCM_SHA256, no compression
  std::vector<unsigned char> ext = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};    // supported_versions
  // The key_share length 0x24 is 36: 2 bytes of group, 2 bytes of key length and the 32 key bytes
  // that the loop adds.
  ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});  // key_share x25519
  for (int i = 0; i < 32; ++i) ext.push_back(static_cast<unsigned char>(i * 7));
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  return HandshakeRecord(0x02, 0x03, body);
}

}  // namespace

// ---- TlsFront ----

std::unique_ptr<TlsFront> TlsFront::Start(const test::NetNamespace& ns, std::string* why) {
  int fd = -1;
  std::string error;
  // A socket belongs to the network namespace it was created in, so only the set-up has to run
  // inside ns. Accepting and serving can then happen on ordinary threads.
  ns.Run([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::string("socket: ") + std::strerror(errno);
      return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kServerPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
      // The message is built before close, which could change errno.
      error = fmt::format("listen on port {}: {}", kServerPort, std::strerror(errno));
      ::close(fd);
      fd = -1;
    }
  });
  if (fd < 0) {
    *why = "TLS front: " + error;
    return nullptr;
  }
  auto front = std::unique_ptr<TlsFront>(new TlsFront(fd));
  // The thread keeps a plain pointer to the object. It stays valid when the unique_ptr is moved to
  // the caller, and the destructor joins the thread before the object goes.
  front->acceptor_ = std::thread([f = front.get()] { f->AcceptLoop(); });
  return front;
}

TlsFront::~TlsFront() {
  // The acceptor is joined first, so that no worker can be added once the list is taken below.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The list is moved out under the lock and joined without it: a worker in Serve may still need
    // mu_ to record its name, and joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listener_);
}

std::vector<std::string> TlsFront::Answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

void TlsFront::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsFront::Serve(int fd) {
  SetTimeouts(fd, std::chrono::milliseconds(5000));
  unsigned char head[5];
  // The 5-byte record header holds the type (0x16 for handshake), the version and the length.
  // Anything else gets no answer, and the connection is closed.
  if (ReadExactly(fd, head, 5) == 5 && head[0] == 0x16) {
    const std::size_t size = static_cast<std::size_t>(head[3] << 8 | head[4]);
    std::vector<unsigned char> message(size);
    // Records longer than 16384 bytes are not read. An empty record passes this line but fails in
    // ParseClientHello, which needs at least 39 bytes.
    if (size <= 16384 && ReadExactly(fd, message.data(), size) == static_cast<long>(size)) {
      if (auto hello = ParseClientHello(message)) {
        {
          // Recorded before the answer goes out, so whoever has the answer finds the record.
          std::lock_guard lock(mu_);
          answered_.push_back(hello->server_name);
        }
        (void)WriteAll(fd, ServerHello(hello->session_id));
        // Open until the client ends the connection (a prober closes it once it has the answer).
        for (int i = 0; i < 100 && !stop_; ++i) {
          // Short waits again, so that stop_ ends an idle connection within about 100 ms; without
          // it, 100 quiet rounds last about 10 s.
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0) {
            unsigned char sink[4096];
            if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
          }
        }
      }
    }
  }
  ::close(fd);
}

// ---- DpiNetwork ----

std::unique_ptr<DpiNetwork> DpiNetwork::Create(std::string* why, bool* skip) {
  *skip = true;
  if (::geteuid() != 0) {
    *why = "the simulated DPI box needs root for its network namespaces";
    return nullptr;
  }
  // The computer's side of the network is the namespace the test runs in: never the one of the
  // program that started it (the machine's own, or the shell's).
  auto ns_of = [](const std::string& proc) {
    std::error_code ec;
    return std::filesystem::read_symlink(proc + "/ns/net", ec).string();
  };
  // Namespaces belong to threads, so the calling thread's entry is read and not the process's. Two
  // links with the same text mean the same namespace, and then the set-up below would change the
  // network of the program that started the test.
  const std::string own = ns_of("/proc/thread-self");
  if (own.empty() || own == ns_of("/proc/" + std::to_string(::getppid()))) {
    *why =
        "the test does not run in a network namespace of its own, so it leaves this machine's "
        "network alone";
    return nullptr;
  }
  auto net = std::unique_ptr<DpiNetwork>(new DpiNetwork());
  net->middle_ = test::NetNamespace::Create(why);
  if (!net->middle_) return nullptr;
  net->server_ = test::NetNamespace::Create(why);
  if (!net->server_) return nullptr;
  *skip = false;
  if (Shell("iptables -V") != 0) {
    *why = "iptables is not installed (scripts/setup.sh installs it)";
    return nullptr;
  }
  const std::string mid = net->middle_->Name();
  const std::string srv = net->server_->Name();
  const std::vector<std::string> steps = {
      "ip link add orveldpi0 type veth peer name m0 netns " + mid,
      "ip -n " + mid + " link add m1 type veth peer name s0 netns " + srv,
      "ip -n " + mid + " addr add 10.27.1.1/24 dev m0",
      "ip -n " + mid + " addr add 10.27.3.1/24 dev m0",
      "ip -n " + mid + " addr add 10.27.2.1/24 dev m1",
      "ip -n " + mid + " link set m0 up",
      "ip -n " + mid + " link set m1 up",
      "ip netns exec " + mid + " sysctl -qw net.ipv4.ip_forward=1",
      "ip -n " + srv + " addr add 10.27.2.2/24 dev s0",
      "ip -n " + srv + " link set s0 up",
      "ip -n " + srv + " route add default via 10.27.2.1",
      "ip addr add 10.27.1.2/24 dev orveldpi0",
      "ip link set orveldpi0 up",
      "ip route add default via 10.27.1.1",
  };
  for (const auto& step : steps) {
    if (Shell(step) != 0) {
      *why = "setting up the simulated DPI box failed at: " + step;
      return nullptr;
    }
  }
  // The system reports a new link as up a moment after it is: the computer starts on a network
  // that is up, as a user's does.
  if (!WaitLinkUp("orveldpi0")) {
    *why = "the link orveldpi0 did not come up within 10 s";
    return nullptr;
  }
  net->front_ = TlsFront::Start(*net->server_, why);
  if (!net->front_) return nullptr;
  return net;
}

DpiNetwork::~DpiNetwork() {
  // The front stops its threads and closes its listener while the server namespace still exists.
  // Deleting orveldpi0 also removes its peer m0. After an early return from Create the link may
  // not exist; the command then fails without effect.
  front_.reset();
  Shell("ip link del orveldpi0");
  // The namespaces go with their own destructors.
}

bool DpiNetwork::Middlebox(const std::string& iptables_args) const {
  return Shell("ip netns exec " + middle_->Name() + " iptables " + iptables_args) == 0;
}

// The first data segment of a connection is the third packet its client sends (SYN, ACK, data);
// the connection's packet count tells it.
bool DpiNetwork::Block(const std::string& name) {
  // The string match sees one packet at a time, so a name divided between two packets matches in
  // neither. The reset goes back to the sender of the matching packet, which is the computer.
  return Middlebox(
      "-A FORWARD -p tcp -m connbytes --connbytes 3:3 --connbytes-dir original "
      "--connbytes-mode packets -m string --algo bm --string " +
      name + " -j REJECT --reject-with tcp-reset");
}

// The connection is marked on its first data segment, and every packet of a marked connection,
// that segment included, is dropped.
bool DpiNetwork::Silence(const std::string& name) {
  // CONNMARK does not end the walk through the chain, so the segment that sets mark 27 goes on to
  // the DROP rule; this is why the rules must stand in this order. The mark belongs to the
  // connection, so packets in both directions are dropped.
  return Middlebox(
             "-A FORWARD -p tcp -m connbytes --connbytes 3:3 --connbytes-dir original "
             "--connbytes-mode packets -m string --algo bm --string " +
             name + " -j CONNMARK --set-mark 27") &&
         Middlebox("-A FORWARD -m connmark --mark 27 -j DROP");
}

bool DpiNetwork::UseNetwork(int which) {
  if (which == network_) return true;
  const std::string to = which == 0 ? "10.27.1" : "10.27.3";
  const std::string from = network_ == 0 ? "10.27.1" : "10.27.3";
  const bool ok = Shell("ip addr add " + to + ".2/24 dev orveldpi0") == 0 &&
                  Shell("ip route replace default via " + to + ".1 src " + to + ".2") == 0 &&
                  Shell("ip addr del " + from + ".2/24 dev orveldpi0") == 0;
  if (ok) network_ = which;
  return ok;
}

std::string DpiNetwork::HostsFor(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n + "=" + kServerAddress;
  return out;
}

// ---- the client side ----

std::vector<unsigned char> ClientHello(const std::string& server_name) {
  std::vector<unsigned char> body = {0x03, 0x03};
  // The bytes are fixed, so the same name always gives the same record and a split offset cuts at
  // the same place each time. For "blocked.test" the record is 184 bytes long and the name starts
  // at offset 97.
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<unsigned char>(i));  // random
  body.push_back(32);                                                          // session id
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<unsigned char>(0x40 + i));
  body.insert(body.end(), {0x00, 0x06, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03});  // cipher suites
  body.insert(body.end(), {0x01, 0x00});                                      // no compression
  std::vector<unsigned char> ext = {0x00, 0x00};                              // server_name
  // The lengths nest: the extension holds 5 bytes besides the name, and the list inside it holds
  // 3. A 12-byte name gives 17, 15 and then 12.
  Put16(ext, server_name.size() + 5);
  Put16(ext, server_name.size() + 3);
  ext.push_back(0x00);  // host name
  Put16(ext, server_name.size());
  ext.insert(ext.end(), server_name.begin(), server_name.end());
  ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04});  // supported_versions 1.3
  ext.insert(ext.end(), {0x00, 0x15, 0x00, 0x40});                    // padding, 64 bytes
  ext.insert(ext.end(), 64, 0x00);
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  return HandshakeRecord(0x01, 0x01, body);
}

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kServerHello:
      return "ServerHello";
    case Outcome::kReset:
      return "reset";
    case Outcome::kClosed:
      return "closed";
    case Outcome::kTimeout:
      return "timeout";
    case Outcome::kSocksFailed:
      return "SOCKS failed";
    case Outcome::kOther:
      return "other";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "?";
}

Handshake HandshakeThrough(int socks_port, const std::string& host, int port,
                           std::chrono::milliseconds limit) {
  Handshake h;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    h.detail = std::string("socket: ") + std::strerror(errno);
    return h;
  }
  SetTimeouts(fd, limit);
  // Closes the socket and returns the filled-in result, so a caller must return right after it and
  // not touch fd again.
  auto fail = [&](Outcome o, const std::string& what) {
    h.outcome = o;
    h.detail = what;
    ::close(fd);
    return h;
  };
  // A failed read: the peer's reset, its orderly end, or no answer in time.
  auto failed_read = [&](long r, const std::string& what) {
    if (r == 0) return fail(Outcome::kClosed, what + ": closed");
    if (errno == ECONNRESET) return fail(Outcome::kReset, what + ": reset");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Outcome::kTimeout, what + ": timeout");
    return fail(Outcome::kOther, what + ": " + std::strerror(errno));
  };

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(socks_port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(Outcome::kSocksFailed, fmt::format("connect to the proxy on port {}: {}",
                                                   socks_port, std::strerror(errno)));
  }
  unsigned char answer[10];
  // Offers SOCKS version 5 with a single method, 0, which means no authentication; the proxy must
  // answer with 5 and 0.
  if (!WriteAll(fd, {0x05, 0x01, 0x00})) return fail(Outcome::kSocksFailed, "SOCKS greeting");
  if (long r = ReadExactly(fd, answer, 2); r != 2) return failed_read(r, "SOCKS greeting");
  if (answer[0] != 5 || answer[1] != 0) return fail(Outcome::kSocksFailed, "SOCKS method refused");
  // Address type 3 sends the host as a name, which leaves the lookup to the proxy. Its length is a
  // single byte, so host may have at most 255 characters.
  std::vector<unsigned char> request = {0x05, 0x01, 0x00, 0x03,
                                        static_cast<unsigned char>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  Put16(request, static_cast<std::size_t>(port));
  if (!WriteAll(fd, request)) return fail(Outcome::kSocksFailed, "SOCKS request");
  // Ten bytes are a reply with an IPv4 address: 4 bytes of header, 4 of address and 2 of port.
  if (long r = ReadExactly(fd, answer, 10); r != 10) {
    h = failed_read(r, "SOCKS reply");
    // A proxy that hangs up or stays silent here has failed as a proxy, so the outcome is
    // replaced; the detail still tells how the read ended.
    h.outcome = Outcome::kSocksFailed;
    return h;
  }
  if (answer[1] != 0) {
    return fail(Outcome::kSocksFailed, fmt::format("SOCKS reply code {}", answer[1]));
  }

  // The -1 makes failed_read judge by the errno that send left, so a reset during the write counts
  // as kReset.
  if (!WriteAll(fd, ClientHello(host))) return failed_read(-1, "ClientHello");
  unsigned char head[6];
  // Six bytes are enough to judge the answer: the 5-byte record header and the message type, which
  // is 2 for a ServerHello. The rest is left unread.
  if (long r = ReadExactly(fd, head, 6); r != 6) return failed_read(r, "answer");
  if (head[0] != 0x16 || head[5] != 0x02) {
    return fail(Outcome::kOther, fmt::format("answer is no ServerHello (record type {}, "
                                             "message type {})",
                                             head[0], head[5]));
  }
  ::close(fd);
  h.outcome = Outcome::kServerHello;
  h.detail = "ServerHello";
  return h;
}

}  // namespace orvel::bypasstest
