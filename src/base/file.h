// Files by std::filesystem::path on every platform: opening (wide names on Windows, so that any
// user's folder works), the UTF-8 text of a path for messages, reading a whole file and replacing
// one in a single step.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel {

// std::fopen for a path; `mode` as for fopen ("rb", "wb", "ab", ...). Sets errno on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// The path as UTF-8 text, for messages and for libraries that take UTF-8 names.
std::string PathText(const std::filesystem::path& path);

// The whole content of `path`; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Replaces `path` with `content` in one step (a temporary file in the same folder, renamed over
// it), with permission bits 0644 where the system has them. Readers see the old or the new
// content, never a part.
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content);

}  // namespace orvel
