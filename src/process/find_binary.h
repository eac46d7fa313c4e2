#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace orvel::process {

// Where an outside program is looked for, in this order: the running program's own folder, then
// "bin" below the working folder (each first as `name`, then as `name` + ".exe"), then the
// executable search path. Empty fields are skipped.
struct BinarySearch {
  std::optional<std::filesystem::path> program_dir;  // the running program's folder
  std::optional<std::filesystem::path> working_dir;  // the current working folder
  std::optional<std::string> search_path;            // PATH
};

// The path of the running program, when the platform can tell.
std::optional<std::filesystem::path> ProgramPath();

// The search places of this process.
BinarySearch CurrentBinarySearch();

// Finds the executable `name`. A candidate in the two folders is taken when its status can be
// queried; the search path takes executable files only. Fails like
// `exec: "OrvelRouting": executable file not found in $PATH (expected at
// /usr/lib/orvel-vpn/OrvelRouting)`, naming the file in the program's folder (or, without one, in
// "bin" below the working folder).
Result<std::filesystem::path> FindBinary(std::string_view name, const BinarySearch& where);
inline Result<std::filesystem::path> FindBinary(std::string_view name) {
  return FindBinary(name, CurrentBinarySearch());
}

}  // namespace orvel::process
