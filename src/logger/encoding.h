// Text forms of log entries: the file and console line times, the JSON line pieces, the broadcast
// timestamp and the backup file time. Used by the sinks and the rotating writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvel::logger {

using LineBuffer = fmt::basic_memory_buffer<char, 250>;
using SysTime = std::chrono::system_clock::time_point;

// The local time zone's offset from UTC in seconds at `unix_seconds` (OS-specific).
int LocalUtcOffsetSeconds(std::int64_t unix_seconds);

// Appends `t` in the local time zone as "2026-03-04T17:35:53.123+03:00" (colon_in_offset) or
// "...+0300"; a zero offset is written "Z". Remembers the last second so most calls only add
// the milliseconds; not safe for concurrent use.
class LineTimeFormatter {
 public:
  explicit LineTimeFormatter(bool colon_in_offset) : colon_(colon_in_offset) {}
  void Append(SysTime t, LineBuffer& out);

 private:
  bool colon_;
  std::int64_t cached_second_ = INT64_MIN;
  std::string cached_date_time_;  // "2026-03-04T17:35:53"
  std::string cached_offset_;     // "+03:00", "+0300" or "Z"
};

// "2026-03-04T14:35:53.123456789Z" in UTC with trailing zeros of the fraction dropped (and no
// fraction when it is zero).
std::string FormatTimestamp(SysTime t);

// Seconds since the Unix epoch as the shortest decimal that reads back as the same double, never
// with an exponent: 1712345678.123456.
void AppendEpochSeconds(SysTime t, LineBuffer& out);

// Appends the JSON string body of `s` (without the quotes): quotes, backslashes and control
// characters escaped (\n \r \t, else \u00XX), invalid UTF-8 replaced by \ufffd.
void AppendJsonEscaped(std::string_view s, LineBuffer& out);

// "2026-03-04T14-35-53.123", the UTC time in the names of rotated files, and its reverse.
std::string FormatBackupTime(SysTime t);
std::optional<SysTime> ParseBackupTime(std::string_view text);

}  // namespace orvel::logger
