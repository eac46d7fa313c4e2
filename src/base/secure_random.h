// The operating system's cryptographically secure random source (getrandom on Linux, the system's
// preferred BCrypt generator on Windows), for secrets: passwords, keys, nonces. Safe from any
// thread. For everything else base/random.h is cheaper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace orvel {

// Fills `out` with secure random bytes; fails only when the system's source does.
Result<> SecureRandomBytes(std::span<std::byte> out);

// A uniformly distributed integer in [0, n), without modulo bias. Fails for n = 0 or when the
// system's source does.
Result<std::uint64_t> SecureRandomBelow(std::uint64_t n);

}  // namespace orvel
