#include "kvt/core/congestion_control/ledbat_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {

class LedbatSenderPeer {
 public:
  static void set_congestion_window(LedbatSender* sender, uint32_t bytes) { sender->congestion_window_ = bytes; }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;
using CongestionPacket = SendAlgorithmInterface::CongestionPacket;

CongestionPacket Packet(uint32_t number, uint32_t bytes = 1460) {
  CongestionPacket packet;
  packet.packet_number = PacketNumber(number);
  packet.bytes = bytes;
  return packet;
}

class LedbatSenderTest : public ::testing::Test {
 protected:
  LedbatSenderTest() : sender_(&rtt_, nullptr, 10, 43666, &stats_) {}

  // Feeds a delay sample of |latest| at |now_|, with no packet acknowledged.
  void Sample(Delta latest) {
    RttStatsPeer::Set(&rtt_, latest, latest, Delta::Zero());
    sender_.OnCongestionEvent(true, 0, now_, {}, {});
  }
  void Ack(uint32_t number) {
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back(Packet(number));
    sender_.OnCongestionEvent(false, 0, now_, acked, {});
  }
  void Lose(uint32_t number) { sender_.OnCongestionEvent(false, 0, now_, {}, {Packet(number)}); }
  void Send(uint32_t first, uint32_t last) {
    for (uint32_t n = first; n <= last; ++n) sender_.OnPacketSent(now_, 0, PacketNumber(n), 1460, true);
  }

  RttStats rtt_;
  ConnectionStats stats_;
  LedbatSender sender_;
  Time now_ = Time::FromMilliseconds(1000);
};

TEST_F(LedbatSenderTest, WindowMovesWithTheQueueingDelayOffsetFromTheTarget) {
  struct Case {
    int64_t current_ms;
    int64_t change;  // per acknowledged packet at a window of 14600 bytes
  };
  // Base 40 ms: 55 ms is 15 ms of queueing (offset +15), 80 ms is 40 ms (offset -10); no queueing
  // gives the full offset of 30 ms.
  for (const Case& c : {Case{55, 73}, Case{80, -48}, Case{40, 146}}) {
    RttStats rtt;
    LedbatSender sender(&rtt, nullptr, 10, 43666, nullptr);
    RttStatsPeer::Set(&rtt, Delta::FromMilliseconds(40), Delta::FromMilliseconds(40), Delta::Zero());
    sender.OnCongestionEvent(true, 0, now_, {}, {});
    // 60 ms later the 50 ms current window holds only the new sample.
    RttStatsPeer::Set(&rtt, Delta::FromMilliseconds(c.current_ms), Delta::FromMilliseconds(c.current_ms),
                      Delta::Zero());
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back(Packet(1));
    sender.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(60), acked, {});
    EXPECT_EQ(14600 + c.change, static_cast<int64_t>(sender.GetCongestionWindow())) << c.current_ms;
  }
}

TEST_F(LedbatSenderTest, GrowthPerAckIsCappedByTheAcknowledgedBytes) {
  LedbatSenderPeer::set_congestion_window(&sender_, 1000);
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back(Packet(1, 100));
  sender_.OnCongestionEvent(false, 0, now_, acked, {});
  EXPECT_EQ(1100u, sender_.GetCongestionWindow());
}

TEST_F(LedbatSenderTest, LossesOfOneWindowHalveItOnce) {
  Send(1, 20);
  Lose(3);
  EXPECT_EQ(7300u, sender_.GetCongestionWindow());
  EXPECT_EQ(7300u, sender_.GetSlowStartThreshold());
  Lose(5);  // sent before the cutback: same loss event
  EXPECT_EQ(7300u, sender_.GetCongestionWindow());
  EXPECT_EQ(1u, stats_.loss_events);
  Ack(6);
  EXPECT_TRUE(sender_.InRecovery());
  Send(21, 21);
  Ack(21);
  EXPECT_FALSE(sender_.InRecovery());
  Lose(21);  // sent after the cutback: a new loss event
  EXPECT_EQ(2u, stats_.loss_events);
  EXPECT_LT(sender_.GetCongestionWindow(), 7300u);
}

TEST_F(LedbatSenderTest, PacketsWithoutRetransmittableDataDoNotExtendALossEvent) {
  Send(1, 10);
  sender_.OnPacketSent(now_, 0, PacketNumber(11), 50, false);
  Lose(3);
  Lose(11);  // after the packets the cutback covered: a loss event of its own
  EXPECT_EQ(2u, stats_.loss_events);
}

TEST_F(LedbatSenderTest, RetransmissionTimeoutCollapsesTheWindowToATenthOfAPacket) {
  sender_.OnRetransmissionTimeout(false);
  EXPECT_EQ(14600u, sender_.GetCongestionWindow());
  sender_.OnRetransmissionTimeout(true);
  EXPECT_EQ(146u, sender_.GetCongestionWindow());
  EXPECT_EQ(7300u, sender_.GetSlowStartThreshold());
  // An acknowledgement at the minimum window puts the threshold back to the maximum.
  Ack(1);
  EXPECT_EQ(43666u * 1460, sender_.GetSlowStartThreshold());
  EXPECT_TRUE(sender_.InSlowStart());
}

TEST_F(LedbatSenderTest, WindowFromBandwidthAndRttIsAtMostTwoHundredPackets) {
  sender_.SetCongestionWindowFromBandwidthAndRtt(Bandwidth::FromBitsPerSecond(10000000), Delta::FromMilliseconds(500));
  EXPECT_EQ(292000u, sender_.GetCongestionWindow());
  sender_.SetCongestionWindowFromBandwidthAndRtt(Bandwidth::FromBitsPerSecond(1000000), Delta::FromMilliseconds(100));
  EXPECT_EQ(12500u, sender_.GetCongestionWindow());
  SendAlgorithmInterface::Config config;
  config.initial_cwin_in_packet = 30;
  sender_.SetFromConfig(config);
  EXPECT_EQ(30u * 1460, sender_.GetCongestionWindow());
}

// A peer's handshake options carry the initial bandwidth in kbit/s as a 64-bit number: an
// estimate far beyond any link still gives the largest window, never a wrapped product.
TEST_F(LedbatSenderTest, AHugeBandwidthEstimateGivesTheLargestWindowFromBandwidth) {
  SendAlgorithmInterface::Config config;
  config.initial_bandwidth_estimation = Bandwidth::FromKBitsPerSecond(9223372036854775);
  sender_.SetFromConfig(config);  // sized with the initial RTT, 100 ms
  EXPECT_EQ(292000u, sender_.GetCongestionWindow());
  sender_.SetCongestionWindowFromBandwidthAndRtt(Bandwidth::FromBitsPerSecond(100000000000000000),
                                                 Delta::FromSeconds(1));
  EXPECT_EQ(292000u, sender_.GetCongestionWindow());
}

TEST_F(LedbatSenderTest, RatesFollowWindowOverSmoothedRtt) {
  EXPECT_EQ(Bandwidth::Zero(), sender_.BandwidthEstimate());
  Sample(Delta::FromMilliseconds(50));
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(14600 * 8 * 20), sender_.BandwidthEstimate());
  EXPECT_EQ(sender_.BandwidthEstimate(), sender_.PacingRate());
  EXPECT_EQ(Delta::Infinite(), sender_.TimeUntilSend(now_, 14600, true));
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 14600, false));
}

TEST(LedbatSenderOnALinkTest, LedbatFillsTheLinkAndHoldsTheQueueNearItsTarget) {
  RttStats rtt;
  ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(10000000);
  params.one_way_delay = Delta::FromMilliseconds(20);
  params.buffer_bytes = 250000;  // 200 ms of queue
  SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  uint32_t window = 10;
  auto sender = SendAlgorithmInterface::Create(link.now(), &rtt, &link.unacked(), CongestionControlType::kLedbat,
                                               nullptr, &stats, &window, nullptr);
  ASSERT_NE(nullptr, sender);
  link.set_sender(sender.get(), nullptr);
  link.Run(Delta::FromSeconds(10));
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(20));
  EXPECT_GT(link.delivered_bytes() * 8 / 20, 9000000u);
  // The queue settles around the 30 ms target, far below what the buffer would allow.
  EXPECT_GT(link.max_queueing_delay(), Delta::FromMilliseconds(15));
  EXPECT_LT(link.max_queueing_delay(), Delta::FromMilliseconds(50));
  EXPECT_EQ(0u, link.lost_packets());

  // A slower link raises the queueing delay: LEDBAT backs off to the new rate.
  link.set_rate(Bandwidth::FromBitsPerSecond(5000000));
  link.Run(Delta::FromSeconds(10));
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(10));
  EXPECT_GT(link.delivered_bytes() * 8 / 10, 4500000u);
  EXPECT_LT(link.max_queueing_delay(), Delta::FromMilliseconds(50));
}

}  // namespace
}  // namespace quaro::kvt::test
