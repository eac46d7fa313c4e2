/*
 * Finds out which strategy works on the current network by trying each candidate in a temporary
 * proxy of its own. RunProbe shares the candidates among worker threads; RunCandidate starts a
 * proxy, waits for it to listen and lets TryTarget ask for a TLS ServerHello through it over
 * SOCKS5. A candidate passes when a majority of the targets answer, and the earliest passing one
 * in list order is chosen, not the quickest. The workers share their results under one mutex and
 * stop through a common context. A separate set of functions keeps a bounded memory of the
 * strategy used on each network, under a hash made by NetworkId.
 */
#include "byedpi/probe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/random.h"
#include "byedpi/probe_socket.h"
#include "config/keys.h"
#include "process/supervised_child.h"

namespace orvel::byedpi {
namespace {

using Clock = ProbeClock;
using std::chrono::milliseconds;

// The longest stored memory read; the bounded memory is far smaller.
constexpr std::size_t kMaxMemoryText = 256 * 1024;
// This limit and the next are applied when the memory is read: an entry above either one is
// skipped whole, not cut, since a shortened command would be a different strategy.
constexpr std::size_t kMaxRememberedTitle = 256;
constexpr std::size_t kMaxRememberedCommand = 16 * 1024;

// High byte first, as TLS and SOCKS expect: 443 is written as 01 bb. Anything above 65535 loses
// its upper bits.
void Put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// For the three-byte length of a handshake message: 517 is written as 00 02 05.
void Put24(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(out, v & 0xffff);
}

void PutBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends an extension: type, length, body.
void Extension(std::vector<std::uint8_t>& out, std::uint16_t type,
               const std::vector<std::uint8_t>& body) {
  Put16(out, type);
  // The length covers the body alone, without the four bytes of type and length.
  Put16(out, body.size());
  PutBytes(out, body);
}

std::string Ms(milliseconds d) { return fmt::format("{} ms", d.count()); }

std::string Seconds(milliseconds d) {
  // Whole seconds are shown without a fraction: 3000 ms gives "3 s" and 2500 ms gives "2.5 s".
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// ---- one target through one candidate ----

struct TargetOutcome {
  bool passed = false;
  // Filled for a pass as well as a failure; RunCandidate joins these texts into its own reason.
  std::string reason;
};

std::string Where(const ProbeTarget& t) { return fmt::format("{}:{}", t.host, t.port); }

// Reads exactly `buffer.size()` bytes.
IoResult<> ReadExact(ProbeStream& s, std::span<std::uint8_t> buffer, Clock::time_point deadline,
                     const Context& ctx) {
  while (!buffer.empty()) {
    // One receive may bring only part of the data, so the span shrinks from the front until it is
    // full. Asking for no more than is missing leaves the bytes of the next reply in the stream.
    auto n = s.Receive(buffer, deadline, ctx);
    if (!n) return std::unexpected(n.error());
    buffer = buffer.subspan(*n);
  }
  return {};
}

const char* SocksReplyText(int code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "not allowed";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

// Why a step failed, as the log and the result say it. `stage` tells which side was waited for.
std::string Describe(const IoError& e, const ProbeTarget& t, bool handshake, milliseconds limit,
                     bool candidate_limit) {
  switch (e.kind) {
    case IoFailure::kTimeout:
      // Comes first because the handshake limit was not what ran out here, and naming it would
      // give a wrong duration.
      if (candidate_limit) return fmt::format("candidate time limit reached on {}", Where(t));
      // The handshake flag is set only after the SOCKS reply has been read in full, so a wait
      // while the proxy connects to the target also gets the proxy's text.
      return handshake
                 ? fmt::format("no ServerHello within {} from {}", Seconds(limit), Where(t))
                 : fmt::format("proxy did not answer within {} for {}", Seconds(limit), Where(t));
    case IoFailure::kReset:
      return fmt::format("reset by peer on {}", Where(t));
    case IoFailure::kClosed:
      return fmt::format("closed by peer on {}", Where(t));
    case IoFailure::kRefused:
      return fmt::format("proxy refused the connection for {}", Where(t));
    case IoFailure::kCanceled:
      return "cancelled";
    case IoFailure::kOther:
      break;
  }
  // Only kOther gets here; its own message is the one useful detail.
  return fmt::format("{} on {}", e.message, Where(t));
}

TargetOutcome TryTarget(int proxy_port, const ProbeTarget& target, const ProbeLimits& limits,
                        Clock::time_point candidate_deadline, const Context& ctx) {
  const Clock::time_point start = Clock::now();
  // One deadline covers all steps, from the connect to the ServerHello. With a handshake limit of
  // 5 s and 2 s left for the candidate, the target gets 2 s and a timeout is put down to the
  // candidate's limit.
  const Clock::time_point deadline = std::min(start + limits.handshake, candidate_deadline);
  const bool cut_by_candidate = candidate_deadline < start + limits.handshake;
  // The lambda below captures this by reference, so setting it later changes how the failures
  // after that point are described.
  bool handshake = false;
  auto failed = [&](const IoError& e) {
    const bool by_candidate = cut_by_candidate && e.kind == IoFailure::kTimeout;
    return TargetOutcome{false, Describe(e, target, handshake, limits.handshake, by_candidate)};
  };

  auto stream = ConnectLoopback(proxy_port, deadline, ctx);
  if (!stream) return failed(stream.error());
  ProbeStream& s = **stream;
  if (auto sent = s.SendAll(SocksGreeting(), deadline, ctx); !sent) return failed(sent.error());
  std::array<std::uint8_t, 2> choice{};
  if (auto got = ReadExact(s, choice, deadline, ctx); !got) return failed(got.error());
  // The answer must be version 5 and method 0, no authentication, the only method that the
  // greeting offers.
  if (choice[0] != 5 || choice[1] != 0) {
    return {false, fmt::format("proxy refused the SOCKS greeting for {}", Where(target))};
  }
  if (auto sent = s.SendAll(SocksConnect(target.host, target.port), deadline, ctx); !sent) {
    return failed(sent.error());
  }
  std::array<std::uint8_t, 4> head{};
  if (auto got = ReadExact(s, head, deadline, ctx); !got) return failed(got.error());
  if (head[0] != 5) return {false, fmt::format("proxy answered no SOCKS5 for {}", Where(target))};
  if (head[1] != 0) {
    return {false, fmt::format("proxy could not connect to {} (SOCKS reply {}: {})", Where(target),
                               head[1], SocksReplyText(head[1]))};
  }
  // The reply ends with an address and a two-byte port: 6 bytes for IPv4, 18 for IPv6, and for a
  // name its length plus 2, so 11 for a name of 9. All of it must be read, or the leftover would
  // be taken for the start of the TLS answer.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> len{};
    if (auto got = ReadExact(s, len, deadline, ctx); !got) return failed(got.error());
    rest = len[0] + 2u;
  } else {
    return {false, fmt::format("proxy sent a bad SOCKS address for {}", Where(target))};
  }
  std::vector<std::uint8_t> bound(rest);
  if (auto got = ReadExact(s, bound, deadline, ctx); !got) return failed(got.error());

  handshake = true;
  // Three blocks of 32 bytes, which BuildClientHello uses for the client random, the session id
  // and the key share. They are drawn anew for each target.
  std::array<std::uint8_t, 96> random{};
  for (std::size_t i = 0; i < random.size(); i += 8) {
    const std::uint64_t r = RandomUint64();
    // Splits one 64-bit number into eight bytes, lowest first, so twelve draws fill the array.
    for (std::size_t j = 0; j < 8; ++j) random[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  if (auto sent = s.SendAll(BuildClientHello(target.host, random), deadline, ctx); !sent) {
    return failed(sent.error());
  }
  // Collects across receives, because the first bytes of the answer may arrive in pieces and
  // ScanServerHello has to see them from the start.
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = s.Receive(buf, deadline, ctx);
    if (!n) return failed(n.error());
    answer.insert(answer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    switch (ScanServerHello(answer)) {
      case HelloReply::kNeedMore:
        // Goes back to the receive loop, not just out of the switch; the other cases return.
        continue;
      case HelloReply::kServerHello:
        // The time runs from the start of the connect, so it includes the SOCKS steps and not only
        // the handshake.
        return {true, fmt::format("ServerHello from {} in {}", Where(target), Ms(Since(start)))};
      case HelloReply::kAlert:
        return {false, fmt::format("TLS alert from {}", Where(target))};
      case HelloReply::kUnexpected:
        return {false, fmt::format("no TLS answer from {}", Where(target))};
    }
  }
}

// ---- one candidate ----

// Waits until the candidate's proxy accepts connections; its error when it exited or never did.
Result<> WaitListening(process::SupervisedChild& child, int port, Clock::time_point deadline,
                       const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Asked before each attempt, so a proxy that rejects its options and exits is reported as that
    // and not as a start limit that ran out.
    if (!child.Running()) return Failf("proxy exited at start");
    // Short attempts let the loop notice an exit or a cancellation in between, even when the start
    // limit is much longer.
    auto attempt = ConnectLoopback(port, std::min(deadline, Clock::now() + milliseconds(200)), ctx);
    if (attempt) return Ok();
    if (Clock::now() >= deadline) return Failf("proxy did not listen within its start limit");
    // A refused connect returns at once, and without this pause the loop would spin until the
    // proxy listens.
    ctx.WaitFor(milliseconds(50));
  }
}

CandidateResult RunCandidate(const strategyEntry& entry, std::size_t index,
                             const std::vector<ProbeTarget>& targets, const ProbeOptions& options,
                             const logger::LoggerPtr& log, const Context& ctx) {
  const Clock::time_point start = Clock::now();
  const ProbeLimits& limits = options.limits;
  // Covers everything from here on, the start of the proxy included, so a slow start leaves less
  // time for the targets.
  const Clock::time_point deadline = start + limits.candidate;
  CandidateResult result{
      .entry = entry, .index = index, .passed = false, .reason = {}, .elapsed = milliseconds(0)};
  // The returns below go through this, so that each result carries a reason and the time spent.
  auto finish = [&](bool passed, std::string reason) {
    result.passed = passed;
    result.reason = std::move(reason);
    result.elapsed = Since(start);
    return result;
  };

  // Each candidate gets a port of its own, since several may run in parallel.
  auto port = SpareLoopbackPort();
  if (!port) return finish(false, fmt::format("no spare port: {}", port.error().message()));
  auto args = StrategyArgs(entry, *port);
  if (!args) return finish(false, fmt::format("refused: {}", args.error().message()));
  auto binary = options.binary_search ? process::FindBinary(kBinaryName, *options.binary_search)
                                      : process::FindBinary(kBinaryName);
  if (!binary) return finish(false, fmt::format("find binary: {}", binary.error().message()));

  process::SupervisedOptions run;
  run.executable = *binary;
  run.args = std::move(*args);
  run.extra_env = options.extra_env;
  // The logger and the title are captured by value, so the callback does not depend on the
  // variables of this call. The title tells apart the lines of proxies that run at the same time.
  run.on_stderr_line = [log, title = entry.Title](std::string_view line) {
    log->Debugf("[probe {}] {}", title, line);
  };
  // No error queue is set, so the end of a trial proxy does not show up as an unexpected exit.
  run.logger = log;
  if (options.stop_timings) run.stop_timings = *options.stop_timings;
  auto child = process::SupervisedChild::Start(std::move(run));
  if (!child) return finish(false, fmt::format("start: {}", child.error().message()));
  if (options.on_start) options.on_start((*child)->Pid());
  // Whatever happens below, the candidate's proxy ends with this scope (killed, not reported).
  std::unique_ptr<process::SupervisedChild> proxy = std::move(*child);

  if (auto ready =
          WaitListening(*proxy, *port, std::min(deadline, start + limits.proxy_ready), ctx);
      !ready) {
    return finish(false, ready.error().message());
  }

  // A majority of the targets must answer; the walk stops once that is decided either way.
  const std::size_t needed = targets.size() / 2 + 1;
  // With three targets two passes are needed. After two failures only one target could still pass,
  // so the third is not tried; after two passes it is not needed.
  std::size_t passed = 0, failed = 0;
  std::vector<std::string> passes, failures;
  for (const ProbeTarget& target : targets) {
    if (ctx.Done()) return finish(false, "cancelled");
    TargetOutcome one =
        Clock::now() >= deadline
            ? TargetOutcome{false, fmt::format("candidate time limit reached on {}", Where(target))}
            : TryTarget(*port, target, limits, deadline, ctx);
    // A cancellation makes the target fail too, and counting that would blame the strategy for it.
    if (ctx.Done()) return finish(false, "cancelled");
    (one.passed ? passes : failures).push_back(one.reason);
    (one.passed ? passed : failed) += 1;
    if (passed >= needed || targets.size() - failed < needed) break;
  }
  auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
  };
  if (passed >= needed) {
    return finish(
        true, fmt::format("{} of {} targets answered: {}", passed, targets.size(), joined(passes)));
  }
  // Gives the number of passes but lists the reasons of the failures, since those explain the
  // verdict.
  return finish(false, fmt::format("{} of {} targets answered: {}", passed, targets.size(),
                                   joined(failures)));
}

// ---- network identity ----

std::uint64_t Fnv1a(std::string_view text, std::uint64_t hash = 14695981039346656037ull) {
  // The start value is a parameter so that calls can be chained: hashing "b" onto the hash of "a"
  // gives the same as hashing "ab". NetworkId uses this to hash its parts without joining them.
  for (const char c : text) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed, which would
    // give the same network another id on another platform.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The first 4 groups of an IPv6 address text, expanded; the text itself when it is not one.
std::string Ipv6Prefix(std::string_view ip) {
  // Splits one side of the "::" at its colons. An empty side, as the left one of "::1", gives no
  // group rather than one empty group.
  auto groups_of = [](std::string_view part, std::vector<std::string>& out) {
    std::size_t at = 0;
    while (!part.empty() && at <= part.size()) {
      std::size_t end = part.find(':', at);
      if (end == std::string_view::npos) end = part.size();
      out.emplace_back(part.substr(at, end - at));
      at = end + 1;
      if (end == part.size()) break;
    }
  };
  // The groups before and after "::". For "2001:DB8::1" these are {2001, DB8} and {1}; five zeros
  // fill the gap to make eight, and the result is "2001:db8:0:0".
  std::vector<std::string> head, tail;
  const auto gap = ip.find("::");
  if (gap == std::string_view::npos) {
    groups_of(ip, head);
  } else {
    groups_of(ip.substr(0, gap), head);
    groups_of(ip.substr(gap + 2), tail);
  }
  // More than eight groups cannot be an IPv6 address, so the text is used as it stands.
  if (head.size() + tail.size() > 8) return std::string(ip);
  while (head.size() + tail.size() < 8) head.emplace_back("0");
  head.insert(head.end(), tail.begin(), tail.end());
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string g = head[i];
    std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) { return std::tolower(c); });
    // Drops leading zeros, so that "0db8" and "db8" give the same prefix; a group of zeros only
    // becomes a single "0".
    const auto nz = g.find_first_not_of('0');
    out += (i ? ":" : "") + (nz == std::string::npos ? std::string("0") : g.substr(nz));
  }
  return out;
}

std::string LocalPrefix(std::string_view ip) {
  if (ip.find(':') != std::string_view::npos) return Ipv6Prefix(ip);
  const auto last = ip.rfind('.');
  return std::string(last == std::string_view::npos ? ip : ip.substr(0, last));
}

// Accepts the 16 lower-case digits that NetworkId makes; upper case is refused, so a key cannot
// stand for the same id in a second spelling.
bool HexId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ---- targets and settings ----

std::vector<ProbeTarget> DefaultProbeTargets() {
  return {{"www.youtube.com", 443}, {"discord.com", 443}, {"www.instagram.com", 443}};
}

std::vector<ProbeTarget> LoadProbeTargets(const config::Store* cfg, logger::Logger& log) {
  // No store or no stored targets gives an empty list, not the built-in one, and RunProbe does
  // nothing with an empty list. The built-in targets stand in only for a stored value that cannot
  // be used.
  if (!cfg || !cfg->Exists(config::keys::kByedpiProbeTargets)) return {};
  auto text = cfg->Read(config::keys::kByedpiProbeTargets);
  if (!text) {
    log.Warnf("Failed to read probe targets, using the built-in ones: {}", text.error());
    return DefaultProbeTargets();
  }
  auto list = config::ParseProbeTargets(*text);
  if (!list) {
    log.Warnf("Probe targets refused, using the built-in ones: {}", list.error());
    return DefaultProbeTargets();
  }
  // One bad target does not spoil the rest: it is logged and the others are kept.
  for (const std::string& why : list->refused) log.Warnf("Probe target refused: {}", why);
  if (list->targets.empty()) {
    log.Info("No usable probe targets stored, using the built-in ones");
    return DefaultProbeTargets();
  }
  return std::move(list->targets);
}

bool ProbingEnabled(const config::Store* cfg) {
  if (!cfg || !cfg->ExistsPlaintext(config::keys::kByedpiProbe)) return true;
  auto value = cfg->ReadPlaintext(config::keys::kByedpiProbe);
  // Only a value of exactly "0" turns probing off; a missing, unreadable or different value leaves
  // it on.
  return !value || *value != "0";
}

bool ProbingPossible(const config::Store* cfg) {
  // Asks only whether targets are stored, not whether they are usable; LoadProbeTargets replaces
  // unusable ones.
  return cfg && ProbingEnabled(cfg) && cfg->Exists(config::keys::kByedpiProbeTargets);
}

// ---- the handshake ----

std::vector<std::uint8_t> BuildClientHello(std::string_view host,
                                           std::span<const std::uint8_t, 96> random) {
  // Built from the inside out, because each length stands in front of what it counts: first the
  // body and its extensions, then the handshake message, then the record.
  std::vector<std::uint8_t> body;
  Put16(body, 0x0303);                    // legacy version: TLS 1.2
  PutBytes(body, random.subspan(0, 32));  // client random
  body.push_back(32);                     // session id (compatibility mode)
  PutBytes(body, random.subspan(32, 32));
  static constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                              0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                              0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  // The length is in bytes, not entries: 15 suites give 30.
  Put16(body, std::size(kSuites) * 2);
  for (const auto suite : kSuites) Put16(body, suite);
  body.push_back(1);  // compression methods: null only
  body.push_back(0);

  std::vector<std::uint8_t> ext;
  {
    std::vector<std::uint8_t> sni;
    // Counts the type byte, the two length bytes and the name: for discord.com, with 11
    // characters, the list length is 14 and the name length 11.
    Put16(sni, host.size() + 3);  // server name list
    sni.push_back(0);             // host_name
    Put16(sni, host.size());
    sni.insert(sni.end(), host.begin(), host.end());
    Extension(ext, 0x0000, sni);
  }
  Extension(ext, 0x000b, {0x01, 0x00});                                      // ec_point_formats
  Extension(ext, 0x000a, {0x00, 0x06, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});  // groups
  Extension(ext, 0x0023, {});                                                // session_ticket
  Extension(ext, 0x0010,
            {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'});  // ALPN
  Extension(ext, 0x0017, {});  // extended_master_secret
  Extension(ext, 0x000d, {0x00, 0x12, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01, 0x05, 0x03, 0x08,
                          0x05, 0x05, 0x01, 0x08, 0x06, 0x06, 0x01, 0x02, 0x01});  // signature algs
  Extension(ext, 0x002b, {0x04, 0x03, 0x04, 0x03, 0x03});  // supported_versions: 1.3, 1.2
  Extension(ext, 0x002d, {0x01, 0x01});                    // psk_key_exchange_modes: psk_dhe
  {
    std::vector<std::uint8_t> share;
    // The list length, 36: two bytes for the group, two for the key length and 32 for the key.
    Put16(share, 2 + 2 + 32);
    Put16(share, 0x001d);  // x25519
    Put16(share, 32);
    // Random bytes serve as the public key. No private key is kept, because TryTarget stops at the
    // ServerHello and never computes a shared secret.
    PutBytes(share, random.subspan(64, 32));
    Extension(ext, 0x0033, share);  // key_share
  }
  Put16(body, ext.size());
  PutBytes(body, ext);

  std::vector<std::uint8_t> handshake;
  handshake.push_back(0x01);  // ClientHello
  // This length has three bytes, unlike the two-byte length of the record around it.
  Put24(handshake, body.size());
  PutBytes(handshake, body);

  std::vector<std::uint8_t> record;
  record.push_back(0x16);  // handshake
  Put16(record, 0x0301);   // record version as clients send it
  Put16(record, handshake.size());
  PutBytes(record, handshake);
  return record;
}

// Decides as early as the bytes allow: a first byte of 0x15 is an alert at once, while a
// ServerHello needs six bytes, as in 16 03 03 00 7a 02. These are the record type, two version
// bytes, two length bytes and the message type.
HelloReply ScanServerHello(std::span<const std::uint8_t> data) {
  if (data.empty()) return HelloReply::kNeedMore;
  if (data[0] == 0x15) return HelloReply::kAlert;
  if (data[0] != 0x16) return HelloReply::kUnexpected;
  if (data.size() < 2) return HelloReply::kNeedMore;
  if (data[1] != 0x03) return HelloReply::kUnexpected;
  if (data.size() < 6) return HelloReply::kNeedMore;
  // Only the message type counts; nothing after it is read, and no certificate is checked. A TLS
  // 1.3 HelloRetryRequest has the same type and so passes too.
  return data[5] == 0x02 ? HelloReply::kServerHello : HelloReply::kUnexpected;
}

// Version 5, one method offered, and that method is 0, no authentication.
std::vector<std::uint8_t> SocksGreeting() { return {0x05, 0x01, 0x00}; }

// Sends the host as a name, type 3, so the proxy does the lookup. The length field has one byte,
// so a name may have at most 255 characters. For discord.com and 443 the bytes are 05 01 00 03 0b,
// the name, then 01 bb.
std::vector<std::uint8_t> SocksConnect(std::string_view host, int port) {
  std::vector<std::uint8_t> out{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  Put16(out, static_cast<std::size_t>(port));
  return out;
}

// ---- the probe ----

ProbeOutcome RunProbe(const Context& ctx, const std::vector<strategyEntry>& candidates,
                      const std::vector<ProbeTarget>& targets, const ProbeOptions& options,
                      const logger::LoggerPtr& log,
                      const std::function<void(const CandidateResult&)>& on_result) {
  ProbeOutcome outcome;
  if (candidates.empty() || targets.empty()) return outcome;
  // `work` ends with the caller's context, at the total limit, or once the choice is known.
  auto [limited, cancel_limited] = WithTimeout(ctx, options.limits.total);
  auto [work, stop_work] = WithCancel(limited);

  std::mutex mu;  // guards what follows, and serialises on_result
  std::size_t next = 0;
  // One slot for each candidate in list order; an empty slot means not started or still running.
  // outcome.results holds the same results in the order they came in.
  std::vector<std::optional<CandidateResult>> finished(candidates.size());

  // The earliest passing candidate once every one before it has failed.
  auto decided = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < finished.size(); ++i) {
      // An open slot blocks the decision: if candidate 1 has passed while 0 still runs, nothing is
      // chosen yet. If 0 then fails, 1 is chosen; if 0 passes, 0 is.
      if (!finished[i]) return std::nullopt;
      if (finished[i]->passed) return i;
    }
    return std::nullopt;
  };

  auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mu);
        if (work.Done() || next >= candidates.size()) return;
        // Nothing after a candidate that has passed can be chosen.
        for (std::size_t i = 0; i < next; ++i) {
          // The candidates before the passed one are already taken by other workers, so this
          // worker has nothing useful left to do and ends.
          if (finished[i] && finished[i]->passed) return;
        }
        // Taken under the lock, so no two workers get the same candidate.
        index = next++;
      }
      log->Infof("Probing strategy {} ({} of {})", Quote(candidates[index].Title), index + 1,
                 candidates.size());
      // Runs without the lock; otherwise the candidates would be tried one after another.
      CandidateResult r = RunCandidate(candidates[index], index, targets, options, log, work);
      std::lock_guard lock(mu);
      if (work.Done()) {
        // Cut short: by the caller, by the total limit, or because the choice was made.
        if (ctx.Done() || outcome.chosen) return;
        // Only the total limit is left as the cause here. The candidate counts as failed even if
        // it had just passed, and recording it can still settle the choice: if 1 had passed and
        // only 0 was open, 1 is chosen now.
        r.passed = false;
        r.reason = fmt::format("probe time limit ({}) reached", Seconds(options.limits.total));
      }
      log->Infof("Strategy {} {}: {} ({})", Quote(r.entry.Title), r.passed ? "passed" : "failed",
                 r.reason, Ms(r.elapsed));
      finished[index] = r;
      outcome.results.push_back(r);
      // Called on a worker's thread with mu held, so a slow callback holds up the other workers.
      if (on_result) on_result(r);
      if (auto chosen = decided()) {
        outcome.chosen = chosen;
        // Ends the later candidates that still run, as they can no longer win; their workers then
        // drop their results.
        stop_work();
      }
    }
  };
  // A limit of zero or less still gives one worker, and the loop below starts no more threads than
  // there are candidates.
  const int parallel = std::max(1, options.limits.parallel);
  std::vector<std::thread> threads;
  for (int i = 0; i < parallel && static_cast<std::size_t>(i) < candidates.size(); ++i) {
    threads.emplace_back(worker);
  }
  // The workers use the local variables by reference, so all of them must have ended before this
  // function returns.
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu);
  if (!outcome.chosen) {
    // The caller's context is asked first, because its end also ends limited and would otherwise
    // look like a timeout.
    outcome.cancelled = ctx.Done();
    outcome.timed_out = !outcome.cancelled && limited.Done();
  }
  // Must come after the flags are set: cancelling limited any earlier would make it look as if the
  // time limit had been reached.
  cancel_limited();
  stop_work();
  return outcome;
}

// ---- what each network uses ----

std::string NetworkId(std::string_view interface_name, std::string_view dns,
                      std::string_view local_ip) {
  std::uint64_t h = Fnv1a(interface_name);
  // The line break keeps the parts apart: without it, "ab" with "c" and "a" with "bc" would give
  // the same id. A change to the parts or their order makes the stored entries unreachable.
  h = Fnv1a("\n", h);
  h = Fnv1a(dns, h);
  h = Fnv1a("\n", h);
  h = Fnv1a(LocalPrefix(local_ip), h);
  return fmt::format("{:016x}", h);
}

// Never fails: text that is too long, does not parse or is not an object gives an empty memory,
// and a bad entry is skipped while the others stay.
NetworkMemory ParseNetworkMemory(std::string_view json_text) {
  NetworkMemory memory;
  if (json_text.size() > kMaxMemoryText) return memory;
  // With exceptions off, bad text gives a discarded value, which is not an object and so is caught
  // by the next test.
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return memory;
  for (const auto& [id, entry] : doc.items()) {
    if (!HexId(id) || !entry.is_object()) continue;
    const auto title = entry.find("title");
    const auto command = entry.find("command");
    const auto updated = entry.find("updated");
    if (title == entry.end() || !title->is_string() || command == entry.end() ||
        !command->is_string()) {
      continue;
    }
    RememberedStrategy r{
        .title = title->get<std::string>(), .command = command->get<std::string>(), .updated = 0};
    if (r.title.size() > kMaxRememberedTitle || r.command.size() > kMaxRememberedCommand) continue;
    // Without a usable time the entry keeps 0 and so counts as very old: it is among the first to
    // go when there are too many.
    if (updated != entry.end() && updated->is_number_integer())
      r.updated = updated->get<std::int64_t>();
    memory.emplace(id, std::move(r));
  }
  // A memory that grew past its bound outside this program keeps its newest entries.
  while (memory.size() > kMaxRememberedNetworks) {
    auto oldest = std::min_element(memory.begin(), memory.end(), [](const auto& a, const auto& b) {
      return a.second.updated < b.second.updated;
    });
    memory.erase(oldest);
  }
  return memory;
}

std::string EncodeNetworkMemory(const NetworkMemory& memory) {
  // Set to an object from the start, so that an empty memory is written as {} and not as null,
  // which the parser would not take for a memory.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, r] : memory) {
    doc[id] = {{"title", r.title}, {"command", r.command}, {"updated", r.updated}};
  }
  return doc.dump();
}

void Remember(NetworkMemory& memory, const std::string& network, const strategyEntry& entry,
              std::int64_t now) {
  memory[network] =
      RememberedStrategy{.title = entry.Title, .command = entry.Command, .updated = now};
  while (memory.size() > kMaxRememberedNetworks) {
    auto oldest = memory.end();
    for (auto it = memory.begin(); it != memory.end(); ++it) {
      // The network just written is never the one dropped, even if the clock was set back and its
      // time is the smallest.
      if (it->first == network) continue;
      if (oldest == memory.end() || it->second.updated < oldest->second.updated) oldest = it;
    }
    if (oldest == memory.end()) break;
    memory.erase(oldest);
  }
}

// Returns the entry from the usable list, so the title is the current one. A remembered command
// that has left the list is not returned, which keeps an outdated strategy from being started.
std::optional<strategyEntry> Recall(const NetworkMemory& memory, const std::string& network,
                                    const std::vector<strategyEntry>& usable) {
  const auto it = memory.find(network);
  if (it == memory.end()) return std::nullopt;
  for (const auto& entry : usable) {
    if (entry.Command == it->second.command) return entry;
  }
  return std::nullopt;
}

NetworkMemory LoadNetworkMemory(const config::Store* cfg, logger::Logger& log) {
  if (!cfg || !cfg->Exists(config::keys::kByedpiNetworkStrategies)) return {};
  auto text = cfg->Read(config::keys::kByedpiNetworkStrategies);
  if (!text) {
    log.Warnf("Failed to read the strategies remembered per network: {}", text.error());
    // An unreadable memory is treated like an empty one, so it costs what was remembered but does
    // not stop the caller.
    return {};
  }
  return ParseNetworkMemory(*text);
}

Result<> SaveNetworkMemory(const config::Store* cfg, const NetworkMemory& memory) {
  if (!cfg) return Failf("byedpi: no store");
  // Writes the whole memory in place of the stored one, so the caller has to pass the entries it
  // wants to keep along with the new one.
  return cfg->Write(config::keys::kByedpiNetworkStrategies, EncodeNetworkMemory(memory));
}

}  // namespace orvel::byedpi
