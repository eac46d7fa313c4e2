// The one UTF-8 decoder: strict, as the standard defines well-formed text (no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

struct Utf8Rune {
  char32_t rune = 0;
  std::size_t size = 0;  // bytes taken; 0 when the bytes at the position are not valid UTF-8
};

// Decodes the sequence that starts at text[pos] (pos < text.size()).
Utf8Rune DecodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `rune` (a scalar value: at most U+10FFFF, not a surrogate).
void AppendUtf8(char32_t rune, std::string& out);

}  // namespace orvel
