/*
 * Picks the architecture name at compile time and turns a kernel release into a three-part version
 * by consuming the text from the front, number and dot in turn.
 */
#include "sysinfo/sysinfo.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace orvel::sysinfo {

namespace {

// Reads a decimal number at the front of `text` and consumes it.
std::optional<std::uint32_t> TakeNumber(std::string_view& text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A sign, a non-digit or a value above 4294967295 ends here, before the view is moved.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

bool TakeDot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string ParseKernelRelease(std::string_view release) {
  auto major = TakeNumber(release);
  if (!major || !TakeDot(release)) return "0";
  auto minor = TakeNumber(release);
  if (!minor) return "0";
  std::uint32_t patch = 0;
  // "5.15-rc1" has no second dot, so patch stays 0 and the result is "5.15.0"; text after the
  // patch number is ignored.
  if (TakeDot(release)) patch = TakeNumber(release).value_or(0);
  return fmt::format("{}.{}.{}", *major, *minor, patch);
}

}  // namespace orvel::sysinfo
