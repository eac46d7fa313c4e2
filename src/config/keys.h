// The names of the store's entries that the two programs share: the desktop program writes most of
// them and the service reads them when it builds a connection. Both sides name an entry through
// this one list.
#pragma once

namespace orvel::config::keys {

// Plain text entries (.txt).
inline constexpr const char* kCustomDns = "custom_dns";                      // the user's DNS list
inline constexpr const char* kCustomBypassDomains = "custom_bypass_domains";  // JSON array
// "1" lets the routing engine log at debug level, visited destinations included (off by default:
// the engine's log then leaves them out).
inline constexpr const char* kVerboseLogging = "verbose_logging";
// "0" turns the search for a working bypass strategy off; anything else, or no entry, leaves it on.
inline constexpr const char* kByedpiProbe = "byedpi_probe";

// Encrypted entries (.enc).
inline constexpr const char* kHasSeenWelcome = "has_seen_welcome";
inline constexpr const char* kResolvedIps = "resolved_ips";  // {"ips": {domain: address}}
inline constexpr const char* kSingboxConfigRemote = "singbox_config_remote";
inline constexpr const char* kByedpiStrategiesRemote = "byedpi_strategies_remote";
inline constexpr const char* kLastUpdateTime = "last_update_time";
inline constexpr const char* kSrsGenerationId = "srs_generation_id";
// Hosts through which bypass strategies are tried: JSON array of {"host", "port"}, written by the
// desktop program from the remote configuration (untrusted: the service checks every entry).
inline constexpr const char* kByedpiProbeTargets = "byedpi_probe_targets";
// Per network, the strategy that was found to work: {"<network id>": {"title", "command"}},
// written by the service.
inline constexpr const char* kByedpiNetworkStrategies = "byedpi_network_strategies";

}  // namespace orvel::config::keys
