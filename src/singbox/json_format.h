// Writing generic JSON documents back as text in the one form the system uses.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvel::singbox {

// Indented JSON: two spaces a level, no prefix, ": " between a member's name and its value,
// members of every object in ascending byte order of their names, numbers in their shortest form
// (integral values without a fraction; exponent form below 1e-6 and from 1e21 on, as "1e-7" and
// "1e+21"). Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string FormatIndented(const nlohmann::json& doc);

}  // namespace orvel::singbox
