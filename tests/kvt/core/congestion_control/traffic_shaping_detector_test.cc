/*
 * Feeds the detector rate samples on a hand-driven clock and checks how they turn into a shaping
 * estimate. Samples go into a histogram of rate buckets in batches of 31; once enough are counted,
 * for which a long-term rate is needed, the detector starts to return a finite rate, and infinite
 * means no estimate. The fixture's Feed advances the clock and the detector together, so expiry
 * can be tested by moving now_ alone.
 */
#include "kvt/core/congestion_control/traffic_shaping_detector.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {

class TrafficShapingDetectorPeer {
 public:
  static const std::vector<int32_t>& histogram(const TrafficShapingDetector& detector) {
    return detector.histogram_q30_;
  }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

// Below 200 kbit/s a bucket is 10 wide, so 199 falls into 19. From there it is 50 wide: 20 + (1000
// - 200) / 50 = 36. Rates beyond the last bucket, and negative ones, land in bucket 500.
TEST(TrafficShapingBucketTest, RatesMapToTenThenFiftyKbpsBuckets) {
  EXPECT_EQ(15u, TrafficShapingDetector::BucketOf(150));
  EXPECT_EQ(19u, TrafficShapingDetector::BucketOf(199));
  EXPECT_EQ(20u, TrafficShapingDetector::BucketOf(200));
  EXPECT_EQ(36u, TrafficShapingDetector::BucketOf(1000));
  EXPECT_EQ(500u, TrafficShapingDetector::BucketOf(24200));
  EXPECT_EQ(500u, TrafficShapingDetector::BucketOf(100000));
  EXPECT_EQ(500u, TrafficShapingDetector::BucketOf(-20));
}

class TrafficShapingDetectorTest : public ::testing::Test {
 protected:
  // A detector starts out disabled and would return infinite for every sample.
  TrafficShapingDetectorTest() { detector_.set_enabled(true); }

  // |count| queueing samples of |kbps|, 10 ms apart, with a long-term rate of |long_term_kbps|.
  Bandwidth Feed(int count, int64_t kbps, int64_t long_term_kbps) {
    // Returns the answer to the last sample only; with a count of 0 it stays infinite.
    Bandwidth estimate = Bandwidth::Infinite();
    for (int i = 0; i < count; ++i) {
      now_ += Delta::FromMilliseconds(10);
      estimate = detector_.UpdateShapingSample(Kbps(kbps), Kbps(long_term_kbps), false, now_);
    }
    return estimate;
  }

  TrafficShapingDetector detector_;
  Time now_ = Time::FromMilliseconds(100000);
};

TEST_F(TrafficShapingDetectorTest, FirstBatchPutsTheWholeMassIntoOneBucket) {
  Feed(31, 150, 0);
  const std::vector<int32_t>& histogram = TrafficShapingDetectorPeer::histogram(detector_);
  // 64 bits wide, so that a histogram with too much mass shows up as a wrong sum instead of
  // overflowing.
  int64_t total = 0;
  for (int32_t value : histogram) total += value;
  EXPECT_EQ(int64_t{1} << 30, total);
  EXPECT_EQ(int64_t{1} << 30, histogram[15]);
}

TEST_F(TrafficShapingDetectorTest, WithoutALongTermSampleEstimatingNeverStarts) {
  // 2000 samples are far more than the 530 that suffice with a long-term rate of 1120.
  EXPECT_TRUE(Feed(2000, 150, 0).IsInfinite());
  EXPECT_FALSE(detector_.initialized());
}

struct ShapingCase {
  int64_t kbps;
  int64_t estimate_kbps;
};

class ShapingEstimateTest : public TrafficShapingDetectorTest, public ::testing::WithParamInterface<ShapingCase> {};

TEST_P(ShapingEstimateTest, ClusteredQueueingRatesGiveTheBandsRate) {
  // A long-term maximum of 1120 kbit/s requires 530 counted samples: the 18th batch estimates.
  const Bandwidth before = Feed(17 * 31, GetParam().kbps, 1120);
  EXPECT_EQ(530u, detector_.required_initial_count());
  EXPECT_TRUE(before.IsInfinite());
  EXPECT_EQ(Kbps(GetParam().estimate_kbps), Feed(31, GetParam().kbps, 1120));
}

// The estimate comes from the bucket, not the exact rate: 150 lies in the bucket from 150 to 160,
// 1000 in the one from 1000 to 1050.
INSTANTIATE_TEST_SUITE_P(Cases, ShapingEstimateTest,
                         ::testing::Values(ShapingCase{150, 160}, ShapingCase{1000, 1025}));

TEST_F(TrafficShapingDetectorTest, EstimateExpiresWithoutQueueingSamplesAndTheDetectorResets) {
  Feed(18 * 31, 1000, 1120);
  ASSERT_FALSE(detector_.shaping_estimate().IsInfinite());
  // Nine seconds drop the estimate but leave the detector initialized, so a single batch restores
  // it below; 61 seconds also clear the initialized state.
  now_ += Delta::FromSeconds(9);
  EXPECT_TRUE(detector_.UpdateShapingSample(Bandwidth::Infinite(), Bandwidth::Zero(), false, now_).IsInfinite());
  EXPECT_TRUE(detector_.initialized());
  // An app-limited sender keeps the estimate alive.
  Feed(31, 1000, 1120);
  ASSERT_FALSE(detector_.shaping_estimate().IsInfinite());
  now_ += Delta::FromSeconds(61);
  detector_.UpdateShapingSample(Bandwidth::Infinite(), Bandwidth::Zero(), false, now_);
  EXPECT_FALSE(detector_.initialized());
}

TEST(TrafficShapingDisabledTest, DisabledDetectorReturnsInfinite) {
  TrafficShapingDetector detector;
  EXPECT_TRUE(detector.UpdateShapingSample(Kbps(100), Kbps(1000), false, Time::FromMilliseconds(1)).IsInfinite());
  EXPECT_EQ(0u, detector.required_initial_count());
}

}  // namespace
}  // namespace quaro::kvt::test
