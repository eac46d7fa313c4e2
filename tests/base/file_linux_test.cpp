// Faults that only Linux lets a test provoke: a write cut short by the file size limit, and a
// reader racing the writer.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class AtomicWriteFaultTest : public ::testing::Test {
 protected:
  std::size_t Entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  test::TempDir scratch_{"base"};
  fs::path dir_ = scratch_.path();
};

TEST_F(AtomicWriteFaultTest, AWriteCutShortKeepsTheOldFile) {
  const fs::path file = dir_ / "custom_dns.enc";
  ASSERT_TRUE(WriteFileAtomic(file, "old"));

  // Files may grow to 4 KiB at the most: writing 64 KiB fails part way (EFBIG instead of the
  // signal).
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = WriteFileAtomic(file, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("write " + file.string() + ": file too large"))
      << written.error().message();
  EXPECT_EQ(ReadWholeFile(file).value_or("?"), "old");
  EXPECT_EQ(Entries(), 1u);  // no temporary behind
}

// Writing in place (truncate, then write) lets a reader find an empty or half-written file; the
// reader here must only ever see one whole value or the other.
TEST_F(AtomicWriteFaultTest, AReaderSeesTheOldOrTheNewValueNeverAPart) {
  const fs::path file = dir_ / "settings";
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomic(file, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) (void)WriteFileAtomic(file, i % 2 == 0 ? b : a);
    done = true;
  });
  int reads = 0;
  int torn = 0;
  while (!done) {
    auto text = ReadWholeFile(file);
    ASSERT_TRUE(text) << text.error().message();
    ++reads;
    if (*text != a && *text != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(ReadWholeFile(file).value_or("?"), a);
  EXPECT_EQ(Entries(), 1u);
}

// A link at the path: replaced itself (the rule-set folder, where following one could overwrite
// any file of the user), or followed to the file it names (the store's keys).
TEST_F(AtomicWriteFaultTest, ALinkAtThePathIsReplacedOrFollowedAsAsked) {
  fs::create_directory(dir_ / "elsewhere");
  const struct {
    const char* what;
    LinkAtPath mode;
    bool link_stays;
    const char* target_after;
    const char* path_after;
  } cases[] = {
      {"replace", LinkAtPath::kReplace, false, "target", "new"},
      {"follow", LinkAtPath::kFollow, true, "new", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "elsewhere" / "file";
    const fs::path link = dir_ / "link";
    ASSERT_TRUE(WriteFileAtomic(target, "target"));
    fs::remove(link);
    fs::create_symlink(fs::path("elsewhere") / "file", link);  // relative to the link's folder
    ASSERT_TRUE(WriteFileAtomic(link, "new", c.mode));
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), c.link_stays);
    EXPECT_EQ(ReadWholeFile(target).value_or("?"), c.target_after);
    EXPECT_EQ(ReadWholeFile(link).value_or("?"), c.path_after);
    EXPECT_EQ(Entries(), 2u);  // the link (or the file in its place) and the folder
  }
  // A link to a folder that does not exist fails as opening it would, and creates nothing.
  const fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "missing" / "file", dangling);
  auto written = WriteFileAtomic(dangling, "new", LinkAtPath::kFollow);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "open " + dangling.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Every way of opening a name in a folder, against everything a user can plant at the name: a
// link is never opened through (a dangling one never creates its target), a pipe never blocks the
// open, and only a regular file is handed out.
TEST(FolderSecurityTest, OpeningANameNeverFollowsWhatIsPlantedThere) {
  using orvel::test::Plant;
  const struct {
    OpenMode mode;
    const char* name;
  } modes[] = {{OpenMode::kRead, "read"},
               {OpenMode::kWriteExisting, "write existing"},
               {OpenMode::kAppend, "append"},
               {OpenMode::kCreateNew, "create new"}};
  for (Plant plant : orvel::test::kAllPlants) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(orvel::test::PlantName(plant)) + ", " + m.name);
      const test::TempDir scratch("folder");
      const fs::path dir = scratch.path();
      orvel::test::Victim victim;
      victim.PlantAt(dir / "x.log", plant);
      auto folder = Folder::Open(dir);
      ASSERT_TRUE(folder) << folder.error().message();
      auto file = folder->OpenFile("x.log", m.mode);
      // A hard link is a regular file (the caller checks its link count); nothing else opens, and
      // a new file never replaces what is there.
      const bool opens = plant == Plant::kHardLink && m.mode != OpenMode::kCreateNew;
      EXPECT_EQ(static_cast<bool>(file), opens) << (file ? "" : file.error().message());
      if (file) {
        auto info = file->Info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->links, 2u);
      }
      victim.ExpectUntouched();
      auto read = ReadFileNoFollow(dir / "x.log", 1 << 20);
      EXPECT_EQ(static_cast<bool>(read), plant == Plant::kHardLink);
    }
  }
}

TEST(FolderSecurityTest, ReadsAreSizeLimitedAndALinkedFolderIsRefused) {
  const test::TempDir scratch("folder");
  const fs::path dir = scratch.path();
  ASSERT_TRUE(WriteFileAtomic(dir / "big", std::string(100, 'x')));
  EXPECT_TRUE(ReadFileNoFollow(dir / "big", 100));
  auto big = ReadFileNoFollow(dir / "big", 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + (dir / "big").string() + ": file too large");

  orvel::test::Victim victim;
  fs::create_directory_symlink(victim.folder(), dir / "linked");
  auto folder = Folder::Open(dir / "linked");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "open " + (dir / "linked").string() + ": is a link");
  EXPECT_FALSE(ExistsNoFollow(dir / "absent"));
  EXPECT_TRUE(ExistsNoFollow(dir / "linked"));
}

}  // namespace
}  // namespace orvel
