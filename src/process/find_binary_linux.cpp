/*
 * Supplies the Linux executable name and the running program's path.
 */
#include <filesystem>
#include <optional>
#include <system_error>

#include "process/find_binary.h"

namespace orvel::process {

std::string ExecutableFileName(std::string_view name) { return std::string(name); }

std::optional<std::filesystem::path> ProgramPath() {
  std::error_code ec;
  // Reading the link fails when /proc is not mounted.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

}  // namespace orvel::process
