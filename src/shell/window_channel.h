// What the desktop program and its window process say to each other (Linux). The window with the
// web view runs in a process of its own, started when the window is shown and ended a while after
// it was hidden, so that the program in the tray holds neither WebKit nor its processes. They talk
// over one socket, one JSON object per line.
//
// The window process carries the page, and the page is untrusted: everything the program reads
// from the window is checked by type here before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"

namespace orvel::shell::window_channel {

// --- The program to the window ---

// Show the window and bring it to the front.
struct Show {};
// Run `script` in the page: only in the page numbered `page` when set (an answer to that page's
// call), else in whichever page is loaded (an event).
struct Evaluate {
  std::string script;
  std::optional<std::uint64_t> page;
};
// Set or clear the window's always-on-top flag.
struct KeepAbove {
  bool on = false;
};
using ToWindow = std::variant<Show, Evaluate, KeepAbove>;

// --- The window to the program ---

// A message of the page (a call of App, as the page wrote it) from the page numbered `page`.
struct PageCall {
  std::uint64_t page = 0;
  std::string text;
};
// The user closed the window; it is hidden now.
struct Hidden {};
// The user followed a link out of the page: open it in the browser.
struct OpenInBrowser {
  std::string url;
};
// A line for the program's log.
struct LogLine {
  logger::Level level = logger::Level::kInfo;
  std::string text;
};
using FromWindow = std::variant<PageCall, Hidden, OpenInBrowser, LogLine>;

// The longest line either side accepts (a page call carries the remote configuration).
inline constexpr std::size_t kMaxLine = 32u << 20;
// The longest log text the program keeps of one line.
inline constexpr std::size_t kMaxLogText = 4096;

// One line, with its newline.
std::string Encode(const ToWindow& message);
std::string Encode(const FromWindow& message);

// A line (without its newline) read by the program: an object with a known "type" and exactly its
// fields, each of its type; a page number is a positive integer; the address to open must be one
// that the window may hand to the browser (https, not the page's own). A log text is cut to
// kMaxLogText.
Result<FromWindow> ParseFromWindow(std::string_view line);
// A line read by the window process.
Result<ToWindow> ParseToWindow(std::string_view line);

// Cuts a byte stream into lines. A line longer than kMaxLine (or `max_line`) is an error, after
// which nothing more is read.
class LineReader {
 public:
  explicit LineReader(std::size_t max_line = kMaxLine) : max_line_(max_line) {}
  // The lines completed by `bytes`, without their newlines; an error when a line is too long.
  Result<std::vector<std::string>> Feed(std::string_view bytes);

 private:
  std::size_t max_line_;
  std::string partial_;
  bool failed_ = false;
};

}  // namespace orvel::shell::window_channel
