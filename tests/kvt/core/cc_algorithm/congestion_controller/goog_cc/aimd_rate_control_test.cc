/*
 * Checks how AimdRateControl raises and lowers a bitrate from the detector's state and the
 * measured throughput. Tests usually set a start value, call Update() with explicit millisecond
 * times, and read the result in bits per second from LatestEstimate(). Order matters: the first
 * normal update moves the controller from hold to increase, and later ones grow the rate by
 * elapsed time. The peer class reads or forces internal state, such as the region, that would
 * otherwise need a longer run to reach.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/aimd_rate_control.h"

#include <gtest/gtest.h>

#include "tests/kvt/core/cc_algorithm/goog_cc_peers.h"

namespace quaro::test {

namespace {

RateControlInput Input(BandwidthUsage state, std::optional<uint32_t> throughput) {
  return RateControlInput(state, throughput);
}

TEST(AimdRateControlTest, BeforeInitializationOnlyOveruseMovesTheBitrate) {
  for (BandwidthUsage state : {BandwidthUsage::kBwNormal, BandwidthUsage::kBwUnderusing}) {
    AimdRateControl control;
    // The rate stays at its default of 30 Mbps, since a single normal or underusing update does
    // not adopt the throughput.
    EXPECT_EQ(30000000u, control.Update(Input(state, 500000), 1000));
    EXPECT_FALSE(control.ValidEstimate());
  }
  AimdRateControl control;
  // Overuse initializes the rate at once, at 90 % of the throughput: 0.9 * 500000 = 450000.
  EXPECT_EQ(450000u, control.Update(Input(BandwidthUsage::kBwOverusing, 500000), 1000));
  EXPECT_TRUE(control.ValidEstimate());
}

TEST(AimdRateControlTest, FirstThroughputInitializesTheBitrateAfterFiveSeconds) {
  AimdRateControl control;
  control.Update(Input(BandwidthUsage::kBwNormal, 400000), 1000);
  // 6000 - 1000 is exactly five seconds, which is not yet enough; the update at 6001 passes the
  // limit.
  control.Update(Input(BandwidthUsage::kBwNormal, 400000), 6000);
  EXPECT_FALSE(control.ValidEstimate());
  control.Update(Input(BandwidthUsage::kBwNormal, 400000), 6001);
  EXPECT_TRUE(control.ValidEstimate());
  EXPECT_EQ(405000u, control.LatestEstimate());  // initialized, then the first (minimum) increase
}

TEST(AimdRateControlTest, FastDecreaseGoesToEightyPercentOfThroughputAndForgetsTheMaximum) {
  AimdRateControl control;
  control.SetStartBitrate(2000000);
  // The cut is taken from the throughput and not from the current 2000000: 0.8 * 1000000 = 800000.
  control.Update(Input(BandwidthUsage::kBwHeavyOverusing, 1000000), 1000);
  EXPECT_EQ(800000u, control.LatestEstimate());
  // The average of the max throughput restarts from this throughput.
  EXPECT_FLOAT_EQ(1000.0f, AimdRateControlPeer::avg_max_bitrate_kbps(control));
  EXPECT_EQ(AimdRateControl::RateControlRegion::kRcNearMax, AimdRateControlPeer::region(control));
}

TEST(AimdRateControlTest, NearMaxIncreaseIsOneAveragePacketPerResponseTime) {
  AimdRateControl control;
  control.SetStartBitrate(1000000);
  control.SetRtt(100);
  EXPECT_EQ(20833, AimdRateControlPeer::NearMaxIncreaseRateBps(control));
  // No decrease has happened here to mark the region, so it is forced. The throughput equals the
  // rate, which keeps the limit of 1.5 x throughput + 10 kbps out of the way.
  AimdRateControlPeer::set_region(&control, AimdRateControl::RateControlRegion::kRcNearMax);
  control.Update(Input(BandwidthUsage::kBwNormal, 1000000), 1000);  // hold -> increase at 1000
  control.Update(Input(BandwidthUsage::kBwNormal, 1000000), 2000);  // one second later
  EXPECT_EQ(1000000u + 20833, control.LatestEstimate());
}

TEST(AimdRateControlTest, MultiplicativeIncreaseIsAtLeastFiveKbpsPerUpdate) {
  AimdRateControl control;
  control.SetStartBitrate(100000);
  control.Update(Input(BandwidthUsage::kBwNormal, 100000), 1000);
  EXPECT_EQ(105000u, control.LatestEstimate());  // no time passed: the 5 kbps minimum
  // 105000 * 1.08 = 113400. The step of 8400 is above the 5 kbps minimum, so the percentage
  // decides this time.
  control.Update(Input(BandwidthUsage::kBwNormal, 1000000), 2000);
  // A full second at 8 % (of the single-precision 1.08) per second.
  EXPECT_EQ(113400u, control.LatestEstimate());
}

TEST(AimdRateControlTest, LossLetsTheBitrateRiseAboveTheThroughputClamp) {
  // Without loss an increase is held at 1.5 x throughput + 10 kbps (or the current rate).
  struct Case {
    float loss;
    uint32_t expected;
  };
  for (const Case& c : {Case{0.0f, 1000000}, Case{0.2f, 1005000}}) {
    AimdRateControl control;
    control.SetStartBitrate(1000000);
    control.SetLoss(c.loss);
    // The limit is 1.5 * 100000 + 10000 = 160000, far below the current rate. Without loss the
    // rate is held at 1000000 and not pulled down to the limit; with loss the 5 kbps minimum step
    // goes through.
    control.Update(Input(BandwidthUsage::kBwNormal, 100000), 1000);
    EXPECT_EQ(c.expected, control.LatestEstimate()) << c.loss;
  }
}

TEST(AimdRateControlTest, MuchHigherMaximumForgetsTheKnownRegion) {
  struct Case {
    int new_max;
    AimdRateControl::RateControlRegion region;
  };
  // Raising the maximum to 2.2 times the old one drops the region, while exactly doubling it does
  // not.
  for (const Case& c : {Case{2200000, AimdRateControl::RateControlRegion::kRcMaxUnknown},
                        Case{2000000, AimdRateControl::RateControlRegion::kRcNearMax}}) {
    AimdRateControl control;
    control.SetMaxBitrate(1000000);
    AimdRateControlPeer::set_region(&control, AimdRateControl::RateControlRegion::kRcNearMax);
    control.SetMaxBitrate(c.new_max);
    EXPECT_EQ(c.region, AimdRateControlPeer::region(control)) << c.new_max;
  }
}

TEST(AimdRateControlTest, ExpectedPeriodFollowsTheLastDecreaseWithinTwoToFiftySeconds) {
  AimdRateControl control;
  EXPECT_EQ(3000, control.GetExpectedBandwidthPeriodMs());
  control.SetStartBitrate(1000000);
  // The decrease ends the default of 3000 ms. The test checks just the bounds, so the formula
  // between them can change without breaking it.
  control.Update(Input(BandwidthUsage::kBwOverusing, 500000), 1000);
  EXPECT_GE(control.GetExpectedBandwidthPeriodMs(), 2000);
  EXPECT_LE(control.GetExpectedBandwidthPeriodMs(), 50000);
}

TEST(AimdRateControlTest, ANegativeMaximumSetsNoCeiling) {
  AimdRateControl control;
  control.SetStartBitrate(500000);
  // Used as a real limit, -1 would pull the estimate down. Both the present 500000 and the later
  // 700000 must survive it.
  control.SetMaxBitrate(-1);
  EXPECT_EQ(500000u, control.LatestEstimate());
  control.SetEstimate(700000, 1000);
  EXPECT_EQ(700000u, control.LatestEstimate());
}

}  // namespace
}  // namespace quaro::test
