/*
 * Turns a bare program name into the path of an existing file by probing a short list of folders.
 * A BinarySearch built here carries those folders, and one that can't be determined stays empty.
 * FindBinary returns the first match or an error naming the expected place.
 */
#include "process/find_binary.h"

#include <string>
#include <system_error>

#include "base/quote.h"

namespace orvel::process {
namespace {

bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload doesn't throw, so a path that can't be examined counts as no match.
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

BinarySearch CurrentBinarySearch() {
  BinarySearch where;
  // With an empty path, parent_path() would be empty too and the probe would become relative to
  // the working folder.
  if (auto self = ProgramPath(); self && !self->empty()) where.program_dir = self->parent_path();
  return where;
}

BinarySearch DevelopmentBinarySearch() {
  BinarySearch where = CurrentBinarySearch();
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) where.working_dir = cwd;
  return where;
}

Result<std::filesystem::path> FindBinary(std::string_view name, const BinarySearch& where) {
  const std::string plain(name);
  const std::string exe = plain + ".exe";
  const std::optional<std::filesystem::path> dirs[] = {
      where.program_dir,
      where.working_dir ? std::optional(*where.working_dir / "bin") : std::nullopt};
  for (const auto& dir : dirs) {
    if (!dir) continue;
    for (const auto& file : {plain, exe}) {
      if (IsRegularFile(*dir / file)) return *dir / file;
    }
  }
  // The first place searched is where an installation puts the program: name it, so that the
  // person reading the error knows where the file belongs.
  const std::optional<std::filesystem::path>& expected = dirs[0] ? dirs[0] : dirs[1];
  // Both fields were empty, so there is no folder to name.
  if (!expected) return Failf("exec: {}: executable file not found", Quote(name));
  return Failf("exec: {}: executable file not found (expected at {})", Quote(name),
               (*expected / ExecutableFileName(plain)).string());
}

}  // namespace orvel::process
