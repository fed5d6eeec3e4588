#include "kvt/core/congestion_control/packet_ack_stat.h"

#include <gtest/gtest.h>

#include <vector>

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class PacketActStatTest : public ::testing::Test {
 protected:
  void Send(uint32_t first, uint32_t last, Delta at = Delta::Zero()) {
    for (uint32_t n = first; n <= last; ++n) stat_.OnPacketSent(start_ + at, 0, PacketNumber(n), 1000, true);
  }
  // One event at |at| acknowledging |acked| (received |one_way| after |at| minus their age) and
  // declaring |lost| lost.
  bool Event(Delta at, const std::vector<uint32_t>& acked, const std::vector<uint32_t>& lost = {},
             Delta one_way = Delta::FromMilliseconds(20)) {
    SendAlgorithmInterface::AckedPacketVector acks;
    for (uint32_t n : acked) {
      SendAlgorithmInterface::CongestionPacket packet;
      packet.packet_number = PacketNumber(n);
      packet.bytes = 1000;
      packet.receive_time = (start_ - Time::Zero()) - peer_clock_behind_ + one_way;
      acks.push_back(packet);
    }
    SendAlgorithmInterface::LostPacketVector losses;
    for (uint32_t n : lost) {
      SendAlgorithmInterface::CongestionPacket packet;
      packet.packet_number = PacketNumber(n);
      losses.push_back(packet);
    }
    return stat_.OnCongestionEvent(false, 0, start_ + at, acks, losses);
  }

  Time start_ = Time::FromMilliseconds(100000);
  // How far the peer's receive clock lags behind our send clock.
  Delta peer_clock_behind_ = Delta::Zero();
  PacketActStat stat_;
};

TEST_F(PacketActStatTest, ReportNeedsAnEventMoreThanOneSecondAfterTheIntervalOpened) {
  Send(1, 3);
  EXPECT_FALSE(Event(Delta::Zero(), {1}));
  EXPECT_FALSE(Event(Delta::FromMilliseconds(1000), {2}));
  EXPECT_TRUE(Event(Delta::FromMilliseconds(1001), {3}));
  const PacketActStat::StatReport report = stat_.GetStat();
  EXPECT_EQ(3u, report.total_pkts);
  EXPECT_FLOAT_EQ(0, report.loss_rate);
  EXPECT_EQ(23, report.bandwidth);  // 3000 bytes over 1001 ms
}

TEST_F(PacketActStatTest, BurstWalkCountsRunsOfUnacknowledgedPackets) {
  Send(1, 10);
  EXPECT_FALSE(Event(Delta::Zero(), {1, 2, 3, 6, 7, 9, 10}, {4, 5, 8}));
  EXPECT_TRUE(Event(Delta::FromMilliseconds(1001), {}, {}));
  const PacketActStat::StatReport report = stat_.GetStat();
  EXPECT_EQ(1u, report.most_burst_loss);
  EXPECT_EQ(1u, report.most_burst_loss_count);
  EXPECT_FLOAT_EQ(0.2f, report.max_burst_loss);
  EXPECT_FLOAT_EQ(0.3f, report.loss_rate);
  EXPECT_EQ(10u, report.total_pkts);
}

TEST_F(PacketActStatTest, LongRunsCountAsNinetyNine) {
  Send(1, 200);
  std::vector<uint32_t> lost;
  for (uint32_t n = 2; n < 200; ++n) lost.push_back(n);
  Event(Delta::Zero(), {1, 200}, lost);
  ASSERT_TRUE(Event(Delta::FromMilliseconds(1001), {}, {}));
  EXPECT_EQ(99u, stat_.GetStat().most_burst_loss);
}

TEST_F(PacketActStatTest, NoReportWithoutReceiveTimes) {
  Send(1, 3);
  SendAlgorithmInterface::AckedPacketVector acks;
  SendAlgorithmInterface::CongestionPacket packet;
  packet.packet_number = PacketNumber(1);
  acks.push_back(packet);  // receive time -1: unknown
  EXPECT_FALSE(stat_.OnCongestionEvent(false, 0, start_, acks, {}));
  EXPECT_FALSE(stat_.OnCongestionEvent(false, 0, start_ + Delta::FromSeconds(2), acks, {}));
}

TEST_F(PacketActStatTest, JitterIsTheGrowthOfTheOneWayDelaySinceTheFirstTenSamples) {
  Send(1, 30);
  for (uint32_t n = 1; n <= 10; ++n) Event(Delta::FromMilliseconds(n), {n});
  // The bases follow the windows during the first ten samples.
  EXPECT_EQ(0, stat_.GetStat().average_uplink_jitter);
  for (uint32_t n = 11; n <= 20; ++n) {
    Event(Delta::FromMilliseconds(n), {n}, {}, Delta::FromMilliseconds(45));
  }
  EXPECT_EQ(25, stat_.GetStat().average_uplink_jitter);
}

// Our clock counts milliseconds since boot: after about two and a half days the ten sent times of
// the window add up to more than 2^31 ms, while the peer's receive times (its own clock) stay small.
// The jitter must still be the growth of the one-way delay.
TEST_F(PacketActStatTest, JitterStaysRightWhenTheSentTimesOfTheWindowSumPastTwoToThe31) {
  start_ = Time::FromMilliseconds(214'748'000);
  peer_clock_behind_ = Delta::FromMilliseconds(214'000'000);
  Send(1, 10);
  Send(11, 20, Delta::FromSeconds(10));
  for (uint32_t n = 1; n <= 10; ++n) Event(Delta::FromMilliseconds(n), {n});
  EXPECT_EQ(0, stat_.GetStat().average_uplink_jitter);
  for (uint32_t n = 11; n <= 20; ++n) {
    Event(Delta::FromSeconds(10) + Delta::FromMilliseconds(n), {n}, {},
          Delta::FromSeconds(10) + Delta::FromMilliseconds(45));
  }
  EXPECT_EQ(25, stat_.GetStat().average_uplink_jitter);
}

}  // namespace
}  // namespace quaro::kvt::test
