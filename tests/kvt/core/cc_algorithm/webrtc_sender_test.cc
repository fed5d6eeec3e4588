#include "kvt/core/cc_algorithm/webrtc_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/core/congestion_control/pacing_sender.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/cc_algorithm/goog_cc_peers.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/core/congestion_control/source_at_target.h"

namespace quaro::test {
namespace {

using Delta = time::Time::Delta;
using Time = time::Time;
using kvt::Bandwidth;
using kvt::PacketNumber;
using kvt::SendAlgorithmInterface;

class WebRTCSenderTest : public ::testing::Test {
 protected:
  WebRTCSenderTest() : sender_(WebRTCSender::kGoogCc, now_, nullptr, nullptr, 10, 43666, nullptr, nullptr) {}

  void Send(WebRTCSender* sender, uint32_t number, Time at) { sender->OnPacketSent(at, 0, PacketNumber(number), 1200, true); }
  // Acknowledges |number|, received |delay| after |sent| by the peer's clock, at |at|.
  void Ack(WebRTCSender* sender, uint32_t number, Delta receive_time, Time at) {
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(number), 1200, receive_time});
    sender->OnCongestionEvent(true, 0, at, acked, {});
  }

  Time now_ = Time::FromMilliseconds(1000);
  WebRTCSender sender_;
};

TEST_F(WebRTCSenderTest, StartsAtThreeHundredKbpsPacedAtTwoAndAHalfTimesWithoutAWindow) {
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(300000), sender_.BandwidthEstimate());
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(750000), sender_.PacingRate());
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(270000), sender_.PaddingRate());  // 0.9 x the padding rate
  EXPECT_EQ(4294967295u, sender_.GetCongestionWindow());
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 0, true));
}

TEST_F(WebRTCSenderTest, SubTypesReportTheirKindsAndBehaveAlike) {
  struct Case {
    WebRTCSender::CCSubType sub_type;
    kvt::CongestionControlType type;
  };
  std::vector<Bandwidth> estimates;
  for (const Case& c : {Case{WebRTCSender::kGoogCc, kvt::CongestionControlType::kWebRtcGoogCc},
                        Case{WebRTCSender::kBbr, kvt::CongestionControlType::kWebRtcBbr},
                        Case{WebRTCSender::kPcc, kvt::CongestionControlType::kWebRtcPcc}}) {
    WebRTCSender sender(c.sub_type, now_, nullptr, nullptr, 10, 43666, nullptr, nullptr);
    EXPECT_EQ(c.type, sender.GetCongestionControlType());
    for (uint32_t n = 1; n <= 200; ++n) {
      const Time sent = now_ + Delta::FromMilliseconds(n * 10);
      Send(&sender, n, sent);
      Ack(&sender, n, Delta::FromMilliseconds(n * 10 + 20 + n / 4), sent + Delta::FromMilliseconds(40 + n / 4));
    }
    estimates.push_back(sender.BandwidthEstimate());
  }
  EXPECT_EQ(estimates[0], estimates[1]);
  EXPECT_EQ(estimates[0], estimates[2]);
}

TEST_F(WebRTCSenderTest, TheBudgetPacerAnswersZeroOrFiveMilliseconds) {
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 0, true));
  sender_.OnPacketSent(now_, 0, PacketNumber(1), 1200, true);  // more than the 937 bytes of 10 ms
  EXPECT_EQ(Delta::FromMilliseconds(5), sender_.TimeUntilSend(now_, 0, true));
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 0, false));
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_ + Delta::FromMilliseconds(10), 0, true));
}

TEST_F(WebRTCSenderTest, NegativeReceiveTimesAreUnknownArrivals) {
  // The engine marks a receive time the peer did not report with a negative time: -1500 us and
  // -999 us alike are unknown arrivals, not a packet received at 0 ms.
  Send(&sender_, 1, now_);
  Send(&sender_, 2, now_);
  EXPECT_EQ(2400u, WebRTCSenderPeer::history(&sender_).GetOutstandingBytes(0, 0));
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back({PacketNumber(1), 1200, Delta::FromMicroseconds(-1500)});
  acked.push_back({PacketNumber(2), 1200, Delta::FromMicroseconds(-999)});
  sender_.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(50), acked, {});
  EXPECT_EQ(0u, WebRTCSenderPeer::history(&sender_).GetOutstandingBytes(0, 0));
  // Two expected, none lost: the unknown arrival is not counted as a loss.
  GoogCcNetworkController& controller = WebRTCSenderPeer::controller(&sender_);
  EXPECT_EQ(0, SendSideBandwidthEstimationPeer::last_fraction_loss(GoogCcNetworkControllerPeer::loss_based(&controller)));
  EXPECT_EQ(2, SendSideBandwidthEstimationPeer::expected_packets(GoogCcNetworkControllerPeer::loss_based(&controller)));
}

TEST_F(WebRTCSenderTest, PacketsSentAfterTheFirstMinuteAgeFromTheirOwnSendTime) {
  // More than a minute after the sender was made, every packet stays in the history (and in
  // flight) until it is acknowledged or itself a minute old.
  const Time late = now_ + Delta::FromSeconds(61);
  for (uint32_t n = 1; n <= 3; ++n) Send(&sender_, n, late + Delta::FromMilliseconds(n * 10));
  SendTimeHistory& history = WebRTCSenderPeer::history(&sender_);
  EXPECT_EQ(3600u, history.GetOutstandingBytes(0, 0));
  Ack(&sender_, 1, Delta::FromMilliseconds(62030), late + Delta::FromMilliseconds(50));
  EXPECT_EQ(2400u, history.GetOutstandingBytes(0, 0));
  // A packet sent just over a minute after packets 2 and 3 drops them.
  Send(&sender_, 4, late + Delta::FromMilliseconds(60031));
  EXPECT_EQ(1200u, history.GetOutstandingBytes(0, 0));
}

TEST_F(WebRTCSenderTest, PacketsAcknowledgedWithoutAReceiveTimeKeepTheWindowAtTheRoundTrip) {
  // Acknowledgements come in pairs, the first packet of each without a receive time (-1 us).
  // Taken as received at 0 ms it would give a propagation RTT far below zero and the 3000-byte
  // floor window.
  for (uint32_t n = 1; n <= 100; n += 2) {
    const Time sent = now_ + Delta::FromMilliseconds(n * 10);
    Send(&sender_, n, sent);
    Send(&sender_, n + 1, sent);
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(n), 1200, Delta::FromMicroseconds(-1)});
    acked.push_back({PacketNumber(n + 1), 1200, Delta::FromMilliseconds(n * 10 + 20)});
    sender_.OnCongestionEvent(true, 0, sent + Delta::FromMilliseconds(40), acked, {});
  }
  // (150 ms + the 40 ms round trip) at about 300 kbps.
  EXPECT_GT(sender_.GetCongestionWindow(), 6000u);
  EXPECT_LT(sender_.GetCongestionWindow(), 20000u);
}

TEST_F(WebRTCSenderTest, DataAfterALongRunOfAckOnlyPacketsStaysInFlightAndIsAcknowledged) {
  // A path that only receives for a while sends ACK-only packets, which use packet numbers but
  // are not tracked. The data packets after them must still count in flight and be found when
  // acknowledged, however many numbers the ACK-only packets used.
  for (const uint32_t ack_only : {20000u, 40000u, 70000u}) {
    WebRTCSender sender(WebRTCSender::kGoogCc, now_, nullptr, nullptr, 10, 43666, nullptr, nullptr);
    SendTimeHistory& history = WebRTCSenderPeer::history(&sender);
    // 30,000 data packets first, ten every 10 ms, each ten acknowledged 40 ms later.
    Time at = now_;
    for (uint32_t n = 1; n <= 30000; n += 10, at = at + Delta::FromMilliseconds(10)) {
      for (uint32_t k = n; k < n + 10; ++k) Send(&sender, k, at);
      const Delta received = at - now_ + Delta::FromMilliseconds(20);
      for (uint32_t k = n; k < n + 10; ++k) Ack(&sender, k, received, at + Delta::FromMilliseconds(40));
    }
    ASSERT_EQ(0u, history.GetOutstandingBytes(0, 0));
    const Time later = at + Delta::FromSeconds(1);
    for (uint32_t n = 30001; n < 30001 + ack_only; ++n) sender.OnPacketSent(later, 0, PacketNumber(n), 50, false);
    const uint32_t first = 30001 + ack_only;
    for (uint32_t n = first; n < first + 20; ++n) Send(&sender, n, later);
    EXPECT_EQ(24000u, history.GetOutstandingBytes(0, 0)) << ack_only;
    Ack(&sender, first, later - now_ + Delta::FromMilliseconds(20), later + Delta::FromMilliseconds(40));
    EXPECT_EQ(22800u, history.GetOutstandingBytes(0, 0)) << ack_only;
  }
}

TEST_F(WebRTCSenderTest, ALostPacketTheHistoryForgotStillCountsAsLost) {
  sender_.OnCongestionEvent(false, 0, now_ + Delta::FromMilliseconds(30), {}, {{PacketNumber(77), 1200}});
  GoogCcNetworkController& controller = WebRTCSenderPeer::controller(&sender_);
  EXPECT_EQ(1, SendSideBandwidthEstimationPeer::expected_packets(GoogCcNetworkControllerPeer::loss_based(&controller)));
}

TEST_F(WebRTCSenderTest, TheProcessIntervalRunsAtMostOncePer25Milliseconds) {
  Send(&sender_, 1, now_);
  Send(&sender_, 2, now_);
  Send(&sender_, 3, now_);
  Ack(&sender_, 1, Delta::FromMilliseconds(20), now_ + Delta::FromMilliseconds(30));
  EXPECT_EQ(1030, WebRTCSenderPeer::last_process_time_ms(sender_));
  Ack(&sender_, 2, Delta::FromMilliseconds(21), now_ + Delta::FromMilliseconds(40));
  EXPECT_EQ(1030, WebRTCSenderPeer::last_process_time_ms(sender_));
  // The first process interval applied the start constraints: the target is now the controller's.
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(300000), sender_.BandwidthEstimate());
  // An event with nothing acknowledged or lost changes nothing.
  sender_.OnCongestionEvent(false, 0, now_ + Delta::FromMilliseconds(100), {}, {});
  EXPECT_EQ(1030, WebRTCSenderPeer::last_process_time_ms(sender_));
}

TEST_F(WebRTCSenderTest, InfiniteApplicationBoundsBecomeTheDefaultConstraintsAndUnlimitedPadding) {
  SendAlgorithmInterface::Config config;
  config.application_params =
      SendAlgorithmInterface::ApplicationParams{Bandwidth::Infinite(), Bandwidth::Infinite()};
  sender_.SetFromConfig(config);
  EXPECT_TRUE(GoogCcNetworkControllerPeer::max_padding_rate(WebRTCSenderPeer::controller(&sender_)).IsPlusInfinity());

  config.application_params = SendAlgorithmInterface::ApplicationParams{Bandwidth::FromBitsPerSecond(100000),
                                                                        Bandwidth::FromBitsPerSecond(2000000)};
  config.actual_source_bitrate = Bandwidth::FromBitsPerSecond(100000);
  sender_.SetFromConfig(config);
  EXPECT_EQ(DataRate::BitsPerSec(2000000),
            GoogCcNetworkControllerPeer::max_padding_rate(WebRTCSenderPeer::controller(&sender_)));
}

TEST_F(WebRTCSenderTest, ApplicationBoundsWithoutAStartingRateKeepTheEstimateWhereItIs) {
  // The path hands over infinite application bounds before the first packet.
  SendAlgorithmInterface::Config config;
  config.application_params =
      SendAlgorithmInterface::ApplicationParams{Bandwidth::Infinite(), Bandwidth::Infinite()};
  sender_.SetFromConfig(config);
  // A steady 960 kbps flow with steady delays for two seconds.
  for (uint32_t n = 1; n <= 200; ++n) {
    const Time sent = now_ + Delta::FromMilliseconds(n * 10);
    Send(&sender_, n, sent);
    Ack(&sender_, n, Delta::FromMilliseconds(n * 10 + 30), sent + Delta::FromMilliseconds(60));
  }
  // The estimate grows from the start rate; it does not restart from 30 % of the 25 Mbit/s limit.
  EXPECT_LT(sender_.BandwidthEstimate(), Bandwidth::FromBitsPerSecond(1000000));
}

TEST(WebRTCSenderOnALinkTest, ApplicationBoundsHandedOverAtTheStartCauseNoLossBurstOnAShallowQueue) {
  kvt::RttStats rtt;
  kvt::ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  kvt::test::SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(4000000);
  params.one_way_delay = Delta::FromMilliseconds(25);
  params.buffer_bytes = 15000;  // 30 ms of queue
  kvt::test::SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  uint32_t window = 10;
  auto sender = SendAlgorithmInterface::Create(link.now(), &rtt, &link.unacked(),
                                               kvt::CongestionControlType::kWebRtcGoogCc, nullptr, &stats, &window,
                                               nullptr);
  ASSERT_NE(nullptr, sender);
  // The path hands over infinite application bounds before the first packet.
  SendAlgorithmInterface::Config config;
  config.application_params =
      SendAlgorithmInterface::ApplicationParams{Bandwidth::Infinite(), Bandwidth::Infinite()};
  sender->SetFromConfig(config);
  kvt::test::SourceAtTarget source(sender.get());
  kvt::PacingSender pacer(Delta::FromMilliseconds(1), 10, Bandwidth::FromBitsPerSecond(50000));
  pacer.set_sender(&source);
  pacer.set_max_source_rate(Bandwidth::FromBitsPerSecond(25000000));
  pacer.SetEnabled(sender->ShouldPace());
  link.set_sender(&source, &pacer);
  // Restarted at 30 % of the 25 Mbit/s limit, the target would overrun the 4 Mbit/s link at once
  // and lose dozens of packets before the delay-based estimate fell back.
  link.Run(Delta::FromSeconds(5));
  EXPECT_LT(link.lost_packets(), 5u);
  EXPECT_GT(sender->BandwidthEstimate(), Bandwidth::FromBitsPerSecond(300000));
}

TEST(WebRTCSenderOnALinkTest, GoogCcGrowsToTheBottleneckAndBacksOffWhenTheQueueingDelayGrows) {
  kvt::RttStats rtt;
  kvt::ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  kvt::test::SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(2000000);
  params.one_way_delay = Delta::FromMilliseconds(25);
  params.buffer_bytes = 100000;  // 400 ms of queue
  kvt::test::SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  uint32_t window = 10;
  auto sender = SendAlgorithmInterface::Create(link.now(), &rtt, &link.unacked(),
                                               kvt::CongestionControlType::kWebRtcGoogCc, nullptr, &stats, &window,
                                               nullptr);
  ASSERT_NE(nullptr, sender);
  kvt::test::SourceAtTarget source(sender.get());
  kvt::PacingSender pacer(Delta::FromMilliseconds(1), 10, Bandwidth::FromBitsPerSecond(50000));
  pacer.set_sender(&source);
  pacer.set_max_source_rate(Bandwidth::FromBitsPerSecond(25000000));
  pacer.SetEnabled(sender->ShouldPace());
  link.set_sender(&source, &pacer);
  // The target grows about 8 % a second from 300 kbps until the queue starts to build.
  link.Run(Delta::FromSeconds(25));
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(5));
  EXPECT_GT(link.delivered_bytes() * 8 / 5, 1700000u);
  EXPECT_LT(link.max_queueing_delay(), Delta::FromMilliseconds(50));
  EXPECT_EQ(0u, link.lost_packets());

  // The bottleneck halves: the growing delay cuts the target to the new rate within seconds, and
  // the queue drains again.
  link.set_rate(Bandwidth::FromBitsPerSecond(1000000));
  link.Run(Delta::FromSeconds(5));
  EXPECT_LT(sender->BandwidthEstimate(), Bandwidth::FromBitsPerSecond(1050000));
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(20));
  EXPECT_GT(link.delivered_bytes() * 8 / 20, 850000u);
  EXPECT_LT(link.max_queueing_delay(), Delta::FromMilliseconds(50));
  EXPECT_EQ(0u, link.lost_packets());
}

}  // namespace
}  // namespace quaro::test
