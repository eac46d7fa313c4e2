// App: exporting the log files into a password-protected archive, and emptying them.
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/platform.h"
#include "base/file.h"
#include "logexport/logexport.h"

namespace orvel::app {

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

  auto exported = logexport::Export(log_dir_, destination);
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

nlohmann::json App::ClearLogs() {
  logger_->Info("Clearing logs");
  if (log_dir_.empty()) {
    logger_->Warn("Log directory not configured");
    return nlohmann::json{{"success", false}, {"error", "log directory not configured"}};
  }
  // The whole listing is read before any file is cut; a read that fails part-way fails it all.
  // The iterator is advanced with an error code: its ++ throws on a read error.
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(log_dir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    logger_->Errorf("ReadDir error: {}", ec.message());
    return nlohmann::json{{"success", false}, {"error", "failed to read log directory"}};
  }
  int count = 0;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::error_code cut_ec;
    std::filesystem::resize_file(entry.path(), 0, cut_ec);
    if (cut_ec) {
      logger_->Warnf("Failed to truncate {}: {}", PathText(entry.path()), cut_ec.message());
      continue;
    }
    ++count;
  }
  logger_->Infof("Truncated {} log files", count);
  return nlohmann::json{{"success", true}, {"count", count}};
}

}  // namespace orvel::app
