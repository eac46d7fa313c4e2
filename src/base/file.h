// Files by std::filesystem::path on every platform: opening (wide names on Windows, so that any
// user's folder works), the UTF-8 text of a path for messages, the one text of a failed file
// operation, reading a whole file and replacing one in a single step.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace orvel {

// std::fopen for a path; `mode` as for fopen ("rb", "wb", "ab", ...). Sets errno on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// The path as UTF-8 text, for messages and for libraries that take UTF-8 names.
std::string PathText(const std::filesystem::path& path);

// The system's text for an error, first letter in lower case like the rest of our texts
// ("no such file or directory").
std::string SystemErrorText(const std::error_code& ec);
// As above for an errno value.
std::string ErrnoText(int err);

// "<op> <path>: <reason>", the one text of a failed operation on a path ("open /x: is a
// directory").
Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err);

// The whole content of `path`; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// What WriteFileAtomic does with a symbolic link at the path.
enum class LinkAtPath {
  kReplace,  // the link itself is replaced by the file; what it points to stays untouched
  kFollow,   // the file the link names is replaced, in its own folder, as opening it would
};

// Replaces `path` with `content` in one step: a temporary file in the same folder is written,
// flushed to the disk and renamed over it, with permission bits 0644 where the system has them.
// Readers see the old or the new content, never a part, also after a crash or a power loss; a
// failure leaves the old file as it was and no temporary behind. Errors name `path` ("open",
// "write", "sync", "chmod" or "rename <path>: <reason>"); a folder at `path` fails as opening it
// for writing would ("open <path>: is a directory").
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                         LinkAtPath link = LinkAtPath::kReplace);

// Platform parts of WriteFileAtomic: writes `file`'s buffers through to the disk (0 or an errno
// value), and makes a rename inside `folder` durable where the system needs that (no-op
// elsewhere).
int SyncFile(std::FILE* file);
void SyncFolder(const std::filesystem::path& folder);

}  // namespace orvel
