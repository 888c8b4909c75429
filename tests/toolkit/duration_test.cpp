#include "toolkit/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

TEST(DurationTest, SecondsAreCappedAtACentury) {
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  struct Case {
    int64_t seconds;
    int64_t want;
  } cases[] = {
      {0, 0},
      {-5, -5},
      {35, 35},
      {kCentury, kCentury},
      {kCentury + 1, kCentury},
      {std::numeric_limits<int64_t>::max(), kCentury},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolkit::CapAtCentury(c.seconds), c.want) << c.seconds;
    EXPECT_EQ(toolkit::CappedSeconds(c.seconds), std::chrono::seconds(c.want)) << c.seconds;
  }
  // The point of the cap: the clock's nanoseconds (and milliseconds) of the
  // largest number do not wrap round.
  auto longest = std::chrono::steady_clock::duration(
      toolkit::CappedSeconds(std::numeric_limits<int64_t>::max()));
  EXPECT_GT(longest.count(), 0);
}
