/*
 * Appends to a log file through a raw descriptor: Open creates the file if needed, Write sends
 * data until none is left, and the destructor closes the descriptor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logger/append_file.h"
#include "base/file.h"

namespace orvel::logger {

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::filesystem::path& path) {
  // O_APPEND: the kernel moves every write to the end of the file as one step.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return std::unique_ptr<AppendFile>(new AppendFile(path, fd));
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

Result<> AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take fewer bytes than asked: after 60 of 100, the next round sends the other
    // 40.
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace orvel::logger
