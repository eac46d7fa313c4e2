#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "base/scope_exit.h"
#include "ipc/discovery.h"

namespace orvel::ipc {
namespace {

// The group whose members may use the desktop program (made by the package).
constexpr const char* kDesktopGroup = "orvel";

std::optional<gid_t> GroupId(const char* name) {
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// Writes all of `data` to `fd`; 0 or an errno value.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

Result<> ProbeLoopbackPort(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 0 || port > 65535) {
    return Failf("dial tcp: address 127.0.0.1:{}: invalid port", port);
  }
  const std::string target = fmt::format("tcp 127.0.0.1:{}", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial {}: socket: {}", target, ErrnoText(errno));
  ScopeExit close_socket([fd] { ::close(fd); });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
  if (errno != EINPROGRESS) return Failf("dial {}: connect: {}", target, ErrnoText(errno));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("dial {}: i/o timeout", target);
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("dial {}: poll: {}", target, ErrnoText(errno));
    }
    if (n == 0) continue;  // re-checks the deadline
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Failf("dial {}: connect: {}", target, ErrnoText(err));
    return Ok();
  }
}

Result<> WriteServiceFile(const std::filesystem::path& dir, std::string_view content) {
  const std::filesystem::path path = dir / kServiceFileName;
  const int dir_fd =
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return Fail(ErrnoError("open", path, errno));
  ScopeExit close_dir([dir_fd] { ::close(dir_fd); });
  struct stat dir_st {};
  if (::fstat(dir_fd, &dir_st) != 0) return Fail(ErrnoError("stat", dir, errno));

  // Created new under a name nobody else chose, so no planted file or link is ever opened; only
  // this account can read it until its group is set below.
  const std::string tmp = fmt::format(".{}.{:016x}.tmp", kServiceFileName, RandomUint64());
  const int fd = ::openat(dir_fd, tmp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  bool keep = false;
  ScopeExit clean_up([&] {
    ::close(fd);
    if (!keep) ::unlinkat(dir_fd, tmp.c_str(), 0);
  });

  // Readable by those who may drive the service: the desktop group when the service runs as root,
  // otherwise whoever shares the data directory's group.
  std::optional<gid_t> group = ::geteuid() == 0 ? GroupId(kDesktopGroup) : std::nullopt;
  if (!group) group = dir_st.st_gid;
  const mode_t mode = ::fchown(fd, static_cast<uid_t>(-1), *group) == 0 ? 0640 : 0600;
  if (::fchmod(fd, mode) != 0) return Fail(ErrnoError("chmod", path, errno));
  if (const int err = WriteAll(fd, content); err != 0) return Fail(ErrnoError("write", path, err));
  if (::fsync(fd) != 0) return Fail(ErrnoError("sync", path, errno));
  // The rename replaces whatever sits at the name, a link included, and never what a link names.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, kServiceFileName) != 0) {
    return Fail(ErrnoError("rename", path, errno));
  }
  keep = true;
  (void)::fsync(dir_fd);
  return Ok();
}

Result<std::string> ReadServiceFile(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kServiceFileName;
  // Non-blocking, so that a FIFO put in its place does not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(Untrusted("a symbolic link"));
    return Fail(Wrap("ipc: read service.json", ErrnoError("open", path, errno)));
  }
  ScopeExit close_file([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(Wrap("ipc: read service.json", ErrnoError("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Untrusted("not a regular file"));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(Untrusted(fmt::format("owned by another user (uid {})", st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(Untrusted("writable by others"));
  // A second name could be one that someone else may rename or replace.
  if (st.st_nlink != 1) return Fail(Untrusted("has other links"));
  if (static_cast<std::uint64_t>(st.st_size) > kServiceFileLimit) {
    return Fail(Untrusted(fmt::format("too large ({} bytes)", st.st_size)));
  }

  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("ipc: read service.json", ErrnoError("read", path, errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the check; the limit holds for what is read too.
    if (out.size() > kServiceFileLimit) {
      return Fail(Untrusted(fmt::format("too large (more than {} bytes)", kServiceFileLimit)));
    }
  }
  return out;
}

}  // namespace orvel::ipc
