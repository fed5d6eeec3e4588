/*
 * Drives the delay-trend estimator and the packet grouping with synthetic send and arrival times,
 * so results depend on the numbers passed in and not on a real clock. The estimator tests shape
 * one-way delay as steady, growing or falling, then read the resulting state, trend and
 * minimum-delay floor. The grouping test calls its object directly, and each call there depends on
 * the groups left by the earlier ones.
 */
#include "kvt/network/trendline_estimator.h"

#include <gtest/gtest.h>

#include "kvt/network/inter_arrival.h"
#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

// Feeds packets sent every 10 ms whose one-way delay grows by |growth_per_packet_ms| (0: steady).
TrendlineEstimator::State FeedPackets(TrendlineEstimator* estimator, int packets, int64_t growth_per_packet_ms) {
  for (int i = 0; i < packets; ++i) {
    const int64_t send_ms = 10 * i;
    // With a growth of 2, packets sent 10 ms apart arrive 12 ms apart; only this widening gap
    // signals a queue, as the constant 40 ms cancels out between packets.
    const int64_t receive_ms = send_ms + 40 + growth_per_packet_ms * i;
    estimator->OnPacketAcked(kStart + Delta::FromMilliseconds(receive_ms + 40), send_ms, receive_ms, 1200);
  }
  return estimator->state();
}

TEST(TrendlineEstimatorTest, SteadyDelayStaysNormal) {
  TrendlineEstimator estimator;
  EXPECT_EQ(FeedPackets(&estimator, 200, 0), TrendlineEstimator::kNormal);
  EXPECT_DOUBLE_EQ(estimator.trend(), 0);
}

TEST(TrendlineEstimatorTest, GrowingDelayIsOverusingOrCongested) {
  TrendlineEstimator estimator;
  // The comparison relies on the order of the enum: states numbered above kOverusing pass too.
  EXPECT_GE(FeedPackets(&estimator, 200, 2), TrendlineEstimator::kOverusing);
  EXPECT_GT(estimator.trend(), 0);
}

TEST(TrendlineEstimatorTest, HistoryShorterThan20GroupsKeepsTheInitialTrend) {
  TrendlineEstimator estimator;
  EXPECT_EQ(FeedPackets(&estimator, 20, 5), TrendlineEstimator::kNormal);
  EXPECT_DOUBLE_EQ(estimator.trend(), 0);
}

TEST(TrendlineEstimatorTest, TheMinimumDelayWindowRunsForTwoSecondsAfterTheLastUnderuse) {
  TrendlineEstimator estimator;
  // Packets every 10 ms whose one-way delay falls 3 ms each for 3.5 s, then stays.
  int64_t send_ms = 0;
  int64_t delay_ms = 2000;
  auto feed = [&](int packets, int64_t change_ms) {
    for (int i = 0; i < packets; ++i, send_ms += 10, delay_ms += change_ms) {
      const int64_t receive_ms = send_ms + delay_ms;
      estimator.OnPacketAcked(kStart + Delta::FromMilliseconds(receive_ms), send_ms, receive_ms, 1200);
    }
  };
  // Arrivals are 7 ms apart, so 500 packets span 3.5 s of arrival time. The delay ends at 500 ms;
  // a start below 1500 would drive it negative.
  feed(500, -3);
  ASSERT_EQ(estimator.state(), TrendlineEstimator::kUnderusing);
  EXPECT_FALSE(estimator.recent_min_floor().has_value());
  feed(400, 0);
  ASSERT_NE(estimator.state(), TrendlineEstimator::kUnderusing);
  EXPECT_TRUE(estimator.recent_min_floor().has_value());
}

TEST(TrendlineEstimatorTest, ThresholdSettersKeepTheirOrder) {
  TrendlineEstimator estimator;
  estimator.SetOverusingThreshold(30);
  EXPECT_DOUBLE_EQ(estimator.threshold(), 30);
  EXPECT_DOUBLE_EQ(estimator.congestion_threshold(), 33);
  estimator.SetCongestionThreshold(20);
  // The setters keep a gap between the two thresholds: 30 raised congestion to 33, and 20 pulls
  // this one down to 18. The negative value below changes nothing.
  EXPECT_DOUBLE_EQ(estimator.threshold(), 18);
  estimator.SetOverusingThreshold(-1);
  EXPECT_DOUBLE_EQ(estimator.threshold(), 18);
}

TEST(InterArrivalTest, GroupsGiveDeltasAndAClockJumpResets) {
  InterArrival grouping(5, true);
  int64_t send = 0;
  int64_t arrival = 0;
  int64_t size = 0;
  EXPECT_FALSE(grouping.ComputeDeltas(0, 50, 50, 100, &send, &arrival, &size));
  EXPECT_FALSE(grouping.ComputeDeltas(10, 60, 60, 100, &send, &arrival, &size));
  ASSERT_TRUE(grouping.ComputeDeltas(20, 75, 75, 300, &send, &arrival, &size));
  // The third packet completes the second group, so the deltas compare the first two: 10 - 0 sent,
  // 60 - 50 arrived, 100 - 100 bytes. Its own 75 and 300 belong to the group still open.
  EXPECT_EQ(send, 10);
  EXPECT_EQ(arrival, 10);
  EXPECT_EQ(size, 0);
  // A packet sent before the current group's send time is ignored.
  EXPECT_FALSE(grouping.ComputeDeltas(15, 80, 80, 100, &send, &arrival, &size));
  // The arrival clock jumps 3 s ahead of the system clock: the group holding the jump resets the
  // grouping when it completes, and deltas come again only two groups later.
  EXPECT_TRUE(grouping.ComputeDeltas(30, 3085, 85, 100, &send, &arrival, &size));
  // This completes the group with the jump: arrival moved 3010 ms (75 to 3085) but the system
  // clock only 10 (75 to 85).
  EXPECT_FALSE(grouping.ComputeDeltas(40, 3095, 95, 100, &send, &arrival, &size));
  EXPECT_FALSE(grouping.ComputeDeltas(50, 3105, 105, 100, &send, &arrival, &size));
  EXPECT_FALSE(grouping.ComputeDeltas(60, 3115, 115, 100, &send, &arrival, &size));
  ASSERT_TRUE(grouping.ComputeDeltas(70, 3125, 125, 100, &send, &arrival, &size));
  // Measured from 3105 to 3115, the groups begun after the reset.
  EXPECT_EQ(arrival, 10);
}

}  // namespace
}  // namespace quaro::kvt::test
