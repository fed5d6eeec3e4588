#include "kvt/core/congestion_control/copa_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/base/connection_stats.h"
#include "kvt/network/rtt_stats.h"
#include "tests/kvt/core/congestion_control/simulated_link.h"
#include "tests/kvt/network/rtt_stats_peer.h"

namespace quaro::kvt::test {

class CopaSenderPeer {
 public:
  static uint64_t velocity(const CopaSender& sender) { return sender.velocity_; }
  static void set_congestion_window(CopaSender* sender, uint32_t bytes) { sender->congestion_window_ = bytes; }
  static void set_slow_start(CopaSender* sender, bool slow_start) { sender->slow_start_ = slow_start; }
};

namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class CopaSenderTest : public ::testing::Test {
 protected:
  CopaSenderTest() : sender_(&rtt_, nullptr, 10, 43666) {}

  // Acknowledges |packets| packets at |now_| after an RTT sample of |latest| (smoothed |smoothed|).
  void AckWithRtt(Delta latest, Delta smoothed, size_t packets = 1) {
    RttStatsPeer::Set(&rtt_, smoothed, latest, Delta::Zero());
    SendAlgorithmInterface::AckedPacketVector acked;
    for (size_t i = 0; i < packets; ++i) {
      SendAlgorithmInterface::CongestionPacket packet;
      packet.packet_number = PacketNumber(next_number_++);
      packet.bytes = 1460;
      acked.push_back(packet);
    }
    sender_.OnCongestionEvent(true, 0, now_, acked, {});
  }

  RttStats rtt_;
  CopaSender sender_;
  Time now_ = Time::FromMilliseconds(1000);
  uint32_t next_number_ = 1;
};

TEST_F(CopaSenderTest, SlowStartDoublesTheWindowAtMostOncePerSmoothedRttUpToTheMaximum) {
  CopaSender sender(&rtt_, nullptr, 15, 20);
  auto ack = [&](Time at) {
    RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(100), Delta::FromMilliseconds(100), Delta::Zero());
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(next_number_++), 1460});
    sender.OnCongestionEvent(true, 0, at, acked, {});
  };
  ack(now_);  // starts the doubling clock
  EXPECT_EQ(15u * 1460, sender.GetCongestionWindow());
  ack(now_ + Delta::FromMilliseconds(100));  // not more than one smoothed RTT later
  EXPECT_EQ(15u * 1460, sender.GetCongestionWindow());
  ack(now_ + Delta::FromMilliseconds(101));
  EXPECT_EQ(20u * 1460, sender.GetCongestionWindow());  // doubled, capped at the maximum
  EXPECT_TRUE(sender.InSlowStart());
}

TEST_F(CopaSenderTest, QueueingDelayUpToFourMillisecondsCountsAsNone) {
  struct Case {
    int64_t delay_us;
    bool stays_in_slow_start;
  };
  for (const Case& c : {Case{4000, true}, Case{4001, false}}) {
    RttStats rtt;
    CopaSender sender(&rtt, nullptr, 100, 43666);
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(1), 1460});
    RttStatsPeer::Set(&rtt, Delta::FromMilliseconds(50), Delta::FromMilliseconds(50), Delta::Zero());
    sender.OnCongestionEvent(true, 0, now_, acked, {});
    // Past half a smoothed RTT the standing RTT is the new sample alone; the minimum stays 50 ms.
    RttStatsPeer::Set(&rtt, Delta::FromMilliseconds(50), Delta::FromMicroseconds(50000 + c.delay_us), Delta::Zero());
    acked[0].packet_number = PacketNumber(2);
    sender.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(30), acked, {});
    EXPECT_EQ(c.stays_in_slow_start, sender.InSlowStart()) << c.delay_us;
    if (!c.stays_in_slow_start) {
      EXPECT_LT(sender.GetCongestionWindow(), 100u * 1460) << c.delay_us;
    }
  }
}

TEST_F(CopaSenderTest, OneAckMovesTheWindowByMssSquaredOverWindowTimesDelta) {
  // A large queueing delay makes the target rate smaller than the window's: the first decrease
  // ends slow start for good.
  CopaSenderPeer::set_congestion_window(&sender_, 14600);
  AckWithRtt(Delta::FromMilliseconds(50), Delta::FromMilliseconds(50));
  now_ += Delta::FromMilliseconds(30);
  AckWithRtt(Delta::FromMilliseconds(150), Delta::FromMilliseconds(50));
  EXPECT_EQ(14600u - 292, sender_.GetCongestionWindow());
  EXPECT_FALSE(sender_.InSlowStart());

  CopaSenderPeer::set_congestion_window(&sender_, 14600);
  now_ += Delta::FromMilliseconds(30);
  AckWithRtt(Delta::FromMilliseconds(50), Delta::FromMilliseconds(50));  // no queueing delay: increase
  EXPECT_EQ(14600u + 292, sender_.GetCongestionWindow());
  EXPECT_FALSE(sender_.InSlowStart());
}

TEST_F(CopaSenderTest, VelocityDoublesOnTheThirdRepeatOfTheDirectionOncePerSmoothedRtt) {
  CopaSenderPeer::set_slow_start(&sender_, false);
  const Delta srtt = Delta::FromMilliseconds(40);
  std::vector<uint64_t> velocities;
  for (int i = 0; i < 7; ++i) {
    if (i > 0) now_ += srtt + Delta::FromMilliseconds(1);
    AckWithRtt(srtt, srtt);
    velocities.push_back(CopaSenderPeer::velocity(sender_));
  }
  // Record, first direction, then the same direction 1, 2, 3, 4, 5 times.
  EXPECT_EQ((std::vector<uint64_t>{1, 1, 1, 1, 2, 4, 8}), velocities);
  // A check within one smoothed RTT does not count.
  now_ += Delta::FromMilliseconds(1);
  AckWithRtt(srtt, srtt);
  EXPECT_EQ(8u, CopaSenderPeer::velocity(sender_));
}

TEST_F(CopaSenderTest, AWindowHeldAtItsFloorForLongStillGrowsWhenTheQueueEmpties) {
  // Once per smoothed RTT the window is checked while a standing queue holds it at its floor: the
  // same direction a hundred times over, each repeat from the third doubling the velocity.
  AckWithRtt(Delta::FromMilliseconds(50), Delta::FromMilliseconds(50));
  for (int i = 0; i < 100; ++i) {
    now_ += Delta::FromMilliseconds(51);
    AckWithRtt(Delta::FromMilliseconds(150), Delta::FromMilliseconds(50));
  }
  const uint32_t floor = sender_.GetCongestionWindow();
  ASSERT_EQ(4u * 1460, floor);
  ASSERT_GT(CopaSenderPeer::velocity(sender_), 1u);
  now_ += Delta::FromMilliseconds(1);
  AckWithRtt(Delta::FromMilliseconds(50), Delta::FromMilliseconds(50));  // the queue is gone
  EXPECT_GT(sender_.GetCongestionWindow(), floor);
}

TEST_F(CopaSenderTest, SlowStartNeverDoublesAWindowAlreadyPastTheMaximum) {
  CopaSender sender(&rtt_, nullptr, 15, 20);
  CopaSenderPeer::set_congestion_window(&sender, 30 * 1460);  // as inherited from another sender
  for (int i = 0; i < 3; ++i) {
    RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(100), Delta::FromMilliseconds(100), Delta::Zero());
    SendAlgorithmInterface::AckedPacketVector acked;
    acked.push_back({PacketNumber(next_number_++), 1460});
    sender.OnCongestionEvent(true, 0, now_ + Delta::FromMilliseconds(101 * i), acked, {});
  }
  EXPECT_TRUE(sender.InSlowStart());
  EXPECT_EQ(30u * 1460, sender.GetCongestionWindow());
}

TEST_F(CopaSenderTest, AWindowOfZeroOpensToTheMaximumOnTheFirstIncrease) {
  // mss^2 / 0 is beyond any window: the step saturates and the maximum bounds it.
  CopaSender sender(&rtt_, nullptr, 10, 20);
  CopaSenderPeer::set_congestion_window(&sender, 0);
  CopaSenderPeer::set_slow_start(&sender, false);
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(50), Delta::FromMilliseconds(50), Delta::Zero());
  SendAlgorithmInterface::AckedPacketVector acked;
  acked.push_back({PacketNumber(next_number_++), 1460});
  sender.OnCongestionEvent(true, 0, now_, acked, {});  // no queue: increase
  EXPECT_EQ(20u * 1460, sender.GetCongestionWindow());
}

TEST_F(CopaSenderTest, LossesAloneChangeNothing) {
  RttStatsPeer::Set(&rtt_, Delta::FromMilliseconds(50), Delta::FromMilliseconds(50), Delta::Zero());
  SendAlgorithmInterface::LostPacketVector lost(3);
  sender_.OnCongestionEvent(false, 0, now_, {}, lost);
  EXPECT_EQ(14600u, sender_.GetCongestionWindow());
  EXPECT_TRUE(sender_.InSlowStart());
}

TEST_F(CopaSenderTest, RatesFollowWindowOverSmoothedRttAndAreZeroWithoutOne) {
  EXPECT_EQ(Bandwidth::Zero(), sender_.BandwidthEstimate());
  AckWithRtt(Delta::FromMilliseconds(50), Delta::Zero());
  EXPECT_EQ(Bandwidth::Zero(), sender_.BandwidthEstimate());
  EXPECT_EQ(Bandwidth::Zero(), sender_.PacingRate());
  AckWithRtt(Delta::FromMilliseconds(50), Delta::FromMilliseconds(50));
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(14600 * 8 * 20), sender_.BandwidthEstimate());
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(2 * 14600 * 8 * 20), sender_.PacingRate());
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 14599, true));
  EXPECT_EQ(Delta::Infinite(), sender_.TimeUntilSend(now_, 14600, true));
  EXPECT_EQ(Delta::Zero(), sender_.TimeUntilSend(now_, 14600, false));
}

TEST(CopaSenderOnALinkTest, CopaUsesTheLinkWithAShortQueue) {
  RttStats rtt;
  ConnectionStats stats;
  stats.reference_time = Time::FromMilliseconds(1000);
  SimulatedLink::Params params;
  params.rate = Bandwidth::FromBitsPerSecond(10000000);
  params.one_way_delay = Delta::FromMilliseconds(20);
  params.buffer_bytes = 200000;  // 160 ms of queue: losses play no part
  SimulatedLink link(params, &rtt, &stats, Time::FromMilliseconds(1000));
  uint32_t window = 10;
  auto sender = SendAlgorithmInterface::Create(link.now(), &rtt, &link.unacked(), CongestionControlType::kCopa,
                                               nullptr, &stats, &window, nullptr);
  ASSERT_NE(nullptr, sender);
  link.set_sender(sender.get(), nullptr);
  link.Run(Delta::FromSeconds(5));
  link.ResetMeasurements();
  link.Run(Delta::FromSeconds(20));
  // The standing queue stays near 1 / delta packets: a few milliseconds at this rate.
  EXPECT_GT(link.delivered_bytes() * 8 / 20, 9500000u);
  EXPECT_LT(link.max_queueing_delay(), Delta::FromMilliseconds(20));
  EXPECT_EQ(0u, link.lost_packets());
  EXPECT_FALSE(sender->InSlowStart());
}

}  // namespace
}  // namespace quaro::kvt::test
