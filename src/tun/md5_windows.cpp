/*
 * Computes the digest through CNG, opening an algorithm provider and a hash object for each call
 * and releasing them in reverse order.
 */
#include <windows.h>

#include <bcrypt.h>

#include "tun/md5.h"

namespace orvel::tun {

std::array<unsigned char, 16> Md5(std::string_view data) {
  std::array<unsigned char, 16> d{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    return d;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With a null buffer of size 0, CNG allocates the hash object's memory itself, and
  // BCryptDestroyHash frees it.
  if (BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
    ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                     static_cast<ULONG>(data.size()), 0);
    ::BCryptFinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0);
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return d;
}

}  // namespace orvel::tun
