/*
 * Supplies the Windows executable name and the running program's path.
 */
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "process/find_binary.h"

namespace orvel::process {

std::string ExecutableFileName(std::string_view name) { return std::string(name) + ".exe"; }

std::optional<std::filesystem::path> ProgramPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A truncated path returns n equal to the buffer size, so the buffer doubles from 260 to 520
    // and so on, giving up after 33280.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orvel::process
