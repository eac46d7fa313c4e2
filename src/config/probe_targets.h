// The hosts through which bypass strategies are tried, as the remote configuration gives them: a
// JSON array of {"host": "example.org", "port": 443}. The text is untrusted (it comes from the
// network through the desktop program), so both programs read it through this one parser: every
// entry is checked by type and refused by name when it does not fit, and the rest is used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel::config {

struct ProbeTarget {
  std::string host;  // a DNS name (an IPv4 address fits its rules too)
  int port = 0;      // 1..65535
  bool operator==(const ProbeTarget&) const = default;
};

// No probe uses more targets than this; later entries are refused.
inline constexpr std::size_t kMaxProbeTargets = 16;
// A longer text is refused whole, before it is parsed.
inline constexpr std::size_t kMaxProbeTargetsText = 16 * 1024;

struct ProbeTargetList {
  std::vector<ProbeTarget> targets;
  // One line per entry that was left out, naming it and why ("entry 2: port 0 is not 1..65535").
  std::vector<std::string> refused;
};

// Whether `host` is a DNS name of 1..253 characters whose dot-separated labels are 1..63 of
// [A-Za-z0-9-], none starting or ending with '-'.
bool ValidProbeHost(std::string_view host);

// The usable targets of `text`. Fails, naming why, when the text as a whole is not a JSON array of
// at most kMaxProbeTargetsText bytes; an entry that is not an object with a valid "host" (text)
// and "port" (integer), a repeated one, and any after the first kMaxProbeTargets usable ones are
// refused one by one. Other members of an entry are ignored.
Result<ProbeTargetList> ParseProbeTargets(std::string_view text);

// The targets as the JSON text that ParseProbeTargets reads.
std::string ProbeTargetsJson(const std::vector<ProbeTarget>& targets);

}  // namespace orvel::config
