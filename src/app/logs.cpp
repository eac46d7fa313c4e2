// App: exporting the log files into a password-protected archive, and emptying them. The files
// are the service's, in the shared log folder, and this user's own "ui.log" in the user's log
// folder. A shared folder may hold links that another user planted: only regular files with a
// single name are packed or emptied, each opened without following a link at its name.
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/platform.h"
#include "base/file.h"
#include "logexport/logexport.h"

namespace orvel::app {
namespace {

// The shared log folder first, then this user's own when it is another folder.
std::vector<std::filesystem::path> LogDirs(const std::filesystem::path& shared,
                                           const std::filesystem::path& own) {
  std::vector<std::filesystem::path> dirs{shared};
  std::error_code ec;
  if (!own.empty() && own != shared && !std::filesystem::equivalent(own, shared, ec)) {
    dirs.push_back(own);
  }
  return dirs;
}

}  // namespace

nlohmann::json App::ExportLogs() {
  if (log_dir_.empty()) {
    logger_->Warn("Log directory not configured");
    return nlohmann::json{{"success", false}, {"error", "log directory not configured"}};
  }
  const std::string proposed = logexport::DefaultFilename();
  const auto home = UserHomeDir();
  std::filesystem::path destination;
  if (Shell* shell = CurrentShell()) {
    SaveDialogOptions options;
    options.title = "Save logs";
    options.default_directory = home ? *home / "Downloads" : std::filesystem::path("Downloads");
    options.default_filename = proposed;
    options.filter_display_name = "ZIP Archives";
    options.filter_pattern = "*.zip";
    auto chosen = shell->SaveFileDialog(options);
    if (!chosen) {
      logger_->Warnf("SaveFileDialog error: {}", chosen.error().message());
      return nlohmann::json{{"success", false}, {"error", "save dialog failed"}};
    }
    if (chosen->empty()) {
      logger_->Info("Export cancelled by user");
      return nlohmann::json{{"success", false}};
    }
    destination = *chosen;
  } else {
    if (!home) {
      return nlohmann::json{{"success", false}, {"error", "no destination available"}};
    }
    destination = *home / "Downloads" / proposed;
  }

  std::filesystem::path own;
  {
    std::lock_guard lock(setup_mu_);
    own = user_log_dir_;
  }
  auto exported = logexport::Export(LogDirs(log_dir_, own), destination);
  if (!exported) {
    logger_->Errorf("ExportLogs error: {}", exported.error().message());
    return nlohmann::json{{"success", false}, {"error", exported.error().message()}};
  }
  logger_->Infof("Logs exported to {}", PathText(exported->FilePath));
  // The folder is opened through the shell's own opener, not through the page's OpenURL filter.
  logexport::UrlOpener opener;
  if (Shell* shell = CurrentShell()) {
    opener = [shell](const std::string& url) { return shell->OpenURL(url); };
  }
  if (auto opened = logexport::OpenFolder(exported->FilePath, opener); !opened) {
    logger_->Warnf("OpenFolder error: {}", opened.error().message());
  }
  return nlohmann::json{{"success", true}, {"filePath", PathText(exported->FilePath)}};
}

Result<int> ClearLogFiles(const std::filesystem::path& shared, const std::filesystem::path& own,
                          logger::Logger& log) {
  log.Info("Clearing logs");
  if (shared.empty()) {
    log.Warn("Log directory not configured");
    return Failf("log directory not configured");
  }
  int count = 0;
  bool first = true;
  for (const auto& dir : LogDirs(shared, own)) {
    const bool shared = std::exchange(first, false);
    // The whole listing is read before any file is cut. This user's folder may not exist yet.
    auto folder = Folder::Open(dir);
    std::error_code ec;
    if (!folder && !shared && !std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
      continue;
    }
    auto names = folder ? folder->List() : Result<std::vector<std::string>>(Fail(folder.error()));
    if (!names) {
      log.Errorf("ReadDir error: {}", names.error().message());
      return Failf("failed to read log directory");
    }
    for (const std::string& name : *names) {
      auto info = folder->Stat(name);
      if (!info) {
        log.Warnf("Failed to truncate {}: {}", PathText(dir / name), info.error().message());
        continue;
      }
      if (info->kind == EntryKind::kDirectory) continue;
      // A link is skipped (its target never cut), as is a file with other names elsewhere.
      if (info->kind != EntryKind::kRegular || info->links > 1) {
        log.Warnf("Skipped {}: not a plain log file", PathText(dir / name));
        continue;
      }
      auto file = folder->OpenFile(name, OpenMode::kWriteExisting);
      Result<> cut = file ? file->Truncate() : Result<>(Fail(file.error()));
      if (!cut) {
        log.Warnf("Failed to truncate {}: {}", PathText(dir / name), cut.error().message());
        continue;
      }
      ++count;
    }
  }
  log.Infof("Truncated {} log files", count);
  return count;
}

nlohmann::json App::ClearLogs() {
  std::filesystem::path own;
  {
    std::lock_guard lock(setup_mu_);
    own = user_log_dir_;
  }
  auto count = ClearLogFiles(log_dir_, own, *logger_);
  if (!count) return nlohmann::json{{"success", false}, {"error", count.error().message()}};
  return nlohmann::json{{"success", true}, {"count", *count}};
}

}  // namespace orvel::app
