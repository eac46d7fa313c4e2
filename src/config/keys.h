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

// Encrypted entries (.enc).
inline constexpr const char* kHasSeenWelcome = "has_seen_welcome";
inline constexpr const char* kResolvedIps = "resolved_ips";  // {"ips": {domain: address}}
inline constexpr const char* kSingboxConfigRemote = "singbox_config_remote";
inline constexpr const char* kByedpiStrategiesRemote = "byedpi_strategies_remote";
inline constexpr const char* kLastUpdateTime = "last_update_time";
inline constexpr const char* kSrsGenerationId = "srs_generation_id";

}  // namespace orvel::config::keys
