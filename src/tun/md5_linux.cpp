/*
 * Hashes the whole input with a single call to OpenSSL's one-shot digest function.
 */
#include <openssl/evp.h>

#include "tun/md5.h"

namespace orvel::tun {

std::array<unsigned char, 16> Md5(std::string_view data) {
  std::array<unsigned char, 16> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

}  // namespace orvel::tun
