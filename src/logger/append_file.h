#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace orvel::logger {

// A file opened for appending only. Each write lands whole at the end of the file, also while
// other handles (in this process or another) append to the same file, and the file may be renamed
// or removed while it is open (a rotation by another writer).
class AppendFile {
 public:
  // Opens `path`, creating it when missing; fails with "open <path>: <reason>".
  static Result<std::unique_ptr<AppendFile>> Open(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of `data`; fails with "write <path>: <reason>".
  Result<> Write(std::string_view data);

 private:
  AppendFile(std::filesystem::path path, std::intptr_t handle)
      : path_(std::move(path)), handle_(handle) {}

  const std::filesystem::path path_;
  const std::intptr_t handle_;  // a file descriptor, or a HANDLE on Windows
};

}  // namespace orvel::logger
