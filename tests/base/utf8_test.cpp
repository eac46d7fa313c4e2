/*
 * Checks DecodeUtf8 at the borders of what UTF-8 allows, and AppendUtf8 as its inverse. The table
 * puts the lowest and highest value of each sequence length next to the overlong, surrogate,
 * truncated and out-of-range forms just outside them, for which the decoder must report size 0.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvel {
namespace {

TEST(Utf8Test, DecodesOnlyWellFormedSequences) {
  const struct {
    const char* what;
    std::string bytes;
    char32_t rune;
    std::size_t size;  // 0: not valid at the first byte
  } cases[] = {
      {"ASCII", "A", U'A', 1},
      {"NUL", std::string(1, '\0'), 0, 1},
      {"two bytes, lowest", "\xc2\x80", 0x80, 2},
      {"two bytes, highest", "\xdf\xbf", 0x7FF, 2},
      {"three bytes, lowest", "\xe0\xa0\x80", 0x800, 3},
      {"last before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first after surrogates", "\xee\x80\x80", 0xE000, 3},
      {"three bytes, highest", "\xef\xbf\xbf", 0xFFFF, 3},
      {"four bytes, lowest", "\xf0\x90\x80\x80", 0x10000, 4},
      {"highest scalar", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"followed by more", "\xd0\xaf!", 0x42F, 2},
      {"overlong NUL", "\xc0\x80", 0, 0},
      {"overlong slash", "\xc0\xaf", 0, 0},
      {"overlong two bytes", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"first surrogate", "\xed\xa0\x80", 0, 0},
      {"last surrogate", "\xed\xbf\xbf", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"invalid byte FF", "\xff", 0, 0},
      {"truncated two bytes", "\xc3", 0, 0},
      {"truncated three bytes", "\xe2\x82", 0, 0},
      {"truncated four bytes", "\xf0\x9f\x98", 0, 0},
      {"continuation missing", "\xe2(\xac", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Utf8Rune got = DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(got.size, c.size);
    // Only a valid row has a rune to encode again. The comparison takes the first c.size bytes
    // because the input may go on: "\xd0\xaf!" decodes with size 2, and the "!" is no part of the
    // round trip.
    if (c.size != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(got.rune), static_cast<std::uint32_t>(c.rune));
      std::string encoded;
      AppendUtf8(got.rune, encoded);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.size));
    }
  }
}

TEST(Utf8Test, DecodesFromTheGivenPositionWithinTheText) {
  const std::string text = "x\xe2\x82\xac\xe2\x82";  // "x€" and a cut sequence
  // Position 1 skips the "x" and finds the bytes e2 82 ac, which give 0x2000 + 0x80 + 0x2c =
  // 0x20AC. Position 4 has only e2 82 left of a three-byte sequence.
  EXPECT_EQ(DecodeUtf8(text, 1).size, 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(DecodeUtf8(text, 1).rune), 0x20ACu);
  EXPECT_EQ(DecodeUtf8(text, 4).size, 0u);  // the sequence runs past the end of the text
}

}  // namespace
}  // namespace orvel
