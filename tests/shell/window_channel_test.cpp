// The window channel between the desktop program and its window process: what the program takes
// from the window (which carries the untrusted page) and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shell/window_channel.h"

namespace orvel::shell::window_channel {
namespace {

// Sends one message of each kind listed through Encode and ParseFromWindow and compares the
// results. The two functions must agree on the format, since each end of the channel uses only one
// of them per direction.
TEST(WindowChannelTest, ProgramReadsWhatTheWindowWrites) {
  const FromWindow sent[] = {
      PageCall{7, R"({"id":1,"method":"GetStatus","args":[]})"},
      Hidden{},
      OpenInBrowser{"https://example.org/privacy"},
      LogLine{logger::Level::kWarn, "bridge: refused a call from a frame (origin null)"},
  };
  for (const FromWindow& message : sent) {
    const std::string line = Encode(message);
    ASSERT_EQ(line.back(), '\n');
    // The first line break must also be the last character. One inside the message would split it
    // in two for a reader that works line by line.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    // The parser takes the line without its line break, which is also how LineReader hands lines
    // out.
    auto read = ParseFromWindow(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line << ": " << read.error().message();
    // Equal indexes mean the same kind of message came back. The checks below rely on it: std::get
    // on `message` throws if it holds another alternative.
    ASSERT_EQ(read->index(), message.index()) << line;
    if (const auto* call = std::get_if<PageCall>(&*read)) {
      EXPECT_EQ(call->page, 7u);
      EXPECT_EQ(call->text, std::get<PageCall>(message).text);
    }
    if (const auto* open = std::get_if<OpenInBrowser>(&*read)) {
      EXPECT_EQ(open->url, "https://example.org/privacy");
    }
    if (const auto* log = std::get_if<LogLine>(&*read)) {
      EXPECT_EQ(log->level, logger::Level::kWarn);
      EXPECT_EQ(log->text, std::get<LogLine>(message).text);
    }
  }
}

TEST(WindowChannelTest, WindowReadsWhatTheProgramWrites) {
  // A script with a line break and text that is not UTF-8 still travels as one line.
  const std::string script = "window.orvel.__emit(\"state:changed\", {\"state\":\"running\"});\n\xff";
  // One Evaluate carries a page and the other does not, so both forms of the optional are covered.
  const ToWindow sent[] = {Show{}, Evaluate{script, 3}, Evaluate{"x()", std::nullopt},
                           KeepAbove{true}};
  for (const ToWindow& message : sent) {
    const std::string line = Encode(message);
    // The script holds a raw line break, so this passes only if Encode writes that break in some
    // escaped form.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    auto read = ParseToWindow(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line << ": " << read.error().message();
    ASSERT_EQ(read->index(), message.index());
    if (const auto* evaluate = std::get_if<Evaluate>(&*read)) {
      // A missing page must come back as nullopt and not as some default number.
      EXPECT_EQ(evaluate->page, std::get<Evaluate>(message).page);
    }
    if (const auto* above = std::get_if<KeepAbove>(&*read)) {
      EXPECT_TRUE(above->on);
    }
  }
}

// A window process whose page misbehaved (or was taken over) writes these: each is refused whole.
TEST(WindowChannelTest, ProgramRefusesMalformedAndHostileLines) {
  // Many rows are an acceptable message with one thing wrong: without its "as" member, the "call
  // extra member" line would be a normal call. This shows which rule refuses the line.
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "call GetStatus"},
      {"not an object", R"(["call", 1, "x"])"},
      {"no type", R"({"page":1,"text":"x"})"},
      {"type not a text", R"({"type":1})"},
      {"unknown type", R"({"type":"exec","program":"/bin/sh"})"},
      {"program-side type", R"({"type":"eval","script":"x"})"},
      {"call without page", R"({"type":"call","text":"x"})"},
      {"call page zero", R"({"type":"call","page":0,"text":"x"})"},
      {"call page negative", R"({"type":"call","page":-1,"text":"x"})"},
      {"call page fraction", R"({"type":"call","page":1.5,"text":"x"})"},
      {"call page text", R"({"type":"call","page":"1","text":"x"})"},
      {"call text an object", R"({"type":"call","page":1,"text":{"id":1}})"},
      {"call extra member", R"({"type":"call","page":1,"text":"x","as":"root"})"},
      {"hidden extra member", R"({"type":"hidden","then":"quit"})"},
      {"open a file", R"({"type":"open","url":"file:///etc/shadow"})"},
      {"open a program", R"({"type":"open","url":"/usr/bin/xterm"})"},
      {"open plain http", R"({"type":"open","url":"http://example.org/"})"},
      {"open a scheme handler", R"({"type":"open","url":"ssh://host"})"},
      {"open the page itself", R"({"type":"open","url":"orvel://app/index.html"})"},
      {"open url not a text", R"({"type":"open","url":["https://example.org/"]})"},
      {"log unknown level", R"({"type":"log","level":"critical","text":"x"})"},
      {"log text a number", R"({"type":"log","level":"info","text":5})"},
  };
  for (const auto& c : cases) {
    auto read = ParseFromWindow(c.line);
    // EXPECT lets the loop go on, so one accepted line doesn't hide the rest; the name tells which
    // row it was.
    EXPECT_FALSE(read) << c.name << ": accepted " << c.line;
  }
}

// Text that is too long is shortened, while a malformed message is refused. The result keeps the
// first kMaxLogText bytes and adds "...", so it ends up three bytes longer than the limit.
TEST(WindowChannelTest, LongLogTextIsCut) {
  const std::string text(kMaxLogText * 3, 'a');
  auto read = ParseFromWindow(R"({"type":"log","level":"error","text":")" + text + "\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<LogLine>(*read).text, std::string(kMaxLogText, 'a') + "...");
}

TEST(WindowChannelTest, LineReaderSplitsAndLimits) {
  // The limit of 10 counts the bytes of a line without its line break.
  LineReader reader(10);
  auto lines = reader.Feed("ab\ncd");
  ASSERT_TRUE(lines);
  // "cd" has no line end yet, so it is held back for the next call.
  EXPECT_EQ(*lines, (std::vector<std::string>{"ab"}));
  lines = reader.Feed("ef\n\n0123456789\n");
  ASSERT_TRUE(lines);
  // The held "cd" joins "ef" to give "cdef", the blank line comes out as an empty string, and ten
  // digits just fit the limit.
  EXPECT_EQ(*lines, (std::vector<std::string>{"cdef", "", "0123456789"}));
  // Eleven bytes without a line end, in two pieces: refused, and nothing is read after it.
  ASSERT_TRUE(reader.Feed("012345"));
  // Neither piece is too long alone, but 6 + 5 = 11 bytes exceed 10, so the held part counts
  // towards the limit.
  EXPECT_FALSE(reader.Feed("67890"));
  // This short line would be fine for a new reader; after a refusal the reader stays failed.
  EXPECT_FALSE(reader.Feed("ok\n"));
}

}  // namespace
}  // namespace orvel::shell::window_channel
