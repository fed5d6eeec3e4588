#include "kvt/network/reordering_tracker.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Times well past the clock origin, as on a running engine.
Time At(int64_t ms) { return Time::FromMilliseconds(100000 + ms); }

class ReorderingTrackerTest : public testing::Test {
 protected:
  ReorderingTracker tracker_{Delta::FromSeconds(10)};
};

TEST_F(ReorderingTrackerTest, OnlyPacketsOlderThanTheLargestAckedAreReordered) {
  EXPECT_FALSE(tracker_.HasReorder(P(5)));
  tracker_.OnNoReorderPacketsAcked(P(10), At(1000), Ms(50), 10);
  EXPECT_TRUE(tracker_.HasReorder(P(9)));
  EXPECT_FALSE(tracker_.HasReorder(P(10)));
  EXPECT_FALSE(tracker_.HasReorder(P(11)));
}

TEST_F(ReorderingTrackerTest, LateAcknowledgementMeasuresItsDelayAboveTheMinimumRtt) {
  tracker_.OnNoReorderPacketsAcked(P(10), At(1000), Ms(50), 10);
  EXPECT_EQ(tracker_.GetReorderingStats().reorder_ratio, 0.0f);
  // A frame whose first newly acknowledged packet is old: each of its packets goes in one by one.
  tracker_.OnPacketAcked(P(8), At(1030), Ms(80));
  tracker_.OnPacketAcked(P(12), At(1030), Ms(45));
  const ReorderingTracker::ReorderingStats stats = tracker_.GetReorderingStats();
  EXPECT_EQ(stats.max_reorder_delay, Ms(30));
  EXPECT_EQ(stats.reordered_count, 1u);
  EXPECT_FLOAT_EQ(stats.reorder_ratio, 1.0f / 12.0f);
  EXPECT_TRUE(tracker_.HasReorder(P(11)));
}

TEST_F(ReorderingTrackerTest, CountsCoverTheCurrentAndThePreviousInterval) {
  tracker_.OnNoReorderPacketsAcked(P(10), At(1000), Ms(50), 10);  // closes the first interval at once
  tracker_.OnPacketAcked(P(5), At(1100), Ms(60));
  tracker_.OnNoReorderPacketsAcked(P(20), At(3100), Ms(50), 9);  // interval ends: 10 acked, 1 reordered
  tracker_.OnPacketAcked(P(15), At(3200), Ms(70));
  ReorderingTracker::ReorderingStats stats = tracker_.GetReorderingStats();
  EXPECT_EQ(stats.reordered_count, 2u);
  EXPECT_FLOAT_EQ(stats.reorder_ratio, 2.0f / 11.0f);
  EXPECT_EQ(stats.max_reorder_delay, Ms(20));
  // This frame joins its interval, which then ends: the one of 1100 ms drops out.
  tracker_.OnNoReorderPacketsAcked(P(30), At(5300), Ms(50), 4);
  stats = tracker_.GetReorderingStats();
  EXPECT_EQ(stats.reordered_count, 1u);
  EXPECT_FLOAT_EQ(stats.reorder_ratio, 1.0f / 5.0f);
}

TEST_F(ReorderingTrackerTest, StatsAreZeroWithoutReorderingInTheLastWindow) {
  tracker_.OnNoReorderPacketsAcked(P(10), At(1000), Ms(50), 10);
  tracker_.OnPacketAcked(P(5), At(1100), Ms(90));
  ASSERT_GT(tracker_.GetReorderingStats().reordered_count, 0u);
  uint32_t largest = 10;
  for (int64_t t = 1200; t <= 12200; t += 100) {
    largest += 1;
    tracker_.OnNoReorderPacketsAcked(P(largest), At(t), Ms(50), 1);
  }
  const ReorderingTracker::ReorderingStats stats = tracker_.GetReorderingStats();
  EXPECT_EQ(stats.max_reorder_delay, Delta::Zero());
  EXPECT_EQ(stats.reordered_count, 0u);
  EXPECT_EQ(stats.reorder_ratio, 0.0f);
}

}  // namespace
}  // namespace quaro::kvt::test
