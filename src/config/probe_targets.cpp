/*
 * Turns untrusted JSON text into a short list of host and port pairs, and writes such a list back
 * as JSON. A text that is unusable as a whole fails the call, while a bad entry only adds a line
 * to the refused list and the loop goes on. Each entry passes its checks in a fixed order, and the
 * first that fails gives the reason. Accepted targets keep the order of the text.
 */
#include "config/probe_targets.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace orvel::config {

namespace {

bool LabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// What is shown of a refused value: a scalar's JSON, cut short; only the kind of an array or an
// object (writing a deeply nested one out would take a deep recursion).
std::string Shown(const nlohmann::json& value) {
  if (value.is_structured()) return fmt::format("a JSON {}", value.type_name());
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::size_t kShown = 64;
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

}  // namespace

bool ValidProbeHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Walks the labels from dot to dot. In "a..b" the second label is empty and is refused, and so
  // is the one after the final dot of "example.org.".
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), LabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<ProbeTargetList> ParseProbeTargets(std::string_view text) {
  if (text.size() > kMaxProbeTargetsText) {
    return Failf("probe targets: {} bytes, at most {}", text.size(), kMaxProbeTargetsText);
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Failf("probe targets: not JSON: {}", e.what());
  }
  if (!parsed.is_array()) return Failf("probe targets: not a JSON array");

  ProbeTargetList list;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const nlohmann::json& entry = parsed[i];
    // Messages count entries from 1.
    const std::size_t n = i + 1;
    if (!entry.is_object()) {
      list.refused.push_back(fmt::format("entry {}: {} is not an object", n, Shown(entry)));
      continue;
    }
    const auto host = entry.find("host");
    if (host == entry.end() || !host->is_string()) {
      list.refused.push_back(fmt::format("entry {}: no host text", n));
      continue;
    }
    const std::string& name = host->get_ref<const std::string&>();
    if (!ValidProbeHost(name)) {
      list.refused.push_back(
          fmt::format("entry {}: host {} is not a DNS name", n,
                      Quote(name.size() > 64 ? name.substr(0, 64) + "..." : name)));
      continue;
    }
    const auto port = entry.find("port");
    // Stays 0 when the port is missing, a text or a fraction such as 443.5, so the one range check
    // below refuses these too.
    std::int64_t number = 0;
    // The parser stores non-negative integers as unsigned, which leaves the negative ones to the
    // second branch.
    if (port != entry.end() && port->is_number_unsigned()) {
      // The cap keeps a huge value within the signed type and still out of range: 70000 becomes
      // 65536 and is refused.
      number =
          static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 65536));
    } else if (port != entry.end() && port->is_number_integer()) {
      number = port->get<std::int64_t>();
    }
    if (number < 1 || number > 65535) {
      list.refused.push_back(fmt::format("entry {}: port {} is not 1..65535", n,
                                         port == entry.end() ? "missing" : Shown(*port)));
      continue;
    }
    ProbeTarget target{name, static_cast<int>(number)};
    // Hosts are compared byte for byte, so "Example.org" and "example.org" with the same port are
    // two targets.
    if (std::find(list.targets.begin(), list.targets.end(), target) != list.targets.end()) {
      list.refused.push_back(
          fmt::format("entry {}: {}:{} repeats an earlier entry", n, target.host, target.port));
      continue;
    }
    // Comes after the other checks, so refused entries take up no place, and a repeat is still
    // reported as a repeat when the list is full.
    if (list.targets.size() == kMaxProbeTargets) {
      list.refused.push_back(fmt::format("entry {}: more than {} targets", n, kMaxProbeTargets));
      continue;
    }
    list.targets.push_back(std::move(target));
  }
  return list;
}

std::string ProbeTargetsJson(const std::vector<ProbeTarget>& targets) {
  nlohmann::json out = nlohmann::json::array();
  // The inner braces make a JSON object because each pair starts with a string.
  for (const ProbeTarget& t : targets) out.push_back({{"host", t.host}, {"port", t.port}});
  return out.dump();
}

}  // namespace orvel::config
