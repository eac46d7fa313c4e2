#include <time.h>

#include "logger/encoding.h"

namespace orvel::logger {

int LocalUtcOffsetSeconds(std::int64_t unix_seconds) {
  __time64_t t = static_cast<__time64_t>(unix_seconds);
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  // The local calendar time read back as if it were UTC differs from t by the offset.
  __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<int>(as_utc - t);
}

}  // namespace orvel::logger
