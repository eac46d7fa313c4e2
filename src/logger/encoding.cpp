/*
 * Turns log times and text into the forms that lines, JSON and file names need, and reads the file
 * name form back. The calendar forms floor the time to a whole second, split it with ToCivil,
 * print it with FormatCivil and add the fraction themselves. LineTimeFormatter keeps the text of
 * the last second between calls; the other functions keep no state.
 */
#include "logger/encoding.h"

#include <charconv>
#include <cstdlib>

namespace orvel::logger {
namespace {

using namespace std::chrono;

void Append(std::string_view s, LineBuffer& out) { out.append(s.data(), s.data() + s.size()); }

// Writes `value` as exactly `width` decimal digits into `p`.
void PutDigits(char* p, std::uint64_t value, int width) {
  // Filled from the right, so 7 in width 3 gives "007"; a value too long for the width would lose
  // its leading digits.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(sys_seconds s) {
  // The midnight at or before `s`, also for times before 1970, so the rest is 0 to 86399 seconds.
  sys_days day = floor<days>(s);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(s - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

// "YYYY-MM-DD" "T" "HH<sep>MM<sep>SS".
std::string FormatCivil(const Civil& c, char time_sep) {
  char buf[32];
  auto r = fmt::format_to_n(buf, sizeof buf, "{:04}-{:02}-{:02}T{:02}{}{:02}{}{:02}", c.year,
                            c.month, c.day, c.hour, time_sep, c.minute, time_sep, c.second);
  return std::string(buf, r.out);
}

}  // namespace

void LineTimeFormatter::Append(SysTime t, LineBuffer& out) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, not truncation: half a second before the epoch becomes second -1 plus 500 ms.
  // Truncating would leave a negative fraction, which PutDigits cannot print.
  sys_seconds sec = floor<seconds>(sys_time<nanoseconds>(ns));
  std::int64_t unix_second = sec.time_since_epoch().count();
  // The offset is looked up again for each new second, so a daylight saving change shows at once.
  if (unix_second != cached_second_) {
    int offset = LocalUtcOffsetSeconds(unix_second);
    cached_date_time_ = FormatCivil(ToCivil(sec + seconds(offset)), ':');
    // The sign is written separately, so the division works on the absolute value: -12600 s gives
    // 210 minutes, then "-03:30".
    int minutes_total = std::abs(offset) / 60;
    cached_offset_ = offset == 0
                         ? fmt::format("Z")
                         : fmt::format("{}{:02}{}{:02}", offset < 0 ? '-' : '+', minutes_total / 60,
                                       colon_ ? ":" : "", minutes_total % 60);
    cached_second_ = unix_second;
  }
  logger::Append(cached_date_time_, out);
  char frac[4] = {'.'};
  auto ms = duration_cast<milliseconds>(sys_time<nanoseconds>(ns) - sec).count();
  PutDigits(frac + 1, static_cast<std::uint64_t>(ms), 3);
  out.append(frac, frac + 4);
  logger::Append(cached_offset_, out);
}

std::string FormatTimestamp(SysTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  sys_seconds sec = floor<seconds>(sys_time<nanoseconds>(ns));
  std::string text = FormatCivil(ToCivil(sec), ':');
  auto frac = (sys_time<nanoseconds>(ns) - sec).count();
  if (frac != 0) {
    char digits[10] = {'.'};
    PutDigits(digits + 1, static_cast<std::uint64_t>(frac), 9);
    // Ends at a nonzero digit, which exists because frac is not 0: 120000000 ns is cut to ".12".
    int len = 10;
    while (digits[len - 1] == '0') --len;
    text.append(digits, len);
  }
  text += 'Z';
  return text;
}

void AppendEpochSeconds(SysTime t, LineBuffer& out) {
  // Near 1.7e9 a double moves in steps of about 0.24 microseconds, so single nanoseconds are
  // rounded away.
  double value =
      static_cast<double>(duration_cast<nanoseconds>(t.time_since_epoch()).count()) / 1e9;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendJsonEscaped(std::string_view s, LineBuffer& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t run_start = 0;  // bytes copied unchanged are flushed in runs
  auto flush = [&](std::size_t end) { out.append(s.data() + run_start, s.data() + end); };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '\\':
        case '"': {
          char esc[2] = {'\\', static_cast<char>(b)};
          out.append(esc, esc + 2);
          break;
        }
        case '\n':
          Append("\\n", out);
          break;
        case '\r':
          Append("\\r", out);
          break;
        case '\t':
          Append("\\t", out);
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xf]};
          out.append(esc, esc + 6);
        }
      }
      run_start = ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2, cp = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3, cp = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length is tested before the loop, so a sequence cut off at the end is never read past
    // `s`. E2 82 AC passes and decodes to 0x20ac.
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // `min` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
    // reach.
    if (valid && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) valid = false;
    if (valid) {
      i += len;
      continue;
    }
    flush(i);
    Append("\\ufffd", out);
    run_start = ++i;
  }
  flush(n);
}

std::string FormatBackupTime(SysTime t) {
  auto ms = floor<milliseconds>(t);
  sys_seconds sec = floor<seconds>(ms);
  // Dashes separate the time parts because Windows file names cannot hold colons.
  return fmt::format("{}.{:03}", FormatCivil(ToCivil(sec), '-'), (ms - sec).count());
}

std::optional<SysTime> ParseBackupTime(std::string_view text) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // Once the shape matches, `num` meets nothing but digits and needs no checks of its own.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                     day(static_cast<unsigned>(num(8, 2)))};
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // ok() rejects dates that do not exist, such as 30 February.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // A system clock time counts nanoseconds in 64 bits, from about 1677 to 2262; a year outside
  // 1678..2261 would overflow the conversion (a file name is anybody's to choose).
  if (int{ymd.year()} < 1678 || int{ymd.year()} > 2261) return std::nullopt;
  return SysTime(sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) +
                 milliseconds(num(20, 3)));
}

}  // namespace orvel::logger
