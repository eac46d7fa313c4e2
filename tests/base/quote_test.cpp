#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace orvel {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"custom_dns", R"("custom_dns")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Привет, 世界 😀", "\"Привет, 世界 😀\""},
      {"\xff\xfe", R"("\xff\xfe")"},           // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero-width space
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"}, // private use plane
      {"tab\tend\xe2", R"("tab\tend\xe2")"},   // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ErrorTest, WrapPrefixesTheCause) {
  Error cause = Errorf("open {}: {}", "x", "no such file");
  EXPECT_EQ(Wrap("config: read \"k\"", cause).message(), "config: read \"k\": open x: no such file");
}

Result<int> Half(int v) {
  if (v % 2) return Failf("odd: {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // Either step can fail, so the test below can tell them apart: 8 becomes 4 and then 2, while 6
  // becomes 3 and the second Half stops with "odd: 3".
  int h = ORVEL_TRY(Half(v));
  return ORVEL_TRY(Half(h));
}

TEST(ErrorTest, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd: 3");
}

}  // namespace
}  // namespace orvel
