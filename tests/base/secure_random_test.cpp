#include "base/secure_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace orvel {
namespace {

TEST(SecureRandomTest, BytesFillTheWholeBuffer) {
  // A buffer that starts zeroed holds about one zero byte in 256 once filled; a fill that skips a
  // part (or does nothing) leaves far more.
  std::vector<std::byte> buffer(100'000, std::byte{0});
  ASSERT_TRUE(SecureRandomBytes(buffer));
  const auto zeros = std::count(buffer.begin(), buffer.end(), std::byte{0});
  EXPECT_LT(zeros, static_cast<std::ptrdiff_t>(buffer.size() / 128));
  // Every byte value turns up.
  std::set<std::byte> values(buffer.begin(), buffer.end());
  EXPECT_EQ(values.size(), 256u);

  EXPECT_TRUE(SecureRandomBytes({}));
}

TEST(SecureRandomTest, BelowStaysInRangeAndReachesEveryPart) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t n;
    int draws;
  };
  // Small ranges are checked value by value; large ones (where most of the rejection happens for
  // 2^63 + 1) by halves, which also catches a draw narrower than 64 bits.
  const Case cases[] = {
      {1, 50}, {2, 200}, {3, 300}, {36, 36 * 60}, {1000, 1000 * 30}, {(kMax / 2) + 2, 400},
      {kMax, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::set<std::uint64_t> seen;
    bool low_half = false, high_half = false;
    for (int i = 0; i < c.draws; ++i) {
      auto value = SecureRandomBelow(c.n);
      ASSERT_TRUE(value) << value.error().message();
      ASSERT_LT(*value, c.n);
      if (c.n <= 1000) seen.insert(*value);
      (*value < c.n / 2 ? low_half : high_half) = true;
    }
    if (c.n <= 1000) {
      EXPECT_EQ(seen.size(), c.n) << "some values never drawn";
    } else {
      EXPECT_TRUE(low_half);
      EXPECT_TRUE(high_half);
    }
  }
}

TEST(SecureRandomTest, BelowZeroIsAnError) { EXPECT_FALSE(SecureRandomBelow(0)); }

}  // namespace
}  // namespace orvel
