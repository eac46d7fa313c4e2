#include "logger/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "logger/encoding.h"
#include "base/file.h"

namespace orvel::logger {
namespace {

namespace fs = std::filesystem;

// Gzips `src` into `dst` and removes `src`; on failure removes the partial `dst`. The files are
// opened by path (wide names on Windows) and the gzip stream is written through deflate.
Result<> CompressFile(const fs::path& src, const fs::path& dst) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(OpenFile(src, "rb"), &std::fclose);
  if (!in) return Fail(ErrnoError("open", src, errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(OpenFile(dst, "wb"), &std::fclose);
  if (!out) return Fail(ErrnoError("create", dst, errno));
  z_stream z{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  bool ok =
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  std::vector<unsigned char> inbuf(64 * 1024), outbuf(64 * 1024);
  for (bool done = !ok; !done;) {
    const std::size_t n = std::fread(inbuf.data(), 1, inbuf.size(), in.get());
    if (n < inbuf.size() && std::ferror(in.get())) {
      ok = false;
      break;
    }
    done = n < inbuf.size();
    z.next_in = inbuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outbuf.data();
      z.avail_out = static_cast<uInt>(outbuf.size());
      if (deflate(&z, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        ok = false;
        done = true;
        break;
      }
      const std::size_t have = outbuf.size() - z.avail_out;
      if (std::fwrite(outbuf.data(), 1, have, out.get()) != have) {
        ok = false;
        done = true;
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  in.reset();
  if (std::fclose(out.release()) != 0) ok = false;
  std::error_code ec;
  if (!ok) {
    fs::remove(dst, ec);
    return Failf("compress {}: failed", PathText(src));
  }
  fs::remove(src, ec);
  if (ec) return Fail(PathError("remove", src, ec));
  return Ok();
}

struct Backup {
  fs::path path;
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
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  if (ec) return OpenNewLocked();
  if (size + write_len > options_.max_size) return RotateLocked();
  auto opened = AppendFile::Open(path_);
  if (!opened) return OpenNewLocked();
  file_ = std::move(*opened);
  size_ = size;
  return Ok();
}

Result<> RotatingWriter::OpenNewLocked() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return Fail(PathError("mkdir", path_.parent_path(), ec));
  if (fs::exists(path_, ec)) {
    fs::path backup = BackupPathLocked();
    fs::rename(path_, backup, ec);
    if (ec) return Fail(PathError("rename", path_, ec));
  }
  auto opened = AppendFile::Open(path_);
  if (!opened) return Fail(opened.error());
  file_ = std::move(*opened);
  // Normally empty; another writer of the same file may have started it already.
  size_ = fs::file_size(path_, ec);
  if (ec) size_ = 0;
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

fs::path RotatingWriter::BackupPathLocked() {
  using std::chrono::milliseconds;
  fs::path dir = path_.parent_path();
  std::string stem = path_.stem().string();
  std::string ext = path_.extension().string();
  // Names must stay unique and in rotation order: two rotations within one millisecond (or a
  // name another writer of this file took) move the later one on by a millisecond rather than
  // overwrite or sort before an earlier backup.
  auto t = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  if (t <= last_backup_time_)
    t = std::chrono::floor<milliseconds>(last_backup_time_) + milliseconds(1);
  std::error_code ec;
  for (;;) {
    fs::path candidate = dir / (stem + "-" + FormatBackupTime(t) + ext);
    fs::path gz = candidate;
    gz += ".gz";
    if (!fs::exists(candidate, ec) && !fs::exists(gz, ec)) {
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
  const fs::path dir = path_.parent_path();
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  const std::string gz_ext = ext + ".gz";

  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    bool compressed = name.ends_with(gz_ext);
    if (!compressed && !name.ends_with(ext)) continue;
    std::size_t suffix = compressed ? gz_ext.size() : ext.size();
    if (name.size() < prefix.size() + suffix) continue;
    auto time = ParseBackupTime(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix));
    if (!time) continue;
    std::string base = compressed ? name.substr(0, name.size() - 3) : name;
    backups.push_back({it->path(), std::move(base), *time, compressed});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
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
  for (const Backup* b : remove) fs::remove(b->path, ec);
  if (options_.compress) {
    for (const Backup* b : keep) {
      if (b->compressed) continue;
      fs::path dst = b->path;
      dst += ".gz";
      (void)CompressFile(b->path, dst);  // a failure leaves the backup as it is, tried again later
    }
  }
}

}  // namespace orvel::logger
