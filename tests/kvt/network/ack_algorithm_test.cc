#include "kvt/network/ack_algorithm.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/base/kvt_config.h"
#include "kvt/network/ack_collector.h"
#include "kvt/network/enormous_ack_delay_algorithm.h"
#include "kvt/network/pps_based_ack_delay_algorithm.h"
#include "kvt/network/rtt_based_ack_delay_algorithm.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/fake_incoming_packet_stream.h"
#include "tests/kvt/network/rtt_stats_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class AckAlgorithmTest : public ::testing::Test {
 protected:
  AckAlgorithmTest()
      : collector_(alarm_.get(), loop_.clock(), nullptr, &incoming_, false, Delta::Zero()),
        policy_(&collector_, &stats_, &rtt_, loop_.Now()) {}

  // A busy path: many packets each way, ACKs a small share of what is sent.
  void MakeBusy() {
    stats_.retransmittable_packets_sent_rate = 500;
    stats_.retransmittable_packets_received_rate = 800;
    stats_.bytes_sent_rate = 10000000;
    stats_.ack_bytes_sent_rate = 100000;
    stats_.stats_interval = Ms(1000);
    stats_.packet_count = 1000;
  }
  // Peer feedback that qualifies the network.
  void MakeGoodFeedback() {
    stats_.peer_queueing_delay_ms = 5u;
    stats_.peer_bandwidth_estimate = Bandwidth::FromBitsPerSecond(10000000);
    stats_.peer_sending_rate = Bandwidth::FromBitsPerSecond(2000000);
    stats_.peer_loss_ratio = 0.0f;
    stats_.peer_uplink_jitter_p95 = 10u;
  }

  VirtualEventLoop loop_;
  std::unique_ptr<FakeAlarm> alarm_ = loop_.CreateAlarm();
  FakeIncomingPacketStream incoming_;
  ConnectionStats stats_;
  RttStats rtt_;
  AckCollector collector_;
  AckAlgorithm policy_;
};

TEST_F(AckAlgorithmTest, StartsWithPacketRateAlgorithmAndTenMsDelay) {
  EXPECT_EQ(Ms(10), collector_.ack_delay());
  EXPECT_FALSE(collector_.ack_ack_enabled());
  EXPECT_EQ(AckDelayAlgorithmType::kPpsBased, policy_.ack_delay_algorithm()->type());
}

TEST_F(AckAlgorithmTest, LightTrafficIsAcknowledgedAtOnceUnlessAckAckRaisesIt) {
  stats_.retransmittable_packets_sent_rate = 3;
  stats_.retransmittable_packets_received_rate = 3;
  policy_.set_enable_dynamic_ack_ack(false);
  policy_.CheckAckMode(loop_.Now());
  EXPECT_EQ(Delta::Zero(), collector_.ack_delay());
  policy_.SetDefaultAckAck(true);
  policy_.CheckAckMode(loop_.Now());
  EXPECT_EQ(Ms(10), collector_.ack_delay());
}

TEST_F(AckAlgorithmTest, RttBasedDelayIsAFifthOfTheRttWithinBounds) {
  RttBasedAckDelayAlgorithm algorithm;
  EXPECT_EQ(Ms(20), algorithm.EvaluateAckDelay(loop_.Now(), Ms(10), &stats_, rtt_));  // initial 100 ms
  RttStatsPeer::Set(&rtt_, Ms(200), Ms(200), Delta::Zero());
  EXPECT_EQ(Ms(25), algorithm.EvaluateAckDelay(loop_.Now(), Ms(10), &stats_, rtt_));
  RttStatsPeer::Set(&rtt_, Ms(10), Ms(10), Delta::Zero());
  EXPECT_EQ(Ms(5), algorithm.EvaluateAckDelay(loop_.Now(), Ms(10), &stats_, rtt_));
}

TEST_F(AckAlgorithmTest, ConfiguredDelayTypeReplacesTheAlgorithm) {
  RttStatsPeer::Set(&rtt_, Ms(200), Ms(200), Delta::Zero());
  KvtConfig config;
  config.enable_dynamic_ack_delay = false;
  config.ack_delay_type = AckDelayAlgorithmType::kRttBased;  // applied after the switch above
  config.enable_dynamic_ack_ack = false;
  policy_.SetFromConfig(config, loop_.Now());
  EXPECT_EQ(AckDelayAlgorithmType::kRttBased, policy_.ack_delay_algorithm()->type());
  EXPECT_EQ(Ms(25), collector_.ack_delay());
  // A type beyond the known ones leaves everything as it was.
  policy_.SetAckDelayAlgorithm(static_cast<AckDelayAlgorithmType>(3));
  EXPECT_EQ(AckDelayAlgorithmType::kRttBased, policy_.ack_delay_algorithm()->type());
}

TEST_F(AckAlgorithmTest, PacketRateDelayRisesWithQueueingAndHoldsForOneAndAHalfSeconds) {
  MakeBusy();
  PpsBasedAckDelayAlgorithm algorithm;
  RttStatsPeer::Set(&rtt_, Ms(300), Ms(300), Delta::Zero());
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(100));
  // ACKs are 1 % of the sent rate: below the 5 % that raises the delay.
  EXPECT_EQ(Ms(10), algorithm.EvaluateAckDelay(loop_.Now(), Ms(10), &stats_, rtt_));
  stats_.ack_bytes_sent_rate = 600000;
  // Raised: min(0.1 x 300 ms, max(20 ms, 20 ms)) = 20 ms.
  EXPECT_EQ(Ms(20), algorithm.EvaluateAckDelay(loop_.Now(), Ms(10), &stats_, rtt_));
  stats_.ack_bytes_sent_rate = 1000;
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(300));
  EXPECT_EQ(Ms(20), algorithm.EvaluateAckDelay(loop_.Now() + Ms(1500), Ms(10), &stats_, rtt_));
  EXPECT_EQ(Ms(10), algorithm.EvaluateAckDelay(loop_.Now() + Ms(3001), Ms(10), &stats_, rtt_));
}

TEST_F(AckAlgorithmTest, RaisedDelayEndsOneAndAHalfSecondsAfterTheLastBusyEvaluation) {
  MakeBusy();
  stats_.ack_bytes_sent_rate = 600000;
  RttStatsPeer::Set(&rtt_, Ms(300), Ms(300), Delta::Zero());
  RttStatsPeer::SetRecentMinRtt(&rtt_, Ms(100));
  policy_.set_enable_dynamic_ack_ack(false);
  policy_.CheckAckMode(loop_.Now());
  EXPECT_EQ(Ms(20), collector_.ack_delay());
  // Light traffic from now on, checked once a second: the raised delay is kept while held, and
  // the path acknowledges at once when the hold from the busy evaluation has ended.
  stats_.retransmittable_packets_sent_rate = 3;
  stats_.retransmittable_packets_received_rate = 3;
  stats_.bytes_sent_rate = 10000;
  stats_.ack_bytes_sent_rate = 100;
  const Delta expected[] = {Ms(20), Delta::Zero(), Delta::Zero(), Delta::Zero()};
  for (int second = 1; second <= 4; ++second) {
    policy_.MaybeUpdateAckMode(loop_.Now() + Ms(1000 * second));
    EXPECT_EQ(expected[second - 1], collector_.ack_delay()) << "after " << second << " s";
  }
}

TEST_F(AckAlgorithmTest, EnormousDelayStretchesOnlyFiveSecondsAfterCreation) {
  policy_.SetAckDelayAlgorithm(AckDelayAlgorithmType::kConst);
  policy_.set_enable_dynamic_ack_ack(false);
  const Time created = loop_.Now();
  policy_.SetEnormousAckDelay(true, created, IncomingReorderingTracker::kInOrder);
  ASSERT_TRUE(policy_.ack_delay_algorithm()->IsEnormousAckDelay());
  EXPECT_EQ(AckDelayAlgorithmType::kConst, policy_.ack_delay_algorithm()->type());
  policy_.CheckAckMode(created + Ms(4000));
  EXPECT_EQ(Ms(10), collector_.ack_delay());
  policy_.CheckAckMode(created + Ms(6000));
  EXPECT_EQ(Ms(80), collector_.ack_delay());
  // Gaps end the stretch and the policy re-evaluates at once.
  policy_.OnIncomingReorderStateChanged(created + Ms(6500), IncomingReorderingTracker::kGapsSeen);
  EXPECT_EQ(Ms(10), collector_.ack_delay());
  // In order again: the start time never moved, so it stretches at once.
  policy_.OnIncomingReorderStateChanged(created + Ms(7000), IncomingReorderingTracker::kInOrder);
  policy_.CheckAckMode(created + Ms(7000));
  EXPECT_EQ(Ms(80), collector_.ack_delay());
  // Unwrapping restores the source and re-evaluates.
  policy_.SetEnormousAckDelay(false, created + Ms(8000), IncomingReorderingTracker::kInOrder);
  EXPECT_FALSE(policy_.ack_delay_algorithm()->IsEnormousAckDelay());
  EXPECT_EQ(Ms(10), collector_.ack_delay());
}

TEST_F(AckAlgorithmTest, QualificationNeedsMoreThanFiveSecondsOfGoodSamples) {
  MakeBusy();
  MakeGoodFeedback();
  policy_.set_enable_dynamic_ack_ack(false);
  policy_.SetEnableDynamicAckFrequency(true);
  Time now = loop_.Now();
  // The first check only starts the run; exactly 5 s of good samples after it is not yet enough.
  for (int i = 0; i < 26; ++i) {
    now += Ms(200);
    policy_.MaybeUpdateAckMode(now);
  }
  EXPECT_FALSE(policy_.network_qualified());
  now += Ms(200);
  policy_.MaybeUpdateAckMode(now);
  EXPECT_TRUE(policy_.network_qualified());
  EXPECT_EQ(Ms(50), collector_.ack_delay());
  EXPECT_TRUE(collector_.ack_aggregation_when_piggybacking());

  // One bad sample (jitter) disqualifies and restarts the count.
  stats_.peer_uplink_jitter_p95 = 60u;
  now += Ms(200);
  policy_.MaybeUpdateAckMode(now);
  EXPECT_FALSE(policy_.network_qualified());
  stats_.peer_uplink_jitter_p95 = 10u;
  for (int i = 0; i < 25; ++i) {
    now += Ms(200);
    policy_.MaybeUpdateAckMode(now);
  }
  EXPECT_FALSE(policy_.network_qualified());
}

TEST_F(AckAlgorithmTest, AckAckFollowsLossAndAckShare) {
  MakeBusy();
  RttStatsPeer::Set(&rtt_, Ms(100), Ms(100), Delta::Zero());
  const Time now = loop_.Now();
  EXPECT_FALSE(policy_.ShouldEnableAckAck(now));  // no loss signal
  policy_.OnLossEvent(now);
  EXPECT_TRUE(collector_.ack_ack_enabled());  // ACKs are 1 % of the sent rate, below 20 %
  stats_.ack_bytes_sent_rate = 3000000;
  FakeSendAlgorithm sender;
  sender.estimate = Bandwidth::FromBitsPerSecond(13000000);
  EXPECT_FALSE(policy_.ShouldEnableAckAck(now));  // no sender yet
  policy_.set_send_algorithm(&sender);
  EXPECT_TRUE(policy_.ShouldEnableAckAck(now));  // estimate above 1.2 x sent rate
  sender.estimate = Bandwidth::FromBitsPerSecond(11000000);
  EXPECT_FALSE(policy_.ShouldEnableAckAck(now));
  EXPECT_FALSE(policy_.ShouldEnableAckAck(now + Ms(2000)));  // the loss signal has expired
}

TEST_F(AckAlgorithmTest, AckAckOnQuietOrUnmeasuredPaths) {
  MakeBusy();
  RttStatsPeer::Set(&rtt_, Ms(100), Ms(100), Delta::Zero());
  stats_.stats_interval = Delta::FromMicroseconds(500);  // below a millisecond: no rate
  EXPECT_TRUE(policy_.ShouldEnableAckAck(loop_.Now()));
  stats_.stats_interval = Ms(1000);
  stats_.packet_count = 10;
  EXPECT_TRUE(policy_.ShouldEnableAckAck(loop_.Now()));
}

}  // namespace
}  // namespace quaro::kvt::test
