#include "base/file.h"

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/random.h"

namespace orvel {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string SystemErrorText(const std::error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

std::string ErrnoText(int err) {
  return SystemErrorText(std::error_code(err, std::generic_category()));
}

Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  return Errorf("{} {}: {}", op, PathText(path), SystemErrorText(ec));
}

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return PathError(op, path, std::error_code(err, std::generic_category()));
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(OpenFile(path, "rb"));
  if (!file) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return Fail(ErrnoError("read", path, errno));
      break;
    }
  }
  return out;
}

Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                         LinkAtPath link) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = path;
  if (link == LinkAtPath::kFollow) {
    // As the system resolves a path: a chain of links, relative ones from their own folder, at
    // most 40 of them (a loop ends there; the rename then replaces the last link).
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
      const fs::path next = fs::read_symlink(target, ec);
      if (ec) break;
      target = next.is_absolute() ? next : target.parent_path() / next;
    }
  }
  // A folder cannot be replaced by a file.
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    return Fail(ErrnoError("open", path, EISDIR));
  }
  fs::path tmp = target;
  tmp += fmt::format(".{:016x}.tmp", RandomUint64());
  auto fail = [&](Error error) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(std::move(error));
  };
  {
    // A new name only (never through something placed at it), and the mode set on the open file:
    // in a folder that others can write, the temporary's name could be replaced by a link before
    // a change by path.
    std::unique_ptr<std::FILE, FileCloser> file(CreateNewFile(tmp));
    if (!file) return Fail(ErrnoError("open", path, errno));
    if (const int err = SetFileMode(file.get(), 0644); err != 0) {
      return fail(ErrnoError("chmod", path, err));
    }
    if (!content.empty() &&
        std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
      return fail(ErrnoError("write", path, errno));
    }
    if (const int err = SyncFile(file.get()); err != 0) return fail(ErrnoError("sync", path, err));
    if (std::fclose(file.release()) != 0) return fail(ErrnoError("write", path, errno));
  }
  fs::rename(tmp, target, ec);
  if (ec) return fail(PathError("rename", path, ec));
  SyncFolder(target.parent_path());
  return Ok();
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == name.npos;
}

Result<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t max_size) {
  std::filesystem::path folder_path = path.parent_path();
  if (folder_path.empty()) folder_path = ".";
  auto folder = Folder::Open(folder_path);
  if (!folder) return Fail(folder.error());
  auto file = folder->OpenFile(PathText(path.filename()), OpenMode::kRead);
  if (!file) return Fail(file.error());
  auto info = file->Info();
  if (!info) return Fail(info.error());
  if (info->size > max_size) return Fail(Errorf("read {}: file too large", PathText(path)));
  std::string out;
  out.reserve(static_cast<std::size_t>(info->size));
  char buf[8192];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    // The file may have grown since it was measured.
    if (out.size() > max_size) return Fail(Errorf("read {}: file too large", PathText(path)));
  }
  return out;
}

bool ExistsNoFollow(const std::filesystem::path& path) {
  std::filesystem::path folder_path = path.parent_path();
  if (folder_path.empty()) folder_path = ".";
  auto folder = Folder::Open(folder_path);
  if (!folder) return false;
  auto info = folder->Stat(PathText(path.filename()));
  return info && info->kind != EntryKind::kMissing;
}

}  // namespace orvel
