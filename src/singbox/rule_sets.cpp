#include "singbox/rule_sets.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "singbox/config.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Why a source is not copied; `fatal` when a strict caller refuses the document for it.
struct Skip {
  std::string reason;
  bool fatal = false;
};

// The message of `error` without its leading "<op> <path>: ", which the caller names otherwise.
std::string Reason(const Error& error, const fs::path& path) {
  const std::string& message = error.message();
  const std::string needle = PathText(path) + ": ";
  auto at = message.find(needle);
  return at == std::string::npos ? message : message.substr(at + needle.size());
}

// The content of `name` in `assets`, opened without following a link, or why it is not taken.
std::variant<std::string, Skip> ReadSource(const Folder& assets, const std::string& name) {
  const fs::path path = assets.Path() / name;
  auto info = assets.Stat(name);
  if (!info) return Skip{Reason(info.error(), path), false};
  switch (info->kind) {
    case EntryKind::kMissing:
      return Skip{"no such file", false};
    case EntryKind::kLink:
      return Skip{"is a link", true};
    case EntryKind::kRegular:
      break;
    default:
      return Skip{"not a regular file", true};
  }
  const std::string too_large = fmt::format("larger than {} bytes", kMaxRuleSetSize);
  // The open checks again on the file it opens, so a swap after the look above changes nothing.
  auto file = assets.OpenFile(name, OpenMode::kRead);
  if (!file) {
    const std::string reason = Reason(file.error(), path);
    return Skip{reason, reason == "is a link" || reason == "not a regular file"};
  }
  auto opened = file->Info();
  if (!opened) return Skip{Reason(opened.error(), path), false};
  if (opened->size > kMaxRuleSetSize) return Skip{too_large, true};
  std::string data;
  data.reserve(static_cast<std::size_t>(opened->size));
  char buf[16384];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Skip{Reason(n.error(), path), false};
    if (*n == 0) break;
    data.append(buf, *n);
    // The file may grow while it is read.
    if (data.size() > kMaxRuleSetSize) return Skip{too_large, true};
  }
  return data;
}

}  // namespace

Result<> CopyRuleSets(json& doc, const fs::path& asset_dir, const fs::path& copy_dir, bool strict,
                      logger::Logger& log) {
  auto copies = Folder::Open(copy_dir);
  if (!copies) return Fail(copies.error());
  auto assets = Folder::Open(asset_dir);

  std::set<std::string> kept;
  auto route = doc.find("route");
  json* rule_sets = nullptr;
  if (route != doc.end() && route->is_object()) {
    auto it = route->find("rule_set");
    if (it != route->end() && it->is_array()) rule_sets = &*it;
  }
  const std::string asset_prefix = ReplaceAll(PathText(asset_dir), "\\", "/") + "/";
  for (std::size_t i = 0; rule_sets != nullptr && i < rule_sets->size(); ++i) {
    json& rule_set = (*rule_sets)[i];
    if (!rule_set.is_object()) continue;
    auto path = rule_set.find("path");
    if (path == rule_set.end() || !path->is_string()) continue;
    const std::string place = fmt::format("route.rule_set[{}].path", i);
    const std::string& text = path->get_ref<const std::string&>();
    // The policy has let through only plain names in the asset folder; anything else is refused
    // here as well rather than copied from somewhere else.
    if (!text.starts_with(asset_prefix) ||
        !IsPlainName(std::string_view(text).substr(asset_prefix.size()))) {
      return Fail(Errorf("{}: outside the assets folder", place));
    }
    const std::string name = text.substr(asset_prefix.size());
    const std::string copy_path = ReplaceAll(PathText(copy_dir / name), "\\", "/");
    if (kept.contains(name)) {
      *path = copy_path;
      continue;
    }
    std::variant<std::string, Skip> source =
        assets ? ReadSource(*assets, name)
               : std::variant<std::string, Skip>(Skip{Reason(assets.error(), asset_dir), false});
    if (auto* skip = std::get_if<Skip>(&source)) {
      if (strict && skip->fatal) return Fail(Errorf("{}: {}", place, skip->reason));
      const json* tag = rule_set.contains("tag") ? &rule_set["tag"] : nullptr;
      log.Warnf("Rule set {} not copied for the engine, which runs without it: {}: {}",
                tag != nullptr && tag->is_string() ? Quote(tag->get<std::string>()) : Quote(name),
                place, skip->reason);
      *path = copy_path;
      continue;
    }
    auto written = WriteFileAtomic(copy_dir / name, std::get<std::string>(source));
    if (!written) {
      log.Warnf("Rule set {} not copied for the engine, which runs without it: {}: {}", Quote(name),
                place, written.error().message());
      *path = copy_path;
      continue;
    }
    kept.insert(name);
    *path = copy_path;
  }

  // Old copies, and copies of sources that are no longer good, go: the engine sees only what
  // this start copied.
  if (auto names = copies->List()) {
    for (const std::string& name : *names) {
      if (!kept.contains(name)) (void)copies->Remove(name);
    }
  }
  return Ok();
}

}  // namespace orvel::singbox
