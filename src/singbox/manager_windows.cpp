// Windows parts of the routing engine manager.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "singbox/manager.h"

namespace orvel::singbox {

// Old Windows versions need another TUN stack (see the configuration processing).
bool StackAdaptsToOsVersion() { return true; }

// Binary, so that lines end as they are written; "N": not inherited by child processes.
std::FILE* OpenForAppend(const std::filesystem::path& path) {
  return ::_wfopen(path.c_str(), L"abN");
}

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t, int fraction_digits) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  __time64_t tt = static_cast<__time64_t>(system_clock::to_time_t(secs));
  tm local{};
  _localtime64_s(&local, &tt);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (fraction_digits > 0) {
    auto ms = duration_cast<milliseconds>(t - secs).count();
    out += fmt::format(".{:03}", ms);
  }
  // The local broken-down time read back as UTC differs from the instant by the offset.
  long offset = static_cast<long>(_mkgmtime64(&local) - tt);
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

}  // namespace orvel::singbox
