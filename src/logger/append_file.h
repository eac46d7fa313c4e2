#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace orvel::logger {

// A log file opened for appending only. Each write lands whole at the end of the file, also while
// other handles (in this process or another) append to the same file, and the file may be renamed
// or removed while it is open (a rotation by another writer).
//
// Log folders may be writable by others (an older installation, a shared folder), so the file is
// opened in its folder without following a link at its name. Something planted at the name - a
// symbolic link (dangling or not), a pipe, a hard link to another file, a file of another owner -
// is never written through: it is removed (the link itself, never its target), reported on
// standard error, and a new file takes its place. A folder at the name is refused. The file gets
// the permission bits 0640 (Windows: the folder's rights).
class AppendFile {
 public:
  static constexpr unsigned kMode = 0640;

  // Opens `path`, creating it when missing; fails with "open <path>: <reason>".
  static Result<std::unique_ptr<AppendFile>> Open(const std::filesystem::path& path);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of `data`; fails with "write <path>: <reason>".
  Result<> Write(std::string_view data);
  // The file's present size.
  Result<std::uint64_t> Size() const;

 private:
  explicit AppendFile(FileHandle file) : file_(std::move(file)) {}

  FileHandle file_;
};

// Whether an entry found at a log file's name may be written to as it is: a regular file of this
// process's user with no other name. Anything else was planted there (or left by someone else).
bool IsOwnPlainFile(const EntryInfo& info);

}  // namespace orvel::logger
