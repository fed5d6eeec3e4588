/*
 * Checks that the millisecond source can be replaced and restored, and that the clock functions
 * agree across units.
 */
#include "transport/base/clock.h"

#include <gtest/gtest.h>

namespace quaro {
namespace {

TEST(ClockTest, MillisecondSourceIsReplaceableAndRestorable) {
  transport::SetMilliSecondsGetter([] { return uint64_t{4242}; });
  EXPECT_EQ(commons::TickInMilliSeconds(), 4242u);
  // Null brings back the default source; otherwise 4242 would leak into later tests.
  transport::SetMilliSecondsGetter(nullptr);
  const uint64_t before = base::TickInMilliSeconds();
  EXPECT_GE(commons::TickInMilliSeconds(), before);
  // The added 1 allows for a millisecond of rounding between the two clocks.
  EXPECT_GE(base::NowInMicroSeconds() / 1000 + 1, before);
  EXPECT_EQ(base::TickMicroSeconds() % 1000, 0u);
  EXPECT_LE(base::TickSeconds(), base::NowInMilliSeconds() / 1000);
}

}  // namespace
}  // namespace quaro
