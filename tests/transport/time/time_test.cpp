/*
 * Checks that time points and spans keep microsecond precision in arithmetic, saturate at the
 * infinite values and print as whole milliseconds.
 */
#include "transport/time/time.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quaro::time {
namespace {

using Delta = Time::Delta;

TEST(TimeTest, ArithmeticBetweenPointsAndSpans) {
  const Time t = Time::FromMilliseconds(5);
  EXPECT_EQ((t + Delta::FromMicroseconds(250)).ToMicroseconds(), 5250);
  EXPECT_EQ(t - Time::FromMicroseconds(1000), Delta::FromMilliseconds(4));
  EXPECT_EQ((Delta::FromMilliseconds(9) >> 1).ToMicroseconds(), 4500);
  EXPECT_EQ((-Delta::FromMicroseconds(3) >> 1).ToMicroseconds(), -2);  // arithmetic shift
  EXPECT_LT(t, t + Delta::FromMicroseconds(1));
  EXPECT_FALSE(Time().IsInitialized());
  // A negative point counts as uninitialized, just like the default one.
  EXPECT_FALSE(Time::FromMicroseconds(-1).IsInitialized());
}

TEST(TimeTest, InfiniteValuesSaturateInsteadOfOverflowing) {
  // INT64_MAX microseconds cut down to a whole millisecond, so the last three digits are 000
  // rather than 807.
  EXPECT_EQ(Time::Infinite().ToMicroseconds(), 9223372036854775000);
  EXPECT_EQ(Delta::Infinite().ToMicroseconds(), INT64_MAX);
  EXPECT_TRUE((Time::FromMilliseconds(1) + Delta::Infinite()).IsInfinite());
  EXPECT_TRUE((Delta::Infinite() + Delta::FromSeconds(1)).IsInfinite());
  // The first step gives -9223372036854775000; taking away INT64_MAX more would overflow, so it
  // stops at INT64_MIN.
  EXPECT_EQ((Time::Zero() - Time::Infinite() - Delta::Infinite()).ToMicroseconds(), INT64_MIN);
  EXPECT_TRUE((Delta::FromSeconds(INT64_MAX / 2)).IsInfinite());
}

TEST(TimeTest, StreamsWholeMillisecondsTruncatedTowardZero) {
  std::ostringstream out;
  out << Time::FromMicroseconds(1999) << ' ' << Delta::FromMicroseconds(-1999) << ' '
      << Time::FromMicroseconds(999);
  EXPECT_EQ(out.str(), "1 -1 0");
}

}  // namespace
}  // namespace quaro::time
