#include "base/quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace orvel {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and its length, or length 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates included).
struct Decoded {
  char32_t rune;
  std::size_t size;
};

Decoded DecodeRune(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + size > text.size()) return {0, 0};
  for (std::size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, size};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space are printable; control,
// format, separator, private-use and non-character code points are not.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;                // soft hyphen
  if (r == 0x34F || r == 0x61C || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // line/paragraph separators, embeddings
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE / U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;                  // supplementary private use
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeRune(text, i);
    if (d.size == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, d.size));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvel
