// Linux parts of the routing engine manager.
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "singbox/manager.h"

namespace orvel::singbox {

// The engine's TUN stack choice concerns old Windows versions only.
bool StackAdaptsToOsVersion() { return false; }

std::FILE* OpenForAppend(const std::filesystem::path& path) { return std::fopen(path.c_str(), "ae"); }

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t, int fraction_digits) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  time_t tt = system_clock::to_time_t(secs);
  tm local{};
  localtime_r(&tt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (fraction_digits > 0) {
    auto ms = duration_cast<milliseconds>(t - secs).count();
    out += fmt::format(".{:03}", ms);
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

}  // namespace orvel::singbox
