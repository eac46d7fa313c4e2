#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/win32.h"

namespace orvel {

// The C runtime's wide open: the path keeps every character, whatever the ANSI code page.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

// CREATE_NEW fails when the name exists (a reparse point included), without following it.
std::FILE* CreateNewFile(const std::filesystem::path& path) {
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
      case ERROR_ACCESS_DENIED:
        errno = EACCES;
        break;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
      default:
        errno = EIO;
        break;
    }
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EIO;
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb");
  if (file == nullptr) ::_close(fd);
  return file;
}

// The file takes its folder's rights.
int SetFileMode(std::FILE*, unsigned) { return 0; }

// _commit is FlushFileBuffers for the descriptor's handle.
int SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return errno;
  if (::_commit(::_fileno(file)) != 0) return errno;
  return 0;
}

// A rename (MoveFileEx) needs no separate flush of the folder on Windows.
void SyncFolder(const std::filesystem::path&) {}

// --- Folder and FileHandle ---
//
// Names are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic link, junction or mount point
// at the name is opened itself instead of what it points to, and then refused by its attributes.
// The folder is held without FILE_SHARE_DELETE: while it is open nobody can rename it away and put
// a junction in its place.

namespace {

constexpr std::intptr_t kNoHandle = -1;  // INVALID_HANDLE_VALUE

HANDLE H(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::filesystem::path Child(const std::filesystem::path& folder, std::string_view name) {
  return folder / std::filesystem::path(win::Utf8ToWide(name));
}

Error LastPathError(std::string_view op, const std::filesystem::path& path) {
  return PathError(op, path,
                   std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

std::int64_t UnixSeconds(FILETIME ft) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns steps from 1601-01-01; 11644473600 s lie between 1601 and 1970.
  return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

EntryKind KindOf(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::kOther;
  return EntryKind::kRegular;
}

Error InvalidName(std::string_view op, const std::filesystem::path& folder, std::string_view name) {
  return Errorf("{} {}: invalid file name", op, PathText(Child(folder, name)));
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNoHandle;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

FileHandle::~FileHandle() { Close(); }

void FileHandle::Close() {
  if (handle_ != kNoHandle && handle_ != 0) ::CloseHandle(H(handle_));
  handle_ = kNoHandle;
}

std::FILE* FileHandle::ReleaseToStdio(const char* mode) {
  const bool read_only =
      mode[0] == 'r' && std::string_view(mode).find('+') == std::string_view::npos;
  const int fd = ::_open_osfhandle(handle_, (read_only ? _O_RDONLY : 0) | _O_BINARY);
  if (fd < 0) {
    Close();
    return nullptr;
  }
  handle_ = kNoHandle;  // the descriptor owns the handle now
  std::FILE* stream = ::_fdopen(fd, mode);
  if (stream == nullptr) ::_close(fd);
  return stream;
}

Result<std::size_t> FileHandle::Read(char* buf, std::size_t size) {
  const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(H(handle_), buf, chunk, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return Fail(LastPathError("read", path_));
  }
  return static_cast<std::size_t>(got);
}

Result<> FileHandle::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(H(handle_), data.data(), chunk, &written, nullptr)) {
      return Fail(LastPathError("write", path_));
    }
    data.remove_prefix(written);
  }
  return Ok();
}

Result<EntryInfo> FileHandle::Info() const {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(H(handle_), &fi)) return Fail(LastPathError("stat", path_));
  EntryInfo info;
  info.kind = KindOf(fi.dwFileAttributes);
  info.size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info.links = fi.nNumberOfLinks;
  info.mtime = UnixSeconds(fi.ftLastWriteTime);
  return info;
}

Result<> FileHandle::Truncate() {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = 0;
  if (!::SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &eof, sizeof eof)) {
    return Fail(LastPathError("truncate", path_));
  }
  return Ok();
}

// Files take the rights of their folder (set by the installer).
Result<> FileHandle::SetMode(unsigned) { return Ok(); }

Result<> FileHandle::Sync() {
  if (!::FlushFileBuffers(H(handle_))) return Fail(LastPathError("sync", path_));
  return Ok();
}

Result<Folder> Folder::Open(const std::filesystem::path& path) {
  const std::filesystem::path p = path.empty() ? std::filesystem::path(L".") : path;
  HANDLE h = ::CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastPathError("open", path));
  Folder folder(path, reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return Fail(LastPathError("stat", path));
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(Errorf("open {}: is a link", PathText(path)));
  }
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(Errorf("open {}: not a directory", PathText(path)));
  }
  return folder;
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNoHandle;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) ::CloseHandle(H(handle_));
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ != kNoHandle) ::CloseHandle(H(handle_));
}

Result<FileHandle> Folder::OpenFile(std::string_view name, OpenMode mode, unsigned) const {
  if (!IsPlainName(name)) return Fail(InvalidName("open", path_, name));
  const std::filesystem::path path = Child(path_, name);
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      break;
    case OpenMode::kWriteExisting:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      break;
    case OpenMode::kAppend:
      // Append data without write data: every write lands whole at the end of the file.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kCreateNew:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_NEW;
      break;
  }
  // Sharing delete lets another writer rename the file for a rotation while it is open.
  HANDLE h = ::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_ACCESS_DENIED) {
      // A folder (or a junction) at the name is refused as access denied without backup
      // semantics; name it for what it is.
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          return Fail(Errorf("open {}: is a link", PathText(path)));
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          return Fail(Errorf("open {}: not a regular file", PathText(path)));
        }
      }
      ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return Fail(LastPathError("open", path));
  }
  FileHandle file(path, reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return Fail(LastPathError("stat", path));
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(Errorf("open {}: is a link", PathText(path)));
  }
  if ((fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      ::GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Errorf("open {}: not a regular file", PathText(path)));
  }
  return file;
}

Result<EntryInfo> Folder::Stat(std::string_view name) const {
  if (!IsPlainName(name)) return Fail(InvalidName("stat", path_, name));
  const std::filesystem::path path = Child(path_, name);
  // The attributes of the name itself: a link is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryInfo{};
    return Fail(LastPathError("stat", path));
  }
  EntryInfo info;
  info.kind = KindOf(data.dwFileAttributes);
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.mtime = UnixSeconds(data.ftLastWriteTime);
  return info;
}

Result<std::vector<std::string>> Folder::List() const {
  const std::filesystem::path pattern = path_ / L"*";
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return Fail(LastPathError("read", path_));
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(win::WideToUtf8(name));
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) {
    ::SetLastError(err);
    return Fail(LastPathError("read", path_));
  }
  return names;
}

Result<> Folder::Rename(std::string_view from, std::string_view to) const {
  if (!IsPlainName(from)) return Fail(InvalidName("rename", path_, from));
  if (!IsPlainName(to)) return Fail(InvalidName("rename", path_, to));
  const std::filesystem::path src = Child(path_, from);
  // MoveFileEx moves a link itself and replaces a link at the new name, never their targets.
  if (!::MoveFileExW(src.c_str(), Child(path_, to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(LastPathError("rename", src));
  }
  return Ok();
}

Result<> Folder::Remove(std::string_view name) const {
  if (!IsPlainName(name)) return Fail(InvalidName("remove", path_, name));
  const std::filesystem::path path = Child(path_, name);
  // DeleteFile removes a symbolic link itself; a junction (a folder link) is removed as a folder,
  // which leaves its target alone.
  if (::DeleteFileW(path.c_str())) return Ok();
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && ::RemoveDirectoryW(path.c_str())) {
    return Ok();
  }
  ::SetLastError(err);
  return Fail(LastPathError("remove", path));
}

}  // namespace orvel
