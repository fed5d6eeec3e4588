/*
 * Checks how RttStats turns raw send deltas and acknowledgement delays into the latest, smoothed,
 * minimum and recent minimum RTT and the mean deviation. Each test feeds UpdateRtt a few samples
 * with explicit times, so no clock is involved and the expected values can be worked out by hand.
 * The order of the samples matters, since the first one seeds the averages that later ones are
 * blended into.
 */
#include "kvt/network/rtt_stats.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

Delta Us(int64_t us) { return Delta::FromMicroseconds(us); }
Time TimeAt(int64_t ms) { return Time::FromMilliseconds(ms); }

TEST(RttStatsTest, FirstSampleIsCorrectedByTheAckDelayAndSeedsTheDeviation) {
  RttStats rtt;
  // Before any sample, the initial RTT of 100 ms stands in for the smoothed one.
  EXPECT_EQ(rtt.SmoothedOrInitialRtt(), Ms(100));
  ASSERT_TRUE(rtt.UpdateRtt(Us(80000), Us(5000), TimeAt(1000)));
  EXPECT_EQ(rtt.latest_rtt(), Us(75000));
  EXPECT_EQ(rtt.min_rtt(), Us(75000));
  EXPECT_EQ(rtt.smoothed_rtt(), Us(75000));
  EXPECT_EQ(rtt.recent_min_rtt(), Us(75000));
  // Half the sample, truncated to whole milliseconds.
  EXPECT_EQ(rtt.mean_deviation(), Us(37000));
  EXPECT_EQ(rtt.last_update_time(), TimeAt(1000));
  EXPECT_EQ(rtt.SmoothedOrInitialRtt(), Us(75000));
}

TEST(RttStatsTest, LaterSamplesAreSmoothedAndTheMinimumTakesTheCorrectedSample) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(100), Delta::Zero(), TimeAt(1000));
  rtt.UpdateRtt(Ms(70), Ms(10), TimeAt(1100));
  EXPECT_EQ(rtt.latest_rtt(), Ms(60));
  EXPECT_EQ(rtt.min_rtt(), Ms(60));
  // The 40 ms are the distance of the new sample from the old smoothed RTT of 100 ms, so the
  // deviation has to be updated before the smoothed value. Measured against the new 95 ms it would
  // come to 46.25 ms.
  EXPECT_EQ(rtt.mean_deviation(), Us(47500));  // 0.25 * 40 ms + 0.75 * 50 ms
  EXPECT_EQ(rtt.smoothed_rtt(), Us(95000));    // 0.125 * 60 ms + 0.875 * 100 ms
}

TEST(RttStatsTest, AckDelayAsLargeAsTheDeltaIsIgnored) {
  RttStats rtt;
  // Subtracting the delay would leave 0 ms here and -30 ms for the next sample, so the raw delta
  // is used as it is.
  rtt.UpdateRtt(Ms(30), Ms(30), TimeAt(1000));
  EXPECT_EQ(rtt.latest_rtt(), Ms(30));
  rtt.UpdateRtt(Ms(20), Ms(50), TimeAt(1010));
  EXPECT_EQ(rtt.latest_rtt(), Ms(20));
}

TEST(RttStatsTest, InvalidSendDeltasChangeNothing) {
  LogCapture capture;
  for (const Delta send_delta : {Delta::Zero(), Us(-1), Delta::Infinite()}) {
    RttStats rtt;
    EXPECT_FALSE(rtt.UpdateRtt(send_delta, Delta::Zero(), TimeAt(1000)));
    EXPECT_EQ(rtt.smoothed_rtt(), Delta::Zero());
    EXPECT_EQ(rtt.min_rtt(), Delta::Zero());
    EXPECT_EQ(rtt.last_update_time(), Time::Zero());
  }
  ASSERT_EQ(capture.lines().size(), 3u);
  // This line belongs to the -1 us case, yet it prints 0.
  EXPECT_EQ(capture.lines()[1].second,
            "[KVT]Ignoring measured send_delta, because it's is either infinite, zero, or negative.  send_delta = 0");
}

TEST(RttStatsTest, NonPositiveInitialRttIsRefused) {
  LogCapture capture;
  RttStats rtt;
  rtt.set_initial_rtt(Delta::Zero());
  // The refused value leaves the default of 100 ms in place and logs one line.
  EXPECT_EQ(rtt.initial_rtt(), Ms(100));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], std::make_pair(2, std::string("[KVT]Attempt to set initial rtt to <= 0.")));
  rtt.set_initial_rtt(Ms(250));
  EXPECT_EQ(rtt.SmoothedOrInitialRtt(), Ms(250));
}

// Samples 50, 80, 70 and 90 ms at 1, 4, 7 and 11.5 s: the 50 ms minimum is 10.5 s old at the last one.
struct WindowCase {
  // False keeps the default windows, under which the 50 ms minimum does not expire.
  bool path_windows;
  Delta expected_recent_min;
};

class RttStatsWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(RttStatsWindowTest, OldMinimumGivesWayToTheNewerHalfOnlyWithFiniteWindows) {
  RttStats rtt;
  if (GetParam().path_windows) {
    rtt.set_recent_min_rtt_window(Delta::FromSeconds(10));
    rtt.set_half_window(Delta::FromSeconds(5));
    rtt.set_quarter_window(Us(2500000));
  }
  rtt.UpdateRtt(Ms(50), Delta::Zero(), TimeAt(1000));
  rtt.UpdateRtt(Ms(80), Delta::Zero(), TimeAt(4000));
  rtt.UpdateRtt(Ms(70), Delta::Zero(), TimeAt(7000));
  EXPECT_EQ(rtt.recent_min_rtt(), Ms(50));
  rtt.UpdateRtt(Ms(90), Delta::Zero(), TimeAt(11500));
  // With the 10 s window the 50 ms sample is too old. The 70 ms sample is only 4.5 s old and
  // replaces it, ahead of the current 90 ms.
  EXPECT_EQ(rtt.recent_min_rtt(), GetParam().expected_recent_min);
  EXPECT_EQ(rtt.min_rtt(), Ms(50));
}

INSTANTIATE_TEST_SUITE_P(Windows, RttStatsWindowTest,
                         testing::Values(WindowCase{false, Ms(50)}, WindowCase{true, Ms(70)}));

TEST(RttStatsTest, NewRecentMinimumIsTakenFromTheNextSamplesEvenWhenLarger) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(20), Delta::Zero(), TimeAt(1000));
  // The next three samples decide the new value. The old 20 ms stays in force until the third
  // arrives; then the smallest of 60, 40 and 50 ms takes over. The overall minimum is not
  // affected.
  rtt.SampleNewRecentMinRtt(3);
  rtt.UpdateRtt(Ms(60), Delta::Zero(), TimeAt(1100));
  rtt.UpdateRtt(Ms(40), Delta::Zero(), TimeAt(1200));
  EXPECT_EQ(rtt.recent_min_rtt(), Ms(20));
  rtt.UpdateRtt(Ms(50), Delta::Zero(), TimeAt(1300));
  EXPECT_EQ(rtt.recent_min_rtt(), Ms(40));
  EXPECT_EQ(rtt.min_rtt(), Ms(20));
}

TEST(RttStatsTest, ExpiringSmoothedMetricsCoversTheLatestSample) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(100), Delta::Zero(), TimeAt(1000));
  rtt.UpdateRtt(Ms(420), Delta::Zero(), TimeAt(1100));
  // smoothed 140 ms, deviation 117.5 ms, latest 420 ms.
  ASSERT_EQ(rtt.smoothed_rtt(), Ms(140));
  rtt.ExpireSmoothedMetrics();
  // The distance between smoothed and latest RTT, 420 - 140 = 280 ms, exceeds the old deviation.
  // It has to be taken before the smoothed value is raised to 420 ms, or it would be 0.
  EXPECT_EQ(rtt.mean_deviation(), Ms(280));
  EXPECT_EQ(rtt.smoothed_rtt(), Ms(420));
}

}  // namespace
}  // namespace quaro::kvt::test
