/*
 * Checks that WriteFileAtomic swaps in new content as a whole, and that a failed write names its
 * path and leaves the folder as it was. Each test of the fixture works in its own temporary folder
 * and compares the full list of names in it afterwards, so a forgotten temporary file fails the
 * test.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public testing::Test {
 protected:
  // The names in the folder: a temporary left behind shows here.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(PathText(entry.path().filename()));
    }
    // A directory iterator gives no fixed order, so the names are sorted for comparing.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir scratch_{"base"};
  // Must stay below scratch_: members are initialised in order of declaration, and this one reads
  // it.
  fs::path dir_ = scratch_.path();
};

TEST_F(AtomicWriteTest, ReplacesTheFileAndLeavesNothingElse) {
  const fs::path file = dir_ / "settings.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "old value, longer than the new one"));
  // The new value is shorter, so a tail of the old one would show.
  ASSERT_TRUE(WriteFileAtomic(file, "new"));
  EXPECT_EQ(ReadWholeFile(file).value_or("?"), "new");
  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(ReadWholeFile(file).value_or("?"), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.txt"});
}

TEST_F(AtomicWriteTest, FailuresNameThePathAndLeaveNoTemporary) {
  const fs::path folder_in_place = dir_ / "taken";
  fs::create_directories(folder_in_place / "inside");
  const fs::path no_folder = dir_ / "missing" / "file";
  const struct {
    const char* what;
    fs::path path;
    std::string want;
  } cases[] = {
      {"a folder at the path", folder_in_place,
       "open " + PathText(folder_in_place) + ": is a directory"},
      {"no folder for the path", no_folder,
       "open " + PathText(no_folder) + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = WriteFileAtomic(c.path, "value");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.want);
  }
  EXPECT_TRUE(fs::is_directory(folder_in_place / "inside"));
  EXPECT_EQ(Names(), std::vector<std::string>{"taken"});
}

TEST(PathErrorTest, ReadsOperationPathReason) {
  const fs::path path = fs::path("folder") / "file";
  EXPECT_EQ(ErrnoError("open", path, ENOENT).message(),
            "open " + PathText(path) + ": no such file or directory");
  // Errors from errno and from std::error_code must read alike.
  EXPECT_EQ(PathError("rename", path, std::make_error_code(std::errc::is_a_directory)).message(),
            "rename " + PathText(path) + ": is a directory");
}

}  // namespace
}  // namespace orvel
