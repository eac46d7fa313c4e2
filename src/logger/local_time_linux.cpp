/*
 * Looks up the zone offset with localtime_r, daylight saving included; a failed conversion counts
 * as UTC.
 */
#include <time.h>

#include "logger/encoding.h"

namespace orvel::logger {

int LocalUtcOffsetSeconds(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace orvel::logger
