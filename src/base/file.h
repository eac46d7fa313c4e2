// Files by std::filesystem::path on every platform: opening (wide names on Windows, so that any
// user's folder works), the UTF-8 text of a path for messages, the one text of a failed file
// operation, reading a whole file and replacing one in a single step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace orvel {

// std::fopen for a path; `mode` as for fopen ("rb", "wb", "ab", ...). Sets errno on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// The path as UTF-8 text, for messages and for libraries that take UTF-8 names.
std::string PathText(const std::filesystem::path& path);

// The system's text for an error, first letter in lower case like the rest of our texts
// ("no such file or directory").
std::string SystemErrorText(const std::error_code& ec);
// As above for an errno value.
std::string ErrnoText(int err);

// "<op> <path>: <reason>", the one text of a failed operation on a path ("open /x: is a
// directory").
Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);

// The whole content of `path`; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// What WriteFileAtomic does with a symbolic link at the path.
enum class LinkAtPath {
  kReplace,  // the link itself is replaced by the file; what it points to stays untouched
  kFollow,   // the file the link names is replaced, in its own folder, as opening it would
};

// Replaces `path` with `content` in one step: a temporary file in the same folder is written,
// flushed to the disk and renamed over it, with permission bits 0644 where the system has them.
// Readers see the old or the new content, never a part, also after a crash or a power loss; a
// failure leaves the old file as it was and no temporary behind. Errors name `path` ("open",
// "write", "sync", "chmod" or "rename <path>: <reason>"); a folder at `path` fails as opening it
// for writing would ("open <path>: is a directory").
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                         LinkAtPath link = LinkAtPath::kReplace);

// --- Files in folders that other users can write ---
//
// A privileged program must not be turned against the machine by a link that a user placed where
// it expects a file. A Folder is held open (a link at the folder's own name is refused) and names
// inside it are opened without following a link at the name: only a regular file is taken; a
// symbolic link, a junction or other reparse point, a folder, a pipe or a device is refused.
// Renames, removals and mode changes act on the folder handle and on the opened file, never on a
// path that someone could redirect between a check and the act.

// What a name in a folder is, seen without following a link at it.
enum class EntryKind { kMissing, kRegular, kDirectory, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  std::uint64_t size = 0;
  std::uint64_t links = 1;  // names of the file (hard links)
  bool owned_by_me = true;  // its owner is this process's effective user (always so on Windows)
  unsigned mode = 0;        // permission bits (0 on Windows, where the folder's ACL applies)
  std::int64_t mtime = 0;   // last modification, Unix seconds
};

enum class OpenMode {
  kRead,           // an existing file, for reading
  kWriteExisting,  // an existing file, for writing (neither created nor emptied)
  kAppend,         // for appending; created when missing
  kCreateNew,      // a new file for writing; fails when anything has the name already
};

// A regular file opened by Folder::OpenFile.
class FileHandle {
 public:
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  // Up to `size` bytes; 0 at the end of the file. "read <path>: <reason>".
  Result<std::size_t> Read(char* buf, std::size_t size);
  // All of `data` ("write <path>: <reason>"); in append mode each call lands whole at the end.
  Result<> Write(std::string_view data);
  // The open file's facts (as EntryInfo; kind is kRegular).
  Result<EntryInfo> Info() const;
  // Cuts the file to length 0 ("truncate <path>: <reason>").
  Result<> Truncate();
  // Sets the permission bits on the open file (fchmod); nothing on Windows ("chmod <path>: ...").
  Result<> SetMode(unsigned mode);
  // Writes the file's data through to the disk ("sync <path>: <reason>").
  Result<> Sync();
  // Closes now; the handle is empty afterwards.
  void Close();
  // Hands the open file to a C stream (fdopen; on Windows through a C runtime descriptor); the
  // handle is empty afterwards. nullptr (the handle closed) on failure.
  std::FILE* ReleaseToStdio(const char* mode);

  const std::filesystem::path& Path() const { return path_; }
  std::intptr_t Native() const { return handle_; }

 private:
  friend class Folder;
  FileHandle(std::filesystem::path path, std::intptr_t handle)
      : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;
  std::intptr_t handle_;  // a file descriptor, or a HANDLE on Windows; -1 when closed
};

// A folder held open; every operation names an entry directly inside it.
class Folder {
 public:
  // Opens the folder at `path`. A link (or reparse point) at `path` itself is refused with
  // "open <path>: is a link"; something else than a folder with "open <path>: not a directory".
  static Result<Folder> Open(const std::filesystem::path& path);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  ~Folder();

  // Opens `name` without following a link at it. Anything but a regular file is refused:
  // "open <path>: is a link", "open <path>: not a regular file"; a pipe never blocks the open.
  // `create_mode` is the permission of a file created here (before the umask; Linux only).
  Result<FileHandle> OpenFile(std::string_view name, OpenMode mode,
                              unsigned create_mode = 0640) const;
  // What `name` is, without following a link at it; kMissing when nothing has the name.
  Result<EntryInfo> Stat(std::string_view name) const;
  // The names of the folder's entries (without "." and ".."), in no particular order.
  Result<std::vector<std::string>> List() const;
  // Renames the entry `from` itself (a link stays a link) to `to`, replacing what was there (a
  // link at `to` is replaced, its target untouched). "rename <path>: <reason>".
  Result<> Rename(std::string_view from, std::string_view to) const;
  // Removes the entry `name` itself (a link, never its target; not a folder). A missing name is
  // not an error. "remove <path>: <reason>".
  Result<> Remove(std::string_view name) const;

  const std::filesystem::path& Path() const { return path_; }
  std::intptr_t Native() const { return handle_; }

 private:
  Folder(std::filesystem::path path, std::intptr_t handle)
      : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;
  std::intptr_t handle_;  // a directory descriptor, or a HANDLE on Windows; -1 when moved from
};

// The whole content of the regular file at `path`, opened without following a link at its name
// (a link in the path's folders is followed). Fails with "open <path>: is a link", "open <path>:
// not a regular file", or "read <path>: file too large" when it holds more than `max_size` bytes.
Result<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t max_size);

// Whether anything has the name at `path`, a link included (not followed); false on any error.
bool ExistsNoFollow(const std::filesystem::path& path);

// Whether `name` can stand for an entry directly in a folder: not empty, not "." or "..", no
// folder separator.
bool IsPlainName(std::string_view name);

// Platform parts of WriteFileAtomic: writes `file`'s buffers through to the disk (0 or an errno
// value), and makes a rename inside `folder` durable where the system needs that (no-op
// elsewhere).
int SyncFile(std::FILE* file);
// Creates `path` as a new file for writing ("wb"); fails (errno EEXIST) when anything, a link
// included, has the name already. Sets errno on failure.
std::FILE* CreateNewFile(const std::filesystem::path& path);
// Sets the permission bits of the open file (fchmod): 0 or an errno value; nothing on Windows.
int SetFileMode(std::FILE* file, unsigned mode);
void SyncFolder(const std::filesystem::path& folder);

}  // namespace orvel
