#include "support/files.h"

#include <fstream>
#include <iterator>

namespace orvel::test {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::error_code ignored;  // a folder that cannot be made shows as a file that was not written
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void WriteExecutable(const std::filesystem::path& path, std::string_view content) {
  namespace fs = std::filesystem;
  WriteFile(path, content);
  std::error_code ignored;  // a file that cannot be run shows when the test runs it
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ignored);
}

}  // namespace orvel::test
