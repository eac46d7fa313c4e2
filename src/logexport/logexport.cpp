#include "logexport/logexport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "base/file.h"
#include "base/secure_random.h"

namespace orvel::logexport {
namespace {

constexpr std::string_view kPasswordAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kPasswordEntryLength = 10;
// zlib's default level: libzip would otherwise use the slowest one.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string ZipArchiveError(zip_t* archive) { return zip_strerror(archive); }

// The 10-character text of the password entry, from the secure random source.
Result<std::string> RandomEntryName() {
  std::string text(kPasswordEntryLength, ' ');
  for (auto& c : text) {
    auto index = SecureRandomBelow(kPasswordAlphabet.size());
    if (!index) return Fail(Wrap("random source unavailable", index.error()));
    c = kPasswordAlphabet[*index];
  }
  return text;
}

// The "*.log" files directly in the folders `dirs`, sorted by name; a name found in an earlier
// folder hides the same name in a later one. Only regular files with one name are taken: a link
// (to another user's ~/.ssh, say), a hard link, a folder or a pipe planted in a shared log folder
// is never packed. A missing folder lists nothing.
Result<std::vector<std::filesystem::path>> ListLogFiles(
    const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::filesystem::path> files;
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) continue;
    auto folder = Folder::Open(dir);
    if (!folder) return Fail(folder.error());
    auto names = folder->List();
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
      auto info = folder->Stat(name);
      if (!info || info->kind != EntryKind::kRegular || info->links > 1) continue;
      if (!seen.insert(name).second) continue;
      files.push_back(dir / std::filesystem::path(std::u8string(name.begin(), name.end())));
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return PathText(a.filename()) < PathText(b.filename());
  });
  return files;
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Adds one log file as an encrypted Deflate entry. The file is opened now and its size fixed now,
// so that lines appended while the archive is written are not part of it.
Result<> AddLogFile(zip_t* archive, const std::filesystem::path& path,
                    const std::string& password) {
  // Opened without following a link at its name (one planted since the listing is refused), and
  // described by the open file itself.
  auto folder = Folder::Open(path.parent_path());
  if (!folder) return Fail(folder.error());
  auto opened = folder->OpenFile(PathText(path.filename()), OpenMode::kRead);
  if (!opened) return Fail(opened.error());
  auto info = opened->Info();
  if (!info) return Fail(info.error());
  if (info->links > 1) return Failf("open {}: has other names (a hard link)", PathText(path));
  const auto size = info->size;
  const auto mtime = static_cast<std::time_t>(info->mtime);
  // Regular file type plus the permission bits, as Unix tools read the external attributes.
  const auto mode = static_cast<zip_uint32_t>(0100000 | (info->mode != 0 ? info->mode : 0644));
  std::FILE* file = opened->ReleaseToStdio("rb");
  if (file == nullptr) return Failf("open {}: {}", PathText(path), ErrnoText(errno));
  zip_error_t error;
  zip_error_init(&error);
  // On success the source owns the file.
  zip_source_t* source = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
  if (source == nullptr) {
    std::fclose(file);
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return Failf("{}", text);
  }
  zip_error_fini(&error);
  const std::string name = PathText(path.filename());
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return Failf("{}", ZipArchiveError(archive));
  }
  const auto idx = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, idx, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_encryption(archive, idx, ZIP_EM_AES_256, password.c_str()) != 0 ||
      zip_file_set_mtime(archive, idx, mtime, 0) != 0 ||
      zip_file_set_external_attributes(archive, idx, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
    return Failf("{}", ZipArchiveError(archive));
  }
  return Ok();
}

}  // namespace

std::string DefaultFilename() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return fmt::format("orvel_logs_{}_{}.zip", kPlatformName, seconds);
}

std::string PasswordFromEntryName(std::string_view entry_name) {
  if (entry_name.size() < 6) return std::string(entry_name);
  return std::string(entry_name.substr(0, 3)) +
         std::string(entry_name.substr(entry_name.size() - 3));
}

Result<ExportResult> Export(const std::filesystem::path& log_dir,
                            const std::filesystem::path& destination) {
  return Export(std::vector<std::filesystem::path>{log_dir}, destination);
}

Result<ExportResult> Export(const std::vector<std::filesystem::path>& log_dirs,
                            const std::filesystem::path& destination) {
  auto files = ListLogFiles(log_dirs);
  if (!files) return Fail(Wrap("logexport: glob", files.error()));
  if (files->empty()) {
    return Failf("logexport: no log files found in {}",
                 log_dirs.empty() ? std::string() : PathText(log_dirs.front()));
  }

  auto entry_name = RandomEntryName();
  if (!entry_name) return Fail(Wrap("logexport: password", entry_name.error()));
  const std::string password = PasswordFromEntryName(*entry_name);

  // Create (or empty) the destination first, so that an unwritable place is reported as such.
  {
    std::FILE* out = OpenFile(destination, "w+b");
    if (out == nullptr) {
      return Failf("logexport: create archive: open {}: {}", PathText(destination),
                   ErrnoText(errno));
    }
    std::fclose(out);
  }
  int open_error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open(PathText(destination).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return Failf("logexport: create archive: {}", text);
  }

  for (const auto& file : *files) {
    if (auto added = AddLogFile(archive.get(), file, password); !added) {
      return Fail(Wrap(fmt::format("logexport: add {}", PathText(file.filename())), added.error()));
    }
  }

  zip_source_t* empty = zip_source_buffer(archive.get(), nullptr, 0, 0);
  if (empty == nullptr) {
    return Failf("logexport: add password file: {}", ZipArchiveError(archive.get()));
  }
  const zip_int64_t index =
      zip_file_add(archive.get(), entry_name->c_str(), empty, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(empty);
    return Failf("logexport: add password file: {}", ZipArchiveError(archive.get()));
  }
  if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) !=
      0) {
    return Failf("logexport: add password file: {}", ZipArchiveError(archive.get()));
  }

  // libzip compresses, encrypts and writes everything here, so its failure is the export's.
  if (zip_close(archive.get()) != 0) {
    return Failf("logexport: write archive: {}", ZipArchiveError(archive.get()));
  }
  archive.release();  // closed
  return ExportResult{destination, password};
}

std::string FileURL(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::string generic = absolute.generic_string();
  if (generic.empty() || generic.front() != '/') generic.insert(generic.begin(), '/');
  std::string url = "file://";
  for (unsigned char c : generic) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      url.push_back(static_cast<char>(c));
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

}  // namespace orvel::logexport
