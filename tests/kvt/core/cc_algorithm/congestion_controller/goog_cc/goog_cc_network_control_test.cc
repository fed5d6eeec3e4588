/*
 * Feeds hand-built feedback reports to the congestion controller and checks the window, RTT, loss
 * counts and pacer settings that come out. Tests make a controller from Config(), pass it reports
 * assembled with Result() and Feedback(), and look first at the returned NetworkControlUpdate.
 * State that the update does not carry is read through the peer classes, which reach into the
 * controller's delay-based and loss-based parts. Times are literal millisecond values handed in
 * with the calls, and a controller keeps its history between reports, so the order and spacing of
 * the reports decide the results.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/goog_cc_network_control.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/kvt/core/cc_algorithm/cc_algorithm_test_helpers.h"
#include "tests/kvt/core/cc_algorithm/goog_cc_peers.h"

namespace quaro::test {
namespace {

// Only the starting rate varies between tests. The 300 kbps padding limit matters where the target
// rises above it, as with the 400 kbps target in the constraints test.
NetworkControllerConfig Config(int64_t start_bps) {
  NetworkControllerConfig config;
  config.constraints.at_time = Ms(0);
  config.constraints.min_data_rate = DataRate::BitsPerSec(10000);
  config.constraints.max_data_rate = DataRate::BitsPerSec(25000000);
  config.constraints.starting_rate = DataRate::BitsPerSec(start_bps);
  config.stream_based_config.min_pacing_rate = DataRate::BitsPerSec(10000);
  config.stream_based_config.max_padding_rate = DataRate::BitsPerSec(300000);
  return config;
}

// One packet sent at |send_ms| and received at |receive_ms| (-1: lost), reported at |feedback_ms|.
PacketResult Result(int64_t send_ms, int64_t receive_ms, bool with_send_info = true) {
  PacketResult result;
  // Without send info the result has neither a send time nor a size, and |send_ms| is ignored.
  if (with_send_info) {
    SentPacket sent;
    sent.send_time = Ms(send_ms);
    sent.size = DataSize::Bytes(1200);
    result.sent_packet = sent;
  }
  // A loss is encoded as a receive time of plus infinity. Zero is still a valid receipt; only
  // negative values mean lost.
  result.receive_time = receive_ms < 0 ? Timestamp::PlusInfinity() : Ms(receive_ms);
  return result;
}

// The feedback time is separate from the packets' receive times, so a test can set the round trip
// and the receive spacing independently.
TransportPacketsFeedback Feedback(int64_t feedback_ms, std::vector<PacketResult> results) {
  TransportPacketsFeedback feedback;
  feedback.feedback_time = Ms(feedback_ms);
  feedback.packet_feedbacks = std::move(results);
  return feedback;
}

TEST(GoogCcNetworkControllerTest, WindowIsTargetRateOverExtraTimePlusMinimumRttAtLeast3000Bytes) {
  struct Case {
    int64_t start_bps;
    int64_t rtt_ms;
    int64_t window;
  };
  // 300,000 bps x (50 + 150) ms is 60,000 bits, or 7500 bytes. 50,000 bps x (10 + 150) ms gives
  // only 1000 bytes, which the floor raises to 3000.
  for (const Case& c : {Case{300000, 50, 7500}, Case{50000, 10, 3000}}) {
    GoogCcNetworkController controller(Config(c.start_bps), true);
    const NetworkControlUpdate update =
        controller.OnTransportPacketsFeedback(Feedback(1000 + c.rtt_ms, {Result(1000, 1000 + c.rtt_ms / 2)}));
    ASSERT_TRUE(update.congestion_window.has_value());
    EXPECT_EQ(c.window, update.congestion_window->bytes()) << c.start_bps;
  }
}

TEST(GoogCcNetworkControllerTest, TheDelayBasedRttIsTheMeanOfTheLast32PropagationRtts) {
  // Each report: packets sent at 1000 ms, reported at 1000 + rtt ms. The peer's receive times
  // alone set how far apart they were received: 3,000,000,000 ms apart makes a propagation RTT
  // of about -3e9 ms, whose sum over the queue does not fit 32 bits. A mean of -100 ms, which
  // leaves the rate control no response time, is passed on as -99.
  struct Case {
    std::vector<int64_t> rtts_ms;
    int64_t receive_spread_ms;
    int64_t mean_ms;
  };
  // A report contributes its RTT minus the receive spread, so 50 ms with a spread of 3,000,000,000
  // ms gives -2,999,999,950. The mean drops its fraction: (40 + 41 + 41) / 3 is 40.67 and comes
  // out as 40.
  for (const Case& c : {Case{{50, 70}, 0, 60}, Case{{40, 41, 41}, 0, 40}, Case{std::vector<int64_t>(40, 50), 0, 50},
                        Case{std::vector<int64_t>(40, 50), 3000000000, -2999999950},
                        Case{{50, 70, 90}, 3000000000, -2999999930}, Case{{-100}, 0, -99}}) {
    GoogCcNetworkController controller(Config(300000), true);
    // The send time stays at 1000 in all reports and only the feedback time moves, so the RTT is
    // the one input that changes from report to report.
    for (int64_t rtt : c.rtts_ms) {
      controller.OnTransportPacketsFeedback(
          Feedback(1000 + rtt, {Result(1000, 1000), Result(1000, 1000 + c.receive_spread_ms)}));
    }
    const AimdRateControl& aimd =
        DelayBasedBwePeer::rate_control(&GoogCcNetworkControllerPeer::delay_based_bwe(&controller));
    EXPECT_EQ(c.mean_ms, AimdRateControlPeer::rtt_ms(aimd)) << c.rtts_ms.size() << " " << c.receive_spread_ms;
  }
}

TEST(GoogCcNetworkControllerTest, AMeanRttOfMinus100LeavesTheRateControlAFiniteIncreaseRate) {
  // The peer's receive times make the one propagation RTT -100 ms: the rate control's response
  // time (twice the RTT plus 200 ms) would be 0.
  GoogCcNetworkController controller(Config(300000), true);
  // Sent and reported at 1000 ms, the round trip is 0; the 100 ms between the two receive times
  // turns it into -100 ms.
  controller.OnTransportPacketsFeedback(Feedback(1000, {Result(1000, 1000), Result(1000, 1100)}));
  const AimdRateControl& aimd =
      DelayBasedBwePeer::rate_control(&GoogCcNetworkControllerPeer::delay_based_bwe(&controller));
  // Passed on as -99, the RTT gives a response time of 2 x -99 + 200 = 2 ms, which is short but
  // still above zero.
  const int increase_bps = AimdRateControlPeer::NearMaxIncreaseRateBps(aimd);
  EXPECT_GE(increase_bps, 4000);
  EXPECT_LT(increase_bps, std::numeric_limits<int>::max());
}

TEST(GoogCcNetworkControllerTest, FeedbackWithoutSendInfoCountsLossesButGivesNoRttOrWindow) {
  GoogCcNetworkController controller(Config(300000), true);
  // One received and one lost packet, both without send info, so the loss count is the only thing
  // the report can feed.
  const NetworkControlUpdate update =
      controller.OnTransportPacketsFeedback(Feedback(1000, {Result(0, 990, false), Result(0, -1, false)}));
  EXPECT_FALSE(update.congestion_window.has_value());
  // The controller's own counter drops back to 0 when a loss update runs, so 0 here shows that the
  // update took place.
  EXPECT_EQ(0, GoogCcNetworkControllerPeer::expected_packets(controller));  // the first report always runs
  // Both reached the loss-based estimate (which waits for 20), and no RTT was measured.
  const SendSideBandwidthEstimation& loss_based = GoogCcNetworkControllerPeer::loss_based(&controller);
  EXPECT_EQ(2, SendSideBandwidthEstimationPeer::expected_packets(loss_based));
  int bitrate = 0;
  uint8_t loss = 0;
  // Starts at -1 so that the 0 expected below must have been written by CurrentEstimate.
  int64_t rtt_ms = -1;
  loss_based.CurrentEstimate(&bitrate, &loss, &rtt_ms);
  EXPECT_EQ(0, rtt_ms);
}

TEST(GoogCcNetworkControllerTest, DelayBasedLossNeedsTwentyOneExpectedPackets) {
  struct Case {
    int packets;
    float delay_loss;
  };
  // The count must exceed 20: twenty lost packets still report no loss, the twenty-first makes it
  // 1.0. The loss-based estimate differs, as it already accepts exactly 20.
  for (const Case& c : {Case{20, 0.0f}, Case{21, 1.0f}}) {
    GoogCcNetworkController controller(Config(300000), true);
    // All entries are copies of one lost packet, so the loss fraction is 1.0 as soon as it is
    // passed on at all.
    std::vector<PacketResult> results(c.packets, Result(900, -1));
    controller.OnTransportPacketsFeedback(Feedback(1000, results));
    AimdRateControl& control =
        DelayBasedBwePeer::rate_control(&GoogCcNetworkControllerPeer::delay_based_bwe(&controller));
    EXPECT_FLOAT_EQ(c.delay_loss, AimdRateControlPeer::loss(control)) << c.packets;
  }
}

TEST(GoogCcNetworkControllerTest, LossUpdatesRunOncePerSecondOfFeedbackTime) {
  GoogCcNetworkController controller(Config(300000), true);
  controller.OnTransportPacketsFeedback(Feedback(1000, {Result(900, 950)}));
  EXPECT_EQ(0, GoogCcNetworkControllerPeer::expected_packets(controller));
  // Exactly 1000 ms after the last update is not enough, so this packet stays in the counter.
  controller.OnTransportPacketsFeedback(Feedback(2000, {Result(1900, 1950)}));  // equal: not yet
  EXPECT_EQ(1, GoogCcNetworkControllerPeer::expected_packets(controller));
  // At 1001 ms the update runs, takes in the waiting packet together with this one and clears the
  // counter.
  controller.OnTransportPacketsFeedback(Feedback(2001, {Result(1901, 1951)}));
  EXPECT_EQ(0, GoogCcNetworkControllerPeer::expected_packets(controller));
}

TEST(GoogCcNetworkControllerTest, ConstraintsBeforeTheFirstProcessIntervalWaitForIt) {
  GoogCcNetworkController controller(Config(300000), true);
  TargetRateConstraints constraints;
  constraints.at_time = Ms(10);
  constraints.min_data_rate = DataRate::BitsPerSec(50000);
  constraints.max_data_rate = DataRate::BitsPerSec(1000000);
  constraints.starting_rate = DataRate::BitsPerSec(400000);
  // The constraints are kept but produce no output yet; the first process interval below applies
  // them.
  const NetworkControlUpdate early = controller.OnTargetRateConstraints(constraints);
  EXPECT_FALSE(early.target_rate || early.pacer_config || early.congestion_window);

  ProcessInterval interval;
  interval.at_time = Ms(25);
  const NetworkControlUpdate first = controller.OnProcessInterval(interval);
  ASSERT_TRUE(first.target_rate.has_value());
  ASSERT_TRUE(first.pacer_config.has_value());
  // The replaced constraints' starting rate.
  EXPECT_EQ(400000, first.target_rate->target_rate.bps());
  // Pacing at 2.5 x the target, padding at the target capped by the max padding rate.
  EXPECT_EQ(DataSize::Bytes(125000), first.pacer_config->data_window);
  // Both windows match one second of data: 400,000 x 2.5 / 8 = 125,000 bytes for pacing, and
  // min(400,000, 300,000) / 8 = 37,500 bytes for padding.
  EXPECT_EQ(DataSize::Bytes(37500), first.pacer_config->pad_window);

  // Nothing changed: no new target and no pacer config.
  interval.at_time = Ms(50);
  const NetworkControlUpdate second = controller.OnProcessInterval(interval);
  EXPECT_FALSE(second.target_rate.has_value());
  EXPECT_FALSE(second.pacer_config.has_value());
}

TEST(GoogCcNetworkControllerTest, AStreamsConfigChangeRepacesAndANanFactorNeverPoisonsTheRates) {
  GoogCcNetworkController controller(Config(300000), true);
  StreamsConfig streams;
  streams.at_time = Ms(10);
  streams.pacing_factor = 1.0;
  // Unlike new constraints, a streams config takes effect without a process interval before it. A
  // factor of 1.0 paces at the 300 kbps start rate: 300,000 / 8 = 37,500 bytes.
  NetworkControlUpdate update = controller.OnStreamsConfig(streams);
  ASSERT_TRUE(update.pacer_config.has_value());
  EXPECT_EQ(DataSize::Bytes(37500), update.pacer_config->data_window);
  update = controller.OnStreamsConfig(streams);  // unchanged
  EXPECT_FALSE(update.pacer_config.has_value());
  // NaN compares unequal to everything, itself included, so it counts as a change from 1.0 and a
  // pacer config comes back.
  streams.pacing_factor = std::numeric_limits<double>::quiet_NaN();
  update = controller.OnStreamsConfig(streams);
  ASSERT_TRUE(update.pacer_config.has_value());
  // 93,750 bytes is 300,000 x 2.5 / 8, the pacing that a factor of 2.5 gives, so the NaN never
  // reaches the rate.
  EXPECT_EQ(DataSize::Bytes(93750), update.pacer_config->data_window);
}

}  // namespace
}  // namespace quaro::test
