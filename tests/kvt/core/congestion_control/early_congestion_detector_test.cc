#include "kvt/core/congestion_control/early_congestion_detector.h"

#include <gtest/gtest.h>

#include "kvt/base/connection_stats.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class EarlyCongestionDetectorTest : public ::testing::Test {
 protected:
  EarlyCongestionDetectorTest() { stats_.delay_trend_state = 3; }

  // One sample at |at| ms: window full, the sample at 1 Mbit/s of a 5 Mbit/s estimate, RTT 150 ms
  // above its minimum when |qualifies|.
  Bandwidth Sample(int64_t at_ms, bool qualifies = true, int64_t sample_bps = 1000000) {
    return detector_.MaybeEarlyCongestionHappened(
        start_ + Delta::FromMilliseconds(at_ms), Bandwidth::FromBitsPerSecond(5000000),
        Bandwidth::FromBitsPerSecond(sample_bps), 1460, 50000, 49000, Delta::FromMilliseconds(qualifies ? 200 : 100),
        Delta::FromMilliseconds(50));
  }

  ConnectionStats stats_;
  EarlyCongestionDetector detector_{&stats_};
  Time start_ = Time::FromMilliseconds(100000);
};

TEST_F(EarlyCongestionDetectorTest, CutNeedsElevenSamplesOverMoreThan800Ms) {
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Sample(i * 100).IsZero());
  // The eleventh sample is 1000 ms after the first: confirmed by the congested trend.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(1000000), Sample(1000));
  EXPECT_EQ(0u, detector_.run_count());
}

TEST_F(EarlyCongestionDetectorTest, ShortRunIsNotEnough) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Sample(i * 40).IsZero());  // 20 samples within 800 ms
  // Past 800 ms with 21 samples the congested trend confirms it; the run's largest sample is the cut.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(1500000), Sample(801, true, 1500000));
}

TEST_F(EarlyCongestionDetectorTest, OneNonQualifyingSampleRestartsTheRun) {
  for (int i = 0; i < 10; ++i) Sample(i * 100);
  EXPECT_TRUE(Sample(950, false).IsZero());
  EXPECT_EQ(0u, detector_.run_count());
  EXPECT_TRUE(Sample(1000).IsZero());
}

TEST_F(EarlyCongestionDetectorTest, WithoutACongestedTrendLongRunsNeedAccumulatedDelay) {
  stats_.delay_trend_state = 2;
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(Sample(i * 100).IsZero());
  stats_.loss_accumulated_delay_ms = 101;
  EXPECT_FALSE(Sample(2500).IsZero());
}

TEST_F(EarlyCongestionDetectorTest, DisabledDetectorNeverCuts) {
  detector_.set_enabled(false);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(Sample(i * 100).IsZero());
}

}  // namespace
}  // namespace quaro::kvt::test
