/*
 * Pins down the logger's text encoders by comparing their output with literal strings: line times,
 * broadcast timestamps, epoch seconds, JSON escapes and backup times. The calendar cases build a
 * UTC instant with At, then format it while a ScopedTimeZone holds the local zone, so the guard
 * has to outlive the call under test. Line times must follow that zone; broadcast and backup times
 * must ignore it.
 */
#include "logger/encoding.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orvel::logger {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

// The sum is in nanoseconds, and the explicit cast lets it compile where the system clock's tick
// is coarser.
SysTime At(sys_days day, hours h, minutes m, seconds s, nanoseconds ns = {}) {
  return SysTime(duration_cast<SysTime::duration>(day.time_since_epoch() + h + m + s + ns));
}

// A new formatter for each call keeps anything it remembers about one time or zone out of the next
// case.
std::string LineTime(SysTime t, bool colon) {
  LineTimeFormatter f(colon);
  LineBuffer buf;
  f.Append(t, buf);
  return fmt::to_string(buf);
}

TEST(EncodingTest, LineTimeInTheLocalZone) {
  // POSIX zone strings count west as positive, so MSK-3 is three hours ahead of UTC. At +13:45,
  // 14:35 becomes 28:20, which is 04:20 on the next day.
  const SysTime t = At(2026y / March / 4, 14h, 35min, 53s, 123'456'789ns);
  const struct {
    const char* tz;
    std::string file;
    std::string console;
  } cases[] = {
      {"UTC0", "2026-03-04T14:35:53.123Z", "2026-03-04T14:35:53.123Z"},
      {"MSK-3", "2026-03-04T17:35:53.123+03:00", "2026-03-04T17:35:53.123+0300"},
      {testing::kTzMinus0330, "2026-03-04T11:05:53.123-03:30", "2026-03-04T11:05:53.123-0330"},
      {testing::kTzPlus1345, "2026-03-05T04:20:53.123+13:45", "2026-03-05T04:20:53.123+1345"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(LineTime(t, true), c.file) << c.tz;
    EXPECT_EQ(LineTime(t, false), c.console) << c.tz;
  }
}

// One formatter serves all three times, so a stale second or fraction would show. The first
// fraction is cut to .999, not rounded up into the new year; the last two share a second and
// differ only in milliseconds.
TEST(EncodingTest, LineTimeFollowsEachSecond) {
  ScopedTimeZone tz("MSK-3");
  LineTimeFormatter f(true);
  LineBuffer buf;
  const sys_days day = 2026y / December / 31;
  f.Append(At(day, 20h, 59min, 59s, 999'999'999ns), buf);
  buf.push_back('|');
  f.Append(At(day, 21h, 0min, 0s, 1'000'000ns), buf);
  buf.push_back('|');
  f.Append(At(day, 21h, 0min, 0s, 7'000'000ns), buf);
  EXPECT_EQ(fmt::to_string(buf),
            "2026-12-31T23:59:59.999+03:00|2027-01-01T00:00:00.001+03:00|"
            "2027-01-01T00:00:00.007+03:00");
}

// Only zeros at the end go: 10'000 ns is .000010000 and prints as .00001. A zero fraction loses
// its point too.
TEST(EncodingTest, BroadcastTimestampDropsTrailingZeros) {
  const sys_days day = 2024y / April / 5;
  const struct {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {0ns, "2024-04-05T19:21:18Z"},
      {123'456'789ns, "2024-04-05T19:21:18.123456789Z"},
      {120'000'000ns, "2024-04-05T19:21:18.12Z"},
      {500'000'000ns, "2024-04-05T19:21:18.5Z"},
      {1ns, "2024-04-05T19:21:18.000000001Z"},
      {10'000ns, "2024-04-05T19:21:18.00001Z"},
  };
  ScopedTimeZone tz("MSK-3");  // always UTC, whatever the local zone
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(At(day, 19h, 21min, 18s, c.frac)), c.want);
}

TEST(EncodingTest, EpochSecondsInShortestFixedForm) {
  const struct {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {1'712'345'678'123'456'000, "1712345678.123456"},
      {1'712'345'678'000'000'000, "1712345678"},
      {1'500'000'000'500'000'000, "1500000000.5"},
      {0, "0"},
      {1, "0.000000001"},
      {1'234'567, "0.001234567"},
  };
  for (const auto& c : cases) {
    LineBuffer buf;
    AppendEpochSeconds(SysTime(nanoseconds(c.ns)), buf);
    EXPECT_EQ(fmt::to_string(buf), c.want);
  }
}

TEST(EncodingTest, JsonEscaping) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"Привет, 世界 😀", "Привет, 世界 😀"},
      {"bad \xff byte", "bad \\ufffd byte"},
      {"cut \xe4\xb8", "cut \\ufffd\\ufffd"},
      {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
      {"too big \xf4\x90\x80\x80", "too big \\ufffd\\ufffd\\ufffd\\ufffd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    LineBuffer buf;
    AppendJsonEscaped(c.in, buf);
    EXPECT_EQ(fmt::to_string(buf), c.want) << c.want;
  }
}

TEST(EncodingTest, BackupTimes) {
  const SysTime t = At(2026y / March / 4, 14h, 35min, 53s, 123'999'999ns);
  // The hour stays 14 under a +3 zone, since backup times are in UTC. Formatting cuts the fraction
  // to .123, so parsing returns the instant floored to milliseconds.
  ScopedTimeZone tz("MSK-3");
  EXPECT_EQ(FormatBackupTime(t), "2026-03-04T14-35-53.123");
  EXPECT_EQ(ParseBackupTime("2026-03-04T14-35-53.123"), floor<milliseconds>(t));
  for (const char* bad : {"", "2026-03-04T14-35-53", "2026-03-04T14:35:53.123",
                          "2026-13-04T14-35-53.123", "2026-02-30T14-35-53.123",
                          "2026-03-04T24-35-53.123", "2026-03-04T14-35-53.12x", "win-2026-03-04T1",
                          // Years whose times a system clock cannot hold.
                          "1236-03-04T14-35-53.202", "2826-03-04T12-35-53.123",
                          "0000-01-01T00-00-00.000", "9999-12-31T23-59-59.999"}) {
    EXPECT_FALSE(ParseBackupTime(bad)) << bad;
  }
  // These are the first and last whole years that fit a signed 64-bit count of nanoseconds since
  // 1970; both ends must survive the round trip.
  for (const char* edge : {"1678-01-01T00-00-00.000", "2261-12-31T23-59-59.999"}) {
    auto parsed = ParseBackupTime(edge);
    ASSERT_TRUE(parsed) << edge;
    EXPECT_EQ(FormatBackupTime(*parsed), edge);
  }
}

}  // namespace
}  // namespace orvel::logger
