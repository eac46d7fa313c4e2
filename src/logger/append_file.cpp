/*
 * Opens a log file through its folder in two looks: Stat decides whether an entry at the name is
 * kept, replaced or refused, then Info checks the file that was really opened. Both looks are
 * judged by IsOwnPlainFile, and PlantedReason words the message. Write and Size then work on the
 * open handle, not on the path.
 */
#include "logger/append_file.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace orvel::logger {
namespace {

std::string_view PlantedReason(const EntryInfo& info) {
  switch (info.kind) {
    case EntryKind::kLink:
      return "is a link";
    case EntryKind::kOther:
      return "not a regular file";
    default:
      break;
  }
  // The kind is ruled out first; for a regular file with one name only the owner is left.
  if (info.links > 1) return "has other names (a hard link)";
  return "belongs to another user";
}

}  // namespace

bool IsOwnPlainFile(const EntryInfo& info) {
  return info.kind == EntryKind::kRegular && info.links <= 1 && info.owned_by_me;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::filesystem::path& path) {
  std::filesystem::path folder_path = path.parent_path();
  if (folder_path.empty()) folder_path = ".";
  auto folder = Folder::Open(folder_path);
  if (!folder) return Fail(folder.error());
  const std::string name = PathText(path.filename());

  auto found = folder->Stat(name);
  if (!found) return Fail(found.error());
  // Tested before the branch for planted entries, which would otherwise try to remove the folder.
  if (found->kind == EntryKind::kDirectory) return Fail(ErrnoError("open", path, EISDIR));
  if (found->kind != EntryKind::kMissing && !IsOwnPlainFile(*found)) {
    fmt::print(stderr, "logger: {}: {}; replaced by a new file\n", PathText(path),
               PlantedReason(*found));
    if (auto removed = folder->Remove(name); !removed) return Fail(removed.error());
  }
  auto file = folder->OpenFile(name, OpenMode::kAppend, kMode);
  if (!file) return Fail(file.error());
  // Looked at again on the open file: a name swapped since the look above is refused here.
  auto info = file->Info();
  if (!info) return Fail(info.error());
  if (!IsOwnPlainFile(*info)) {
    return Fail(Errorf("open {}: {}", PathText(path), PlantedReason(*info)));
  }
  // An existing 0644 file, for instance, is set to 0640; a reported mode of 0 is left alone.
  if (info->mode != 0 && info->mode != kMode) {
    if (auto set = file->SetMode(kMode); !set) return Fail(set.error());
  }
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(*file)));
}

Result<> AppendFile::Write(std::string_view data) { return file_.Write(data); }

Result<std::uint64_t> AppendFile::Size() const {
  auto info = file_.Info();
  if (!info) return Fail(info.error());
  return info->size;
}

}  // namespace orvel::logger
