#include "kvt/network/loss_differentiation_algorithm.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {

class LossDifferentiationAlgorithmPeer {
 public:
  static uint8_t congestion_history(const LossDifferentiationAlgorithm& lda) { return lda.congestion_history_; }
  static uint8_t random_history(const LossDifferentiationAlgorithm& lda) { return lda.random_history_; }
  static float min_rtt(const LossDifferentiationAlgorithm& lda) { return lda.min_rtt_; }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;
using NetStats = LossDifferentiationAlgorithm::NetStats;
using Peer = LossDifferentiationAlgorithmPeer;

Time At(int64_t ms) { return Time::FromMilliseconds(100000 + ms); }

// Plenty of traffic with steady delays, loss rate |loss| and burst loss rate |burst_loss|.
NetStats Interval(float loss, float burst_loss, int32_t bursts) {
  NetStats stats;
  stats.loss_rate = loss;
  stats.burst_loss_rate = burst_loss;
  stats.rtt = 100;
  stats.jitter = 10;
  stats.most_often_burst_count = bursts;
  stats.sent_packet_count = 500;
  stats.sent_bitrate = 1000;
  return stats;
}

// Raises jitter and RTT 30 ms above their minimums, so delays count as grown (not as high).
NetStats WithGrownDelays(NetStats stats) {
  stats.rtt += 30;
  stats.jitter += 30;
  return stats;
}

TEST(LossDifferentiationAlgorithmTest, ConcentratedLossWithFewBurstsIsCongestion) {
  LossDifferentiationAlgorithm lda;
  lda.Update(Interval(0, 0, 0), At(0));  // sets the minimums
  // Loss rate 0.3, burst share 0.8, bursts 2.
  lda.Update(Interval(0.3f, 0.24f, 2), At(1000));
  EXPECT_EQ(Peer::congestion_history(lda), 0b1);
  EXPECT_TRUE(lda.IsLikelyCongestLoss());
  EXPECT_EQ(lda.CurrentLossType(), 1);
}

TEST(LossDifferentiationAlgorithmTest, LightTrafficTurnsAGuessIntoNoCongestion) {
  LossDifferentiationAlgorithm lda;
  lda.Update(Interval(0, 0, 0), At(0));
  NetStats light = Interval(0.3f, 0.24f, 2);
  light.sent_bitrate = 50;
  lda.Update(light, At(1000));
  EXPECT_EQ(Peer::congestion_history(lda), 0);
  // The same interval with traffic policing, or after a jump of the loss rate, is congestion.
  light.traffic_policing_detected = true;
  lda.Update(light, At(2000));
  EXPECT_EQ(Peer::congestion_history(lda) & 1, 1);
  LossDifferentiationAlgorithm boosted;
  NetStats jump = light;
  jump.traffic_policing_detected = false;
  jump.loss_rate = 0.7f;
  jump.burst_loss_rate = 0.07f;
  boosted.Update(jump, At(0));
  EXPECT_EQ(Peer::congestion_history(boosted), 1);
}

TEST(LossDifferentiationAlgorithmTest, TwoRandomIntervalsWithoutCongestionMakeRandomLoss) {
  LossDifferentiationAlgorithm lda;
  // Spread-out loss at steady delays: random.
  lda.Update(Interval(0.03f, 0.005f, 1), At(0));
  EXPECT_EQ(Peer::random_history(lda), 0b1);
  EXPECT_EQ(lda.CurrentLossType(), 0);
  EXPECT_EQ(lda.LatestLossType(), 0);
  lda.Update(Interval(0.03f, 0.005f, 1), At(1000));
  EXPECT_EQ(Peer::random_history(lda), 0b11);
  EXPECT_TRUE(lda.IsLikelyRandomLoss());
  EXPECT_EQ(lda.CurrentLossType(), 2);
  EXPECT_EQ(lda.LatestLossType(), 2);
  // A loss-free interval is neither; random loss is still likely from the history.
  lda.Update(Interval(0, 0, 0), At(2000));
  EXPECT_EQ(lda.CurrentLossType(), 2);
  EXPECT_EQ(lda.LatestLossType(), 0);
  lda.Reset();
  EXPECT_EQ(lda.CurrentLossType(), 0);
  EXPECT_EQ(lda.LatestLossType(), 1);
}

TEST(LossDifferentiationAlgorithmTest, GrownDelaysMakeModerateBurstyLossCongestion) {
  LossDifferentiationAlgorithm lda;
  lda.Update(Interval(0, 0, 0), At(0));
  // 0.05 < loss < 0.1 with burst share 0.5, bursts 2 and delays 30 ms up.
  lda.Update(WithGrownDelays(Interval(0.08f, 0.04f, 2)), At(1000));
  EXPECT_EQ(Peer::congestion_history(lda), 0b1);
  EXPECT_FLOAT_EQ(lda.jitter_diverge(), 30.0f);
  // With steady delays it is random instead.
  LossDifferentiationAlgorithm steady;
  steady.Update(Interval(0, 0, 0), At(0));
  steady.Update(Interval(0.08f, 0.04f, 2), At(1000));
  EXPECT_EQ(Peer::congestion_history(steady), 0);
  EXPECT_EQ(Peer::random_history(steady), 0b1);
}

// Loss at a delay |queue_ms| above a 60 ms minimum RTT, with steady jitter and spread-out losses.
NetStats QueueInterval(float loss, float queue_ms) {
  NetStats stats = Interval(loss, loss / 10, 1);
  stats.rtt = 60 + queue_ms;
  return stats;
}

struct QueueCase {
  float queue_ms;
  float loss;
  uint8_t loss_type;  // after three intervals
};

class LossDifferentiationQueueTest : public testing::TestWithParam<QueueCase> {};

TEST_P(LossDifferentiationQueueTest, LossAtAStandingQueueIsCongestionAndLossWithoutOneIsRandom) {
  const QueueCase& c = GetParam();
  LossDifferentiationAlgorithm lda;
  lda.Update(QueueInterval(0, 0), At(0));  // the minimum RTT: 60 ms
  for (int i = 1; i <= 3; ++i) lda.Update(QueueInterval(c.loss, c.queue_ms), At(1000 * i));
  EXPECT_EQ(lda.CurrentLossType(), c.loss_type);
}

// A queue counts from 25 % of the minimum RTT (15 ms here), whatever the loss rate: a
// bandwidth probe's quarter of a bandwidth-delay product stays below it.
INSTANTIATE_TEST_SUITE_P(Cases, LossDifferentiationQueueTest,
                         testing::Values(QueueCase{0, 0.01f, 2}, QueueCase{5, 0.05f, 2}, QueueCase{14, 0.05f, 2},
                                         QueueCase{16, 0.01f, 1}, QueueCase{30, 0.005f, 1},
                                         QueueCase{45, 0.04f, 1}));

// The RTT the path measured as it declared the losses decides, not the RTT of the moment: a
// loss-based sender's overflows fall at a full queue though its RTT may be back at the floor
// when the interval ends, and random losses fall anywhere though a bandwidth probe may just
// have raised the RTT.
struct LossRttCase {
  const char* name;
  float rtt_ms;       // the RTT of the moment
  float loss_rtt_ms;  // at the losses
  uint8_t loss_type;
};

class LossDifferentiationLossRttTest : public testing::TestWithParam<LossRttCase> {};

TEST_P(LossDifferentiationLossRttTest, TheRttAtTheLossesTellsAQueueOverflowFromRandomLoss) {
  const LossRttCase& c = GetParam();
  LossDifferentiationAlgorithm lda;
  lda.Update(QueueInterval(0, 0), At(0));  // the minimum RTT: 60 ms
  for (int i = 1; i <= 3; ++i) {
    NetStats stats = QueueInterval(0.02f, c.rtt_ms - 60);
    stats.loss_rtt = c.loss_rtt_ms;
    lda.Update(stats, At(1000 * i));
  }
  EXPECT_EQ(lda.CurrentLossType(), c.loss_type);
}

TEST(LossDifferentiationAlgorithmTest, TheFirstIntervalWithLossesAlsoTakesTheSmoothedRtt) {
  LossDifferentiationAlgorithm lda;
  lda.Update(QueueInterval(0, 0), At(0));  // the minimum RTT: 60 ms, no losses yet
  // A slow start's overshoot: 20 % lost with a full queue of 30 ms, declared with RTT samples
  // of packets sent before it filled.
  NetStats overshoot = QueueInterval(0.2f, 30);
  overshoot.loss_rtt = 62;
  lda.Update(overshoot, At(1000));
  EXPECT_EQ(Peer::congestion_history(lda), 0b1);
  // Later intervals go by the RTT at the losses alone (a probe's peak does not make a queue).
  NetStats random = QueueInterval(0.05f, 30);
  random.loss_rtt = 62;
  lda.Update(random, At(2000));
  EXPECT_EQ(Peer::random_history(lda), 0b1);
}

// Once loss is labelled random, a queue counts from 40 % of the minimum RTT: the short queue the
// sender keeps then, with its probes above it, stays random; a fuller one is still congestion.
TEST(LossDifferentiationAlgorithmTest, OnceLabelledRandomTheQueueTestTakesAWiderMargin) {
  const auto after = [](float first_loss_rtt_ms, float then_loss_rtt_ms) {
    LossDifferentiationAlgorithm lda;
    lda.Update(QueueInterval(0, 0), At(0));  // the minimum RTT: 60 ms
    for (int i = 1; i <= 2; ++i) {
      NetStats stats = QueueInterval(0.05f, 0);
      stats.loss_rtt = first_loss_rtt_ms;
      lda.Update(stats, At(1000 * i));
    }
    NetStats stats = QueueInterval(0.05f, 0);
    stats.loss_rtt = then_loss_rtt_ms;
    lda.Update(stats, At(3000));
    return lda.CurrentLossType();
  };
  EXPECT_EQ(after(65, 80), 2);  // 20 ms: random, kept
  EXPECT_EQ(after(65, 86), 1);  // 26 ms: the queue overflows
  EXPECT_EQ(after(80, 80), 1);  // never random: 20 ms is a queue
}

INSTANTIATE_TEST_SUITE_P(Cases, LossDifferentiationLossRttTest,
                         testing::Values(LossRttCase{"OverflowAfterTheQueueDrained", 62, 90, 1},
                                         LossRttCase{"RandomLossAtAProbePeak", 85, 64, 2},
                                         LossRttCase{"RandomLossWithoutAQueue", 62, 62, 2}),
                         [](const testing::TestParamInfo<LossRttCase>& info) { return info.param.name; });

TEST(LossDifferentiationAlgorithmTest, SmoothedLossAtTheRandomLimitIsCongestion) {
  LossDifferentiationAlgorithm lda;
  lda.set_max_random_loss_rate(0.01f);
  lda.Update(Interval(0.03f, 0.005f, 1), At(0));
  EXPECT_EQ(Peer::congestion_history(lda), 1);
  EXPECT_EQ(Peer::random_history(lda), 0);
}

class LossDifferentiationStatsTest : public testing::Test {
 protected:
  LossDifferentiationStatsTest() {
    RttStatsPeer::Set(&rtt_, Ms(100), Ms(100), Ms(2));
    stats_.uplink_jitter.smoothed = 10;
    stats_.loss_ratio = 0.03f;
    stats_.burst_loss_ratio = 0.005f;
    stats_.most_often_burst_count = 1;
    stats_.packet_count = 500;
    stats_.bytes_sent_rate = 1000000;
  }

  RttStats rtt_;
  ConnectionStats stats_;
  LossDifferentiationAlgorithm lda_;
};

TEST_F(LossDifferentiationStatsTest, ClassifiesFromHalfASecondAfterTheFirstStatisticsAndThenAtMostOncePerHalfSecond) {
  lda_.Update(At(0), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0);
  EXPECT_FLOAT_EQ(Peer::min_rtt(lda_), 100.0f);
  lda_.Update(At(500), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0);
  lda_.Update(At(501), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0b1);
  lda_.Update(At(1001), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0b1);
  // Two random intervals in a row: the sender is told a second after the first statistics.
  lda_.Update(At(1002), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0b11);
  EXPECT_EQ(lda_.CurrentLossType(), 2);
}

TEST_F(LossDifferentiationStatsTest, LossesRecordedAtAFullQueueAreCongestionForTwoIntervals) {
  lda_.Update(At(0), stats_, rtt_);
  // Three packets lost while the queue held 60 ms, though the RTT is back at 100 ms by now.
  for (int i = 0; i < 3; ++i) lda_.OnPacketLost(Ms(160));
  lda_.Update(At(600), stats_, rtt_);
  EXPECT_EQ(Peer::congestion_history(lda_), 0b1);
  // The next interval's losses at the floor: the recorded ones still weigh in (a median of 130 ms).
  for (int i = 0; i < 3; ++i) lda_.OnPacketLost(Ms(100));
  lda_.Update(At(1200), stats_, rtt_);
  EXPECT_EQ(Peer::congestion_history(lda_), 0b11);
  // Then they have aged out.
  for (int i = 0; i < 3; ++i) lda_.OnPacketLost(Ms(100));
  lda_.Update(At(1800), stats_, rtt_);
  EXPECT_EQ(Peer::congestion_history(lda_), 0b110);
  EXPECT_EQ(Peer::random_history(lda_), 0b1);
}

TEST_F(LossDifferentiationStatsTest, NeedsJitterLossAndBurstFigures) {
  stats_.burst_loss_ratio.reset();
  lda_.Update(At(0), stats_, rtt_);
  lda_.Update(At(2000), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0);
  // The RTT jitter stands in for a missing uplink jitter.
  stats_.burst_loss_ratio = 0.005f;
  stats_.uplink_jitter.smoothed.reset();
  stats_.rtt_jitter.smoothed = 10;
  lda_.Update(At(4000), stats_, rtt_);
  EXPECT_EQ(Peer::random_history(lda_), 0b1);
}

TEST_F(LossDifferentiationStatsTest, AStandingQueueKeepsTheMinimumAndItsLossIsCongestion) {
  lda_.Update(At(0), stats_, rtt_);  // stable from now on
  // The sender keeps 40 ms of queue, steadily, for ten seconds; the samples' floor stays 100 ms.
  RttStatsPeer::Set(&rtt_, Ms(140), Ms(140), Ms(2));
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(100));
  for (int64_t ms = 1100; ms <= 11000; ms += 1100) lda_.Update(At(ms), stats_, rtt_);
  EXPECT_FLOAT_EQ(Peer::min_rtt(lda_), 100.0f);
  // 3 % loss at steady jitter: the queue's, not random.
  EXPECT_EQ(Peer::random_history(lda_), 0);
  EXPECT_EQ(lda_.CurrentLossType(), 1);
}

TEST_F(LossDifferentiationStatsTest, ANewLongerRouteMovesTheMinimumToItsFloor) {
  LogCapture capture;
  lda_.Update(At(0), stats_, rtt_);  // stable from now on
  // A floor two minimum RTTs up may still be the sender's own queue: the minimum stays.
  RttStatsPeer::Set(&rtt_, Ms(300), Ms(300), Ms(2));
  lda_.Update(At(1500), stats_, rtt_);
  lda_.Update(At(3000), stats_, rtt_);
  EXPECT_FLOAT_EQ(Peer::min_rtt(lda_), 100.0f);
  // Further up, and steady for two seconds, it is a new route.
  RttStatsPeer::Set(&rtt_, Ms(355), Ms(350), Ms(2));
  lda_.Update(At(4500), stats_, rtt_);
  EXPECT_FLOAT_EQ(Peer::min_rtt(lda_), 350.0f);
  bool logged = false;
  for (const auto& [severity, text] : capture.lines()) {
    logged = logged || text.rfind("[KVT]Seems delay changed, Reset Min rtt from 100 to 350", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(LossDifferentiationStatsTest, AFewSamplesTakenDuringAStallDoNotMakeRandomLossAQueues) {
  lda_.Update(At(0), stats_, rtt_);
  // Ten losses at the floor, three more declared while the host stalled for 300 ms.
  for (int i = 0; i < 10; ++i) lda_.OnPacketLost(Ms(101));
  for (int i = 0; i < 3; ++i) lda_.OnPacketLost(Ms(400));
  lda_.Update(At(600), stats_, rtt_);
  EXPECT_EQ(Peer::congestion_history(lda_), 0);
  EXPECT_EQ(Peer::random_history(lda_), 0b1);
}

}  // namespace
}  // namespace quaro::kvt::test
