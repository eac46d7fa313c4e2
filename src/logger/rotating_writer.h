#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "logger/append_file.h"

namespace orvel::logger {

// Rotation settings of the log files; tests shrink them.
struct RotationOptions {
  std::uint64_t max_size = 50ull * 1024 * 1024;  // bytes before a file is rotated
  int max_backups = 3;                           // rotated files kept (0: no limit)
  std::chrono::hours max_age{28 * 24};  // rotated files older than this are deleted (0: none)
  bool compress = true;                 // gzip rotated files
};

// A log file that moves itself aside when it would grow past `max_size`: the old file becomes
// "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC rotation time) beside it and a new file is started.
// After each rotation, and when the file is first opened, a clean-up thread owned by the writer
// removes rotated files beyond the newest `max_backups` and those older than `max_age`, and gzips
// the rest to "<backup>.gz". The file is opened on the first write, in append mode, so several
// writers (also in other processes) can share it line by line. Safe from any thread.
//
// The folder may be writable by others: every step acts on the folder handle and on files opened
// without following links (base/file.h Folder), so a link planted at the file's, a backup's or a
// ".gz" name is never written, read, moved onto or compressed through (see AppendFile).
class RotatingWriter {
 public:
  RotatingWriter(std::filesystem::path path, RotationOptions options);
  // Closes the file and joins the clean-up thread.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` with one write, rotating first when the file would exceed the size limit.
  // Refuses data longer than the limit with "write length %d exceeds maximum file size %d".
  Result<std::size_t> Write(std::string_view data);
  // Moves the current file aside now and starts a new one.
  Result<> Rotate();
  // Closes the file and waits for a pending clean-up to finish; a later Write reopens the file.
  Result<> Close();

  const std::filesystem::path& Path() const { return path_; }

 private:
  Result<> OpenExistingOrNewLocked(std::uint64_t write_len);
  Result<> OpenNewLocked();
  Result<> RotateLocked();
  Result<> CloseFileLocked();
  std::string BackupNameLocked(const Folder& folder);

  void TriggerCleanupLocked();
  void StopCleanupLocked();
  void CleanupLoop();
  void CleanupOnce();

  const std::filesystem::path path_;
  const RotationOptions options_;

  std::mutex
      mu_;  // guards file_, size_, last_backup_time_ and the life of cleanup_thread_ (start, join)
  std::unique_ptr<AppendFile> file_;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point last_backup_time_{};

  std::mutex cleanup_mu_;  // guards cleanup_pending_ and cleanup_stop_
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_stop_ = false;
  std::thread cleanup_thread_;
};

}  // namespace orvel::logger
