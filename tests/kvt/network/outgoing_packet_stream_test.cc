#include "kvt/network/outgoing_packet_stream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;
using Info = OutgoingPacketStream::PacketTransmissionInfo;

class OutgoingPacketStreamTest : public testing::Test {
 protected:
  // Builds and sends packet |number| at |at_ms|: a stream frame of |payload| bytes, or an ACK only.
  void Send(uint32_t number, int64_t at_ms, bool retransmittable = true, uint32_t payload = 100) {
    DataPacket* packet = stream_.GetNextDataPacket();
    packet->set_pkt_no(P(number));
    if (retransmittable) {
      StreamFrame frame(1);
      frame.set_payload(SliceOf(Bytes(payload, 0x5A)));
      packet->AddFrame(std::move(frame));
    } else {
      packet->AddFrame(Frame::PreSerializedAck(4, 0));
    }
    stream_.OnPacketSent(*packet, kStart + Ms(at_ms), 0);
  }
  Info* Ack(uint32_t number, int64_t at_ms, int64_t ack_delay_ms = 0, int64_t receive_ms = -1) {
    return stream_.MarkAsAcked(P(number), kStart + Ms(at_ms), Ms(ack_delay_ms),
                               receive_ms < 0 ? Delta::FromMicroseconds(-1) : Ms(receive_ms));
  }

  OutgoingPacketStream stream_{kStart, 1000};
};

TEST_F(OutgoingPacketStreamTest, AckedTwiceCountsOnceAndTheInFlightRangeFollows) {
  Send(1, 0);
  Send(2, 10);
  Send(3, 20, /*retransmittable=*/false);
  Send(4, 30);
  const uint32_t packet_size = stream_.GetTransmissionInfo(P(1))->bytes();
  EXPECT_EQ(stream_.bytes_in_flight(), 3 * packet_size);
  EXPECT_EQ(stream_.GetLeastUnacked(), P(1));
  ASSERT_NE(Ack(1, 100), nullptr);
  EXPECT_EQ(Ack(1, 110), nullptr);
  EXPECT_EQ(Ack(3, 110), nullptr);  // never in flight
  EXPECT_EQ(stream_.bytes_in_flight(), 2 * packet_size);
  stream_.AdjustStartInflightIndex();
  EXPECT_EQ(stream_.GetLeastUnacked(), P(2));
  ASSERT_NE(Ack(2, 120), nullptr);
  stream_.AdjustStartInflightIndex();
  EXPECT_EQ(stream_.GetLeastUnacked(), P(4));  // 3 carried no retransmittable frame
  EXPECT_EQ(stream_.least_unacked_sent_time(), kStart + Ms(30));
  EXPECT_EQ(stream_.largest_acked(), P(3));  // an ACK of a packet that was never in flight counts too
  EXPECT_TRUE(stream_.HasInFlightPayload());
}

TEST_F(OutgoingPacketStreamTest, LostThenAckedIsFlaggedSpuriousOnceAndStaysLost) {
  Send(1, 0);
  ASSERT_NE(stream_.MarkAsLost(P(1), kStart + Ms(50)), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
  EXPECT_EQ(stream_.MarkAsLost(P(1), kStart + Ms(60)), nullptr);
  const Info* late = Ack(1, 80);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->state, Info::kLost);
  EXPECT_TRUE(late->second_chance);
  EXPECT_EQ(Ack(1, 90), nullptr);

  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(2000), &stats, Ms(2000), 0);
  EXPECT_EQ(stats.loss_count, 1u);
  EXPECT_EQ(stats.spurious_loss_count, 1u);
}

TEST_F(OutgoingPacketStreamTest, RecordsOutsideTheHistoryAreNotFound) {
  EXPECT_EQ(stream_.GetTransmissionInfo(P(1)), nullptr);
  EXPECT_EQ(stream_.MarkAsLost(P(1), kStart), nullptr);
  for (uint32_t n = 10; n < 15; ++n) Send(n, n * 100);
  EXPECT_EQ(stream_.GetTransmissionInfo(P(9)), nullptr);
  EXPECT_EQ(stream_.GetTransmissionInfo(P(15)), nullptr);
  EXPECT_EQ(stream_.GetTransmissionInfo(PacketNumber()), nullptr);
  ASSERT_NE(stream_.GetTransmissionInfo(P(12)), nullptr);

  // Packets 10 to 12 (sent at 1000 to 1200 ms) are 3 s old at 4200 ms.
  stream_.EraseExpiredPackets(kStart + Ms(4200), Ms(3000));
  EXPECT_EQ(stream_.GetTransmissionInfo(P(12)), nullptr);
  EXPECT_EQ(stream_.GetLeastValidPacketNumber(), P(13));
  EXPECT_EQ(stream_.GetLeastUnacked(), P(13));
  EXPECT_EQ(stream_.bytes_in_flight(), 2u * stream_.GetTransmissionInfo(P(13))->bytes());
  stream_.EraseExpiredPackets(kStart + Ms(10000), Ms(3000));
  EXPECT_FALSE(stream_.GetLeastValidPacketNumber().IsInitialized());
  EXPECT_FALSE(stream_.GetLeastUnacked().IsInitialized());
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
}

TEST_F(OutgoingPacketStreamTest, APacketHandedOutButNeverSentKeepsSlotsAndNumbersInStep) {
  Send(1, 0);
  DataPacket* abandoned = stream_.GetNextDataPacket();
  abandoned->AddFrame(StreamFrame(9));
  Send(2, 10);
  EXPECT_EQ(stream_.history_size(), 2u);
  const Info* info = stream_.GetTransmissionInfo(P(2));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->sent_time, kStart + Ms(10));
  EXPECT_EQ(info->packet->stream_frames().front().stream_id(), 1);
  // Its acknowledgement reaches it, and the bytes in flight return to zero.
  ASSERT_NE(Ack(1, 50), nullptr);
  ASSERT_NE(Ack(2, 60), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
}

TEST_F(OutgoingPacketStreamTest, ASlotThatExpiresStillInFlightLeavesTheBytesInFlight) {
  Send(1, 0);
  Send(2, 10);
  Send(3, 20);
  const uint32_t packet_size = stream_.GetTransmissionInfo(P(1))->bytes();
  ASSERT_EQ(stream_.bytes_in_flight(), 3 * packet_size);
  // Packets 1 and 2 are older than the age: they leave the history without ever being acknowledged.
  stream_.EraseExpiredPackets(kStart + Ms(1015), Ms(1000));
  EXPECT_EQ(stream_.history_size(), 1u);
  EXPECT_EQ(stream_.bytes_in_flight(), packet_size);
  EXPECT_EQ(stream_.packets_in_flight(), 1u);
  EXPECT_EQ(stream_.GetLeastUnacked(), P(3));
  ASSERT_NE(Ack(3, 1020), nullptr);
  EXPECT_EQ(stream_.bytes_in_flight(), 0u);
  EXPECT_FALSE(stream_.HasInFlightPayload());
}

TEST_F(OutgoingPacketStreamTest, LossDetectionAverageIsInMicrosecondsAndTheSpreadInMilliseconds) {
  // Declared lost 40, 50 and 60 ms after being sent.
  for (uint32_t i = 0; i < 3; ++i) Send(i + 1, 0);
  for (uint32_t i = 0; i < 3; ++i) stream_.MarkAsLost(P(i + 1), kStart + Ms(40 + 10 * i));
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  ASSERT_TRUE(stats.loss_detection_jitter.smoothed.has_value());
  EXPECT_EQ(*stats.loss_detection_jitter.smoothed, 50000);
  EXPECT_EQ(stats.loss_detection_jitter.p100, 20);
  EXPECT_EQ(stats.loss_detection_jitter.count, 3);
}

TEST_F(OutgoingPacketStreamTest, AWalkWithoutLossesClearsTheLossDetectionGroupAverageIncluded) {
  for (uint32_t i = 0; i < 3; ++i) Send(i + 1, 0);
  for (uint32_t i = 0; i < 3; ++i) stream_.MarkAsLost(P(i + 1), kStart + Ms(40 + 10 * i));
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  ASSERT_TRUE(stats.loss_detection_jitter.smoothed.has_value());
  // The next walk covers only acknowledged packets.
  for (uint32_t i = 3; i < 6; ++i) Send(i + 1, 2000);
  for (uint32_t i = 3; i < 6; ++i) Ack(i + 1, 2050);
  stream_.CalculateLinkStats(kStart + Ms(2100), Ms(500), &stats, Ms(500), 0);
  EXPECT_EQ(stats.packet_count, 3u);
  EXPECT_FALSE(stats.loss_detection_jitter.smoothed.has_value());
  EXPECT_FALSE(stats.loss_detection_jitter.p100.has_value());
  EXPECT_FALSE(stats.loss_detection_jitter.count.has_value());
}

TEST_F(OutgoingPacketStreamTest, WithoutRoundTripSamplesTheAcknowledgementGroupKeepsItsOwnSpread) {
  // No ack delay reported: no round-trip sample, so neither a round-trip nor a downlink summary.
  for (uint32_t i = 0; i < 5; ++i) Send(i + 1, 0);
  for (uint32_t i = 0; i < 5; ++i) Ack(i + 1, 20 + 10 * i, -1);
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  EXPECT_FALSE(stats.rtt_jitter.count.has_value());
  EXPECT_EQ(stats.ack_jitter.count, 5);
  EXPECT_EQ(stats.ack_jitter.p95, 30);  // 20 to 60 ms: the 95th percentile (rank 3, 50 ms) above 20
  EXPECT_FALSE(stats.ack_jitter.max.has_value());
}

TEST_F(OutgoingPacketStreamTest, AWalkThatProcessesNothingKeepsTheLastLossRatios) {
  for (uint32_t i = 0; i < 4; ++i) Send(i + 1, 10 * i);
  stream_.MarkAsLost(P(1), kStart + Ms(500));
  for (uint32_t i = 1; i < 4; ++i) Ack(i + 1, 500);
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  ASSERT_TRUE(stats.loss_ratio.has_value());
  EXPECT_FLOAT_EQ(*stats.loss_ratio, 0.25f);
  // Every slot is older than the maximum age now: nothing is processed and the ratios stay.
  stream_.CalculateLinkStats(kStart + Ms(9000), Ms(100), &stats, Ms(100), 0);
  EXPECT_EQ(stats.packet_count, 0u);
  ASSERT_TRUE(stats.loss_ratio.has_value());
  EXPECT_FLOAT_EQ(*stats.loss_ratio, 0.25f);
  ASSERT_TRUE(stats.burst_loss_ratio.has_value());
  EXPECT_FLOAT_EQ(*stats.burst_loss_ratio, 0.25f);
}

struct LossRunCase {
  const char* losses;  // one character per processed packet, oldest first: L lost, A acknowledged
  float loss_ratio;
  int32_t frequent_length;
  uint32_t frequent_count;
  float longest_run_ratio;
};

class LossRunTest : public OutgoingPacketStreamTest, public testing::WithParamInterface<LossRunCase> {};

TEST_P(LossRunTest, LinkStatsCountLossesAndTheirRuns) {
  const LossRunCase& c = GetParam();
  const std::string losses = c.losses;
  for (uint32_t i = 0; i < losses.size(); ++i) Send(i + 1, 10 * i);
  for (uint32_t i = 0; i < losses.size(); ++i) {
    if (losses[i] == 'L') {
      stream_.MarkAsLost(P(i + 1), kStart + Ms(500));
    } else {
      Ack(i + 1, 500);
    }
  }
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  EXPECT_EQ(stats.packet_count, losses.size());
  ASSERT_TRUE(stats.loss_ratio.has_value());
  EXPECT_FLOAT_EQ(*stats.loss_ratio, c.loss_ratio);
  EXPECT_EQ(stats.most_often_burst_count, c.frequent_length);
  EXPECT_EQ(stream_.most_frequent_loss_run_count(), c.frequent_count);
  ASSERT_TRUE(stats.burst_loss_ratio.has_value());
  EXPECT_FLOAT_EQ(*stats.burst_loss_ratio, c.longest_run_ratio);
}

INSTANTIATE_TEST_SUITE_P(Runs, LossRunTest,
                         testing::Values(LossRunCase{"ALLLAALALA", 0.5f, 1, 2, 0.3f},
                                         LossRunCase{"ALALLA", 0.5f, 1, 1, 2.0f / 6},
                                         LossRunCase{"AAAA", 0.0f, 0, 0, 0.0f}));

TEST_F(OutgoingPacketStreamTest, LinkStatsMeasureRoundTripUplinkAndDownlinkAboveTheirMinimum) {
  // Packet i leaves at 20 i ms, reaches the peer 30 + i ms later, and is acknowledged 20 ms after
  // that (no ack delay): uplink grows from 30 ms, downlink stays at 20 ms.
  for (uint32_t i = 0; i < 10; ++i) Send(i + 1, 20 * i);
  for (uint32_t i = 0; i < 10; ++i) {
    const int64_t receive = 20 * i + 30 + i;
    Ack(i + 1, receive + 20, 0, receive);
  }
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  ASSERT_TRUE(stats.uplink_jitter.p100.has_value());
  EXPECT_EQ(*stats.uplink_jitter.p100, 9);
  EXPECT_EQ(*stats.downlink_jitter.p100, 0);
  EXPECT_EQ(*stats.rtt_jitter.p100, 9);
  EXPECT_EQ(*stats.rtt_jitter.count, 10);
  EXPECT_EQ(stats.delay_value_ms, 50);
  EXPECT_EQ(stats.link_stats_time, kStart + Ms(1000));
  EXPECT_TRUE(stats.uplink_jitter.smoothed.has_value());
  EXPECT_TRUE(stats.ack_jitter.max.has_value());
}

// The peer's receive times (any 32-bit ms value) put samples at either end of the 32-bit range.
constexpr int64_t kLatestReceiveMs = 4294967295LL;

TEST_F(OutgoingPacketStreamTest, SamplesAtBothEndsOfTheRangeGiveTheCappedSpread) {
  // Odd packets arrive "at" the latest time there is, even ones at 0: uplink samples are the
  // 32-bit maximum and -2 to -10 ms, downlink samples the 32-bit minimum and 52 to 60 ms.
  for (uint32_t n = 1; n <= 10; ++n) {
    Send(n, n);
    Ack(n, n + 50, 0, n % 2 == 1 ? kLatestReceiveMs : 0);
  }
  ConnectionStats stats;
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  EXPECT_EQ(stats.uplink_jitter.p100, 65535);
  EXPECT_EQ(stats.uplink_jitter.p95, 65535);
  EXPECT_EQ(stats.uplink_jitter.count, 10);
  EXPECT_EQ(stats.downlink_jitter.p100, 65535);
  EXPECT_EQ(stats.downlink_jitter.p95, 65535);
  EXPECT_EQ(stats.rtt_jitter.p100, 0);
  EXPECT_EQ(stats.ack_jitter.p95, 65535);
}

TEST_F(OutgoingPacketStreamTest, BucketsSizedFromASummaryAtTheEndOfTheRangeStayInIt) {
  // Every packet arrives "at" the latest time: uplink samples all at the 32-bit maximum, downlink
  // samples all at the minimum; with more than 300 of them the next run sizes buckets there.
  uint32_t sent = 0;
  auto send_and_ack = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      ++sent;
      Send(sent, sent);
      Ack(sent, sent + 50, 0, kLatestReceiveMs);
    }
  };
  ConnectionStats stats;
  send_and_ack(400);
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(5000), 0);
  EXPECT_EQ(stats.downlink_jitter.count, 400);
  EXPECT_EQ(stats.downlink_jitter.p95, 0);
  send_and_ack(400);
  stream_.CalculateLinkStats(kStart + Ms(1500), Ms(5000), &stats, Ms(5000), 0);
  for (const ConnectionStats::JitterStats* group : {&stats.uplink_jitter, &stats.downlink_jitter}) {
    EXPECT_EQ(group->count, 800);
    EXPECT_EQ(group->p100, 0);
    EXPECT_EQ(group->p95, 0);
    EXPECT_EQ(group->p80, 0);
  }
  EXPECT_EQ(stats.rtt_jitter.count, 800);
  EXPECT_EQ(stats.rtt_jitter.p95, 0);
}

TEST_F(OutgoingPacketStreamTest, LinkStatsWalkStopsAtTheMinimumAgeOnceEnoughPacketsWereCounted) {
  for (uint32_t i = 0; i < 10; ++i) Send(i + 1, 100 * i);
  for (uint32_t i = 0; i < 10; ++i) Ack(i + 1, 100 * i + 50);
  ConnectionStats stats;
  // At 1000 ms with a minimum age of 450 ms the walk stops at the packet sent at 500 ms.
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(450), 0);
  EXPECT_EQ(stats.packet_count, 4u);
  EXPECT_EQ(stats.stats_interval, Ms(500));
  // Asking for 6 packets makes it go further back.
  stream_.CalculateLinkStats(kStart + Ms(1000), Ms(5000), &stats, Ms(450), 6);
  EXPECT_EQ(stats.packet_count, 6u);
}

TEST_F(OutgoingPacketStreamTest, PrintsTheInFlightPackets) {
  Send(1, 0);
  Send(2, 10);
  std::ostringstream text;
  text << stream_;
  EXPECT_NE(text.str().find("least unacked: 1"), std::string::npos);
  EXPECT_NE(text.str().find(" 2:0"), std::string::npos);
}

TEST_F(OutgoingPacketStreamTest, PrintsEveryPacketFromTheLeastUnackedToTheNewest) {
  for (uint32_t number = 1; number <= 60; ++number) Send(number, number);
  Ack(1, 100);
  Ack(2, 100);
  stream_.AdjustStartInflightIndex();
  std::ostringstream text;
  text << stream_;
  const std::string printed = text.str();
  EXPECT_NE(printed.find("least unacked: 3"), std::string::npos);
  EXPECT_NE(printed.find("packets: 3:0 4:0"), std::string::npos) << printed;
  EXPECT_NE(printed.find(" 59:0 60:0"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(" 2:"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quaro::kvt::test
