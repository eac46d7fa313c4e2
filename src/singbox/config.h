// Turning a routing configuration template into the configuration that the engine runs with.
// Each step below is a function from text to text; processConfig gives what running them in order
// gives, but reads the JSON document once and writes it once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/store.h"
#include "logger/logger.h"

namespace orvel::singbox {

// The values processing fills in (the manager's fields).
struct ConfigInputs {
  int byedpi_port = 0;
  int port = 0;            // main port, {{SINGBOX_PORT}}
  int direct_port = 0;     // {{SINGBOX_DIRECT_PORT}}
  int clash_api_port = 0;  // {{CLASH_API_PORT}}
  std::vector<std::string> default_dns;
  std::string system_dns;
  std::string bind_interface;
  std::string os_version;  // "major.minor.build", or "0" when unknown
  // Whether the TUN stack follows the OS version (old Windows needs "gvisor"). Only Windows
  // versions mean anything to that rule, so elsewhere the stack is left as the template has it.
  bool adapt_stack_to_os_version = false;
  // The bypass proxy's process name as the engine sees it here ("OrvelBypass.exe" on Windows,
  // "OrvelBypass" on Linux); empty leaves the template's name as it is.
  std::string bypass_process_name;
};

// The bypass proxy's program name without a platform suffix.
inline constexpr std::string_view kBypassProgramName = "OrvelBypass";

// All steps in order: ports, the bypass proxy's process name, default DNS servers, asset path,
// pinned addresses (store entry "resolved_ips"), port ranges, log path, custom bypass domains
// (store entry "custom_bypass_domains"), system DNS, bind interface, loopback, TUN stack,
// disconnected mode. Values from the store, the network detection and the folders go into strings
// of the parsed document, never into its text. The result still has to pass EnforcePolicy
// (singbox/policy.h) before the engine may see it.
Result<std::string> processConfig(std::string_view tmpl, const ConfigInputs& in,
                                  const config::Store& cfg, logger::Logger& log);

// The four port placeholders, in one pass ("{{BYEDPI_PORT}}", "{{SINGBOX_PORT}}" and
// "{{SINGBOX_DIRECT_PORT}}" with their quotes, so the value becomes a number; {{CLASH_API_PORT}}
// inside its string).
std::string replacePortPlaceholders(std::string_view config, int byedpi_port, int singbox_port,
                                    int direct_port, int clash_api_port);
// Every JSON string naming the bypass proxy's program, "OrvelBypass" or "OrvelBypass.exe" with its
// quotes, becomes `process_name` (nothing changes when it is empty). Templates are written with the
// Windows name; a process rule has to match the name of the process on the platform it runs on.
std::string ReplaceBypassProcessName(std::string_view config, std::string_view process_name);
// "{{DEFAULT_DNS_SERVERS}}" with its quotes: the servers as JSON strings joined by ", ".
std::string replaceDNSPlaceholder(std::string_view config, const std::vector<std::string>& servers);
// {{ASSET_PATH}} and {{SINGBOX_LOG_PATH}}, with every backslash turned into a slash.
std::string replaceAssetPathPlaceholder(std::string_view config, std::string_view asset_path);
std::string replaceLogPathPlaceholder(std::string_view config, std::string_view log_path);
// Every top-level outbound whose "server" is a host name of {"ips": {host name: address}} gets the
// address (entries that are no host name and IP address are skipped with a warning). Text that is
// not a JSON object is returned unchanged. Fails with "parse resolved IPs: %w".
Result<std::string> replaceProxyEndpointDomains(std::string_view config,
                                                std::string_view resolved_ips_json,
                                                logger::Logger& log);
// Outbounds whose server_port is [low, high] with low < high get a random port in that range.
Result<std::string> replacePortRangesWithRandomPorts(std::string_view config, logger::Logger& log);
// Inserts a fake-IP DNS rule and a "hosting-urltest" route rule for the domains before the last
// rule of each list; entries that are not domain names are left out with a warning. Fails with
// "parse config for domain injection: %w".
Result<std::string> injectCustomBypassDomains(std::string_view config,
                                              std::string_view domains_json, logger::Logger& log);
// For a Windows major version below 10 the first "stack": "mixed" becomes "stack": "gvisor".
std::string replaceStackForWin7(std::string_view config, std::string_view os_version);
// default_mode "normal", and no rule with clash_mode "disconnected" in the DNS and route rules.
Result<std::string> removeDisconnectedMode(std::string_view config, logger::Logger& log);

// Parses text that must be a JSON object nested no deeper than a real configuration ever is (256
// levels), so that writing it back cannot exhaust the stack.
Result<nlohmann::json> ParseConfigObject(std::string_view text);

// Every occurrence of `from` in `text` replaced by `to` (nothing happens for an empty `from`).
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace orvel::singbox
