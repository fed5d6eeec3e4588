#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/delay_based_bwe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>

#include "tests/kvt/core/cc_algorithm/goog_cc_peers.h"

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/inter_arrival.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/trendline_estimator.h"

namespace quaro::test {

namespace {

struct Deltas {
  int64_t send = 0;
  int64_t arrival = 0;
  int size = 0;
};

// Feeds one packet; returns whether the grouper produced deltas.
bool Feed(InterArrival* grouper, int64_t send_ms, int64_t arrival_ms, Deltas* deltas, int64_t system_ms = -1) {
  return grouper->ComputeDeltas(send_ms, arrival_ms, system_ms < 0 ? arrival_ms : system_ms, 1000, &deltas->send,
                                &deltas->arrival, &deltas->size);
}

TEST(InterArrivalTest, GroupsPacketsSentWithinFiveMillisecondsAndComparesGroups) {
  InterArrival grouper(5, true);
  Deltas deltas;
  EXPECT_FALSE(Feed(&grouper, 0, 100, &deltas));
  EXPECT_FALSE(Feed(&grouper, 4, 104, &deltas));   // same group
  EXPECT_FALSE(Feed(&grouper, 10, 112, &deltas));  // second group begins
  EXPECT_TRUE(Feed(&grouper, 20, 125, &deltas));   // third group: deltas of the second to the first
  EXPECT_EQ(6, deltas.send);                       // 10 - 4
  EXPECT_EQ(8, deltas.arrival);                    // 112 - 104
  EXPECT_EQ(-1000, deltas.size);
}

TEST(InterArrivalTest, APacketSentBeforeTheGroupsLatestIsIgnored) {
  InterArrival grouper(5, true);
  Deltas deltas;
  Feed(&grouper, 0, 100, &deltas);
  Feed(&grouper, 10, 110, &deltas);
  EXPECT_FALSE(Feed(&grouper, 9, 111, &deltas));
  EXPECT_TRUE(Feed(&grouper, 20, 121, &deltas));
  EXPECT_EQ(10, deltas.arrival);  // the second group still ended at 110
}

TEST(InterArrivalTest, ThreeReorderedGroupsInARowResetTheGrouperTwoDoNot) {
  for (bool third_reordering : {false, true}) {
    InterArrival grouper(5, false);
    Deltas deltas;
    Feed(&grouper, 0, 1000, &deltas);
    Feed(&grouper, 10, 1010, &deltas);
    EXPECT_TRUE(Feed(&grouper, 20, 900, &deltas));  // the third group arrives before the second...
    EXPECT_FALSE(Feed(&grouper, 30, 800, &deltas));  // ...which the next group reveals: once
    EXPECT_FALSE(Feed(&grouper, 40, 800, &deltas));  // twice
    if (third_reordering) {
      EXPECT_FALSE(Feed(&grouper, 50, 800, &deltas));  // three times: reset
      // After a reset two groups are needed again before deltas come out.
      EXPECT_FALSE(Feed(&grouper, 60, 1100, &deltas));
      EXPECT_FALSE(Feed(&grouper, 70, 1110, &deltas));
      EXPECT_TRUE(Feed(&grouper, 80, 1120, &deltas));
    } else {
      EXPECT_FALSE(Feed(&grouper, 22, 1020, &deltas));  // a late member moves the third group on
      EXPECT_TRUE(Feed(&grouper, 60, 1030, &deltas));
      EXPECT_EQ(10, deltas.arrival);
    }
  }
}

TEST(InterArrivalTest, AnArrivalJumpFarBeyondTheSystemClockResetsTheGrouper) {
  InterArrival grouper(5, false);
  Deltas deltas;
  Feed(&grouper, 0, 0, &deltas, 0);
  Feed(&grouper, 10, 10, &deltas, 10);
  Feed(&grouper, 20, 3020, &deltas, 20);
  EXPECT_FALSE(Feed(&grouper, 30, 3030, &deltas, 30));  // arrival jumped 3010 ms, the system clock 10
  EXPECT_FALSE(Feed(&grouper, 40, 3040, &deltas, 40));
}

TEST(TrendlineEstimatorTest, TrendIsScaledByTheDeltaCountUpToSixtyAndTheGain) {
  struct Case {
    int deltas;
    float scale;
  };
  for (const Case& c : {Case{5, 20.0f}, Case{60, 240.0f}, Case{500, 240.0f}}) {
    TrendlineEstimator estimator(20, 0.9, 4.0);
    TrendlineEstimatorPeer::set_num_of_deltas(&estimator, c.deltas);
    TrendlineEstimatorPeer::Detect(&estimator, 0.01f, 5, 1000);
    EXPECT_FLOAT_EQ(0.01f * c.scale, TrendlineEstimatorPeer::prev_modified_trend(estimator)) << c.deltas;
  }
}

TEST(TrendlineEstimatorTest, AModifiedTrendOfThirtyIsHeavyOveruseAtOnce) {
  TrendlineEstimator estimator(20, 0.9, 4.0);
  TrendlineEstimatorPeer::set_num_of_deltas(&estimator, 60);
  TrendlineEstimatorPeer::Detect(&estimator, 30.0f / 240.0f, 5, 1000);
  EXPECT_EQ(BandwidthUsage::kBwHeavyOverusing, estimator.State());
  TrendlineEstimatorPeer::Detect(&estimator, -20.0f / 240.0f, 5, 1010);
  EXPECT_EQ(BandwidthUsage::kBwUnderusing, estimator.State());
  TrendlineEstimatorPeer::Detect(&estimator, 0, 5, 1020);
  EXPECT_EQ(BandwidthUsage::kBwNormal, estimator.State());
}

TEST(TrendlineEstimatorTest, OveruseNeedsTenMillisecondsAndTwoCrossingsOfARisingTrend) {
  TrendlineEstimator estimator(20, 0.9, 4.0);
  TrendlineEstimatorPeer::set_num_of_deltas(&estimator, 60);
  const float trend = 20.0f / 240.0f;  // modified 20: above 12.5, below heavy
  TrendlineEstimatorPeer::Detect(&estimator, trend, 8, 1000);  // 4 ms over
  EXPECT_EQ(BandwidthUsage::kBwNormal, estimator.State());
  TrendlineEstimatorPeer::Detect(&estimator, trend, 8, 1005);  // 12 ms over, second crossing
  EXPECT_EQ(BandwidthUsage::kBwOverusing, estimator.State());
}

TEST(TrendlineEstimatorTest, ThresholdAdaptsWithinSixToSixHundredAndIgnoresSpikes) {
  TrendlineEstimator estimator(20, 0.9, 4.0);
  TrendlineEstimatorPeer::set_num_of_deltas(&estimator, 60);
  // A modified trend more than 15 above the threshold leaves it alone.
  TrendlineEstimatorPeer::set_last_update(&estimator, 900);
  TrendlineEstimatorPeer::Detect(&estimator, 28.0f / 240.0f, 5, 1000);
  EXPECT_FLOAT_EQ(12.5f, TrendlineEstimatorPeer::threshold(estimator));
  // Quiet trends pull it down, never below 6.
  for (int i = 1; i <= 50; ++i) TrendlineEstimatorPeer::Detect(&estimator, 0, 5, 1000 + i * 100);
  EXPECT_FLOAT_EQ(6.0f, TrendlineEstimatorPeer::threshold(estimator));
  TrendlineEstimatorPeer::set_threshold(&estimator, 599.0f);
  TrendlineEstimatorPeer::Detect(&estimator, 610.0f / 240.0f, 5, 7000);
  EXPECT_FLOAT_EQ(600.0f, TrendlineEstimatorPeer::threshold(estimator));
}

TEST(TrendlineEstimatorTest, BeforeAnyUnderuseOnlyNegativeDelaysCountTowardAFallingFloor) {
  TrendlineEstimator estimator(20, 0.9, 4.0);
  // Steady packets: no delay change, baseline 0, the smoothed delay stays at 0.
  for (int i = 0; i < 40; ++i) estimator.Update(10, 10, 1000 + i * 10);
  EXPECT_FALSE(estimator.MinDelayDecreased());
  // Arrivals faster than sends drive the smoothed delay below -5 ms for more than 25 updates.
  TrendlineEstimator falling(1000, 0.9, 4.0);
  for (int i = 0; i < 60; ++i) falling.Update(9, 10, 1000 + i * 10);
  EXPECT_TRUE(falling.MinDelayDecreased());
}

std::vector<PacketFeedback> Packets(int64_t first_send_ms, int count, int64_t spacing_ms, int64_t delay_ms,
                                    int64_t extra_delay_per_packet_ms) {
  std::vector<PacketFeedback> packets;
  for (int i = 0; i < count; ++i) {
    const int64_t send = first_send_ms + i * spacing_ms;
    PacketFeedback packet(send + delay_ms + i * extra_delay_per_packet_ms, static_cast<uint16_t>(i));
    packet.send_time_ms = send;
    packet.payload_size = 1200;
    packets.push_back(packet);
  }
  return packets;
}

TEST(DelayBasedBweTest, TheFirstDetectorHasAWindowOf20ASmoothingOf09AndAGainOf4) {
  // Built over storage full of a pattern, so a detector made from settings that were not yet set
  // would show it.
  alignas(DelayBasedBwe) static unsigned char storage[sizeof(DelayBasedBwe)];
  std::memset(storage, 0xAB, sizeof(storage));
  DelayBasedBwe* bwe = new (storage) DelayBasedBwe();
  const TrendlineEstimator& detector = DelayBasedBwePeer::delay_detector(*bwe);
  EXPECT_EQ(20u, TrendlineEstimatorPeer::window_size(detector));
  EXPECT_FLOAT_EQ(0.9f, TrendlineEstimatorPeer::smoothing_coef(detector));
  EXPECT_FLOAT_EQ(4.0f, TrendlineEstimatorPeer::threshold_gain(detector));
  bwe->~DelayBasedBwe();
}

TEST(DelayBasedBweTest, FiveFeedbacksWithoutSendTimesHalveTheEstimate) {
  DelayBasedBwe bwe;
  bwe.SetStartBitrate(1000000);
  std::vector<PacketFeedback> unknown = {PacketFeedback(100, 1)};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(bwe.IncomingPacketFeedbackVector(unknown, std::nullopt, 100).updated);
  const DelayBasedBwe::Result result = bwe.IncomingPacketFeedbackVector(unknown, std::nullopt, 100);
  EXPECT_TRUE(result.updated);
  EXPECT_EQ(500000u, result.target_bitrate_bps);
}

TEST(DelayBasedBweTest, GrowingQueueingDelayCutsTheEstimateBelowTheThroughput) {
  DelayBasedBwe bwe;
  bwe.SetStartBitrate(2000000);
  // 10 ms sends, each arriving 2 ms later than the one before: the queue keeps growing.
  uint32_t target = 2000000;
  for (int round = 0; round < 20; ++round) {
    const auto packets = Packets(1000 + round * 100, 10, 10, 50 + round * 20, 2);
    const DelayBasedBwe::Result result = bwe.IncomingPacketFeedbackVector(packets, 1000000, packets.back().arrival_time_ms);
    if (result.updated) target = result.target_bitrate_bps;
  }
  EXPECT_LT(target, 1000000u);
}

TEST(DelayBasedBweTest, SteadyDelayLetsTheEstimateGrow) {
  DelayBasedBwe bwe;
  bwe.SetStartBitrate(500000);
  uint32_t target = 0;
  for (int round = 0; round < 30; ++round) {
    const auto packets = Packets(1000 + round * 100, 10, 10, 50, 0);
    const DelayBasedBwe::Result result = bwe.IncomingPacketFeedbackVector(packets, 500000, packets.back().arrival_time_ms);
    if (result.updated) target = result.target_bitrate_bps;
  }
  EXPECT_GT(target, 500000u);
  EXPECT_LE(target, 760000u);  // never beyond 1.5 x the throughput + 10 kbps
}

}  // namespace
}  // namespace quaro::test
