// App: the remote configuration for the service and the rule-set archive.
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/http_get.h"
#include "base/file.h"
#include "base/random.h"
#include "config/keys.h"
#include "config/probe_targets.h"

namespace orvel::app {

namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The last element of an entry name: everything after the last slash or backslash.
std::string_view LastElement(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Whether `leaf` names a file directly inside the folder on every platform: no drive or device
// prefix (a colon also opens an alternate data stream on Windows), no root, no parent.
bool IsPlainFileName(std::string_view leaf) {
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  if (leaf.find_first_of(":/\\") != std::string_view::npos) return false;
  const std::filesystem::path path{std::string(leaf)};
  return !path.has_root_path() && !path.has_parent_path() && path.filename() == path;
}

struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

Result<> App::ApplyRemoteConfig(const std::string& config, const std::string& strategies,
                                std::int64_t update_time, const std::string& probe_targets) {
  if (!config_store_) return Failf("config store not available");
  if (!config.empty()) {
    logger_->Info("Persisting remote singbox config");
    ORVEL_TRY_VOID(config_store_->Write(config::keys::kSingboxConfigRemote, config));
  }
  if (!strategies.empty()) {
    logger_->Info("Persisting remote byedpi strategies");
    ORVEL_TRY_VOID(config_store_->Write(config::keys::kByedpiStrategiesRemote, strategies));
  }
  if (!probe_targets.empty()) {
    // Untrusted: only the entries that fit are stored. A text that is not a list at all leaves an
    // empty one, with which the service probes its own targets.
    std::string usable = "[]";
    auto list = config::ParseProbeTargets(probe_targets);
    if (!list) {
      logger_->Warnf("Remote probe targets refused, the service's own apply: {}",
                     list.error().message());
    } else {
      for (const std::string& why : list->refused) {
        logger_->Warnf("Remote probe target refused: {}", why);
      }
      usable = config::ProbeTargetsJson(list->targets);
    }
    logger_->Info("Persisting remote probe targets");
    ORVEL_TRY_VOID(config_store_->Write(config::keys::kByedpiProbeTargets, usable));
  }
  logger_->Info("Persisting last update time");
  ORVEL_TRY_VOID(config_store_->Write(config::keys::kLastUpdateTime, std::to_string(update_time)));
  return Ok();
}

std::string App::GetSRSGenerationID() {
  if (!config_store_) return "";
  auto value = config_store_->Read(config::keys::kSrsGenerationId);
  return value ? *value : "";
}

Result<int> ExtractRuleSets(std::string_view archive_bytes, const std::filesystem::path& asset_dir,
                            logger::Logger& log, const RuleSetLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
  std::unique_ptr<zip_t, ZipClose> archive;
  if (source != nullptr) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Failf("download SRS: parse ZIP: {}", text);
  }
  zip_error_fini(&error);

  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || static_cast<std::uint64_t>(entries) > limits.max_entries) {
    return Failf("download SRS: archive too large: {} entries (at most {})", entries,
                 limits.max_entries);
  }

  // The central directory first: which entries are rule sets, and what they say they unpack to.
  // Nothing is inflated or written before the whole archive has passed.
  struct Planned {
    zip_uint64_t index;
    std::string name;
    std::string leaf;
    std::uint64_t size;  // as declared
  };
  std::vector<Planned> plan;
  std::uint64_t declared_total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (name.find("..") != std::string::npos) {
      log.Warnf("Skipping file with path traversal: {}", name);
      continue;
    }
    if (!EndsWith(name, ".srs")) {
      log.Infof("Skipping non-SRS file: {}", name);
      continue;
    }
    const std::string leaf(LastElement(name));
    if (!IsPlainFileName(leaf)) {
      log.Warnf("Skipping file with unsafe name: {}", name);
      continue;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return Failf("download SRS: open {} in ZIP: {}", name, zip_strerror(archive.get()));
    }
    if (stat.size > limits.max_entry_size) {
      return Failf("download SRS: archive too large: {} unpacks to {} bytes (at most {})", name,
                   stat.size, limits.max_entry_size);
    }
    declared_total += stat.size;
    if (declared_total > limits.max_total_size) {
      return Failf("download SRS: archive too large: its rule sets unpack to more than {} bytes",
                   limits.max_total_size);
    }
    plan.push_back({index, name, leaf, stat.size});
  }

  int extracted = 0;
  std::uint64_t unpacked_total = 0;
  for (const Planned& entry : plan) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(archive.get(), entry.index, 0), &zip_fclose);
    if (!file) {
      return Failf("download SRS: open {} in ZIP: {}", entry.name, zip_strerror(archive.get()));
    }
    // The declared size bounds what is read: an entry that inflates to more is refused as soon
    // as the first byte beyond it arrives, whatever its compressed data holds.
    std::string data;
    data.reserve(static_cast<std::size_t>(entry.size));
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) {
        return Failf("download SRS: read {} from ZIP: {}", entry.name,
                     zip_file_strerror(file.get()));
      }
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > entry.size - data.size()) {
        return Failf(
            "download SRS: archive too large: {} unpacks to more than its declared {} bytes",
            entry.name, entry.size);
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (zip_fclose(file.release()) != 0) {
      return Failf("download SRS: read {} from ZIP: {}", entry.name, zip_strerror(archive.get()));
    }
    unpacked_total += data.size();
    if (unpacked_total > limits.max_total_size) {  // declared sizes were checked; kept for safety
      return Failf("download SRS: archive too large: its rule sets unpack to more than {} bytes",
                   limits.max_total_size);
    }
    // The folder never holds a half-written rule set, and a link in its place is replaced, not
    // followed.
    if (auto written = WriteFileAtomic(asset_dir / entry.leaf, data); !written) {
      return Fail(Wrap(fmt::format("download SRS: write {}", entry.leaf), written.error()));
    }
    ++extracted;
  }
  log.Infof("Extracted {} SRS files to {}", extracted, asset_dir.string());
  return extracted;
}

Result<> App::DownloadSRS(const std::string& url, const std::string& generation) {
  if (!config_store_) return Failf("config store not available");
  if (!generation.empty() && generation == GetSRSGenerationID()) {
    logger_->Info("SRS generation ID unchanged, skipping download");
    return Ok();
  }
  logger_->Infof("Downloading SRS archive from {}", url);
  std::chrono::seconds timeout;
  {
    std::lock_guard lock(setup_mu_);
    timeout = timing_.download_timeout;
  }
  const RuleSetLimits limits;
  auto response = HttpGet(url, timeout, limits.max_download);
  if (!response) return Fail(Wrap("download SRS", response.error()));
  if (response->status != 200) return Failf("download SRS: HTTP {}", response->status);
  if (response->too_large) {
    return Failf("download SRS: archive too large: more than {} bytes", limits.max_download);
  }
  if (response->body_failed) return Fail(Wrap("download SRS: read body", response->body_error));

  auto extracted = ExtractRuleSets(response->body, config_store_->AssetDir(), *logger_, limits);
  if (!extracted) return Fail(extracted.error());
  if (auto saved = config_store_->Write(config::keys::kSrsGenerationId, generation); !saved) {
    return Fail(Wrap("download SRS: save generation ID", saved.error()));
  }
  return Ok();
}

}  // namespace orvel::app
