#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/file.h"

namespace orvel::logger {

// "<op> <path>: <reason>", the system's reason in lower case like the rest of our texts.
inline Error PathError(std::string_view op, const std::filesystem::path& path,
                       const std::error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Errorf("{} {}: {}", op, PathText(path), reason);
}

inline Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return PathError(op, path, std::error_code(err, std::generic_category()));
}

}  // namespace orvel::logger
