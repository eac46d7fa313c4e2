#include <cstdio>
#include <string>

#include "base/file.h"

namespace orvel {

// The C runtime's wide open: the path keeps every character, whatever the ANSI code page.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

}  // namespace orvel
