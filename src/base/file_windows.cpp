#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/file.h"

namespace orvel {

// The C runtime's wide open: the path keeps every character, whatever the ANSI code page.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

// _commit is FlushFileBuffers for the descriptor's handle.
int SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return errno;
  if (::_commit(::_fileno(file)) != 0) return errno;
  return 0;
}

// A rename (MoveFileEx) needs no separate flush of the folder on Windows.
void SyncFolder(const std::filesystem::path&) {}

}  // namespace orvel
