/*
 * Drives a logger factory end to end and reads each logged entry back from the places it goes to:
 * the component's file, standard output, and the queues of subscribers. Every case logs inside
 * Capture, so console text becomes a string, then parses file and console lines with ParseLine and
 * empties queues with Drain. The fixture supplies a scratch folder and a factory whose logs lie in
 * a subfolder of it; cases needing another folder, time zone or rotation size build their own
 * factory. Subscriptions must be made before logging, since the checks count the entries that
 * arrive afterwards.
 */
#include "logger/logger.h"

#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace orvel::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using testing::FileNames;
using testing::Gunzip;
using ::testing::HasSubstr;
using testing::Lines;
using test::ReadFile;
using testing::ScopedTimeZone;
using test::TempDir;

using SysTime = system_clock::time_point;

struct ParsedLine {
  SysTime time;  // in UTC, to the millisecond
  std::string offset, level, component, message;
};

// Parses "<local time><offset> TAB LEVEL TAB component TAB message".
std::optional<ParsedLine> ParseLine(const std::string& line, bool colon) {
  // The groups are 1 to 7 for date and time, 8 the offset, 9 the level, 10 the component and 11
  // the message. The component may hold no tab, while the message takes the rest of the line, tabs
  // included. The two patterns differ only in the colon of the offset, so a file line with a
  // console offset is refused.
  static const std::regex with_colon(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})(Z|[+-]\d\d:\d\d)\t([A-Z]+)\t([^\t]*)\t(.*)$)");
  static const std::regex without_colon(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})(Z|[+-]\d\d\d\d)\t([A-Z]+)\t([^\t]*)\t(.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, colon ? with_colon : without_colon)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  SysTime local = sys_days(year(n(1)) / n(2) / n(3)) + hours(n(4)) + minutes(n(5)) + seconds(n(6)) +
                  milliseconds(n(7));
  std::string off = m[8].str();
  minutes offset{0};
  if (off != "Z") {
    std::string digits = off.substr(1);
    // Without the colon "+03:00" and "+0300" both become "0300", so one piece of arithmetic serves
    // both forms. The sign was cut off before and is applied to the whole sum below: "-03:30"
    // gives -(180 + 30) = -210 minutes.
    std::erase(digits, ':');
    offset = hours(std::stoi(digits.substr(0, 2))) + minutes(std::stoi(digits.substr(2, 2)));
    if (off[0] == '-') offset = -offset;
  }
  // Subtracting the offset turns local time into UTC: 22:21:18.123 at +03:00 becomes 19:21:18.123.
  // Lines written under different zones can thus be compared with the system clock directly.
  return ParsedLine{local - offset, off, m[9].str(), m[10].str(), m[11].str()};
}

// Parses a broadcast Timestamp, "2024-04-05T19:21:18.123Z".
std::optional<SysTime> ParseTimestamp(const std::string& text) {
  // The fraction must end in a digit other than zero or be absent, so ".12Z" and "18Z" match while
  // ".120Z" is refused.
  static const std::regex re(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d*[1-9])?Z$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  std::string frac = m[7].matched ? m[7].str().substr(1) : "";
  // Padding on the right to nine digits turns the fraction into nanoseconds: "123" becomes
  // "123000000", which is 123 ms. An absent fraction becomes nine zeros.
  frac.resize(9, '0');
  return sys_days(year(n(1)) / n(2) / n(3)) + hours(n(4)) + minutes(n(5)) + seconds(n(6)) +
         nanoseconds(std::stoll(frac));
}

struct Captured {
  std::string out;
  std::string err;
};

// Runs f with both output streams redirected and returns what it printed. GoogleTest permits one
// capture per stream at a time, so calls must not be nested.
template <typename F>
Captured Capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Captured c;
  c.err = ::testing::internal::GetCapturedStderr();
  c.out = ::testing::internal::GetCapturedStdout();
  return c;
}

// Takes what is queued now and stops at the first empty TryPop, without waiting for more. The
// counts checked after it therefore rely on an entry being queued by the time the logging call
// returns. A second Drain sees only entries that came after the first.
std::vector<LogEntry> Drain(LogQueue& q) {
  std::vector<LogEntry> entries;
  while (auto e = q.TryPop()) entries.push_back(std::move(*e));
  return entries;
}

class LoggerTest : public ::testing::Test {
 protected:
  fs::path LogDir() const { return dir_.path() / "logs"; }
  std::string FileText(const std::string& component) const {
    return ReadFile(LogDir() / (component + ".log"));
  }

  // Declared before factory_ because LogDir() reads it while factory_ is being initialized; it is
  // also destroyed after factory_, so the folder outlives the fixture's hold on the factory.
  TempDir dir_;
  std::shared_ptr<Factory> factory_ = Factory::NewFactory(LogDir());
};

TEST_F(LoggerTest, AnEntryInEachBranch) {
  // TZ strings count the offset westward, the reverse of the printed sign: "MSK-3" lies three
  // hours east of UTC and prints as +03:00. The half-hour zone makes sure that minutes carry the
  // sign too.
  const struct {
    const char* tz;
    const char* file_offset;
    const char* console_offset;
  } zones[] = {
      {"UTC0", "Z", "Z"},
      {"MSK-3", "+03:00", "+0300"},
      {testing::kTzMinus0330, "-03:30", "-0330"},
  };
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    ScopedTimeZone tz(zone.tz);
    TempDir dir;
    auto factory = Factory::NewFactory(dir.path());
    auto sub = factory->Subscribe();
    auto log = factory->NewLogger("svc");
    SysTime before, after;
    // The clock is read right around the call, inside the captured function, so that the times in
    // all three outputs can be held between the two readings.
    Captured c = Capture([&] {
      before = system_clock::now();
      log->Errorf("boom {} {:?}", 42, "x");
      after = system_clock::now();
    });
    // Lines carry whole milliseconds. An entry made at 18.1239 s may print as 18.123, which lies
    // before an unrounded reading of 18.1235, so the lower bound is cut down as well. The upper
    // bound needs no such change, as cutting only makes a time earlier.
    const SysTime before_ms = floor<milliseconds>(before);

    auto file_lines = Lines(ReadFile(dir.path() / "svc.log"));
    ASSERT_EQ(file_lines.size(), 1u);
    auto file = ParseLine(file_lines[0], true);
    ASSERT_TRUE(file) << file_lines[0];
    EXPECT_EQ(file->offset, zone.file_offset);
    EXPECT_EQ(file->level, "ERROR");
    EXPECT_EQ(file->component, "svc");
    EXPECT_EQ(file->message, "boom 42 \"x\"");
    EXPECT_GE(file->time, before_ms);
    EXPECT_LE(file->time, after);
    EXPECT_THAT(ReadFile(dir.path() / "svc.log"), ::testing::EndsWith("\n"));

    auto console_lines = Lines(c.out);
    ASSERT_EQ(console_lines.size(), 1u);
    auto console = ParseLine(console_lines[0], false);
    ASSERT_TRUE(console) << console_lines[0];
    EXPECT_EQ(console->offset, zone.console_offset);
    EXPECT_EQ(console->level, "ERROR");
    EXPECT_EQ(console->component, "svc");
    EXPECT_EQ(console->message, "boom 42 \"x\"");
    // Exact equality, although the two lines show different offset forms: both outputs have to
    // print one and the same time for the entry, not read the clock separately.
    EXPECT_EQ(console->time, file->time);

    auto entries = Drain(*sub.queue);
    ASSERT_EQ(entries.size(), 1u);
    const LogEntry& e = entries[0];
    // The Level field of a queued entry is "INFO" even for this error. The real level stands in
    // the JSON text inside Message.
    EXPECT_EQ(e.Level, "INFO");
    EXPECT_EQ(e.Component, "svc");
    std::smatch m;
    static const std::regex json(
        R"(^\{"level":"error","ts":(\d+(\.\d+)?),"logger":"svc","msg":"boom 42 \\"x\\""\}\n$)");
    ASSERT_TRUE(std::regex_match(e.Message, m, json)) << e.Message;
    double ts = std::stod(m[1].str());
    // A double near 1.7e9 seconds has steps of about 2.4e-7, so converting the clock readings and
    // parsing the text can shift a value slightly. A microsecond of slack covers that.
    EXPECT_GE(ts, duration<double>(before.time_since_epoch()).count() - 1e-6);
    EXPECT_LE(ts, duration<double>(after.time_since_epoch()).count() + 1e-6);
    auto stamp = ParseTimestamp(e.Timestamp);
    ASSERT_TRUE(stamp) << e.Timestamp;
    // Compared with the unrounded reading, unlike the file time: a Timestamp cut to milliseconds
    // could fall before it.
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, after);
  }
}

TEST_F(LoggerTest, DebugReachesConsoleAndSubscribersButNotTheFile) {
  auto sub = factory_->Subscribe();
  auto log = factory_->NewLogger("svc");
  Captured c = Capture([&] {
    log->Debug("d");
    log->Infof("i {}", 1);
    log->Warn("w");
    log->Errorf("e {}", 2);
  });

  // Level and message are joined into one string for each entry, so a single ElementsAre checks
  // the content, the order and the absence of extra entries in each output.
  std::vector<std::string> file_levels, console_levels, json_levels;
  for (const auto& line : Lines(FileText("svc"))) {
    auto p = ParseLine(line, true);
    ASSERT_TRUE(p) << line;
    file_levels.push_back(p->level + " " + p->message);
  }
  for (const auto& line : Lines(c.out)) {
    auto p = ParseLine(line, false);
    ASSERT_TRUE(p) << line;
    console_levels.push_back(p->level + " " + p->message);
  }
  for (const auto& e : Drain(*sub.queue)) {
    EXPECT_EQ(e.Level, "INFO");
    std::smatch m;
    // The custom raw string delimiter is needed because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    ASSERT_TRUE(std::regex_search(e.Message, m,
                                  std::regex(R"re(^\{"level":"(\w+)".*"msg":"(.*)"\}\n$)re")));
    json_levels.push_back(m[1].str() + " " + m[2].str());
  }
  EXPECT_THAT(file_levels, ElementsAre("INFO i 1", "WARN w", "ERROR e 2"));
  EXPECT_THAT(console_levels, ElementsAre("DEBUG d", "INFO i 1", "WARN w", "ERROR e 2"));
  EXPECT_THAT(json_levels, ElementsAre("debug d", "info i 1", "warn w", "error e 2"));
  // Warnings and errors go to standard output like the rest; standard error stays empty as long as
  // no output fails.
  EXPECT_EQ(c.err, "");
}

TEST_F(LoggerTest, MessagesAreEscapedOnlyInTheJsonLine) {
  auto sub = factory_->Subscribe();
  auto log = factory_->NewLogger("a\"b");
  Capture([&] { log->Info("say \"hi\" \\ now\x01"); });
#ifndef _WIN32
  // (Windows allows no quote in a file name, so there this logger has no file.)
  const auto file_lines = Lines(FileText("a\"b"));
  ASSERT_EQ(file_lines.size(), 1u);
  auto line = ParseLine(file_lines[0], true);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->component, "a\"b");
  EXPECT_EQ(line->message, "say \"hi\" \\ now\x01");
#endif
  auto entries = Drain(*sub.queue);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Component, "a\"b");
  EXPECT_THAT(entries[0].Message,
              ::testing::EndsWith(R"(,"logger":"a\"b","msg":"say \"hi\" \\ now\u0001"})"
                                  "\n"));
}

TEST_F(LoggerTest, AFullQueueDropsEntriesWhileLoggingGoesOn) {
  auto idle = factory_->Subscribe();    // never read
  auto active = factory_->Subscribe();  // read after every entry
  auto log = factory_->NewLogger("svc");
  std::vector<LogEntry> received;
  Capture([&] {
    for (int i = 0; i < 150; ++i) {
      log->Infof("m{}", i);
      while (auto e = active.queue->TryPop()) received.push_back(std::move(*e));
    }
  });
  EXPECT_EQ(received.size(), 150u);
  // A full queue refuses the newcomer and keeps what it has: of m0 to m149 the first 100 remain
  // and the last 50 are lost. The logging call must not wait for room, or the loop would hang
  // here, as nobody reads this queue.
  auto kept = Drain(*idle.queue);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_THAT(kept.front().Message, HasSubstr(R"("msg":"m0")"));
  EXPECT_THAT(kept.back().Message, HasSubstr(R"("msg":"m99")"));
  EXPECT_EQ(Lines(FileText("svc")).size(), 150u);
}

TEST_F(LoggerTest, UnsubscribingTwiceIsHarmless) {
  auto a = factory_->Subscribe();
  auto b = factory_->Subscribe();
  auto log = factory_->NewLogger("svc");
  Capture([&] { log->Info("one"); });
  a.unsubscribe();
  EXPECT_TRUE(a.queue->Closed());
  a.unsubscribe();
  Capture([&] { log->Info("two"); });
  // What was queued before stays readable; nothing new arrives.
  EXPECT_EQ(Drain(*a.queue).size(), 1u);
  // Pop on a closed and emptied queue returns nullopt instead of waiting, which is how a reader
  // learns that the subscription has ended.
  EXPECT_EQ(a.queue->Pop(), std::nullopt);
  // The other subscriber is untouched by either call.
  EXPECT_FALSE(b.queue->Closed());
  EXPECT_EQ(Drain(*b.queue).size(), 2u);
  b.unsubscribe();
  EXPECT_TRUE(b.queue->Closed());
}

TEST_F(LoggerTest, UnsubscribingAfterTheFactoryIsGoneClosesTheQueue) {
  auto sub = factory_->Subscribe();
  // Drops the fixture's reference, so unsubscribe may not depend on the factory still existing.
  // The queue stays usable through the pointer held in sub.
  factory_.reset();
  sub.unsubscribe();
  EXPECT_TRUE(sub.queue->Closed());
}

TEST_F(LoggerTest, TwoLoggersOfOneComponentShareTheFile) {
  auto first = factory_->NewLogger("svc");
  auto second = factory_->NewLogger("svc");
  constexpr int kLines = 200;
  Capture([&] {
    std::thread t1([&] {
      for (int i = 0; i < kLines; ++i) first->Infof("first {}", i);
    });
    std::thread t2([&] {
      for (int i = 0; i < kLines; ++i) second->Infof("second {}", i);
    });
    t1.join();
    t2.join();
  });
  std::set<std::string> messages;
  for (const auto& line : Lines(FileText("svc"))) {
    auto p = ParseLine(line, true);
    // A line torn by the other thread would fail to parse. The order between the threads is left
    // open; the set only has to reach 2 * 200 = 400 different messages.
    ASSERT_TRUE(p) << line;
    messages.insert(p->message);
  }
  EXPECT_EQ(messages.size(), 2u * kLines);
  EXPECT_TRUE(messages.contains("first 0") && messages.contains("second 199"));
}

TEST_F(LoggerTest, NewLoggerCreatesTheFileAndKeepsItsContent) {
  factory_->NewLogger("empty");
  EXPECT_TRUE(fs::exists(LogDir() / "empty.log"));
  EXPECT_EQ(fs::file_size(LogDir() / "empty.log"), 0u);

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // NewLogger opens the file. Binary mode keeps the newline a single byte on Windows.
  std::ofstream(LogDir() / "svc.log", std::ios::binary) << "earlier\n";
  auto log = factory_->NewLogger("svc");
  Capture([&] { log->Info("later"); });
  auto lines = Lines(FileText("svc"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
}

TEST_F(LoggerTest, CloseReleasesTheFilesAndLaterEntriesReopenThem) {
  auto log = factory_->NewLogger("svc");
  Capture([&] { log->Info("before"); });
  factory_->Close();
  // Were the file still open, the next entry would go to the moved file.
  fs::rename(LogDir() / "svc.log", LogDir() / "moved");
  Capture([&] { log->Info("after"); });
  EXPECT_THAT(ReadFile(LogDir() / "moved"), HasSubstr("\tbefore\n"));
  auto lines = Lines(FileText("svc"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\tafter"));
  factory_->Close();  // a second Close finds nothing to close
}

TEST_F(LoggerTest, ALogDirThatCannotBeMade) {
  std::ofstream(dir_.path() / "file") << "x";
  // A path below a regular file cannot be created. NewFactory reports that on standard error and
  // still returns a usable factory.
  fs::path bad = dir_.path() / "file" / "logs";
  std::shared_ptr<Factory> factory;
  Captured made = Capture([&] { factory = Factory::NewFactory(bad); });
  EXPECT_EQ(made.err, "logger: failed to create log dir " + bad.string() + ": mkdir " +
                          bad.string() + ": not a directory\n");

  auto sub = factory->Subscribe();
  std::shared_ptr<Logger> log;
  Captured c = Capture([&] {
    log = factory->NewLogger("svc");
    log->Info("still here");
  });
  // The file branch fails on its own; the others still get the entry.
  EXPECT_THAT(c.err, HasSubstr("write error: "));
  EXPECT_THAT(c.out, HasSubstr("\tINFO\tsvc\tstill here\n"));
  EXPECT_EQ(Drain(*sub.queue).size(), 1u);
}

TEST_F(LoggerTest, FilesRotateWithTheFactorysSettings) {
  RotationOptions rotation;
  // A line here takes 44 bytes with offset "Z" or 49 with one like "+03:00", so 9 or 8 fit into
  // 400 bytes. Either way 40 entries fill five files: four rotations, of which the oldest backup
  // is removed.
  rotation.max_size = 400;
  auto factory = Factory::NewFactory(dir_.path() / "small", rotation);
  auto log = factory->NewLogger("svc");
  Capture([&] {
    for (int i = 0; i < 40; ++i) log->Infof("entry {:03}", i);
  });
  // Has to come before the folder is listed: compression and removal of backups must be over, or
  // the names and their number would still change.
  factory->Close();
  auto names = FileNames(dir_.path() / "small");
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);  // three backups and svc.log
  // '-' sorts before '.', so the backups "svc-..." precede "svc.log". Their names contain the
  // time, which makes the joined text below run from oldest to newest.
  EXPECT_EQ(names.back(), "svc.log");
  std::string all;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    ASSERT_THAT(names[i], ::testing::MatchesRegex(R"(svc-.*\.log\.gz)"));
    all += Gunzip(dir_.path() / "small" / names[i]).value_or("?");
  }
  all += ReadFile(dir_.path() / "small" / "svc.log");
  auto lines = Lines(all);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::EndsWith("\tentry 039"));
  EXPECT_LE(fs::file_size(dir_.path() / "small" / "svc.log"), 400u);
}

}  // namespace
}  // namespace orvel::logger
