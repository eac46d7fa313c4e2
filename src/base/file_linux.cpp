/*
 * Does file and folder work through Linux descriptors, reporting failures as errno values or as
 * errors naming the path. A Folder pins one directory by descriptor, and the operations on its
 * entries pass that descriptor plus a single checked name to the *at calls, so renaming the
 * directory meanwhile does not redirect them. Opening an entry yields a FileHandle, which owns its
 * descriptor until it is closed, moved from or handed to a C stream. The stored paths serve error
 * texts, not system calls. The stdio functions at the top serve whole-file replacement: create,
 * set mode, sync, rename, then sync the folder.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace orvel {

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* CreateNewFile(const std::filesystem::path& path) {
  // The umask can narrow 0644 here (077 leaves 0600), so WriteFileAtomic sets the bits again
  // through SetFileMode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // close may overwrite errno, and callers read errno for the reason fdopen failed.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

int SetFileMode(std::FILE* file, unsigned mode) {
  return ::fchmod(::fileno(file), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int SyncFile(std::FILE* file) {
  // The order matters: fsync sees only what the kernel has, so bytes still in the stream's buffer
  // must be flushed first.
  if (std::fflush(file) != 0) return errno;
  if (::fsync(::fileno(file)) != 0) return errno;
  return 0;
}

// The new name lives in the folder's entries: they reach the disk when the folder is synced.
void SyncFolder(const std::filesystem::path& folder) {
  // A bare relative name such as "a.txt" has an empty parent path, which stands for the current
  // folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Syncing the folder is best effort: WriteFileAtomic calls this after its rename has succeeded,
  // and no failure is reported back.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// --- Folder and FileHandle ---

namespace {

// Used for error texts and the path a FileHandle remembers; system calls get the bare name with
// the folder's descriptor.
std::filesystem::path Child(const std::filesystem::path& folder, std::string_view name) {
  return folder / std::filesystem::path(std::string(name));
}

EntryInfo InfoFromStat(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::kLink;
  } else {
    info.kind = EntryKind::kOther;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.owned_by_me = st.st_uid == ::geteuid();
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.mtime = static_cast<std::int64_t>(st.st_mtime);
  return info;
}

Error InvalidName(std::string_view op, const std::filesystem::path& folder, std::string_view name) {
  return Errorf("{} {}: invalid file name", op, PathText(Child(folder, name)));
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  // The descriptor must have one owner, otherwise both destructors would close it.
  other.handle_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { Close(); }

void FileHandle::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::FILE* FileHandle::ReleaseToStdio(const char* mode) {
  std::FILE* stream = ::fdopen(static_cast<int>(handle_), mode);
  if (stream == nullptr) Close();
  // On success the stream owns the descriptor and fclose closes it, so the handle must forget it
  // without closing. After a failure Close has already reset it.
  handle_ = -1;
  return stream;
}

Result<std::size_t> FileHandle::Read(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf, size);
    // May be fewer bytes than asked for, so callers loop until 0.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
  }
}

Result<> FileHandle::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    // The kernel may take only part: if 4 of 10 bytes are written, the next pass sends the other
    // 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<EntryInfo> FileHandle::Info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail(ErrnoError("stat", path_, errno));
  return InfoFromStat(st);
}

Result<> FileHandle::Truncate() {
  // Only the length changes. The file position stays, so a later write without append mode starts
  // at the old offset and leaves a gap of zeros before it.
  while (::ftruncate(static_cast<int>(handle_), 0) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("truncate", path_, errno));
  }
  return Ok();
}

Result<> FileHandle::SetMode(unsigned mode) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("chmod", path_, errno));
  }
  return Ok();
}

Result<> FileHandle::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return Fail(ErrnoError("sync", path_, errno));
  return Ok();
}

Result<Folder> Folder::Open(const std::filesystem::path& path) {
  const int fd =
      ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW reports a link at the name as ELOOP; O_DIRECTORY a file as ENOTDIR.
    struct stat st {};
    // Either code can come from a link at the name, and ELOOP also from too many links among the
    // path's folders, so lstat decides. err was saved because lstat may change errno.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(Errorf("open {}: is a link", PathText(path)));
    }
    return Fail(ErrnoError("open", path, err));
  }
  return Folder(path, fd);
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<FileHandle> Folder::OpenFile(std::string_view name, OpenMode mode,
                                    unsigned create_mode) const {
  // A name with a separator could lead openat out of the folder, and one with a NUL would be cut
  // short by c_str.
  if (!IsPlainName(name)) return Fail(InvalidName("open", path_, name));
  const std::filesystem::path path = Child(path_, name);
  // O_NONBLOCK: opening a planted pipe must not wait for a peer; it is refused below.
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kWriteExisting:
      flags |= O_WRONLY;
      break;
    case OpenMode::kAppend:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case OpenMode::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  const std::string name_text(name);
  int fd;
  do {
    fd = ::openat(static_cast<int>(handle_), name_text.c_str(), flags,
                  static_cast<mode_t>(create_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // As in Folder::Open, the name itself is looked at before the error calls it a link.
    if (err == ELOOP &&
        ::fstatat(static_cast<int>(handle_), name_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(Errorf("open {}: is a link", PathText(path)));
    }
    // Opening for writing gives EISDIR for a folder and ENXIO for a pipe without a reader. Opened
    // for reading, both succeed and are refused by the S_ISREG check below.
    if (err == EISDIR || err == ENXIO)
      return Fail(Errorf("open {}: not a regular file", PathText(path)));
    return Fail(ErrnoError("open", path, err));
  }
  // From here the handle owns fd, so each early return closes it.
  FileHandle file(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", PathText(path)));
  // Back to blocking reads and writes for the regular file.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("open", path, errno));
  }
  return file;
}

Result<EntryInfo> Folder::Stat(std::string_view name) const {
  if (!IsPlainName(name)) return Fail(InvalidName("stat", path_, name));
  const std::string name_text(name);
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A default EntryInfo has kind kMissing, so a missing name is a successful answer.
    if (errno == ENOENT) return EntryInfo{};
    return Fail(ErrnoError("stat", Child(path_, name), errno));
  }
  return InfoFromStat(st);
}

Result<std::vector<std::string>> Folder::List() const {
  // A descriptor of its own: the listing reads and moves its position.
  const int fd = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path_, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open", path_, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each pass because adding a name may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Saved before closedir, which also closes fd and may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("read", path_, err));
  return names;
}

Result<> Folder::Rename(std::string_view from, std::string_view to) const {
  if (!IsPlainName(from)) return Fail(InvalidName("rename", path_, from));
  if (!IsPlainName(to)) return Fail(InvalidName("rename", path_, to));
  const int fd = static_cast<int>(handle_);
  // The same descriptor on both sides keeps the rename inside this folder, where it replaces an
  // existing target in one step.
  if (::renameat(fd, std::string(from).c_str(), fd, std::string(to).c_str()) != 0) {
    return Fail(ErrnoError("rename", Child(path_, from), errno));
  }
  return Ok();
}

Result<> Folder::Remove(std::string_view name) const {
  if (!IsPlainName(name)) return Fail(InvalidName("remove", path_, name));
  // With flags 0 unlinkat does not remove folders.
  if (::unlinkat(static_cast<int>(handle_), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove", Child(path_, name), errno));
  }
  return Ok();
}

}  // namespace orvel
