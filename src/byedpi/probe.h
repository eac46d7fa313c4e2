// The search for a bypass strategy that gets through the network the machine is on. Each candidate
// strategy runs in a proxy of its own on a spare loopback port; through it, a TLS handshake is
// opened to each probe target (SOCKS5 CONNECT with the target's name, then a ClientHello carrying
// that name). A candidate passes when more than half of the targets answer with a ServerHello
// within the handshake limit; simple DPI resets or silences the connection instead. The first
// candidate of the list that passes is chosen.
//
// Also here: the probe targets (an untrusted list from the remote configuration) and the memory of
// the strategy found per network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "byedpi/manager.h"
#include "config/probe_targets.h"
#include "config/store.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "process/find_binary.h"

namespace orvel::byedpi {

// ---- probe targets ----

// Parsed and checked by config::ParseProbeTargets, the one reader of the untrusted list.
using ProbeTarget = config::ProbeTarget;

// The built-in targets, used when the stored list has no valid entry.
std::vector<ProbeTarget> DefaultProbeTargets();

// The targets a probe uses, from the encrypted store entry byedpi_probe_targets: none when the
// entry is absent (the remote configuration publishes none: probing is off); its valid entries
// (each refused one is logged as a warning); the built-in list when it has no valid entry (an
// empty array, a text that is not an array, an entry that cannot be read).
std::vector<ProbeTarget> LoadProbeTargets(const config::Store* cfg, logger::Logger& log);

// False only when the plain store entry byedpi_probe holds "0" (the settings switch).
bool ProbingEnabled(const config::Store* cfg);
// Whether a probe would run: probing is on and there is a probe target entry (LoadProbeTargets
// then gives targets: its own or the built-in ones).
bool ProbingPossible(const config::Store* cfg);

// ---- the handshake ----

// A TLS ClientHello record offering TLS 1.3 and 1.2 with the server name `host`; `random` fills
// the client random, the session id and the key share (96 bytes).
std::vector<std::uint8_t> BuildClientHello(std::string_view host,
                                           std::span<const std::uint8_t, 96> random);

// What the bytes a server sent so far say.
enum class HelloReply {
  kNeedMore,     // not enough bytes yet
  kServerHello,  // a handshake record whose first message is a ServerHello
  kAlert,        // a TLS alert
  kUnexpected,   // anything else
};
HelloReply ScanServerHello(std::span<const std::uint8_t> data);

// The SOCKS5 greeting and CONNECT request for `host`:`port` with the name as a domain name
// (address type 3). `host` must be 1..255 bytes.
std::vector<std::uint8_t> SocksGreeting();
std::vector<std::uint8_t> SocksConnect(std::string_view host, int port);

// ---- the probe ----

struct ProbeLimits {
  std::chrono::milliseconds handshake{3000};    // one target: SOCKS, ClientHello, ServerHello
  std::chrono::milliseconds proxy_ready{2000};  // until the candidate's proxy accepts
  std::chrono::milliseconds candidate{10000};   // one candidate, its proxy's start included
  std::chrono::milliseconds total{30000};       // the whole probe
  int parallel = 2;                             // candidates at once
};

// How candidate proxies are started: the manager's executable search, environment and stop.
struct ProbeOptions {
  std::optional<process::BinarySearch> binary_search;
  // Called with each candidate proxy's process id once it exists.
  std::function<void(int pid)> on_start;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<process::StopTimings> stop_timings;
  ProbeLimits limits;
};

struct CandidateResult {
  strategyEntry entry;
  std::size_t index = 0;  // in the candidate list
  bool passed = false;
  std::string reason;
  std::chrono::milliseconds elapsed{0};
};

struct ProbeOutcome {
  std::vector<CandidateResult> results;  // in the order they finished
  std::optional<std::size_t> chosen;     // index of the chosen candidate
  bool cancelled = false;                // the context ended before the probe did
  bool timed_out = false;                // the whole-probe limit ended it
};

// Runs one probe. Candidates are tried in list order, `limits.parallel` at a time; the probe ends
// once the earliest passing candidate is known (every earlier one has failed), when all have
// finished, at the total limit or when `ctx` ends. `on_result` is called (from a worker thread,
// one call at a time) as each candidate finishes. Every candidate proxy has ended when it returns.
ProbeOutcome RunProbe(const Context& ctx, const std::vector<strategyEntry>& candidates,
                      const std::vector<ProbeTarget>& targets, const ProbeOptions& options,
                      const logger::LoggerPtr& log,
                      const std::function<void(const CandidateResult&)>& on_result);

// ---- what each network uses ----

inline constexpr std::size_t kMaxRememberedNetworks = 32;

// An identity for the network the machine is on: a hash (16 hex digits) of the adapter's name,
// the DNS server and the local address's prefix (/24 for IPv4, /64 for IPv6). Not the Wi-Fi name
// alone, so that two places with the same name stay apart.
std::string NetworkId(std::string_view interface_name, std::string_view dns,
                      std::string_view local_ip);

struct RememberedStrategy {
  std::string title;
  std::string command;
  std::int64_t updated = 0;  // Unix seconds; the oldest is dropped first
};
using NetworkMemory = std::map<std::string, RememberedStrategy>;

// The stored memory; entries that are not well formed are dropped (an unreadable text is empty).
NetworkMemory ParseNetworkMemory(std::string_view json_text);
std::string EncodeNetworkMemory(const NetworkMemory& memory);
// Sets the strategy of `network`, dropping the oldest entries past kMaxRememberedNetworks.
void Remember(NetworkMemory& memory, const std::string& network, const strategyEntry& entry,
              std::int64_t now);
// The remembered strategy of `network` when its command is still one of `usable`.
std::optional<strategyEntry> Recall(const NetworkMemory& memory, const std::string& network,
                                    const std::vector<strategyEntry>& usable);

// Reads and writes the memory in the encrypted store entry byedpi_network_strategies.
NetworkMemory LoadNetworkMemory(const config::Store* cfg, logger::Logger& log);
Result<> SaveNetworkMemory(const config::Store* cfg, const NetworkMemory& memory);

}  // namespace orvel::byedpi
