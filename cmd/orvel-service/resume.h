// The tunnel that an upgrade leaves as it was: at a stop for an upgrade while the tunnel runs, the
// service writes a file into its private folder; at the next start it takes the file away and
// connects again. Only the service writes there (SYSTEM and Administrators on Windows, root on
// Linux); the file is still read as if someone else might have placed it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace orvel::service_main {

inline constexpr const char* kResumeFileName = "resume-tunnel";
inline constexpr std::string_view kResumeFileContent = "running\n";

// Writes kResumeFileName into `private_dir` in one step (a link at the name is replaced, never
// followed).
Result<> RememberTunnel(const std::filesystem::path& private_dir);

// Removes kResumeFileName from `private_dir` and tells whether it asked for a connect: only a
// regular file holding exactly kResumeFileContent does. Anything else at the name (a link, a
// folder, other content) is an error; a link or a file is removed all the same, so that one bad
// start does not repeat. A missing file is false.
Result<bool> TakeRememberedTunnel(const std::filesystem::path& private_dir);

}  // namespace orvel::service_main
