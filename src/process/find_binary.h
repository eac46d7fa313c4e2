#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::process {

// Where an outside program is looked for, in this order: the running program's own folder, then
// "bin" below the working folder (each first as `name`, then as `name` + ".exe"). Empty fields
// are skipped. The executable search path (PATH) is never searched: the privileged service runs
// only programs that sit where the administrator installed it.
struct BinarySearch {
  std::optional<std::filesystem::path> program_dir;  // the running program's folder
  // The current working folder. Set only for the foreground development mode ("run"), where the
  // person who starts the service chooses the folder; a service under the system's service
  // manager looks beside itself only.
  std::optional<std::filesystem::path> working_dir;
};

// The path of the running program, when the platform can tell.
std::optional<std::filesystem::path> ProgramPath();

// The file name of the executable `name` on this platform ("OrvelRouting", "OrvelRouting.exe").
std::string ExecutableFileName(std::string_view name);

// The search places of an installed service: the running program's folder only.
BinarySearch CurrentBinarySearch();

// The search places of the foreground development mode: the running program's folder, then "bin"
// below the current working folder.
BinarySearch DevelopmentBinarySearch();

// Finds the executable `name`: a candidate is taken when it is a regular file (or a link to one).
// Fails like `exec: "OrvelRouting": executable file not found (expected at
// /usr/lib/orvel-vpn/OrvelRouting)`, naming the file in the program's folder (or, without one, in
// "bin" below the working folder).
Result<std::filesystem::path> FindBinary(std::string_view name, const BinarySearch& where);
inline Result<std::filesystem::path> FindBinary(std::string_view name) {
  return FindBinary(name, CurrentBinarySearch());
}

}  // namespace orvel::process
