/*
 * Fills a buffer from the Windows system generator in parts of at most 0x10000000 bytes, shrinking
 * the span until it is empty; an empty span succeeds at once.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "base/secure_random.h"

namespace orvel {

Result<> SecureRandomBytes(std::span<std::byte> out) {
  while (!out.empty()) {
    // BCryptGenRandom takes a 32-bit length.
    const auto part = static_cast<ULONG>(std::min<std::size_t>(out.size(), 0x10000000));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), part,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      // Parts filled before the failure stay written in the caller's buffer.
      return Failf("secure random: BCryptGenRandom: NTSTATUS {:#010x}",
                   static_cast<unsigned long>(status));
    }
    out = out.subspan(part);
  }
  return Ok();
}

}  // namespace orvel
