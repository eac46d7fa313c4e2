#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/secure_random.h"

namespace orvel {

Result<> SecureRandomBytes(std::span<std::byte> out) {
  while (!out.empty()) {
    // Blocks only until the kernel's pool is first initialised after boot. Large requests may be
    // filled in parts, and a signal may interrupt the wait.
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failf("secure random: getrandom: {}", std::strerror(errno));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return Ok();
}

}  // namespace orvel
