#include "process/find_binary.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/quote.h"

namespace orvel::process {
namespace {

bool StatOk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool IsExecutableFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

}  // namespace

BinarySearch CurrentBinarySearch() {
  BinarySearch where;
  std::error_code ec;
  if (auto self = ProgramPath(); self && !self->empty()) where.program_dir = self->parent_path();
  if (auto cwd = std::filesystem::current_path(ec); !ec) where.working_dir = cwd;
  if (const char* path = std::getenv("PATH")) where.search_path = path;
  return where;
}

Result<std::filesystem::path> FindBinary(std::string_view name, const BinarySearch& where) {
  const std::string plain(name);
  const std::string exe = plain + ".exe";
  for (const auto& dir : {where.program_dir, where.working_dir ? std::optional(*where.working_dir / "bin")
                                                                : std::nullopt}) {
    if (!dir) continue;
    for (const auto& file : {plain, exe}) {
      if (StatOk(*dir / file)) return *dir / file;
    }
  }
  if (where.search_path) {
    std::string_view rest = *where.search_path;
    while (true) {
      const auto sep = rest.find(kListSeparator);
      std::string_view entry = rest.substr(0, sep);
      const std::filesystem::path dir = entry.empty() ? std::filesystem::path(".") : entry;
      for (const auto& file : {plain, exe}) {
        if (IsExecutableFile(dir / file)) return dir / file;
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  // The first place searched is where an installation puts the program: name it, so that the
  // person reading the error knows where the file belongs.
  std::optional<std::filesystem::path> expected;
  if (where.program_dir) {
    expected = *where.program_dir;
  } else if (where.working_dir) {
    expected = *where.working_dir / "bin";
  }
  if (!expected) return Failf("exec: {}: executable file not found in $PATH", Quote(name));
#if defined(_WIN32)
  const std::string& expected_name = exe;
#else
  const std::string& expected_name = plain;
#endif
  return Failf("exec: {}: executable file not found in $PATH (expected at {})", Quote(name),
               (*expected / expected_name).string());
}

}  // namespace orvel::process
