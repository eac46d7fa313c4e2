#include <windows.h>

#include <system_error>

#include "logger/append_file.h"
#include "base/file.h"

namespace orvel::logger {
namespace {

Error LastError(std::string_view op, const std::filesystem::path& path) {
  return PathError(op, path,
                   std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::filesystem::path& path) {
  // Append data access without write data access: the system writes each call at the end of the
  // file as one step. Sharing delete lets another writer rename the file for a rotation.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open", path));
  return std::unique_ptr<AppendFile>(new AppendFile(path, reinterpret_cast<std::intptr_t>(h)));
}

AppendFile::~AppendFile() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

Result<> AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr)) {
      return Fail(LastError("write", path_));
    }
    data.remove_prefix(written);
  }
  return Ok();
}

}  // namespace orvel::logger
