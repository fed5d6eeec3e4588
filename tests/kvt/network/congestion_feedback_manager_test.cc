/*
 * Checks when congestion feedback is sent, resent after a loss and accepted from the peer, and how
 * its size is predicted. Tests pass explicit times to the manager, so no waiting is involved;
 * frames it sends by itself reach the recording delegate, while frames composed directly are
 * returned to the caller. Timing limits are probed on both sides, at the last allowed millisecond
 * and the one after.
 */
#include "kvt/network/congestion_feedback_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class FeedbackRecordingDelegate : public CongestionFeedbackManager::Delegate {
 public:
  void OnComposedCongestionFeedback(Time now, CongestionFeedbackFrame frame) override {
    times.push_back(now);
    frames.push_back(frame);
  }
  std::vector<Time> times;
  std::vector<CongestionFeedbackFrame> frames;
};

class CongestionFeedbackManagerTest : public testing::Test {
 protected:
  Time At(int64_t ms) const { return start_ + Ms(ms); }

  FakeClock clock_;
  Time start_ = clock_.Now();
  ConnectionStats stats_;
  FeedbackRecordingDelegate delegate_;
  // Keeps pointers to the clock, delegate and statistics, so it is declared after them and
  // destroyed first.
  CongestionFeedbackManager manager_{&clock_, &delegate_, &stats_};
};

TEST_F(CongestionFeedbackManagerTest, SendsFeedbackOnceMoreThanIntervalPlusGraceHasPassed) {
  for (int64_t t = 0; t <= 1000; t += 50) manager_.MaybeGenerateCongestionFeedback(At(t));
  // 200 ms interval + 100 ms grace: the first after 300 ms, then 350 ms apart (ticks of 50 ms).
  ASSERT_EQ(delegate_.times.size(), 2u);
  EXPECT_EQ(delegate_.times[0], At(350));
  // At 650 ms exactly 300 ms have passed since the last feedback, which is not enough, so the 700
  // ms tick sends it.
  EXPECT_EQ(delegate_.times[1], At(700));
  EXPECT_EQ(delegate_.frames[0].feedback_clock_ms(), 350u);
}

TEST_F(CongestionFeedbackManagerTest, IntervalZeroOrInfiniteOrNoStatisticsStopFeedback) {
  manager_.set_interval(Delta::Zero());
  // Ten seconds without any grace would be long overdue at a normal interval, so only the interval
  // itself can hold feedback back.
  EXPECT_FALSE(manager_.IsTimeToSendCongestionFeedback(At(10000), Delta::Zero()));
  manager_.set_interval(Delta::Infinite());
  EXPECT_FALSE(manager_.IsTimeToSendCongestionFeedback(At(10000), Delta::Zero()));
  CongestionFeedbackManager without_stats(&clock_, &delegate_, nullptr);
  EXPECT_FALSE(without_stats.IsTimeToSendCongestionFeedback(At(10000), Delta::Zero()));
}

TEST_F(CongestionFeedbackManagerTest, OnlyTheNewestLostFeedbackIsResentAndOnlyWithin500Ms) {
  const CongestionFeedbackFrame older = manager_.ComposeCongestionFeedbackFrame(At(100));
  const CongestionFeedbackFrame newest = manager_.ComposeCongestionFeedbackFrame(At(400));
  // Only 400 ms old, so it is dropped for being superseded, not for its age.
  manager_.OnCongestionFeedbackLost(At(500), older);
  EXPECT_TRUE(delegate_.frames.empty());
  manager_.OnCongestionFeedbackLost(At(900), newest);
  ASSERT_EQ(delegate_.frames.size(), 1u);
  // Lost exactly 500 ms after it was composed, the frame is still resent, and it keeps its
  // original clock of 400 rather than 900.
  EXPECT_EQ(delegate_.frames[0].feedback_clock_ms(), 400u);
  manager_.OnCongestionFeedbackLost(At(901), newest);
  EXPECT_EQ(delegate_.frames.size(), 1u);
}

TEST_F(CongestionFeedbackManagerTest, PeerFeedbackCountsOnlyWhenNewerAndAgesOutAfterTwiceTheInterval) {
  ConnectionStats peer;
  const CongestionFeedbackFrame first(peer, 10, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)));
  const CongestionFeedbackFrame second(peer, 20, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)));
  EXPECT_TRUE(manager_.OnCongestionFeedbackReceived(At(100), second));
  EXPECT_FALSE(manager_.OnCongestionFeedbackReceived(At(150), first));
  // Age counts from the accepted frame at 100 ms, giving 100 + 2 * 200 = 500; the rejected frame
  // at 150 ms does not extend it.
  EXPECT_FALSE(manager_.IsPeerStatsOutdated(At(500)));
  EXPECT_TRUE(manager_.IsPeerStatsOutdated(At(501)));
  manager_.set_interval(Delta::FromSeconds(6));
  // Twice 6 s would be 12 s, yet the statistics age out after 10 s: the allowance is capped. The
  // new interval also applies to feedback that was received earlier.
  EXPECT_FALSE(manager_.IsPeerStatsOutdated(At(10100)));
  EXPECT_TRUE(manager_.IsPeerStatsOutdated(At(10101)));
}

TEST_F(CongestionFeedbackManagerTest, SizePredictionGrowsWithTheSendingStreams) {
  EXPECT_EQ(manager_.PredictSerializedSizeAtMost(), 20u);
  stats_.send_stream_stats.AddBytes(1, 100);
  stats_.send_stream_stats.AddBytes(2, 100);
  // Each of the two sending streams adds 4 bytes to the 20 predicted without streams.
  EXPECT_EQ(manager_.PredictSerializedSizeAtMost(), 28u);
  EXPECT_LE(manager_.ComposeCongestionFeedbackFrame(At(1)).SerializedSize(), manager_.PredictSerializedSizeAtMost());
}

}  // namespace
}  // namespace quaro::kvt::test
