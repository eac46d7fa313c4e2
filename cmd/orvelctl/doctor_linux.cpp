// orvelctl doctor on Linux: the data directory's modes as the service keeps them (data folder and
// logs/ writable by root only, private/ root's alone) and the TUN device.
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "doctor.h"
#include "process/find_binary.h"
#include "tun/tun.h"

namespace orvel::ctl {

namespace {

namespace fs = std::filesystem;

// "mode 0750, owner 0": the facts of a folder, or why it is not a usable one.
struct FolderFacts {
  bool ok = false;
  std::string problem;
  struct stat st {};
};

FolderFacts Look(const fs::path& path) {
  FolderFacts f;
  if (::lstat(path.c_str(), &f.st) != 0) {
    f.problem = ErrnoText(errno);
    return f;
  }
  if (S_ISLNK(f.st.st_mode)) {
    f.problem = "is a link";
    return f;
  }
  if (!S_ISDIR(f.st.st_mode)) {
    f.problem = "not a folder";
    return f;
  }
  f.ok = true;
  return f;
}

}  // namespace

DoctorCheck CheckDataFolderRights(const fs::path& base_dir) {
  const std::string name = "data folder";
  const FolderFacts base = Look(base_dir);
  if (!base.ok) return {name, false, PathText(base_dir) + ": " + base.problem};
  // Readable for this user: the folder is opened as the programs open it.
  if (auto folder = Folder::Open(base_dir); !folder) {
    return {name, false, folder.error().message()};
  } else if (auto list = folder->List(); !list) {
    return {name, false, list.error().message()};
  }
  const mode_t base_mode = base.st.st_mode & 07777;
  if (base_mode & 022) {
    return {
        name, false,
        fmt::format("{}: others may write into it (mode {:04o})", PathText(base_dir), base_mode)};
  }
  std::string detail =
      fmt::format("{}: mode {:04o}, owner {}", PathText(base_dir), base_mode, base.st.st_uid);
  // logs/: the service's logs, never written by others; private/: the service's own.
  for (const char* sub : {"logs", "private"}) {
    const fs::path path = base_dir / sub;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // made by the service at its next start
      return {name, false, fmt::format("{}: {}", PathText(path), ErrnoText(errno))};
    }
    if (S_ISLNK(st.st_mode)) return {name, false, PathText(path) + ": is a link"};
    if (!S_ISDIR(st.st_mode)) return {name, false, PathText(path) + ": not a folder"};
    const mode_t mode = st.st_mode & 07777;
    const bool private_dir = std::strcmp(sub, "private") == 0;
    if ((private_dir && (mode & 077)) || (mode & 022)) {
      return {name, false, fmt::format("{}: open to others (mode {:04o})", PathText(path), mode)};
    }
    if (st.st_uid != base.st.st_uid) {
      return {name, false,
              fmt::format("{}: owner {} is not the data folder's ({})", PathText(path), st.st_uid,
                          base.st.st_uid)};
    }
  }
  return {name, true, detail};
}

std::optional<fs::path> ServiceProgramDir() {
  // The package puts orvelctl beside the service (/usr/bin/orvelctl is a link to it).
  auto self = process::ProgramPath();
  if (!self) return std::nullopt;
  return self->parent_path();
}

DoctorCheck CheckTun(std::optional<bool> tunnel_running) {
  const std::string name = "tun";
  struct stat st {};
  if (::stat("/dev/net/tun", &st) != 0) {
    return {name, false, "/dev/net/tun: " + ErrnoText(errno)};
  }
  if (!S_ISCHR(st.st_mode)) return {name, false, "/dev/net/tun is no character device"};
  const std::string link(tun::kAdapterName);
  const bool present = ::if_nametoindex(link.c_str()) != 0;
  if (tunnel_running == true && !present) {
    return {name, false, "the tunnel runs, but there is no link " + link};
  }
  if (tunnel_running == false && present) {
    return {name, false, "a link " + link + " is left while the tunnel is not running"};
  }
  return {name, true,
          "/dev/net/tun present" + std::string(present ? ", link " + link + " up" : "")};
}

}  // namespace orvel::ctl
