// What the fuzz targets share: cutting one input into parts, a temporary folder, a quiet logger,
// and the check that fails a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "logger/logger.h"

namespace orvel::fuzz {

// The line that separates the parts of an input in the seed files: "\n%%\n".
inline constexpr std::string_view kPartSeparator = "\n%%\n";

// The first `count` parts of `data` cut at kPartSeparator; missing parts are empty, and the last
// part keeps the rest of the input (further separators included).
inline std::vector<std::string_view> SplitParts(const std::uint8_t* data, std::size_t size,
                                                std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const auto at = rest.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(rest);
  parts.resize(count);
  return parts;
}

// A logger that formats its entries and writes them nowhere.
inline logger::LoggerPtr QuietLogger(const char* name = "fuzz") {
  return std::make_shared<logger::Logger>(std::make_shared<spdlog::logger>(name));
}

// Ends the run as a crash that the fuzzer records, naming the broken expectation.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz: broken expectation: %s\n", what);
  std::abort();
}

#define ORVEL_FUZZ_CHECK(condition)                      \
  do {                                                   \
    if (!(condition)) ::orvel::fuzz::Broken(#condition); \
  } while (0)

}  // namespace orvel::fuzz
