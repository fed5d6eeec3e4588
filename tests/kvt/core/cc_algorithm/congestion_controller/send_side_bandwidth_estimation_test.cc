/*
 * Checks how packet loss and the delay-based estimate move the send bitrate, and how acknowledged
 * bytes become a measured throughput. The SendSideBandwidthEstimation tests report lost and
 * expected packet counts at chosen times and read the resulting bitrate, or the loss state through
 * its peer. The BitrateEstimator tests feed byte counts with timestamps and check when a window
 * closes and what rate it yields. AcknowledgedBitrateEstimator sits on top of a BitrateEstimator,
 * feeding it from packet feedback and adding an allocated rate to its result. Calls must come in
 * time order, since the windows and intervals are measured from earlier calls.
 */
#include "kvt/core/cc_algorithm/congestion_controller/send_side_bandwidth_estimation.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/bitrate_estimator.h"
#include "tests/kvt/core/cc_algorithm/cc_algorithm_test_helpers.h"
#include "tests/kvt/core/cc_algorithm/goog_cc_peers.h"

namespace quaro::test {
namespace {

// CurrentEstimate fills three outputs through pointers; loss and RTT are dropped here because
// these tests compare bitrates.
int Estimate(const SendSideBandwidthEstimation& estimation) {
  int bitrate = 0;
  uint8_t loss = 0;
  int64_t rtt = 0;
  estimation.CurrentEstimate(&bitrate, &loss, &rtt);
  return bitrate;
}

TEST(SendSideBandwidthEstimationTest, AFractionNeedsTwentyExpectedPackets) {
  SendSideBandwidthEstimation estimation;
  // With 19 expected packets no fraction is formed, but the five losses are kept for the next
  // report.
  estimation.UpdatePacketsLost(5, 19, Ms(1000));
  EXPECT_EQ(0, SendSideBandwidthEstimationPeer::last_fraction_loss(estimation));
  // One more expected packet completes the 20. The fraction covers both reports, and the expected
  // count then restarts at 0.
  estimation.UpdatePacketsLost(0, 1, Ms(1100));
  EXPECT_EQ(64, SendSideBandwidthEstimationPeer::last_fraction_loss(estimation));  // 5 x 256 / 20
  EXPECT_EQ(0, SendSideBandwidthEstimationPeer::expected_packets(estimation));
}

TEST(SendSideBandwidthEstimationTest, ALossJumpKeepsOnlyTheFourNewestFractions) {
  SendSideBandwidthEstimation estimation;
  // At 100 expected packets a call, each report forms its own fraction: 1 x 256 / 100 = 2.
  for (int i = 0; i < 10; ++i) estimation.UpdatePacketsLost(1, 100, Ms(1000 + i * 100));
  EXPECT_EQ(10u, SendSideBandwidthEstimationPeer::loss_history_size(estimation));
  // The fraction leaps from 2 to 30 x 256 / 100 = 76, which shortens the history from ten entries
  // to four.
  estimation.UpdatePacketsLost(30, 100, Ms(2100));
  EXPECT_EQ(4u, SendSideBandwidthEstimationPeer::loss_history_size(estimation));
}

TEST(SendSideBandwidthEstimationTest, LowLossRaisesEightPercentOverTheSecondsMinimumAndTheDelayEstimateCaps) {
  SendSideBandwidthEstimation estimation;
  estimation.SetSendBitrate(DataRate::BitsPerSec(1000000), Ms(1000));
  estimation.UpdatePacketsLost(0, 20, Ms(1000));
  // 1,000,000 x 1.08 + 1000: the extra 1000 bps is added on top of the eight percent.
  EXPECT_EQ(1081000, Estimate(estimation));
  // A delay estimate below the current bitrate takes effect in this call, without waiting for
  // UpdateEstimate.
  estimation.UpdateDelayBasedEstimate(Ms(1100), DataRate::BitsPerSec(900000));
  EXPECT_EQ(900000, Estimate(estimation));
  // Loss is still zero, so the estimate would rise again here if the 900 kbps cap did not hold it.
  estimation.UpdateEstimate(Ms(1200));
  EXPECT_EQ(900000, Estimate(estimation));
}

TEST(SendSideBandwidthEstimationTest, InTheStartPhaseAHigherDelayEstimateIsTakenAtOnce) {
  SendSideBandwidthEstimation estimation;
  estimation.SetSendBitrate(DataRate::BitsPerSec(300000), Ms(1000));
  estimation.UpdateDelayBasedEstimate(Ms(1000), DataRate::BitsPerSec(2000000));
  // Just 100 ms after the bitrate was set, the estimate jumps straight to 2 Mbps. The eight
  // percent step would have reached only 300,000 x 1.08 + 1000 = 325,000.
  estimation.UpdateEstimate(Ms(1100));
  EXPECT_EQ(2000000, Estimate(estimation));
}

TEST(SendSideBandwidthEstimationTest, HighLossCutsOncePerIntervalInProportionToTheLoss) {
  SendSideBandwidthEstimation estimation;
  estimation.SetSendBitrate(DataRate::BitsPerSec(1000000), Ms(1000));
  // Loss-free reports one second apart let the bitrate grow first, so the cut is compared with the
  // value read afterwards, not with 1 Mbps.
  for (int i = 0; i < 4; ++i) estimation.UpdatePacketsLost(0, 20, Ms(5000 + i * 1000));
  const int before = Estimate(estimation);
  estimation.UpdatePacketsLost(10, 20, Ms(9000));  // half lost: fraction 128
  // The cut keeps (512 - 128) / 512 = 0.75 of the bitrate. The product is computed in int, so
  // |before| has to stay below about 5.59 Mbps for this check to hold.
  EXPECT_EQ(before * 384 / 512, Estimate(estimation));
  estimation.UpdatePacketsLost(10, 20, Ms(9100));  // within 300 ms: no second cut
  EXPECT_EQ(before * 384 / 512, Estimate(estimation));
  // 400 ms after the first cut the interval has passed, so the same loss cuts again.
  estimation.UpdatePacketsLost(10, 20, Ms(9400));
  EXPECT_LT(Estimate(estimation), before * 384 / 512);
}

TEST(SendSideBandwidthEstimationTest, BoundsDefaultToTenKbpsAndOneGbps) {
  // Zero and plus infinity both stand for no configured maximum and become 1 Gbps. The 5 kbps
  // minimum is raised to 10 kbps.
  for (DataRate max : {DataRate::Zero(), DataRate::PlusInfinity()}) {
    SendSideBandwidthEstimation estimation;
    estimation.SetMinMaxBitrate(DataRate::BitsPerSec(5000), max);
    EXPECT_EQ(10000, estimation.GetMinBitrate());
    EXPECT_EQ(DataRate::BitsPerSec(1000000000), SendSideBandwidthEstimationPeer::max_configured(estimation));
  }
}

TEST(BitrateEstimatorTest, FirstRateAfterHalfASecondThenQuarterSecondWindows) {
  BitrateEstimator estimator;
  estimator.Update(0, 1000);
  // At 499 ms the first window is still one millisecond short, so there is no estimate yet.
  estimator.Update(499, 1000);
  EXPECT_FALSE(estimator.bitrate_bps().has_value());
  // This call closes the window before its own bytes are counted; they open the next window, which
  // is why the rate covers 2000 bytes and not 3000.
  estimator.Update(500, 1000);
  EXPECT_EQ(32000u, estimator.bitrate_bps());  // 2000 bytes in 500 ms
  estimator.Update(749, 1000);
  estimator.Update(750, 1000);  // 2000 bytes in 250 ms: a sample of 64 kbps pulls the estimate up
  // The new sample is blended with the old estimate, so only the bounds are checked: above 32
  // kbps, below the sample's 64 kbps.
  EXPECT_GT(*estimator.bitrate_bps(), 32000u);
  EXPECT_LT(*estimator.bitrate_bps(), 64000u);
}

TEST(BitrateEstimatorTest, AGapLongerThanTheWindowDropsTheBytesBeforeIt) {
  BitrateEstimator estimator;
  estimator.Update(0, 100000);
  estimator.Update(600, 1000);  // the 100000 bytes are dropped with the gap
  // The step from 600 to 1100 ms equals the window and is not longer, so the 1000 bytes from 600
  // ms are kept.
  estimator.Update(1100, 1000);
  EXPECT_EQ(16000u, estimator.bitrate_bps());  // 1000 bytes over 500 ms
}

TEST(BitrateEstimatorTest, AnEstimateOfZeroTakesTheNextSampleAsItIs) {
  BitrateEstimator estimator;
  estimator.Update(0, 0);
  estimator.Update(500, 1000);  // nothing counted in the first window: an estimate of 0
  ASSERT_EQ(0u, estimator.bitrate_bps());
  // Blended with the old estimate of 0, the sample would come out lower; expecting the full 32
  // kbps shows that it replaces the zero.
  estimator.Update(750, 1000);  // 1000 bytes in 250 ms
  EXPECT_EQ(32000u, estimator.bitrate_bps());
  estimator.Update(1000, 1000);
  EXPECT_EQ(32000u, estimator.bitrate_bps());
}

TEST(BitrateEstimatorTest, HugeWindowsCountEveryByteAndSaturateAt32Bits) {
  // A peer may give any number of acknowledged packets one receive time, so one window can hold
  // more bytes than 32 bits count and a rate beyond 4,294,967,295 bps.
  struct Case {
    int calls;
    int bytes;
    uint32_t bps;
  };
  // 2 x 120,000,000 bytes in 500 ms is 3.84 Gbps and still fits. Ten calls make 19.2 Gbps, and
  // eighteen make 2.16e9 bytes, also past the signed 32-bit limit of 2,147,483,647; both stop at
  // 4,294,967,295.
  for (const Case& c : {Case{2, 120000000, 3840000000u}, Case{10, 120000000, 4294967295u},
                        Case{18, 120000000, 4294967295u}}) {
    BitrateEstimator estimator;
    for (int i = 0; i < c.calls; ++i) estimator.Update(0, c.bytes);
    // Adds no bytes; its timestamp alone closes the 500 ms window.
    estimator.Update(500, 0);
    EXPECT_EQ(c.bps, estimator.bitrate_bps()) << c.calls;
  }
}

TEST(AcknowledgedBitrateEstimatorTest, AddsTheAllocatedRateAndSkipsPacketsWithoutSendTime) {
  AcknowledgedBitrateEstimator estimator;
  std::vector<PacketFeedback> packets;
  // The packet at 500 ms closes the first window, which holds the 2000 bytes of the two before it:
  // 32 kbps.
  for (int64_t t : {0, 250, 500}) {
    PacketFeedback packet(t, 0);
    packet.send_time_ms = t;
    packet.payload_size = 1000;
    packets.push_back(packet);
  }
  packets.push_back(PacketFeedback(520, 0));  // no send time
  estimator.IncomingPacketFeedbackVector(packets);
  EXPECT_EQ(32000u, estimator.bitrate_bps());
  // The allocated rate is added to the measured one and shows without further feedback: 32,000 +
  // 5000.
  estimator.SetAllocatedBitrateWithoutFeedback(5000);
  EXPECT_EQ(37000u, estimator.bitrate_bps());
}

TEST(AcknowledgedBitrateEstimatorTest, TheAllocatedRateOnASaturatedEstimateStaysAtTheMaximum) {
  auto saturated = std::make_unique<BitrateEstimator>();
  for (int i = 0; i < 10; ++i) saturated->Update(0, 120000000);
  saturated->Update(500, 0);
  ASSERT_EQ(4294967295u, saturated->bitrate_bps());
  // The estimator takes ownership and |saturated| is null from here on, so its own value has to be
  // checked before this line.
  AcknowledgedBitrateEstimator estimator(std::move(saturated));
  estimator.SetAllocatedBitrateWithoutFeedback(5000);
  // In 32 bits the sum 4,294,967,295 + 5000 would wrap around to 4999.
  EXPECT_EQ(4294967295u, estimator.bitrate_bps());
}

}  // namespace
}  // namespace quaro::test
