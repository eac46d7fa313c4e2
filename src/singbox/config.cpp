#include "singbox/config.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/file.h"
#include "base/quote.h"
#include "base/random.h"
#include "singbox/json_format.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;

// Deepest nesting of arrays and objects a configuration may have. Real configurations stay below
// ten levels; the limit keeps the recursive writer (and the engine) away from documents nested
// deep enough to exhaust a thread's stack, while the parser itself would accept them.
constexpr int kMaxNesting = 256;

// Parses text that must be a JSON object nested no deeper than kMaxNesting.
Result<json> ParseObject(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= kMaxNesting) {
        throw std::runtime_error(
            fmt::format("json: arrays and objects nested deeper than {} levels", kMaxNesting));
      }
      return true;
    });
  } catch (const std::exception& e) {
    return Fail(Error(JsonErrorText(e)));
  }
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into an object", std::string(doc.type_name()));
  }
  return doc;
}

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

// A JSON number cut toward zero, when it fits an int64 safely.
std::optional<std::int64_t> TruncatedInteger(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return std::nullopt;
    }
    return v.get<std::int64_t>();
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
  // values are never looked at again.
  std::string out;
  out.reserve(config.size());
  std::size_t i = 0;
  while (i < config.size()) {
    bool matched = false;
    if (config[i] == '"' || config[i] == '{') {
      for (const auto& [from, to] : pairs) {
        if (config.substr(i).starts_with(from)) {
          out.append(to);
          i += from.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(config[i++]);
  }
  return out;
}

std::string replaceBypassProcessName(std::string_view config, std::string_view process_name) {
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

Result<std::string> replaceProxyEndpointDomains(std::string_view config,
                                                std::string_view resolved_ips_json,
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
        if (!address.is_string() && !address.is_null()) {
          return Failf("parse resolved IPs: address of {} is {}, not a string", Quote(domain),
                       std::string(address.type_name()));
        }
        ips[domain] = address.is_string() ? address.get<std::string>() : "";
      }
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("parse resolved IPs: {}", JsonErrorText(e)));
  }
  std::string out(config);
  for (const auto& [domain, address] : ips) {
    // An empty name would match between every two characters.
    if (!domain.empty()) out = ReplaceAll(out, domain, address);
  }
  log.Infof("Applied {} resolved endpoint IPs", ips.size());
  return out;
}

Result<std::string> replacePortRangesWithRandomPorts(std::string_view config, logger::Logger& log) {
  auto doc = ParseObject(config);
  if (!doc) {
    log.Warnf("Failed to parse config for port range processing: {}", doc.error().message());
    return std::string(config);
  }
  int replaced = 0;
  auto outbounds = doc->find("outbounds");
  if (outbounds != doc->end() && outbounds->is_array()) {
    for (auto& outbound : *outbounds) {
      if (!outbound.is_object()) continue;
      auto range = outbound.find("server_port");
      if (range == outbound.end() || !range->is_array() || range->size() != 2) continue;
      auto low = TruncatedInteger((*range)[0]);
      auto high = TruncatedInteger((*range)[1]);
      if (!low || !high || *low >= *high) continue;
      std::int64_t port = *low + RandomInRange(0, *high - *low);
      auto tag = outbound.find("tag");
      std::string tag_text =
          tag != outbound.end() && tag->is_string() ? tag->get<std::string>() : "";
      log.Infof("Outbound {}: port range [{}, {}] -> {}", Quote(tag_text), *low, *high, port);
      *range = port;
      ++replaced;
    }
  }
  if (replaced == 0) return std::string(config);
  log.Infof("Replaced {} port ranges with random ports", replaced);
  return FormatIndented(*doc);
}

Result<std::string> injectCustomBypassDomains(std::string_view config,
                                              std::string_view domains_json, logger::Logger& log) {
  if (domains_json.empty()) return std::string(config);
  std::vector<std::string> domains;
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
    return std::string(config);
  }
  if (domains.empty()) return std::string(config);
  log.Infof("Injecting {} custom bypass domains", domains.size());

  auto doc = ParseObject(config);
  if (!doc) return Fail(Wrap("parse config for domain injection", doc.error()));
  if (json* rules = ObjectRules(*doc, "dns")) {
    InsertBeforeLast(*rules, json{{"inbound", json::array({"socks-in"})},
                                  {"domain_suffix", domains},
                                  {"server", "dns-fakeip"}});
  }
  if (json* rules = ObjectRules(*doc, "route")) {
    InsertBeforeLast(*rules, json{{"domain_suffix", domains}, {"outbound", "hosting-urltest"}});
  }
  return FormatIndented(*doc);
}

std::string replaceStackForWin7(std::string_view config, std::string_view os_version) {
  std::string_view major = os_version.substr(0, os_version.find('.'));
  // A whole number: an optional sign, then decimal digits.
  std::string_view digits = major;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int value = 0;
  if (digits.empty()) return std::string(config);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::string(config);
  if (major[0] == '-') value = -value;
  if (value >= 10) return std::string(config);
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
  auto experimental = doc->find("experimental");
  if (experimental != doc->end() && experimental->is_object()) {
    auto api = experimental->find("clash_api");
    if (api != experimental->end() && api->is_object()) (*api)["default_mode"] = "normal";
  }
  for (const char* section : {"dns", "route"}) {
    json* rules = ObjectRules(*doc, section);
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
  std::string out = FormatIndented(*doc);
  log.Info("Removed disconnected mode from config");
  return out;
}

Result<std::string> processConfig(std::string_view tmpl, const ConfigInputs& in,
                                  const config::Store& cfg, logger::Logger& log) {
  std::string text =
      replacePortPlaceholders(tmpl, in.byedpi_port, in.port, in.direct_port, in.clash_api_port);
  text = replaceBypassProcessName(text, in.bypass_process_name);
  text = replaceDNSPlaceholder(text, in.default_dns);
  text = replaceAssetPathPlaceholder(text, PathText(cfg.AssetDir()));

  if (cfg.Exists("resolved_ips")) {
    auto resolved = cfg.Read("resolved_ips");
    if (!resolved) {
      log.Warnf("Failed to read resolved IPs: {}, skipping endpoint replacement",
                resolved.error().message());
    } else {
      auto replaced = replaceProxyEndpointDomains(text, *resolved, log);
      if (!replaced) return Fail(Wrap("replace proxy endpoints", replaced.error()));
      text = std::move(*replaced);
    }
  }

  auto ranged = replacePortRangesWithRandomPorts(text, log);
  if (!ranged) return Fail(Wrap("replace port ranges", ranged.error()));
  text = std::move(*ranged);

  text = replaceLogPathPlaceholder(text, PathText(cfg.LogDir() / "singbox.log"));

  if (cfg.ExistsPlaintext("custom_bypass_domains")) {
    auto domains = cfg.ReadPlaintext("custom_bypass_domains");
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

}  // namespace orvel::singbox
