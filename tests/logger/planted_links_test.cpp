// Links planted in a log folder that others can write: every file the logger opens there (a
// component's log, the file the engine's error output goes to, rotation backups and their ".gz"
// names) is never written, read, moved, compressed or chmod-ed through a link. The victim, a file
// outside the folder, must never change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logger/append_file.h"
#include "logger/encoding.h"
#include "logger/logger.h"
#include "logger/rotating_writer.h"
#include "support/planted_links.h"
#include "test_util.h"

namespace orvel::logger {
namespace {

namespace fs = std::filesystem;
using orvel::test::kAllPlants;
using orvel::test::Plant;
using orvel::test::PlantName;
using orvel::test::ReadAll;
using orvel::test::Victim;

bool IsPlainFile(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A log file's name (a component's "<name>.log", or the engine's "singbox-stderr.log", opened
// through AppendFile the same way) with something planted: the logger replaces it by a file of its
// own, 0640, and writes there.
TEST(LogFileSecurityTest, APlantedNameIsReplacedNeverFollowed) {
  for (Plant plant : kAllPlants) {
    SCOPED_TRACE(PlantName(plant));
    test::TempDir dir;
    Victim victim;
    const fs::path path = dir.path() / "singbox-stderr.log";
    victim.PlantAt(path, plant);

    auto file = AppendFile::Open(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->Write("injected line\n"));
    file->reset();

    victim.ExpectUntouched();
    EXPECT_TRUE(IsPlainFile(path));
    EXPECT_EQ(ReadAll(path), "injected line\n");
    EXPECT_EQ(ModeOf(path), 0640u);
  }
}

TEST(LogFileSecurityTest, AFolderAtTheNameIsRefused) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "grpc.log");
  auto file = AppendFile::Open(dir.path() / "grpc.log");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "open " + (dir.path() / "grpc.log").string() + ": is a directory");
}

// A link at the log folder's own name is not followed either.
TEST(LogFileSecurityTest, ALinkedLogFolderIsRefused) {
  test::TempDir dir;
  Victim victim;
  fs::create_directory_symlink(victim.folder(), dir.path() / "logs");
  auto file = AppendFile::Open(dir.path() / "logs" / "grpc.log");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + (dir.path() / "logs").string() + ": is a link");
  victim.ExpectUntouched();
}

// The loggers of the factory: the file that NewLogger makes sure of and the rotating writer's
// file. Text that any caller can have logged must never reach the victim.
TEST(LogFileSecurityTest, LoggersReplaceAPlantedComponentFile) {
  for (Plant plant : kAllPlants) {
    SCOPED_TRACE(PlantName(plant));
    test::TempDir dir;
    Victim victim;
    victim.PlantAt(dir.path() / "grpc.log", plant);
    auto factory = Factory::NewFactory(dir.path());
    auto log = factory->NewLogger("grpc");
    log->Info("SetMode text chosen by the caller");
    factory->Close();

    victim.ExpectUntouched();
    EXPECT_TRUE(IsPlainFile(dir.path() / "grpc.log"));
    EXPECT_NE(ReadAll(dir.path() / "grpc.log").find("SetMode text chosen by the caller"),
              std::string::npos);
  }
}

// Rotation moves only the writer's own file aside: a link planted at the log's name after it was
// opened is replaced, and the backup holds the writer's lines only.
TEST(RotationSecurityTest, ALinkAtTheLogNameIsNotMovedToABackup) {
  for (Plant plant : kAllPlants) {
    SCOPED_TRACE(PlantName(plant));
    test::TempDir dir;
    Victim victim;
    const fs::path path = dir.path() / "service.log";
    RotatingWriter writer(path, RotationOptions{1024, 0, std::chrono::hours(0), false});
    ASSERT_TRUE(writer.Write("first\n"));
    ASSERT_TRUE(writer.Close());
    fs::remove(path);
    victim.PlantAt(path, plant);
    ASSERT_TRUE(writer.Rotate());
    ASSERT_TRUE(writer.Write("second\n"));
    ASSERT_TRUE(writer.Close());

    victim.ExpectUntouched();
    EXPECT_TRUE(IsPlainFile(path));
    EXPECT_EQ(ReadAll(path), "second\n");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_TRUE(IsPlainFile(entry.path())) << entry.path();
    }
  }
}

// The clean-up step: a backup's name with a link planted is neither compressed (that would make a
// readable copy of the victim), counted nor removed; a link at the ".gz" name of a real backup is
// replaced by the archive, never written through.
TEST(RotationSecurityTest, CleanupNeverReadsOrWritesThroughPlantedBackupNames) {
  for (Plant plant : kAllPlants) {
    SCOPED_TRACE(PlantName(plant));
    test::TempDir dir;
    Victim victim;
    const fs::path path = dir.path() / "service.log";
    const auto recent = std::chrono::system_clock::now() - std::chrono::minutes(5);
    const std::string own_backup = "service-" + FormatBackupTime(recent) + ".log";
    const std::string planted_backup =
        "service-" + FormatBackupTime(recent + std::chrono::seconds(1)) + ".log";
    {
      std::ofstream out(dir.path() / own_backup);
      out << "own backup line\n";
    }
    victim.PlantAt(dir.path() / (own_backup + ".gz"), plant);
    victim.PlantAt(dir.path() / planted_backup, plant);

    RotatingWriter writer(path, RotationOptions{1 << 20, 1, std::chrono::hours(24), true});
    ASSERT_TRUE(writer.Write("line\n"));  // the first open starts a clean-up
    ASSERT_TRUE(writer.Close());          // and waits for it

    victim.ExpectUntouched();
    EXPECT_FALSE(fs::exists(dir.path() / (planted_backup + ".gz")))
        << "a planted backup name was compressed";
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / planted_backup)))
        << "the clean-up removed or moved a name that is not its own";
    EXPECT_FALSE(fs::exists(dir.path() / own_backup)) << "the own backup was not compressed";
    const fs::path gz = dir.path() / (own_backup + ".gz");
    EXPECT_TRUE(IsPlainFile(gz));
    EXPECT_EQ(testing::Gunzip(gz).value_or("?"), "own backup line\n");
    EXPECT_EQ(ModeOf(gz), 0640u);
  }
}

}  // namespace
}  // namespace orvel::logger
