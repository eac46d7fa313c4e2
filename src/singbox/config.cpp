#include "singbox/config.h"

#include <fmt/ranges.h>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/file.h"
#include "base/json_error.h"
#include "base/quote.h"
#include "base/random.h"
#include "config/keys.h"
#include "singbox/json_format.h"
#include "singbox/policy.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;

// Deepest nesting of arrays and objects a configuration may have. Real configurations stay below
// ten levels; the limit keeps the recursive writer (and the engine) away from documents nested
// deep enough to exhaust a thread's stack, while the parser itself would accept them.
constexpr int kMaxNesting = 256;

// Whether arrays and objects outside strings nest deeper than kMaxNesting. Only looks at
// brackets and strings, so it is exact for valid JSON and harmless for anything else (the parser
// then rejects it).
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: its end is the next quote that is not escaped.
      while (p < end) {
        const char d = *p++;
        if (d == '\\') {
          if (p < end) ++p;
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<json> ParseConfigObject(std::string_view text) {
  if (NestsTooDeep(text)) {
    return Failf("json: arrays and objects nested deeper than {} levels", kMaxNesting);
  }
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error(JsonErrorText(e)));
  }
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into an object", std::string(doc.type_name()));
  }
  return doc;
}

namespace {

Result<json> ParseObject(std::string_view text) { return ParseConfigObject(text); }

// Inserts `item` immediately before the last element, or as the only one of an empty array.
void InsertBeforeLast(json& array, json item) {
  if (array.empty()) {
    array.push_back(std::move(item));
  } else {
    array.insert(array.end() - 1, std::move(item));
  }
}

json* ObjectRules(json& doc, const char* section) {
  auto it = doc.find(section);
  if (it == doc.end() || !it->is_object()) return nullptr;
  auto rules = it->find("rules");
  if (rules == it->end() || !rules->is_array()) return nullptr;
  return &*rules;
}

// A JSON number cut toward zero, when the result fits an int (so that the difference of two of
// them cannot overflow).
std::optional<std::int64_t> TruncatedInteger(const json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return i;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string replacePortPlaceholders(std::string_view config, int byedpi_port, int singbox_port,
                                    int direct_port, int clash_api_port) {
  const std::pair<std::string_view, std::string> pairs[] = {
      {"\"{{BYEDPI_PORT}}\"", std::to_string(byedpi_port)},
      {"\"{{SINGBOX_PORT}}\"", std::to_string(singbox_port)},
      {"\"{{SINGBOX_DIRECT_PORT}}\"", std::to_string(direct_port)},
      {"{{CLASH_API_PORT}}", std::to_string(clash_api_port)},
  };
  // One pass: at each position the first placeholder that starts there is replaced; inserted
  // values are never looked at again. Every placeholder holds "{{", so only the places where that
  // occurs (and the quote just before) are looked at.
  std::string out;
  out.reserve(config.size());
  std::size_t copied = 0;  // config[0, copied) is in `out`
  std::size_t from = 0;    // where to look for the next "{{"
  for (;;) {
    std::size_t braces = config.find("{{", from);
    if (braces == std::string_view::npos) break;
    std::size_t start = braces;
    const std::string* value = nullptr;
    std::size_t length = 0;
    for (const auto& [placeholder, to] : pairs) {
      std::size_t at = placeholder.front() == '"' ? braces - 1 : braces;
      if (placeholder.front() == '"' && (braces == 0 || braces - 1 < copied)) continue;
      if (config.substr(at).starts_with(placeholder)) {
        start = at;
        value = &to;
        length = placeholder.size();
        break;
      }
    }
    if (value == nullptr) {
      from = braces + 1;
      continue;
    }
    out.append(config.substr(copied, start - copied));
    out.append(*value);
    copied = from = start + length;
  }
  out.append(config.substr(copied));
  return out;
}

std::string ReplaceBypassProcessName(std::string_view config, std::string_view process_name) {
  if (process_name.empty()) return std::string(config);
  const std::string quoted = fmt::format("\"{}\"", process_name);
  std::string out = ReplaceAll(config, fmt::format("\"{}.exe\"", kBypassProgramName), quoted);
  return ReplaceAll(out, fmt::format("\"{}\"", kBypassProgramName), quoted);
}

std::string replaceDNSPlaceholder(std::string_view config,
                                  const std::vector<std::string>& servers) {
  std::string list;
  for (std::size_t k = 0; k < servers.size(); ++k) {
    if (k > 0) list.append(", ");
    list.append(FormatIndented(json(servers[k])));
  }
  return ReplaceAll(config, "\"{{DEFAULT_DNS_SERVERS}}\"", list);
}

std::string replaceAssetPathPlaceholder(std::string_view config, std::string_view asset_path) {
  return ReplaceAll(config, "{{ASSET_PATH}}", ReplaceAll(asset_path, "\\", "/"));
}

std::string replaceLogPathPlaceholder(std::string_view config, std::string_view log_path) {
  return ReplaceAll(config, "{{SINGBOX_LOG_PATH}}", ReplaceAll(log_path, "\\", "/"));
}

namespace {

// The pinned addresses of a resolved_ips entry, {"ips": {host name: address}}; entries whose name
// is no host name or whose value is no IP address are left out with a warning. Fails with
// "parse resolved IPs: %w" when the entry is not of that shape.
Result<std::map<std::string, std::string>> ParseResolvedIPs(std::string_view resolved_ips_json,
                                                            logger::Logger& log) {
  std::map<std::string, std::string> ips;
  try {
    json doc = json::parse(resolved_ips_json);
    if (!doc.is_null() && !doc.is_object()) {
      return Failf("parse resolved IPs: json: cannot unmarshal {} into an object",
                   std::string(doc.type_name()));
    }
    if (doc.is_object() && doc.contains("ips") && !doc["ips"].is_null()) {
      const json& members = doc["ips"];
      if (!members.is_object()) {
        return Failf("parse resolved IPs: member \"ips\" is {}, not an object",
                     std::string(members.type_name()));
      }
      for (const auto& [domain, address] : members.items()) {
        if (!IsHostName(domain)) {
          log.Warnf("Resolved IPs: skipped {}: not a host name", Quote(domain));
          continue;
        }
        if (!address.is_string() || !IsIPAddress(address.get_ref<const std::string&>())) {
          log.Warnf("Resolved IPs: skipped {}: its value is not an IP address", Quote(domain));
          continue;
        }
        ips[domain] = address.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("parse resolved IPs: {}", JsonErrorText(e)));
  }
  return ips;
}

// Every top-level outbound whose "server" is one of the names gets its address.
void PinServers(json& doc, const std::map<std::string, std::string>& ips) {
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return;
  for (auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto server = outbound.find("server");
    if (server == outbound.end() || !server->is_string()) continue;
    auto pinned = ips.find(server->get_ref<const std::string&>());
    if (pinned != ips.end()) *server = pinned->second;
  }
}

}  // namespace

Result<std::string> replaceProxyEndpointDomains(std::string_view config,
                                                std::string_view resolved_ips_json,
                                                logger::Logger& log) {
  auto ips = ParseResolvedIPs(resolved_ips_json, log);
  if (!ips) return Fail(ips.error());
  std::string out(config);
  if (!ips->empty()) {
    if (auto doc = ParseObject(config)) {
      PinServers(*doc, *ips);
      out = FormatIndented(*doc);
    }
  }
  log.Infof("Applied {} resolved endpoint IPs", ips->size());
  return out;
}

namespace {

// The port-range step on a parsed document; returns how many ranges it replaced.
int RandomizePortRanges(json& doc, logger::Logger& log) {
  int replaced = 0;
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return 0;
  for (auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto range = outbound.find("server_port");
    if (range == outbound.end() || !range->is_array() || range->size() != 2) continue;
    auto low = TruncatedInteger((*range)[0]);
    auto high = TruncatedInteger((*range)[1]);
    if (!low || !high || *low >= *high) continue;
    std::int64_t port = *low + RandomInRange(0, *high - *low);
    auto tag = outbound.find("tag");
    std::string tag_text = tag != outbound.end() && tag->is_string() ? tag->get<std::string>() : "";
    log.Infof("Outbound {}: port range [{}, {}] -> {}", Quote(tag_text), *low, *high, port);
    *range = port;
    ++replaced;
  }
  if (replaced > 0) log.Infof("Replaced {} port ranges with random ports", replaced);
  return replaced;
}

// The stored list of custom bypass domains; a list that is not an array of strings is warned
// about and counts as empty.
std::vector<std::string> ParseBypassDomains(std::string_view domains_json, logger::Logger& log) {
  std::vector<std::string> domains;
  if (domains_json.empty()) return domains;
  try {
    json list = json::parse(domains_json);
    if (!list.is_null()) {
      if (!list.is_array()) {
        throw std::runtime_error("json: cannot unmarshal " + std::string(list.type_name()) +
                                 " into an array of strings");
      }
      for (const auto& d : list) {
        if (!d.is_string()) {
          throw std::runtime_error("json: cannot unmarshal " + std::string(d.type_name()) +
                                   " into a string");
        }
        domains.push_back(d.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    log.Warnf("Failed to parse custom bypass domains: {}", JsonErrorText(e));
    domains.clear();
  }
  // Only domain names reach the configuration; the others are named and left out.
  std::vector<std::string> dropped;
  std::erase_if(domains, [&](const std::string& d) {
    if (IsHostName(d, /*leading_dot=*/true)) return false;
    dropped.push_back(Quote(d));
    return true;
  });
  if (!dropped.empty()) {
    log.Warnf("Dropped custom bypass domains that are not domain names: {}",
              fmt::format("{}", fmt::join(dropped, ", ")));
  }
  return domains;
}

void InsertBypassRules(json& doc, const std::vector<std::string>& domains) {
  if (json* rules = ObjectRules(doc, "dns")) {
    InsertBeforeLast(*rules, json{{"inbound", json::array({"socks-in"})},
                                  {"domain_suffix", domains},
                                  {"server", "dns-fakeip"}});
  }
  if (json* rules = ObjectRules(doc, "route")) {
    InsertBeforeLast(*rules, json{{"domain_suffix", domains}, {"outbound", "hosting-urltest"}});
  }
}

// Whether os_version names a Windows release older than 10 (its major number below 10).
bool IsOlderThanWindows10(std::string_view os_version) {
  std::string_view major = os_version.substr(0, os_version.find('.'));
  // A whole number: an optional sign, then decimal digits.
  std::string_view digits = major;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int value = 0;
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (major[0] == '-') value = -value;
  return value < 10;
}

// The first member "stack" with the value "mixed", in the order the document is written, gets
// "gvisor". Returns whether there was one.
bool UseGvisorStack(json& v) {
  if (v.is_object()) {
    for (auto& [name, item] : v.items()) {
      if (name == "stack" && item.is_string() && item.get_ref<const std::string&>() == "mixed") {
        item = "gvisor";
        return true;
      }
      if (UseGvisorStack(item)) return true;
    }
  } else if (v.is_array()) {
    for (auto& item : v) {
      if (UseGvisorStack(item)) return true;
    }
  }
  return false;
}

void DropDisconnectedMode(json& doc) {
  auto experimental = doc.find("experimental");
  if (experimental != doc.end() && experimental->is_object()) {
    auto api = experimental->find("clash_api");
    if (api != experimental->end() && api->is_object()) (*api)["default_mode"] = "normal";
  }
  for (const char* section : {"dns", "route"}) {
    json* rules = ObjectRules(doc, section);
    if (rules == nullptr) continue;
    json kept = json::array();
    for (auto& rule : *rules) {
      bool disconnected = false;
      if (rule.is_object()) {
        auto mode = rule.find("clash_mode");
        disconnected = mode != rule.end() && mode->is_string() &&
                       mode->get_ref<const std::string&>() == "disconnected";
      }
      if (!disconnected) kept.push_back(std::move(rule));
    }
    *rules = std::move(kept);
  }
}

using Replacements = std::vector<std::pair<std::string_view, std::string>>;

// Applies each replacement in turn to `text`; returns whether anything changed.
bool ReplaceEach(std::string& text, const Replacements& replacements) {
  bool changed = false;
  for (const auto& [from, to] : replacements) {
    if (text.find(from) == std::string::npos) continue;
    text = ReplaceAll(text, from, to);
    changed = true;
  }
  return changed;
}

// The text replacements that follow a step on the document, made in every string and member name
// of the document instead. The placeholders hold no character that JSON escapes, so they match
// exactly where they would in the written text; the values are escaped when written.
void ReplaceInStrings(json& v, const Replacements& replacements) {
  if (v.is_string()) {
    ReplaceEach(v.get_ref<std::string&>(), replacements);
  } else if (v.is_array()) {
    for (auto& item : v) ReplaceInStrings(item, replacements);
  } else if (v.is_object()) {
    bool renamed = false;
    for (auto& [name, item] : v.items()) {
      ReplaceInStrings(item, replacements);
      std::string copy = name;
      renamed = ReplaceEach(copy, replacements) || renamed;
    }
    if (!renamed) return;
    // Names that become equal keep the value written last, as reading the text would.
    json fresh = json::object();
    for (auto& [name, item] : v.items()) {
      std::string copy = name;
      ReplaceEach(copy, replacements);
      fresh[copy] = std::move(item);
    }
    v = std::move(fresh);
  }
}

// The steps from the port ranges on, for text that is not a JSON object: each step that needs the
// document warns (or fails) as it would on its own, and the text steps still apply.
Result<std::string> ProcessUnparsedText(std::string text, const Error& parse_error,
                                        const ConfigInputs& in, const config::Store& cfg,
                                        logger::Logger& log) {
  log.Warnf("Failed to parse config for port range processing: {}", parse_error.message());
  text = replaceLogPathPlaceholder(text, PathText(cfg.LogDir() / "singbox.log"));
  if (cfg.ExistsPlaintext(config::keys::kCustomBypassDomains)) {
    auto domains = cfg.ReadPlaintext(config::keys::kCustomBypassDomains);
    if (!domains) {
      log.Warnf("Failed to read custom bypass domains: {}, skipping", domains.error().message());
    } else {
      auto injected = injectCustomBypassDomains(text, *domains, log);
      if (!injected) return Fail(Wrap("inject bypass domains", injected.error()));
      text = std::move(*injected);
    }
  }
  if (!in.system_dns.empty()) text = ReplaceAll(text, "{{SYSTEM_DNS}}", in.system_dns);
  if (!in.bind_interface.empty()) text = ReplaceAll(text, "{{BIND_INTERFACE}}", in.bind_interface);
  text = ReplaceAll(text, "[::1]", "127.0.0.1");
  if (in.adapt_stack_to_os_version) text = replaceStackForWin7(text, in.os_version);
  auto final_text = removeDisconnectedMode(text, log);
  if (!final_text) return Fail(Wrap("remove disconnected mode", final_text.error()));
  return final_text;
}

}  // namespace

Result<std::string> replacePortRangesWithRandomPorts(std::string_view config, logger::Logger& log) {
  auto doc = ParseObject(config);
  if (!doc) {
    log.Warnf("Failed to parse config for port range processing: {}", doc.error().message());
    return std::string(config);
  }
  if (RandomizePortRanges(*doc, log) == 0) return std::string(config);
  return FormatIndented(*doc);
}

Result<std::string> injectCustomBypassDomains(std::string_view config,
                                              std::string_view domains_json, logger::Logger& log) {
  std::vector<std::string> domains = ParseBypassDomains(domains_json, log);
  if (domains.empty()) return std::string(config);
  log.Infof("Injecting {} custom bypass domains", domains.size());
  auto doc = ParseObject(config);
  if (!doc) return Fail(Wrap("parse config for domain injection", doc.error()));
  InsertBypassRules(*doc, domains);
  return FormatIndented(*doc);
}

std::string replaceStackForWin7(std::string_view config, std::string_view os_version) {
  if (!IsOlderThanWindows10(os_version)) return std::string(config);
  constexpr std::string_view kMixed = "\"stack\": \"mixed\"";
  std::size_t at = config.find(kMixed);
  if (at == std::string_view::npos) return std::string(config);
  std::string out(config);
  out.replace(at, kMixed.size(), "\"stack\": \"gvisor\"");
  return out;
}

Result<std::string> removeDisconnectedMode(std::string_view config, logger::Logger& log) {
  auto doc = ParseObject(config);
  if (!doc) {
    log.Warnf("Failed to parse config for disconnected-mode removal: {}", doc.error().message());
    return std::string(config);
  }
  DropDisconnectedMode(*doc);
  std::string out = FormatIndented(*doc);
  log.Info("Removed disconnected mode from config");
  return out;
}

// The text steps run on the text up to the first step that needs the document; the text is then
// read once, the remaining steps work on the document (text replacements in its strings), and it
// is written once at the end. Text that is not a JSON object goes through the steps one by one.
Result<std::string> processConfig(std::string_view tmpl, const ConfigInputs& in,
                                  const config::Store& cfg, logger::Logger& log) {
  std::string text =
      replacePortPlaceholders(tmpl, in.byedpi_port, in.port, in.direct_port, in.clash_api_port);
  text = ReplaceBypassProcessName(text, in.bypass_process_name);
  text = replaceDNSPlaceholder(text, in.default_dns);

  // Pinned addresses apply to the parsed outbounds only: a name in any other place (a tag, a
  // rule, a server name for TLS) stays as it is.
  std::optional<std::map<std::string, std::string>> pinned;
  if (cfg.Exists(config::keys::kResolvedIps)) {
    auto resolved = cfg.Read(config::keys::kResolvedIps);
    if (!resolved) {
      log.Warnf("Failed to read resolved IPs: {}, skipping endpoint replacement",
                resolved.error().message());
    } else {
      auto ips = ParseResolvedIPs(*resolved, log);
      if (!ips) return Fail(Wrap("replace proxy endpoints", ips.error()));
      pinned = std::move(*ips);
    }
  }

  auto doc = ParseObject(text);
  if (!doc) {
    text = replaceAssetPathPlaceholder(text, PathText(cfg.AssetDir()));
    return ProcessUnparsedText(std::move(text), doc.error(), in, cfg, log);
  }
  text.clear();

  // The values go into strings of the document, so none of them can add members of its own.
  ReplaceInStrings(*doc, {{"{{ASSET_PATH}}", ReplaceAll(PathText(cfg.AssetDir()), "\\", "/")}});
  if (pinned) {
    PinServers(*doc, *pinned);
    log.Infof("Applied {} resolved endpoint IPs", pinned->size());
  }

  RandomizePortRanges(*doc, log);

  ReplaceInStrings(*doc, {{"{{SINGBOX_LOG_PATH}}",
                           ReplaceAll(PathText(cfg.LogDir() / "singbox.log"), "\\", "/")}});

  if (cfg.ExistsPlaintext(config::keys::kCustomBypassDomains)) {
    auto domains_json = cfg.ReadPlaintext(config::keys::kCustomBypassDomains);
    if (!domains_json) {
      log.Warnf("Failed to read custom bypass domains: {}, skipping",
                domains_json.error().message());
    } else if (auto domains = ParseBypassDomains(*domains_json, log); !domains.empty()) {
      log.Infof("Injecting {} custom bypass domains", domains.size());
      InsertBypassRules(*doc, domains);
    }
  }

  Replacements later;
  if (!in.system_dns.empty()) later.emplace_back("{{SYSTEM_DNS}}", in.system_dns);
  if (!in.bind_interface.empty()) later.emplace_back("{{BIND_INTERFACE}}", in.bind_interface);
  later.emplace_back("[::1]", "127.0.0.1");
  ReplaceInStrings(*doc, later);
  if (in.adapt_stack_to_os_version && IsOlderThanWindows10(in.os_version)) UseGvisorStack(*doc);

  DropDisconnectedMode(*doc);
  std::string out = FormatIndented(*doc);
  log.Info("Removed disconnected mode from config");
  return out;
}

}  // namespace orvel::singbox
