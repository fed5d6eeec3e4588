/*
 * Checks that slow start ends once the smallest RTT of a round's first eight samples exceeds the
 * minimum RTT by more than a threshold, using detectors that keep their round and verdict between
 * calls.
 */
#include "kvt/core/congestion_control/hybrid_slow_start.h"

#include <gtest/gtest.h>

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

struct ThresholdCase {
  int64_t min_rtt_ms;
  int64_t threshold_us;
};

class HybridSlowStartThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

// Eight samples at |rtt| within one round; returns the answer of the eighth.
bool RunRound(HybridSlowStart* hystart, Delta rtt, Delta min_rtt, uint32_t window_packets) {
  bool exit = false;
  for (int i = 0; i < 8; ++i) exit = hystart->ShouldExitSlowStart(rtt, min_rtt, window_packets);
  return exit;
}

TEST_P(HybridSlowStartThresholdTest, ExitsOnlyWhenTheRoundMinimumExceedsTheThreshold) {
  const Delta min_rtt = Delta::FromMilliseconds(GetParam().min_rtt_ms);
  const Delta threshold = Delta::FromMicroseconds(GetParam().threshold_us);
  // Each half needs its own detector, since a verdict once found outlives the samples behind it.
  HybridSlowStart at_threshold;
  EXPECT_FALSE(RunRound(&at_threshold, min_rtt + threshold, min_rtt, 20));
  HybridSlowStart above;
  EXPECT_TRUE(RunRound(&above, min_rtt + threshold + Delta::FromMicroseconds(1), min_rtt, 20));
}

// An eighth of the minimum RTT gives 40 / 8 = 5 ms; 200 / 8 = 25 ms is held to 16 ms, and 10 / 8 =
// 1.25 ms is raised to 4 ms.
INSTANTIATE_TEST_SUITE_P(Cases, HybridSlowStartThresholdTest,
                         ::testing::Values(ThresholdCase{40, 5000}, ThresholdCase{200, 16000},
                                           ThresholdCase{10, 4000}));

TEST(HybridSlowStartTest, SmallWindowDefersTheExitToTheNextSample) {
  HybridSlowStart hystart;
  const Delta min_rtt = Delta::FromMilliseconds(40);
  EXPECT_FALSE(RunRound(&hystart, Delta::FromMilliseconds(60), min_rtt, 15));
  EXPECT_TRUE(hystart.found());
  // The earlier verdict alone decides here: this sample adds no delay and the window is just 2
  // packets.
  EXPECT_TRUE(hystart.ShouldExitSlowStart(Delta::FromMilliseconds(40), min_rtt, 2));
}

TEST(HybridSlowStartTest, OnlyTheFirstEightSamplesOfARoundCount) {
  HybridSlowStart hystart;
  const Delta min_rtt = Delta::FromMilliseconds(40);
  EXPECT_FALSE(RunRound(&hystart, Delta::FromMilliseconds(40), min_rtt, 20));
  // A ninth sample, 60 ms over the minimum, comes too late to alter this round.
  EXPECT_FALSE(hystart.ShouldExitSlowStart(Delta::FromMilliseconds(100), min_rtt, 20));
  // A new round (started cleared) judges fresh samples.
  hystart.set_started(false);
  EXPECT_TRUE(RunRound(&hystart, Delta::FromMilliseconds(100), min_rtt, 20));
  hystart.Restart();
  EXPECT_FALSE(hystart.found());
}

}  // namespace
}  // namespace quaro::kvt::test
