/*
 * Decides whether a processed sing-box configuration may be used, and overwrites the values the
 * program sets itself. ApplyPolicy parses the text and EnforcePolicy checks the section names,
 * then runs one check per sensitive section and ends with a walk over the whole tree. The first
 * refusal ends the run with the member's place and a reason. CheckLog and CheckExperimental write
 * into the document as they go, so it may be partly changed when a later check refuses it. ModesOf
 * reads the routing modes out of a document, and the address tests at the end also serve the
 * loopback check.
 */
#include "singbox/policy.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "singbox/config.h"
#include "singbox/json_format.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;

// A refusal: the member's place in the document and the reason.
Error Refused(std::string_view member, std::string_view reason) {
  return Errorf("{}: {}", member, reason);
}

// A top-level member has an empty parent and gets its bare name, "log"; deeper ones are joined, as
// in "inbounds[0].listen".
std::string Member(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

std::string Element(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

// Returns nullptr both for a missing member and for one that is not a string; checks that need to
// tell these apart look the member up themselves. The pointer leads into the document, so it must
// not be used once that member is changed.
const std::string* StringMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The object `name` of `parent`, made when missing; nullptr when it is there but no object.
json* ObjectMember(json& parent, const char* name) {
  auto it = parent.find(name);
  // The parent must be an object, as the [] operator throws on other kinds of value apart from
  // null.
  if (it == parent.end()) return &(parent[name] = json::object());
  return it->is_object() ? &*it : nullptr;
}

bool IsHexGroup(std::string_view group, std::uint16_t& value) {
  // Four digits at most, so the value fits 16 bits: "ffff" is 65535.
  if (group.empty() || group.size() > 4) return false;
  value = 0;
  for (char c : group) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // "1a" goes from 1 to 1 * 16 + 10 = 26.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return true;
}

// The groups of `part`, a colon-separated list of hexadecimal groups whose last element may be a
// dotted IPv4 address (two groups) when `tail_allowed`; false when it is malformed.
bool ParseGroups(std::string_view part, bool tail_allowed, std::vector<std::uint16_t>& out) {
  // One side of "::" may be empty, as the left side of "::1" is; it adds no groups.
  if (part.empty()) return true;
  while (true) {
    auto colon = part.find(':');
    std::string_view group = part.substr(0, colon);
    // A dotted address is accepted just in the last element, where no colon follows.
    if (colon == std::string_view::npos && tail_allowed && group.find('.') != group.npos) {
      if (!IsIPv4Address(group)) return false;
      std::uint32_t v4 = 0;
      std::size_t start = 0;
      for (int i = 0; i < 4; ++i) {
        auto dot = group.find('.', start);
        // For the last octet dot is npos, and the count is still larger than what remains, so
        // substr takes the rest. The digits need no test here because IsIPv4Address has passed
        // them.
        auto octet = group.substr(start, dot - start);
        std::uint32_t n = 0;
        for (char c : octet) n = n * 10 + static_cast<std::uint32_t>(c - '0');
        v4 = v4 << 8 | n;
        start = dot + 1;
      }
      out.push_back(static_cast<std::uint16_t>(v4 >> 16));
      out.push_back(static_cast<std::uint16_t>(v4 & 0xffff));
      return true;
    }
    std::uint16_t value;
    if (!IsHexGroup(group, value)) return false;
    out.push_back(value);
    if (colon == std::string_view::npos) return true;
    // After a trailing colon, as in "1:", the rest is empty, and the next round refuses it as an
    // empty group.
    part.remove_prefix(colon + 1);
  }
}

// An IPv6 address in text form into its eight groups.
bool ParseIPv6(std::string_view text, std::array<std::uint16_t, 8>& groups) {
  // The shortest form is "::"; the longest has six full groups and a dotted tail, 30 + 15 = 45
  // characters.
  if (text.size() < 2 || text.size() > 45) return false;
  std::vector<std::uint16_t> head, tail;
  const auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head) || head.size() != 8) return false;
  } else {
    // The search starts one character after the gap, so ":::" is refused as well as a second "::".
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    std::string_view before = text.substr(0, gap);
    std::string_view after = text.substr(gap + 2);
    // The dotted form may stand only at the end of an address, so the part before the gap may not
    // use it.
    if (!ParseGroups(before, false, head) || !ParseGroups(after, true, tail)) return false;
    // At most seven written groups, so that "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 7) return false;
  }
  groups.fill(0);
  // The head fills from the front and the tail from the back, with zeros between: "fe80::1" gives
  // fe80, six zeros and 1.
  std::copy(head.begin(), head.end(), groups.begin());
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return true;
}

// A loopback address of either family, as a listen or control address names it.
bool IsLoopback(std::string_view host) {
  // Brackets are taken off, so "[::1]" and "::1" are judged alike.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (IsIPv4Address(host)) return host.starts_with("127.");
  std::array<std::uint16_t, 8> groups;
  if (ParseIPv6(host, groups)) {
    return groups == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

// "host:port" split at the last colon; the host keeps brackets.
std::string_view HostOf(std::string_view address) {
  // "[::1]:9090" gives "[::1]". An address with no host, ":9090", gives an empty text, which
  // IsLoopback refuses.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return address;
  return address.substr(0, colon);
}

bool IsPlainFileName(std::string_view name) {
  // These two consist of permitted characters, so they have to be refused by name. Slashes,
  // backslashes and colons fail the test below, which keeps a name within its folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<> CheckLog(json& doc, const PolicyInputs& in) {
  json* log = ObjectMember(doc, "log");
  if (log == nullptr) return Fail(Refused("log", "not an object"));
  (*log)["output"] = in.log_path;
  // sing-box names every connection's destination at "info", "debug" and "trace".
  static constexpr std::array<std::string_view, 4> kQuiet = {"warn", "error", "fatal", "panic"};
  const std::string* level = StringMember(*log, "level");
  const bool quiet =
      level != nullptr && std::find(kQuiet.begin(), kQuiet.end(), *level) != kQuiet.end();
  // Without verbose logging, "info" or a missing level becomes "warn", while "error" stays. With
  // it, the template's own level is kept.
  if (!in.verbose_logging && !quiet) (*log)["level"] = "warn";
  return Ok();
}

Result<> CheckExperimental(json& doc, const PolicyInputs& in) {
  json* experimental = ObjectMember(doc, "experimental");
  if (experimental == nullptr) return Fail(Refused("experimental", "not an object"));
  // An allow-list: any other experimental feature refuses the document.
  for (const auto& [name, value] : experimental->items()) {
    if (name != "clash_api" && name != "cache_file") {
      return Fail(Refused(Member("experimental", name), "not allowed"));
    }
  }
  // Made when missing, because the manager's readiness probes and mode switches depend on the
  // control API.
  json* api = ObjectMember(*experimental, "clash_api");
  if (api == nullptr) return Fail(Refused("experimental.clash_api", "not an object"));
  for (const char* ui :
       {"external_ui", "external_ui_download_url", "external_ui_download_detour"}) {
    if (api->contains(ui)) {
      return Fail(Refused(Member("experimental.clash_api", ui), "control API UI not allowed"));
    }
  }
  if (api->contains("cache_file")) {
    return Fail(Refused("experimental.clash_api.cache_file", "names a file"));
  }
  if (auto controller = api->find("external_controller"); controller != api->end()) {
    if (!controller->is_string()) {
      return Fail(Refused("experimental.clash_api.external_controller", "not a string"));
    }
    // Checked although the value is overwritten below: a document that asks for another interface
    // is refused, not quietly corrected.
    if (!IsLoopback(HostOf(controller->get_ref<const std::string&>()))) {
      return Fail(
          Refused("experimental.clash_api.external_controller", "not on the loopback interface"));
    }
  }
  (*api)["external_controller"] = fmt::format("127.0.0.1:{}", in.clash_api_port);
  (*api)["secret"] = in.clash_secret;

  // Optional, unlike the control API: a cache is not added, but one the document has is moved to
  // the program's own path.
  if (auto cache = experimental->find("cache_file"); cache != experimental->end()) {
    if (!cache->is_object()) return Fail(Refused("experimental.cache_file", "not an object"));
    (*cache)["path"] = in.cache_path;
  }
  return Ok();
}

Result<> CheckInbounds(json& doc) {
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end()) return Ok();
  if (!inbounds->is_array()) return Fail(Refused("inbounds", "not an array"));
  for (std::size_t i = 0; i < inbounds->size(); ++i) {
    const json& inbound = (*inbounds)[i];
    const std::string place = Element("inbounds", i);
    if (!inbound.is_object()) return Fail(Refused(place, "not an object"));
    const std::string* type = StringMember(inbound, "type");
    // A tun inbound takes its traffic from a network adapter, so it needs no listen address. An
    // inbound without a type must still name one.
    if (type != nullptr && *type == "tun") continue;
    const std::string* listen = StringMember(inbound, "listen");
    if (listen == nullptr) {
      return Fail(Refused(Member(place, "listen"), "missing, which listens on every address"));
    }
    if (!IsLoopback(*listen)) {
      return Fail(Refused(Member(place, "listen"), "not on the loopback interface"));
    }
  }
  return Ok();
}

Result<> CheckEndpoints(const json& doc) {
  auto endpoints = doc.find("endpoints");
  if (endpoints == doc.end()) return Ok();
  if (!endpoints->is_array()) return Fail(Refused("endpoints", "not an array"));
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const json& endpoint = (*endpoints)[i];
    const std::string place = Element("endpoints", i);
    if (!endpoint.is_object()) return Fail(Refused(place, "not an object"));
    const std::string* type = StringMember(endpoint, "type");
    // Stricter than the outbound check: an endpoint without a type is refused too.
    if (type == nullptr || *type != "wireguard") {
      return Fail(Refused(Member(place, "type"), "not allowed"));
    }
    if (endpoint.contains("listen_port")) {
      return Fail(Refused(Member(place, "listen_port"), "listens on every address"));
    }
  }
  return Ok();
}

Result<> CheckOutbounds(const json& doc) {
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end()) return Ok();
  if (!outbounds->is_array()) return Fail(Refused("outbounds", "not an array"));
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    const json& outbound = (*outbounds)[i];
    if (!outbound.is_object()) return Fail(Refused(Element("outbounds", i), "not an object"));
    const std::string* type = StringMember(outbound, "type");
    // Outbounds are refused by this one type; a missing type passes here.
    if (type != nullptr && *type == "tor") {
      return Fail(Refused(Member(Element("outbounds", i), "type"), "runs a program"));
    }
  }
  return Ok();
}

Result<> CheckDNS(const json& doc) {
  auto dns = doc.find("dns");
  if (dns == doc.end()) return Ok();
  if (!dns->is_object()) return Fail(Refused("dns", "not an object"));
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return Ok();
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const json& server = (*servers)[i];
    // The server's type is not looked at, so an HTTPS server with a URL path of its own is refused
    // too.
    if (server.is_object() && server.contains("path")) {
      return Fail(Refused(Member(Element("dns.servers", i), "path"), "names a file"));
    }
  }
  return Ok();
}

Result<> CheckRoute(const json& doc, const PolicyInputs& in) {
  auto route = doc.find("route");
  if (route == doc.end()) return Ok();
  if (!route->is_object()) return Fail(Refused("route", "not an object"));
  for (const char* database : {"geoip", "geosite"}) {
    if (route->contains(database)) {
      return Fail(Refused(Member("route", database), "downloads a database file"));
    }
  }
  auto rule_sets = route->find("rule_set");
  if (rule_sets == route->end()) return Ok();
  if (!rule_sets->is_array()) return Fail(Refused("route.rule_set", "not an array"));
  // The closing slash matters: without it, "/opt/assets-old/a.srs" would match the folder
  // "/opt/assets".
  const std::string folder = in.asset_dir + "/";
  for (std::size_t i = 0; i < rule_sets->size(); ++i) {
    const json& rule_set = (*rule_sets)[i];
    if (!rule_set.is_object()) continue;
    auto path = rule_set.find("path");
    // Rule sets without a path, such as remote ones, name no local file and pass.
    if (path == rule_set.end()) continue;
    const std::string place = Member(Element("route.rule_set", i), "path");
    if (!path->is_string()) return Fail(Refused(place, "not a string"));
    const std::string& text = path->get_ref<const std::string&>();
    // An empty asset_dir is ruled out first, because the prefix would then be "/" and match files
    // in the root. The rest must be a bare file name: "/opt/assets/a.srs" passes,
    // "/opt/assets/sub/a.srs" does not.
    if (in.asset_dir.empty() || !text.starts_with(folder) ||
        !IsPlainFileName(std::string_view(text).substr(folder.size()))) {
      return Fail(Refused(place, "outside the assets folder"));
    }
  }
  return Ok();
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The members that name files, folders or servers wherever they stand.
Result<> CheckEverywhere(const json& v, const std::string& place) {
  if (v.is_array()) {
    // The place grows with the depth, so a refusal deep in the tree still names its exact member.
    for (std::size_t i = 0; i < v.size(); ++i)
      ORVEL_TRY_VOID(CheckEverywhere(v[i], Element(place, i)));
    return Ok();
  }
  if (!v.is_object()) return Ok();
  for (const auto& [name, item] : v.items()) {
    const std::string here = Member(place, name);
    // The two exceptions are rule conditions matched against running programs. A member named
    // plainly "path" does not end in "_path", so the cache and rule-set paths settled by the
    // earlier checks pass.
    if (EndsWith(name, "_path") && name != "process_path" && name != "process_path_regex") {
      return Fail(Refused(here, "names a file"));
    }
    if (EndsWith(name, "_directory")) return Fail(Refused(here, "names a folder"));
    if (name == "netns") return Fail(Refused(here, "names a network namespace"));
    if (name == "masquerade") return Fail(Refused(here, "serves files or forwards connections"));
    ORVEL_TRY_VOID(CheckEverywhere(item, here));
  }
  return Ok();
}

bool IsDecimalOctet(std::string_view part) {
  // Three digits at most, so the value stays below 1000 and cannot overflow.
  if (part.empty() || part.size() > 3) return false;
  // "0" is fine but "010" is not, since some readers take a leading zero as octal and would see 8.
  if (part.size() > 1 && part[0] == '0') return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

}  // namespace

Result<> EnforcePolicy(json& doc, const PolicyInputs& in) {
  if (!doc.is_object()) return Fail(Error("not a JSON object"));
  static constexpr std::array<std::string_view, 9> kSections = {
      "$schema",  "log",       "dns",   "ntp",         "endpoints",
      "inbounds", "outbounds", "route", "experimental"};
  // A section outside the list is refused by name, so one that the engine gains later stays out
  // until it is added here.
  for (const auto& [name, value] : doc.items()) {
    if (std::find(kSections.begin(), kSections.end(), name) == kSections.end()) {
      return Fail(Refused(name, "not allowed"));
    }
  }
  ORVEL_TRY_VOID(CheckLog(doc, in));
  ORVEL_TRY_VOID(CheckExperimental(doc, in));
  ORVEL_TRY_VOID(CheckInbounds(doc));
  ORVEL_TRY_VOID(CheckEndpoints(doc));
  ORVEL_TRY_VOID(CheckOutbounds(doc));
  ORVEL_TRY_VOID(CheckDNS(doc));
  ORVEL_TRY_VOID(CheckRoute(doc, in));
  return CheckEverywhere(doc, "");
}

Result<std::string> ApplyPolicy(std::string_view processed, const PolicyInputs& in) {
  auto doc = ParseConfigObject(processed);
  if (!doc) return Fail(Errorf("not a JSON object ({})", doc.error().message()));
  ORVEL_TRY_VOID(EnforcePolicy(*doc, in));
  // Written from the checked document, not passed on from the input text, so the result holds what
  // was checked and the values put in.
  return FormatIndented(*doc);
}

std::vector<std::string> ModesOf(const json& doc) {
  std::vector<std::string> modes;
  // Adds a mode at its first mention: the default mode leads, then those of the DNS rules, then
  // the route rules. Names are compared exactly, so "Rule" and "rule" are two modes.
  auto add = [&](const json& object, const char* member) {
    if (!object.is_object()) return;
    const std::string* mode = StringMember(object, member);
    if (mode != nullptr && std::find(modes.begin(), modes.end(), *mode) == modes.end()) {
      modes.push_back(*mode);
    }
  };
  if (!doc.is_object()) return modes;
  if (auto experimental = doc.find("experimental");
      experimental != doc.end() && experimental->is_object()) {
    if (auto api = experimental->find("clash_api"); api != experimental->end()) {
      add(*api, "default_mode");
    }
  }
  for (const char* section : {"dns", "route"}) {
    auto it = doc.find(section);
    if (it == doc.end() || !it->is_object()) continue;
    auto rules = it->find("rules");
    if (rules == it->end() || !rules->is_array()) continue;
    // Reads the rules of the list itself; a mode inside a rule nested in another is not picked up.
    for (const auto& rule : *rules) add(rule, "clash_mode");
  }
  return modes;
}

bool IsIPv4Address(std::string_view text) {
  int parts = 0;
  while (true) {
    auto dot = text.find('.');
    // An empty part fails, which rules out "1..2.3" and a trailing dot. "1.2.3" passes this test
    // three times and then fails the count.
    if (!IsDecimalOctet(text.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool IsIPv6Address(std::string_view text) {
  std::array<std::uint16_t, 8> groups;
  return ParseIPv6(text, groups);
}

bool IsIPAddress(std::string_view text) { return IsIPv4Address(text) || IsIPv6Address(text); }

bool IsHostName(std::string_view text, bool leading_dot) {
  if (leading_dot && text.starts_with('.')) text.remove_prefix(1);
  // One closing dot marks a fully qualified name and is dropped, so "example.com." passes. A lone
  // "." becomes empty and is refused.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  while (true) {
    auto dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    // The limits of DNS: 63 characters a label, 253 the whole name. An empty label means two dots
    // in a row.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace orvel::singbox
