// What a routing configuration may make the engine do. The engine runs with the service's
// privileges, and its configuration comes in part from a remote publisher and from files that
// desktop users write; so every configuration, embedded or remote, is checked (and a few members
// are set) after processing and before the engine sees it.
//
// Typed checks of the values the service puts into a configuration (addresses, host names) live
// here as well.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel::singbox {

// What the policy sets, and what it compares against.
struct PolicyInputs {
  std::string log_path;      // the engine's log file, the only log output allowed
  std::string cache_path;    // the engine's cache file, in the service's private folder
  std::string asset_dir;     // the asset folder; local rule sets must be plain files in it
  int clash_api_port = 0;    // the control API's port, on 127.0.0.1
  std::string clash_secret;  // the control API's secret for this start
  // Whether the engine may log at "debug" or "trace", which name every visited destination.
  bool verbose_logging = false;
};

// Checks the processed configuration `doc` (a JSON object) and sets what the service decides:
//   - log.output is the engine's log file; log.level is at most as talkative as "warn" unless
//     verbose logging is on (sing-box names destinations from "info" down);
//   - experimental.cache_file.path (when the section is there) is the private cache file;
//   - experimental.clash_api.external_controller is 127.0.0.1 with the service's port (a
//     controller on any other address is refused), and its secret is the one of this start.
// It refuses, naming the first member found and the reason ("route.rule_set[2].path: outside the
// assets folder"):
//   - top-level sections other than log, dns, ntp, endpoints, inbounds, outbounds, route and
//     experimental ("services" runs servers that write files, such as derp's config_path and
//     ssm-api's cache_path; "certificate" reads certificate files; "network_namespaces",
//     "certificate_providers" and "http_clients" name files and folders too);
//   - experimental members other than clash_api and cache_file (v2ray_api and debug listen on
//     addresses of their own);
//   - a control-API UI: external_ui (a folder the API serves), external_ui_download_url and
//     external_ui_download_detour (a download unpacked into that folder), and the old
//     clash_api.cache_file (a file name);
//   - an inbound other than "tun" whose listen address is missing or not a loopback address;
//   - an endpoint other than "wireguard" (tailscale keeps a state folder and runs a node of its
//     own), and a wireguard endpoint's listen_port (it listens on every address);
//   - an outbound of type "tor" (executable_path, extra_args, torrc and data_directory start a
//     program and hand it files);
//   - a DNS server's "path" (hosts files);
//   - route.geoip and route.geosite (they download a database into the working folder);
//   - a rule set's "path" that is not a plain file name in the asset folder (no "..", no
//     separator, no other folder);
//   - anywhere in the document: members ending in "_path" (tls certificate_path, key_path,
//     client_certificate_path, client_key_path, ech key_path and config_path, ssh
//     private_key_path, tor executable_path, ...) except the rule conditions process_path and
//     process_path_regex, members ending in "_directory" (acme data_directory, tailscale
//     state_directory, tor data_directory, ...), "netns" (a network namespace by file name) and
//     "masquerade" (hysteria2's file server or reverse proxy).
Result<> EnforcePolicy(nlohmann::json& doc, const PolicyInputs& in);

// The processed configuration text checked by EnforcePolicy and written in the usual form. Text
// that is not a JSON object is refused as a whole.
Result<std::string> ApplyPolicy(std::string_view processed, const PolicyInputs& in);

// The routing modes a configuration names: experimental.clash_api.default_mode and the clash_mode
// of every DNS and route rule, each once, in that order.
std::vector<std::string> ModesOf(const nlohmann::json& doc);

// A dotted-decimal IPv4 address: four decimal numbers 0 to 255 without leading zeros.
bool IsIPv4Address(std::string_view text);
// An IPv6 address in text form (hexadecimal groups, at most one "::", optionally a dotted IPv4
// tail); no zone, no brackets.
bool IsIPv6Address(std::string_view text);
bool IsIPAddress(std::string_view text);
// A DNS host name: labels of letters, digits, "-" and "_" (no "-" at either end of a label), each
// 1 to 63 characters, at most 253 characters in all; one trailing dot allowed. With
// `leading_dot`, one leading dot is allowed too (a domain suffix such as ".example.com").
bool IsHostName(std::string_view text, bool leading_dot = false);

}  // namespace orvel::singbox
