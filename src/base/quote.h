#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Renders text as a double-quoted literal: backslash escapes for quotes, backslashes and control
// characters (\a \b \f \n \r \t \v, else \xHH), \uHHHH / \UHHHHHHHH for code points that are not
// printable, \xHH for bytes that are not valid UTF-8; printable Unicode is kept as it is.
std::string Quote(std::string_view text);

}  // namespace orvel
