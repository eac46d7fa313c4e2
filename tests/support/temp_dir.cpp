#include "support/temp_dir.h"

#include <string>

#include "base/random.h"

namespace orvel::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view label) {
  const fs::path base = fs::temp_directory_path();
  do {
    path_ = base / ("orvel-" + std::string(label) + "-" + std::to_string(RandomUint64()));
  } while (!fs::create_directory(path_));
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ignored;
  // A test may have taken its own rights away to see a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

}  // namespace orvel::test
