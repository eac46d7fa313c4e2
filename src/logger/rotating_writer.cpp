#include "logger/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"
#include "logger/encoding.h"

namespace orvel::logger {
namespace {

namespace fs = std::filesystem;

// Gzips `src` into `dst` beside it and removes `src`. Both names live in `folder`, which others
// may be able to write: `src` is read only when it is a regular file of ours (never through a
// link), and the archive is written to a new temporary name and then renamed over `dst`, so a link
// planted at `dst` is replaced, never written through. On failure nothing but `src` is left.
Result<> CompressFile(const Folder& folder, const std::string& src, const std::string& dst) {
  auto in = folder.OpenFile(src, OpenMode::kRead);
  if (!in) return Fail(in.error());
  auto in_info = in->Info();
  if (!in_info) return Fail(in_info.error());
  if (!IsOwnPlainFile(*in_info)) {
    return Failf("compress {}: not a plain file of this user", PathText(in->Path()));
  }
  const std::string tmp = fmt::format("{}.{:016x}.tmp", dst, RandomUint64());
  auto out = folder.OpenFile(tmp, OpenMode::kCreateNew, AppendFile::kMode);
  if (!out) return Fail(out.error());
  auto fail = [&](Error error) {
    out->Close();
    (void)folder.Remove(tmp);
    return Fail(std::move(error));
  };
  if (auto set = out->SetMode(AppendFile::kMode); !set) return fail(set.error());
  z_stream z{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(Errorf("compress {}: deflate init failed", PathText(in->Path())));
  }
  std::vector<char> inbuf(64 * 1024), outbuf(64 * 1024);
  Result<> status = Ok();
  for (bool done = false; !done && status;) {
    auto n = in->Read(inbuf.data(), inbuf.size());
    if (!n) {
      status = Fail(n.error());
      break;
    }
    done = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      z.avail_out = static_cast<uInt>(outbuf.size());
      if (deflate(&z, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        status = Failf("compress {}: deflate failed", PathText(in->Path()));
        break;
      }
      const std::size_t have = outbuf.size() - z.avail_out;
      if (auto written = out->Write(std::string_view(outbuf.data(), have)); !written) {
        status = Fail(written.error());
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  in->Close();
  if (!status) return fail(status.error());
  out->Close();
  if (auto renamed = folder.Rename(tmp, dst); !renamed) return fail(renamed.error());
  return folder.Remove(src);
}

struct Backup {
  std::string name;
  std::string base;  // file name without ".gz"
  SysTime time;
  bool compressed;
};

}  // namespace

RotatingWriter::RotatingWriter(fs::path path, RotationOptions options)
    : path_(std::move(path)), options_(options) {}

RotatingWriter::~RotatingWriter() { (void)Close(); }

Result<std::size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() > options_.max_size) {
    return Failf("write length {} exceeds maximum file size {}", data.size(), options_.max_size);
  }
  if (file_ == nullptr) ORVEL_TRY_VOID(OpenExistingOrNewLocked(data.size()));
  if (size_ + data.size() > options_.max_size) ORVEL_TRY_VOID(RotateLocked());
  auto written = file_->Write(data);
  if (!written) return Fail(written.error());
  size_ += data.size();
  return data.size();
}

Result<> RotatingWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Result<> RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  auto closed = CloseFileLocked();
  StopCleanupLocked();
  return closed;
}

Result<> RotatingWriter::OpenExistingOrNewLocked(std::uint64_t write_len) {
  TriggerCleanupLocked();
  auto opened = AppendFile::Open(path_);
  if (!opened) return OpenNewLocked();
  auto size = (*opened)->Size();
  if (!size) return Fail(size.error());
  file_ = std::move(*opened);
  size_ = *size;
  if (size_ + write_len > options_.max_size) return RotateLocked();
  return Ok();
}

Result<> RotatingWriter::OpenNewLocked() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return Fail(PathError("mkdir", path_.parent_path(), ec));
  auto folder = Folder::Open(path_.parent_path());
  if (!folder) return Fail(folder.error());
  const std::string name = PathText(path_.filename());
  auto found = folder->Stat(name);
  if (!found) return Fail(found.error());
  // Only our own file is moved aside; anything planted at the name is replaced by the open.
  if (IsOwnPlainFile(*found)) ORVEL_TRY_VOID(folder->Rename(name, BackupNameLocked(*folder)));
  auto opened = AppendFile::Open(path_);
  if (!opened) return Fail(opened.error());
  // Normally empty; another writer of the same file may have started it already.
  auto size = (*opened)->Size();
  file_ = std::move(*opened);
  size_ = size.value_or(0);
  return Ok();
}

Result<> RotatingWriter::RotateLocked() {
  ORVEL_TRY_VOID(CloseFileLocked());
  ORVEL_TRY_VOID(OpenNewLocked());
  TriggerCleanupLocked();
  return Ok();
}

Result<> RotatingWriter::CloseFileLocked() {
  file_.reset();
  size_ = 0;
  return Ok();
}

std::string RotatingWriter::BackupNameLocked(const Folder& folder) {
  using std::chrono::milliseconds;
  std::string stem = PathText(path_.stem());
  std::string ext = PathText(path_.extension());
  // Names must stay unique and in rotation order: two rotations within one millisecond (or a
  // name another writer of this file took) move the later one on by a millisecond rather than
  // overwrite or sort before an earlier backup. Anything at a name (a link too) takes it.
  auto t = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  if (t <= last_backup_time_)
    t = std::chrono::floor<milliseconds>(last_backup_time_) + milliseconds(1);
  auto taken = [&](const std::string& name) {
    auto info = folder.Stat(name);
    return !info || info->kind != EntryKind::kMissing;
  };
  for (;;) {
    std::string candidate = stem + "-" + FormatBackupTime(t) + ext;
    if (!taken(candidate) && !taken(candidate + ".gz")) {
      last_backup_time_ = t;
      return candidate;
    }
    t += milliseconds(1);
  }
}

void RotatingWriter::TriggerCleanupLocked() {
  if (options_.max_backups <= 0 && options_.max_age.count() <= 0 && !options_.compress) return;
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_pending_ = true;
  }
  if (!cleanup_thread_.joinable()) {
    cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  } else {
    cleanup_cv_.notify_one();
  }
}

void RotatingWriter::StopCleanupLocked() {
  if (!cleanup_thread_.joinable()) return;
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_stop_ = true;
  }
  cleanup_cv_.notify_one();
  cleanup_thread_.join();
  std::lock_guard lock(cleanup_mu_);
  cleanup_stop_ = false;
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || cleanup_stop_; });
    if (cleanup_pending_) {
      cleanup_pending_ = false;
      lock.unlock();
      CleanupOnce();
      lock.lock();
      continue;
    }
    return;  // stopping with nothing pending
  }
}

void RotatingWriter::CleanupOnce() {
  auto folder = Folder::Open(path_.parent_path());
  if (!folder) return;
  const std::string prefix = PathText(path_.stem()) + "-";
  const std::string ext = PathText(path_.extension());
  const std::string gz_ext = ext + ".gz";

  std::vector<Backup> backups;
  auto names = folder->List();
  if (!names) return;
  for (std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    bool compressed = name.ends_with(gz_ext);
    if (!compressed && !name.ends_with(ext)) continue;
    std::size_t suffix = compressed ? gz_ext.size() : ext.size();
    if (name.size() < prefix.size() + suffix) continue;
    auto time = ParseBackupTime(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix));
    if (!time) continue;
    // Only our own files: a link, a hard link or another user's file at a backup's name is
    // neither counted, removed, read nor compressed.
    auto info = folder->Stat(name);
    if (!info || !IsOwnPlainFile(*info)) continue;
    std::string base = compressed ? name.substr(0, name.size() - 3) : name;
    backups.push_back({std::move(name), std::move(base), *time, compressed});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> keep;
  if (options_.max_backups > 0) {
    std::set<std::string> preserved;
    for (const Backup& b : backups) {
      preserved.insert(b.base);
      if (preserved.size() > static_cast<std::size_t>(options_.max_backups)) {
        remove.push_back(&b);
      } else {
        keep.push_back(&b);
      }
    }
  } else {
    for (const Backup& b : backups) keep.push_back(&b);
  }
  if (options_.max_age.count() > 0) {
    SysTime cutoff = std::chrono::system_clock::now() - options_.max_age;
    std::erase_if(keep, [&](const Backup* b) {
      if (b->time >= cutoff) return false;
      remove.push_back(b);
      return true;
    });
  }
  for (const Backup* b : remove) (void)folder->Remove(b->name);
  if (options_.compress) {
    for (const Backup* b : keep) {
      if (b->compressed) continue;
      // A failure leaves the backup as it is, tried again later.
      (void)CompressFile(*folder, b->name, b->name + ".gz");
    }
  }
}

}  // namespace orvel::logger
