#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel::logexport {

// The outcome of a successful Export.
struct ExportResult {
  std::filesystem::path FilePath;  // the archive written
  std::string Password;            // 6 characters; never shown or logged by callers
};

// The name of this platform in archive names: "linux" or "windows".
extern const char* const kPlatformName;

// "orvel_logs_<platform>_<Unix seconds>.zip" for the current moment.
std::string DefaultFilename();

// Packs every regular "*.log" file directly in `log_dir` (in name order) into a ZIP archive at
// `destination`: each as a Deflate entry under its base name, encrypted with WinZip AES-256, then
// an empty, plain entry whose 10-character name carries the password (its first three characters
// followed by its last three). The random name comes from the system's secure random source.
Result<ExportResult> Export(const std::filesystem::path& log_dir,
                            const std::filesystem::path& destination);
// As above for the log files of several folders (the service's shared log folder and this user's
// own): one archive, entries in name order; a name in an earlier folder hides it in a later one.
// Only regular files with a single name are packed, opened without following a link at their
// name: a link planted in a shared folder is skipped, never its target packed.
Result<ExportResult> Export(const std::vector<std::filesystem::path>& log_dirs,
                            const std::filesystem::path& destination);

// The password that an archive's password entry stands for.
std::string PasswordFromEntryName(std::string_view entry_name);

// Opens `url` with the desktop's default handler; the shell's opener.
using UrlOpener = std::function<Result<>(const std::string& url)>;

// Shows `file` selected in the file manager without waiting for it. Linux: the FileManager1
// interface on the session bus; when no file manager offers it, the folder is opened through
// `fallback` (a file:// address), if given. Windows: explorer /select,<file>.
Result<> OpenFolder(const std::filesystem::path& file, const UrlOpener& fallback = {});

// "file://" followed by the absolute path, percent-encoded where a URL needs it.
std::string FileURL(const std::filesystem::path& path);

}  // namespace orvel::logexport
