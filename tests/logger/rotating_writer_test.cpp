/*
 * Exercises the size-limited log writer directly: when it opens its file, when a write moves the
 * file aside, and what the clean-up does with the backups. Most cases write through one or more
 * RotatingWriter objects into a scratch folder, call Close, then list the folder and read the
 * files back. Close matters for the order, because it waits for the clean-up that opening or
 * rotating starts; names and contents are settled only after it. The last two cases put two
 * writers on one file, as separate programs would.
 */
#include "logger/rotating_writer.h"

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/encoding.h"
#include "support/processes.h"
#include "test_util.h"

namespace orvel::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using testing::FileNames;
using testing::Gunzip;
using testing::Lines;
using test::ReadFile;
using testing::ScopedTimeZone;
using test::TempDir;

// Limits are in bytes, and zero backups means that none is removed for their number. The other
// options keep their defaults, including the maximum age that the removal of old backups rests on.
RotationOptions Small(std::uint64_t max_size, int backups = 3, bool compress = true) {
  RotationOptions o;
  o.max_size = max_size;
  o.max_backups = backups;
  o.compress = compress;
  return o;
}

// The time in a rotated file's name, "app-<time>.log[.gz]".
std::optional<SysTime> BackupTimeOf(const std::string& name) {
  const std::string prefix = "app-";
  // Finds the end of the time for plain and compressed names alike. In
  // "app-2024-04-05T19-21-18.123.log.gz" the match is at 27, so the 23 characters from 4 on are
  // parsed. The current file "app.log" lacks the dash and gives nullopt.
  auto end = name.find(".log");
  if (!name.starts_with(prefix) || end == std::string::npos) return std::nullopt;
  return ParseBackupTime(std::string_view(name).substr(prefix.size(), end - prefix.size()));
}

TEST(RotatingWriterTest, OpensOnFirstWriteAndAppends) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  RotatingWriter w(path, Small(1000));
  // Constructing a writer leaves the disk alone; the first Write creates the file.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(w.Write("one\n").value_or(0), 4u);
  ASSERT_TRUE(w.Close());
  // Writing after Close reopens the file and appends.
  ASSERT_EQ(w.Write("two\n").value_or(0), 4u);
  ASSERT_TRUE(w.Close());
  RotatingWriter again(path, Small(1000));
  ASSERT_TRUE(again.Write("three\n"));
  // Read while the last writer is still open, so a line has to reach the file within Write itself
  // and not wait in a buffer until Close.
  EXPECT_EQ(ReadFile(path), "one\ntwo\nthree\n");
}

TEST(RotatingWriterTest, RefusesWritesLongerThanTheLimit) {
  TempDir dir;
  RotatingWriter w(dir.path() / "app.log", Small(100));
  auto refused = w.Write(std::string(101, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write length 101 exceeds maximum file size 100");
  EXPECT_TRUE(w.Write(std::string(100, 'x')));  // exactly the limit fits
  ASSERT_TRUE(w.Close());
  // The refused 101 bytes must leave no trace. Had they been counted, the following 100 bytes
  // would have caused a rotation and a second file.
  EXPECT_THAT(FileNames(dir.path()), ElementsAre("app.log"));
}

TEST(RotatingWriterTest, RotatesToAUtcNameAndCompresses) {
  ScopedTimeZone tz("MSK-3");  // names are in UTC whatever the local zone
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  RotatingWriter w(path, Small(100));
  const std::string first(60, 'a'), second(60, 'b');
  ASSERT_TRUE(w.Write(first));
  // Taken between the two writes, because the name has to tell when the file was moved, not when
  // it was opened. It is cut to milliseconds since the name holds no finer time. A name in local
  // time would read three hours later than the upper bound.
  auto before = floor<milliseconds>(system_clock::now());
  ASSERT_TRUE(w.Write(second));  // 120 > 100: the first file moves aside
  auto after = system_clock::now();
  ASSERT_TRUE(w.Close());  // waits for the clean-up

  auto names = FileNames(dir.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // '-' sorts before '.', so a backup "app-..." comes ahead of "app.log" in the sorted list. Other
  // cases rely on this when they take names[0] as the backup.
  EXPECT_EQ(names[1], "app.log");
  EXPECT_EQ(ReadFile(path), second);
  ASSERT_THAT(names[0], ::testing::EndsWith(".log.gz"));
  auto time = BackupTimeOf(names[0]);
  ASSERT_TRUE(time) << names[0];
  EXPECT_GE(*time, before);
  EXPECT_LE(*time, after);
  EXPECT_EQ(Gunzip(dir.path() / names[0]), first);
}

TEST(RotatingWriterTest, WithoutCompressionTheBackupStaysPlain) {
  TempDir dir;
  RotatingWriter w(dir.path() / "app.log", Small(100, 3, /*compress=*/false));
  ASSERT_TRUE(w.Write(std::string(60, 'a')));
  ASSERT_TRUE(w.Write(std::string(60, 'b')));
  ASSERT_TRUE(w.Close());
  auto names = FileNames(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // std::regex: GoogleTest's own regular expressions on Windows know no classes or counts.
  EXPECT_TRUE(std::regex_match(
      names[0], std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
      << names[0];
  EXPECT_EQ(ReadFile(dir.path() / names[0]), std::string(60, 'a'));
}

TEST(RotatingWriterTest, AFileOverTheLimitIsRotatedWhenOpened) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  { std::ofstream(path) << std::string(90, 'o'); }
  // The 90 bytes already there are within the limit, but 90 + 20 = 110 is not. The writer has to
  // count the existing size on opening and move the old file aside before it writes.
  RotatingWriter w(path, Small(100, 3, false));
  ASSERT_TRUE(w.Write(std::string(20, 'n')));
  ASSERT_TRUE(w.Close());
  auto names = FileNames(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ReadFile(dir.path() / names[0]), std::string(90, 'o'));
  EXPECT_EQ(ReadFile(path), std::string(20, 'n'));
}

TEST(RotatingWriterTest, KeepsTheNewestThreeBackups) {
  TempDir dir;
  // Each write is 8 bytes and two make 16 > 10, so every write after the first rotates. Rotations
  // may follow within one millisecond, yet each backup needs its own name that sorts after the
  // earlier ones, or the order checked below would break.
  RotatingWriter w(dir.path() / "app.log", Small(10));
  // Five rotations: files 0..4 become backups, file 5 is current.
  for (char c = '0'; c <= '5'; ++c) ASSERT_TRUE(w.Write(std::string(8, c)));
  ASSERT_TRUE(w.Close());

  std::vector<std::string> backups;
  for (const auto& name : FileNames(dir.path())) {
    if (name == "app.log") continue;
    ASSERT_THAT(name, ::testing::EndsWith(".log.gz"));
    backups.push_back(Gunzip(dir.path() / name).value_or("?"));
  }
  // Names sort by time: the oldest kept is file 2.
  EXPECT_THAT(backups, ElementsAre(std::string(8, '2'), std::string(8, '3'), std::string(8, '4')));
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), std::string(8, '5'));
}

TEST(RotatingWriterTest, RemovesOldBackupsAndLeavesOtherFilesAlone) {
  TempDir dir;
  auto now = system_clock::now();
  const std::string old_name = "app-" + FormatBackupTime(now - days(30)) + ".log";
  const std::string recent_name = "app-" + FormatBackupTime(now - days(1)) + ".log";
  // Each name misses the backup pattern in one way: text before the time, no time at all, another
  // prefix, another ending. Three of them bear a time older than old_name, so a clean-up going by
  // age alone would delete them.
  const std::vector<std::string> others = {
      "app-win-" + FormatBackupTime(now - days(40)) + ".log",  // another component's backup
      "app-notatime.log",
      "other-" + FormatBackupTime(now - days(40)) + ".log",
      "app-" + FormatBackupTime(now - days(40)) + ".txt",
  };
  for (const auto& name : others) std::ofstream(dir.path() / name) << "keep";
  std::ofstream(dir.path() / old_name) << "old";
  std::ofstream(dir.path() / recent_name) << "recent";

  RotatingWriter w(dir.path() / "app.log", Small(1000));
  ASSERT_TRUE(w.Write("x"));  // opening the file starts a clean-up
  ASSERT_TRUE(w.Close());

  EXPECT_FALSE(fs::exists(dir.path() / old_name));
  // The backup of one day ago is young enough to stay but was never compressed. The clean-up
  // replaces it by its ".gz" file, so the plain name disappears.
  EXPECT_FALSE(fs::exists(dir.path() / recent_name));
  EXPECT_EQ(Gunzip(dir.path() / (recent_name + ".gz")), "recent");
  for (const auto& name : others) EXPECT_EQ(ReadFile(dir.path() / name), "keep") << name;
}

TEST(RotatingWriterTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  // No backup limit and no compression, so every line can be counted afterwards.
  RotatingWriter w(dir.path() / "app.log", Small(200, 0, false));
  // A line is 13 bytes, so 15 of them (195 bytes) fill a file of 200. The 4 * 300 = 1200 lines
  // spread over 80 files, which makes the threads meet many rotations.
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A failed ASSERT returns from the lambda only, so it ends this thread's loop while the
      // other threads and the checks below go on.
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w.Write(fmt::format("t{} line {:04}\n", t, i)));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w.Close());

  std::set<std::string> seen;
  for (const auto& name : FileNames(dir.path())) {
    std::string text = ReadFile(dir.path() / name);
    EXPECT_LE(text.size(), 200u) << name;
    // The insertion fails for a line seen before, so duplicates show up here, while lost lines
    // show up in the final count.
    for (const auto& line : Lines(text)) EXPECT_TRUE(seen.insert(line).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(RotatingWriterTest, WritersOfOneFileKeepTheirLinesWhole) {
  // Two writers of one file, as two programs logging into the same file have.
  if (test::UnderWine()) {
    GTEST_SKIP() << "wine's append-only file handles do not append as one step, Windows' do";
  }
  TempDir dir;
  RotatingWriter first(dir.path() / "app.log", Small(1 << 20, 0, false));
  RotatingWriter second(dir.path() / "app.log", Small(1 << 20, 0, false));
  constexpr int kLines = 2000;
  auto run = [&](RotatingWriter& w, char c) {
    // Both writers together produce 2 * 2000 * 51 = 204000 bytes, well below the limit of 1 MiB,
    // so no rotation interferes and all lines end up in one file.
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(w.Write(std::string(50, c) + "\n"));
  };
  // std::thread copies its arguments; std::ref passes the writer itself, so the later Close acts
  // on the same object.
  std::thread a(run, std::ref(first), 'a');
  std::thread b(run, std::ref(second), 'b');
  a.join();
  b.join();
  ASSERT_TRUE(first.Close());
  ASSERT_TRUE(second.Close());
  std::map<std::string, int> counts;
  for (const auto& line : Lines(ReadFile(dir.path() / "app.log"))) ++counts[line];
  // Comparing the whole map catches both kinds of damage: a torn or mixed line adds a key of its
  // own, and a lost one lowers a count.
  EXPECT_EQ(counts, (std::map<std::string, int>{{std::string(50, 'a'), kLines},
                                                {std::string(50, 'b'), kLines}}));
}

TEST(RotatingWriterTest, AnotherWriterMayRotateTheFileWhileItIsOpen) {
  TempDir dir;
  RotatingWriter keeper(dir.path() / "app.log", Small(1 << 20, 0, false));
  ASSERT_TRUE(keeper.Write("kept open\n"));
  RotatingWriter rotator(dir.path() / "app.log", Small(1 << 20, 0, false));
  ASSERT_TRUE(rotator.Write("x\n"));
  // Rotation is asked for explicitly, far below the limit, while keeper still holds the file open.
  // Windows permits the rename only if keeper's handle shares deletion, so the result depends on
  // how both writers open the file.
  auto rotated = rotator.Rotate();
  ASSERT_TRUE(rotated) << rotated.error().message();
  ASSERT_TRUE(rotator.Write("after\n"));
  ASSERT_TRUE(keeper.Close());
  ASSERT_TRUE(rotator.Close());
  const auto names = FileNames(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // The lines written before the rotation, from both writers, have moved away with the backup; the
  // new file holds only what rotator wrote afterwards.
  EXPECT_EQ(ReadFile(dir.path() / "app.log"), "after\n");
}

}  // namespace
}  // namespace orvel::logger
