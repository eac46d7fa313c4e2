#include "base/secure_random.h"

namespace orvel {

Result<std::uint64_t> SecureRandomBelow(std::uint64_t n) {
  if (n == 0) return Failf("secure random: empty range");
  // 2^64 mod n values at the bottom of the 64-bit range would make the low results more likely;
  // draws among them are thrown away (fewer than half of all draws, whatever n is).
  const std::uint64_t reject_below = (0 - n) % n;
  for (;;) {
    std::uint64_t draw = 0;
    ORVEL_TRY_VOID(SecureRandomBytes(std::as_writable_bytes(std::span(&draw, 1))));
    if (draw >= reject_below) return draw % n;
  }
}

}  // namespace orvel
