// The MD5 digest, from the platform's crypto library (OpenSSL on Linux, CNG on Windows).
#pragma once

#include <array>
#include <string_view>

namespace orvel::tun {

std::array<unsigned char, 16> Md5(std::string_view data);

}  // namespace orvel::tun
