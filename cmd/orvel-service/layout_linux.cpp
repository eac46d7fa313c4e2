// The data directory's layout as the service (root) keeps it:
//   <data>/           root:orvel 0750   nobody but root adds or renames entries
//   config/ assets/   root:orvel 2770   desktop users write settings and rule sets (read as
//   hostile) logs/             root:orvel 2750   the service's logs and its children's, files 0640
//   private/          root:root  0700   the service's own files (the engine's cache)
//   secret.key        root:orvel 0640
// Each folder is opened without following a link at its name and changed through that handle
// (fchmod, fchown), so nothing planted can redirect the changes. A link in place of one of the
// folders stops the start with an error that names it. An older installation is mended: its
// group-writable folders are closed, and whatever others could have planted in logs/ (links,
// pipes, hard links, other users' files, the desktop's old "ui.log") is removed, by name, never
// through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "config/data_dir.h"
#include "config/secret.h"
#include "program.h"

namespace orvel::service_main {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSharedInputMode = 02770;  // config/, assets/
constexpr mode_t kLogMode = 02750;          // logs/
constexpr mode_t kPrivateMode = 0700;       // private/
constexpr mode_t kLogFileMode = 0640;
constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error Errno(std::string_view op, const fs::path& path, int err) {
  return ErrnoError(op, path, err);
}

// Opens (making it when missing) the folder `name` in `parent`; a link or a file there is refused.
Result<> OpenSubfolder(int parent, const fs::path& parent_path, const char* name, mode_t mode,
                       Fd& out) {
  const fs::path path = parent_path / name;
  if (::mkdirat(parent, name, mode & 0777) != 0 && errno != EEXIST) {
    return Fail(Errno("mkdir", path, errno));
  }
  out.fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Errorf("{}: is a link; remove it and start again", PathText(path)));
    }
    return Fail(Errno("open", path, err));
  }
  return Ok();
}

// Gives the open folder (or file) its owner, group and mode.
Result<> Own(int fd, const fs::path& path, gid_t group, mode_t mode) {
  if (::fchown(fd, 0, group) != 0) {
    return Fail(Errno("chown", path, errno));
  }
  if (::fchmod(fd, mode) != 0) return Fail(Errno("chmod", path, errno));
  return Ok();
}

// Removes from logs/ whatever the service must not write to, and makes its own files 0640.
void MendLogs(int logs, const fs::path& logs_path, gid_t group, bool keep_ui_log) {
  auto folder = Folder::Open(logs_path);
  if (!folder) return;
  // The listing comes from the folder held open above; entries are removed relative to `logs`.
  auto names = folder->List();
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(logs, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    const fs::path path = logs_path / name;
    const bool ui_log =
        name == "ui.log" || (name.starts_with("ui-") && name.find(".log") != name.npos);
    if (ui_log && keep_ui_log) continue;
    const char* why = nullptr;
    if (S_ISLNK(st.st_mode)) {
      why = "a link";
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (ui_log) {
      why = "the desktop program's log, now kept in each user's own folder";
    } else if (st.st_nlink > 1) {
      why = "a hard link";
    } else if (st.st_uid != 0) {
      why = "another user's file";
    }
    if (why != nullptr) {
      if (::unlinkat(logs, name.c_str(), 0) == 0) {
        std::fprintf(stderr, "data directory: removed %s (%s)\n", PathText(path).c_str(), why);
      }
      continue;
    }
    Fd file;
    file.fd = ::openat(logs, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) continue;
    struct stat fst {};
    if (::fstat(file.fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_nlink > 1) continue;
    (void)Own(file.fd, path, group, kLogFileMode);
  }
}

}  // namespace

Result<> PrepareDataDir(const fs::path& base_dir) {
  if (::geteuid() != 0) return Ok();  // only root sets owners; development runs keep theirs
  // The desktop group, when it exists; kKeepGroup leaves a group as it is.
  const std::optional<unsigned> found = config::DesktopGroupId();
  const bool has_group = found.has_value();
  const gid_t group = has_group ? static_cast<gid_t>(found.value_or(0)) : kKeepGroup;

  std::error_code ec;
  fs::create_directories(base_dir, ec);
  auto base = Folder::Open(base_dir);
  if (!base) return Fail(Wrap("data directory", base.error()));
  const int base_fd = static_cast<int>(base->Native());
  struct stat st {};
  if (::fstat(base_fd, &st) != 0) return Fail(Errno("stat", base_dir, errno));
  // Not writable by the group or others: nobody else may add, rename or remove its entries.
  if (has_group) {
    ORVEL_TRY_VOID(Own(base_fd, base_dir, group, 0750));
  } else if ((st.st_mode & 022) != 0 && ::fchmod(base_fd, st.st_mode & 07755) != 0) {
    return Fail(Errno("chmod", base_dir, errno));
  }

  Fd logs;
  ORVEL_TRY_VOID(OpenSubfolder(base_fd, base_dir, "logs", kLogMode, logs));
  ORVEL_TRY_VOID(Own(logs.fd, base_dir / "logs", group, kLogMode));
  Fd priv;
  ORVEL_TRY_VOID(OpenSubfolder(base_fd, base_dir, "private", kPrivateMode, priv));
  ORVEL_TRY_VOID(Own(priv.fd, base_dir / "private", 0, kPrivateMode));
  for (const char* name : {"config", "assets"}) {
    Fd shared;
    ORVEL_TRY_VOID(OpenSubfolder(base_fd, base_dir, name, kSharedInputMode, shared));
    // Desktop users write here; without their group the folder stays as the installer left it.
    if (has_group) ORVEL_TRY_VOID(Own(shared.fd, base_dir / name, group, kSharedInputMode));
  }

  // With ORVEL_DATA_DIR one user owns everything and "ui.log" stays in logs/.
  const bool keep_ui_log = config::UserLogDir() == base_dir / "logs";
  MendLogs(logs.fd, base_dir / "logs", group, keep_ui_log);

  // The machine's secret: made here so that no desktop program needs to; an older key file (made
  // by whichever program came first) is handed to root and the group.
  ORVEL_TRY_VOID(config::EnsureMachineSecret(base_dir));
  Fd key;
  key.fd = ::openat(base_fd, "secret.key", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (key.fd >= 0 && ::fstat(key.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    ORVEL_TRY_VOID(Own(key.fd, base_dir / "secret.key", group, 0640));
  }
  return Ok();
}

}  // namespace orvel::service_main
