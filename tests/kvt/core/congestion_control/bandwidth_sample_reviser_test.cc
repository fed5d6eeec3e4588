/*
 * Exercises the step that turns a raw bandwidth sample into the value a sender uses, and the
 * limiter that slows bandwidth growth. The fixture and the reviser share the statistics, the RTT
 * figures and the sender's maximum filter, so a test can change an input between samples and read
 * the filter afterwards. Samples that depend on earlier ones must run in the order given, as the
 * reviser remembers held-back values and past maxima. The limiter is tested alone, with explicit
 * times and flags.
 */
#include "kvt/core/congestion_control/bandwidth_sample_reviser.h"

#include <gtest/gtest.h>

#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using Time = time::Time;
using Reviser = BandwidthSampleReviser;

class BandwidthSampleReviserTest : public ::testing::Test {
 protected:
  BandwidthSampleReviserTest() : filter_(10, Bandwidth::Zero(), 0), reviser_(&stats_, &rtt_, &filter_) {
    RttStatsPeer::Set(&rtt_, Ms(50), Ms(50), Delta::Zero());
  }

  // Passes one value as both bandwidth arguments, so the result does not show which was used. Each
  // call moves on one round while now_ stays fixed.
  Bandwidth Sample(Bandwidth bandwidth, bool app_limited = false, uint32_t mode = Reviser::kProbeBw) {
    return reviser_.OnBandwidthSample(mode, app_limited, bandwidth, bandwidth, Bandwidth::Zero(),
                                      Bandwidth::Infinite(), round_++, now_, now_ - Ms(100));
  }

  ConnectionStats stats_;
  RttStats rtt_;
  Reviser::MaxBandwidthFilter filter_;
  Reviser reviser_;
  Time now_ = Time::FromMilliseconds(100000);
  uint64_t round_ = 1;
};

TEST_F(BandwidthSampleReviserTest, UsableSampleFeedsTheSenderFilter) {
  EXPECT_EQ(Kbps(2000), Sample(Kbps(2000)));
  EXPECT_EQ(Kbps(2000), filter_.GetBest());
  // A lower sample is returned but leaves the filter's best alone.
  EXPECT_EQ(Kbps(1500), Sample(Kbps(1500)));
  EXPECT_EQ(Kbps(2000), filter_.GetBest());
}

TEST_F(BandwidthSampleReviserTest, TinySampleIsRaisedToTheFloor) {
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(50000), Sample(Bandwidth::FromBitsPerSecond(20000)));
  // Replaces the default floor of 50 kbit/s, so the same 20 kbit/s sample now comes back as 80.
  reviser_.set_floor_bandwidth(Kbps(80));
  EXPECT_EQ(Kbps(80), Sample(Bandwidth::FromBitsPerSecond(20000)));
}

TEST_F(BandwidthSampleReviserTest, AppLimitedSampleOnlyRefreshesWhileTheRttStaysLow) {
  Sample(Kbps(2000));
  // Below the best and app-limited: the best is refreshed, not lowered.
  EXPECT_EQ(Kbps(2000), Sample(Kbps(500), true));
  // With the smoothed RTT 80 ms above the recent minimum the sample is not usable.
  RttStatsPeer::Set(&rtt_, Ms(130), Ms(130), Delta::Zero());
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(50));
  // Zero marks a sample that must not be used, in contrast to the refreshed 2000 returned at low
  // RTT.
  EXPECT_TRUE(Sample(Kbps(500), true).IsZero());
}

TEST_F(BandwidthSampleReviserTest, SamplesRightAfterAnAppLimitedOneAreHeldBack) {
  Sample(Kbps(2000));
  // The app-limited sample below the best is held back and the best refreshed.
  EXPECT_EQ(Kbps(2000), Sample(Kbps(1500), true));
  // The next, lower sample gives the held-back maximum instead; the one after counts as it is.
  EXPECT_EQ(Kbps(1500), Sample(Kbps(800)));
  // The held-back 1500 was used up by the sample of 800, so 700 is not raised.
  EXPECT_EQ(Kbps(700), Sample(Kbps(700)));
}

TEST_F(BandwidthSampleReviserTest, WithoutStatisticsTheRawSampleIsReturnedUnchanged) {
  Reviser bare(nullptr, &rtt_, &filter_);
  // The two bandwidths differ to show which is returned: the second, 15000. It also stays below
  // the 50000 floor, so neither flooring nor filtering takes place without statistics.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(15000),
            bare.OnBandwidthSample(Reviser::kStartup, false, Bandwidth::FromBitsPerSecond(20000),
                                   Bandwidth::FromBitsPerSecond(15000), Bandwidth::Zero(), Bandwidth::Infinite(), 1,
                                   now_, now_));
  EXPECT_TRUE(filter_.GetBest().IsZero());
}

TEST_F(BandwidthSampleReviserTest, EarlyCongestionLowersTheRevisersFilters) {
  Sample(Kbps(4000));
  // The reviser's own filters and the sender's filter both hold 4000, so both have to come down.
  // With either left alone, the old maximum could outlive the reset and hide the 1200 that
  // follows. round_ is already the round the next sample will use.
  reviser_.OnEarlyCongestionDetected(Kbps(1000), round_);
  filter_.Reset(Kbps(1000), round_);
  // The result filter no longer drags the sender filter back up to 4000.
  EXPECT_EQ(Kbps(1200), Sample(Kbps(1200)));
  EXPECT_EQ(Kbps(1200), filter_.GetBest());
}

// One point on the growth curve: the time since the limiter's first call and the bandwidth it then
// allows.
struct LimitCase {
  int64_t elapsed_ms;
  bool lossy;
  int64_t expected_kbps;  // of a 10000 kbit/s candidate over a 1000 kbit/s reference
};

class IncreaseLimiterTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(IncreaseLimiterTest, GrowthIsBoundedByTimeSinceTheLimitStarted) {
  Reviser::BandwidthIncreaseLimiter limiter;
  const Time start = Time::FromMilliseconds(100000);
  const float loss = GetParam().lossy ? 0.1f : 0.0f;
  auto limit = [&](Time now) {
    return limiter.IncreaseLimit(now, Kbps(10000), Kbps(1000), true, true, loss, loss, Ms(10), Ms(10), false, false);
  };
  // The first call also starts the limiter's clock, so it must come before the timed one. It
  // allows 1.15 times the reference without loss and 1.1 times with it.
  EXPECT_EQ(GetParam().lossy ? Kbps(1100) : Kbps(1150), limit(start));
  EXPECT_EQ(Kbps(GetParam().expected_kbps), limit(start + Ms(GetParam().elapsed_ms)));
}

// Without loss the limit reaches twice the reference by 1500 ms, still holds at exactly 2000 ms
// and is gone at 2001, where the full 10000 passes. With loss it climbs more slowly, through 1300
// and 1600, and reaches 2000 at 2500 ms.
INSTANTIATE_TEST_SUITE_P(Cases, IncreaseLimiterTest,
                         ::testing::Values(LimitCase{1000, false, 1500}, LimitCase{1500, false, 2000},
                                           LimitCase{2000, false, 2000}, LimitCase{2001, false, 10000},
                                           LimitCase{1000, true, 1300}, LimitCase{2000, true, 1600},
                                           LimitCase{2500, true, 2000}, LimitCase{3001, true, 10000}));

// Each of the first three calls breaks one condition: the first flag, the second flag, then the
// delays of 500 and 400 ms. The last call restores them all, so the disabled switch is what lets
// the candidate through.
TEST(IncreaseLimiterRulesTest, LimitAppliesOnlyWhileProbingALimitedPathWithAShortQueue) {
  Reviser::BandwidthIncreaseLimiter limiter;
  const Time now = Time::FromMilliseconds(100000);
  const Bandwidth candidate = Kbps(10000);
  const Bandwidth reference = Kbps(1000);
  EXPECT_EQ(candidate, limiter.IncreaseLimit(now, candidate, reference, false, true, 0, 0, Ms(0), Ms(0), false, false));
  EXPECT_EQ(candidate, limiter.IncreaseLimit(now, candidate, reference, true, false, 0, 0, Ms(0), Ms(0), false, false));
  EXPECT_EQ(candidate,
            limiter.IncreaseLimit(now, candidate, reference, true, true, 0, 0, Ms(500), Ms(400), false, false));
  limiter.set_enabled(false);
  EXPECT_EQ(candidate, limiter.IncreaseLimit(now, candidate, reference, true, true, 0, 0, Ms(0), Ms(0), false, false));
}

}  // namespace
}  // namespace quaro::kvt::test
