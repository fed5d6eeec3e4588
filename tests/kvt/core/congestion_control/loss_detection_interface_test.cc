/*
 * Checks how long a packet may stay unacknowledged before it counts as lost, and the factory that
 * builds a detection algorithm from its type. LossDelayTest plants the RTT values of a
 * LossDelayCase row straight into RttStats and compares the resulting delay. Another test leaves
 * RttStats without a sample, and the last covers the factory and the type names, including values
 * that name no algorithm.
 */
#include "kvt/core/congestion_control/loss_detection_interface.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/rtt_stats_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

struct LossDelayCase {
  int64_t smoothed_ms;
  int64_t latest_ms;
  int64_t deviation_ms;
  double multiplier;
  int64_t max_ms;
  int64_t expected_ms;
};

class LossDelayTest : public testing::TestWithParam<LossDelayCase> {};

TEST_P(LossDelayTest, IsTheLargerRttScaledPlusHalfTheDeviationWithinItsBounds) {
  const LossDelayCase& c = GetParam();
  RttStats rtt;
  RttStatsPeer::Set(&rtt, Ms(c.smoothed_ms), Ms(c.latest_ms), Ms(c.deviation_ms));
  EXPECT_EQ(LossDetectionInterface::LossDelay(rtt, c.multiplier, Ms(c.max_ms)), Ms(c.expected_ms));
}

// The latest RTT is the larger one in the first three rows: 120 x 2.0 + 10 / 2 = 245 ms, then 120
// x 1.0 + 5 = 125 ms. The third row also comes to 245 ms but is cut to its maximum of 100, and the
// last row's 2 ms is raised to a floor of 5.
INSTANTIATE_TEST_SUITE_P(Cases, LossDelayTest,
                         testing::Values(LossDelayCase{100, 120, 10, 2.0, 3000, 245},
                                         LossDelayCase{100, 120, 10, 1.0, 3000, 125},
                                         LossDelayCase{100, 120, 10, 2.0, 100, 100},
                                         LossDelayCase{1, 1, 0, 2.0, 3000, 5}));

TEST(LossDelayTest, FallsBackToTheInitialRttBeforeTheFirstSample) {
  const RttStats rtt;
  // With no deviation yet, 200 ms at a multiplier of 2.0 corresponds to an initial RTT of 100 ms.
  EXPECT_EQ(LossDetectionInterface::LossDelay(rtt, 2.0, Ms(3000)), Ms(200));
}

TEST(LossDetectionInterfaceTest, CreatesTheAlgorithmOfEachKnownType) {
  VirtualEventLoop loop;
  const auto sequence =
      LossDetectionInterface::Create(LossDetectionType::AdaptiveSequence, loop.clock(), Ms(3000), nullptr);
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->GetLossDetectionType(), LossDetectionType::AdaptiveSequence);
  const auto time = LossDetectionInterface::Create(LossDetectionType::AdaptiveTime, loop.clock(), Ms(3000), nullptr);
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->GetLossDetectionType(), LossDetectionType::AdaptiveTime);
  // A type without an algorithm yields null, so a caller has to check the result before using it.
  EXPECT_EQ(LossDetectionInterface::Create(static_cast<LossDetectionType>(2), loop.clock(), Ms(3000), nullptr), nullptr);
  EXPECT_EQ(LossDetectionTypeToString(LossDetectionType::AdaptiveSequence), "AdaptiveSequence");
  EXPECT_EQ(LossDetectionTypeToString(LossDetectionType::AdaptiveTime), "AdaptiveTime");
  EXPECT_EQ(LossDetectionTypeToString(static_cast<LossDetectionType>(7)), "unknown type");
}

}  // namespace
}  // namespace quaro::kvt::test
