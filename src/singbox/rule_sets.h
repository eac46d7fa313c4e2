// Local rule sets as the engine reads them. Desktop users write the asset folder, and the engine
// runs with the service's privileges; so the engine never opens a file there. At each start the
// service copies every local rule set the checked configuration names into a folder of its own
// (opening each source without following a link) and points the configuration at the copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "logger/logger.h"

namespace orvel::singbox {

// The largest rule-set file that is copied.
inline constexpr std::uint64_t kMaxRuleSetSize = 32 * 1024 * 1024;

// Copies the source of every route.rule_set[N].path in `doc` (a plain file name in `asset_dir`, as
// the policy leaves it) into `copy_dir`, a folder only the service writes, and sets the path to
// the copy. Each source is opened without following a link at its name; only a regular file of at
// most kMaxRuleSetSize bytes is copied, byte for byte.
//   - A source that is a link, not a regular file or too large: with `strict` the whole document
//     is refused ("route.rule_set[2].path: is a link"); without it a warning names the rule set
//     and the reason, and the path names a copy that does not exist (the engine finds the rule
//     set missing, as when it was never downloaded).
//   - A missing source: always that warning and a path to a copy that does not exist.
// When the document is taken, every other entry of `copy_dir` (copies of rule sets no longer
// named, bad sources' old copies) is removed. A link in place of `copy_dir` fails as
// Folder::Open does ("open <path>: is a link").
Result<> CopyRuleSets(nlohmann::json& doc, const std::filesystem::path& asset_dir,
                      const std::filesystem::path& copy_dir, bool strict, logger::Logger& log);

}  // namespace orvel::singbox
