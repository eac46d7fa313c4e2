#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace orvel {

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return errno;
  if (::fsync(::fileno(file)) != 0) return errno;
  return 0;
}

// The new name lives in the folder's entries: they reach the disk when the folder is synced.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace orvel
