// Helpers of the logger tests: time zones, gzip files and line lists (the scratch folder and file
// reading come from tests/support).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace orvel::logger::testing {

// Zones with odd offsets in the TZ syntax of the C runtime: POSIX takes the offset as a name in
// angle brackets, the Windows runtime only a name of three letters.
#ifdef _WIN32
inline constexpr const char* kTzMinus0330 = "NST3:30";
inline constexpr const char* kTzPlus1345 = "CHA-13:45";
#else
inline constexpr const char* kTzMinus0330 = "<-0330>3:30";
inline constexpr const char* kTzPlus1345 = "<+1345>-13:45";
#endif

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() { Set(saved_ ? saved_->c_str() : nullptr); }

 private:
  // nullptr removes the variable.
  static void Set(const char* tz) {
#ifdef _WIN32
    ::_putenv_s("TZ", tz != nullptr ? tz : "");
    ::_tzset();
#else
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  std::optional<std::string> saved_;
};

inline std::optional<std::string> Gunzip(const std::filesystem::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  bool ok = n == 0 && gzclose(f) == Z_OK;
  if (!ok) return std::nullopt;
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvel::logger::testing
