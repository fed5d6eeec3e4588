/*
 * Checks when queueing delay is judged to be a bandwidth limit, how that judgement fades, and
 * which circumstances excuse the delay. The fixture starts from figures that report a limit on the
 * first update, and each test changes some of them before or between updates. The detector carries
 * its state from one update to the next, so the order and times of the updates matter.
 */
#include "kvt/network/bandwidth_limit_detector.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

const Bandwidth kEstimate = Bandwidth::FromBitsPerSecond(2000000);

class BandwidthLimitDetectorTest : public testing::Test {
 protected:
  BandwidthLimitDetectorTest() {
    RttStatsPeer::Set(&rtt_, Ms(150), Ms(150), Ms(5));
    RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(50));
    stats_.smoothed_queueing_delay = Ms(50);
    stats_.uplink_jitter.p95 = 80;
    stats_.loss_ratio = 0.01f;
  }
  void Update(int64_t at_ms, bool slow_start = false) {
    detector_.Update(kStart + Ms(at_ms), kEstimate, slow_start, stats_, rtt_);
  }

  RttStats rtt_;
  ConnectionStats stats_;
  BandwidthLimitDetector detector_;
};

TEST_F(BandwidthLimitDetectorTest, QueueingDelayWithoutExcuseLimitsThenLastsThenClears) {
  Update(0);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kLimitedNow);
  // The low delay does not clear the limit at once: it still stands at 900 ms, has become
  // kLimitedLong at 1100 ms and is gone at 2100 ms.
  stats_.smoothed_queueing_delay = Ms(10);
  Update(900);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kLimitedNow);
  Update(1100);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kLimitedLong);
  EXPECT_TRUE(detector_.in_limit());
  Update(2100);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kNone);
}

TEST_F(BandwidthLimitDetectorTest, LossyLimitClearsOnlyAfterThreeSecondsWithLowDelay) {
  Update(0);
  stats_.loss_ratio = 0.1f;
  // At 10% loss, 35 ms of delay still holds the limit after 3100 ms; a drop to 20 ms ends it at
  // the next update.
  stats_.smoothed_queueing_delay = Ms(35);
  Update(3100);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kLimitedLong);
  stats_.smoothed_queueing_delay = Ms(20);
  Update(3200);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kNone);
}

struct ExcuseCase {
  const char* name;
  bool slow_start;
  uint32_t delay_figure_ms;
  int32_t uplink_p95;
  int64_t smoothed_rtt_ms;
};

class BandwidthLimitExcuseTest : public BandwidthLimitDetectorTest, public testing::WithParamInterface<ExcuseCase> {};

TEST_P(BandwidthLimitExcuseTest, ExplainedQueueingDelayIsNoLimit) {
  const ExcuseCase& c = GetParam();
  stats_.loss_accumulated_delay_ms = c.delay_figure_ms;
  stats_.uplink_jitter.p95 = c.uplink_p95;
  RttStatsPeer::Set(&rtt_, Ms(c.smoothed_rtt_ms), Ms(c.smoothed_rtt_ms), Ms(5));
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(50));
  Update(0, c.slow_start);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kNone) << c.name;
}

// The first row keeps the fixture's jitter and RTT, so slow start must excuse it; the last has an
// RTT only 40 ms above the 50 ms minimum, not 100 ms.
INSTANTIATE_TEST_SUITE_P(Excuses, BandwidthLimitExcuseTest,
                         testing::Values(ExcuseCase{"slow start", true, 20, 80, 150},
                                         ExcuseCase{"quiet link", false, 15, 50, 150},
                                         ExcuseCase{"rtt near its minimum", false, 20, 80, 90}));

TEST_F(BandwidthLimitDetectorTest, AnUnreachedApplicationMaximumIsNoExcuse) {
  RttStatsPeer::Set(&rtt_, Ms(90), Ms(90), Ms(5));
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(50));
  // The RTT is as close to its minimum as in the last excuse case, but this maximum lies above the
  // 2 Mbit/s estimate, so the limit is reported.
  detector_.set_application_max_rate(Bandwidth::FromBitsPerSecond(5000000));
  Update(0);
  EXPECT_EQ(detector_.state(), BandwidthLimitDetector::kLimitedNow);
}

}  // namespace
}  // namespace quaro::kvt::test
