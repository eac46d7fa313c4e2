// A scratch folder of a test: made fresh under the system's temporary folder, readable only by its
// owner, and removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvel::test {

class TempDir {
 public:
  // "<temp>/orvel-<label>-<random>".
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Leaves the folder in place when the object goes (for a look after a failure).
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace orvel::test
