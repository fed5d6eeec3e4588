/*
 * Tests the record of sent packets that later feedback is matched against, and the unwrapper that
 * turns 16-bit sequence numbers into growing 64-bit ones. A packet is first added, then marked as
 * sent, and from then on its bytes count as outstanding. They stop counting when an
 * acknowledgement reaches or passes its sequence number, or when a later addition finds the packet
 * too old.
 */
#include "kvt/core/cc_algorithm/send_time_history.h"

#include <gtest/gtest.h>

#include "kvt/core/cc_algorithm/unwrapper.h"

namespace quaro::test {
namespace {

PacketFeedback Packet(int64_t creation_ms, uint16_t sequence, uint64_t size) {
  return PacketFeedback(creation_ms, sequence, size, 0, 0, PacedPacketInfo());
}

TEST(UnwrapperTest, UnwrapsAcrossTheWrapAndNeverBelowZero) {
  Unwrapper unwrapper;
  std::vector<int64_t> unwrapped;
  for (uint16_t value : {65534, 65535, 0, 1}) unwrapped.push_back(unwrapper.Unwrap(value));
  EXPECT_EQ((std::vector<int64_t>{65534, 65535, 65536, 65537}), unwrapped);
  // 65530 is 7 behind the last value, 65537, so it unwraps backwards; the call leaves the stored
  // position alone.
  EXPECT_EQ(65530, unwrapper.UnwrapWithoutUpdate(65530));  // older, unwrapped backwards

  Unwrapper fresh;
  EXPECT_EQ(5, fresh.Unwrap(5));
  EXPECT_EQ(65535, fresh.Unwrap(65535));  // one older than 5 would be -1: taken forward instead
  EXPECT_TRUE(IsNewer(1, 65535));
  // At a distance of exactly half the range both directions are equally long, and the larger
  // number counts as newer.
  EXPECT_TRUE(IsNewer(32768, 0));
  EXPECT_FALSE(IsNewer(0, 32768));
}

TEST(SendTimeHistoryTest, BytesCountFromTheSendUntilTheAcknowledgedSequencePassesThem) {
  SendTimeHistory history(60000);
  for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
    history.AddAndRemoveOld(100, Packet(100, sequence, 1000));
    // Adding alone does not put bytes in flight; this call does, and it returns false for a number
    // that was never added, like 9 below.
    EXPECT_TRUE(history.OnSentPacket(sequence, 100));
  }
  history.AddAndRemoveOld(100, Packet(100, 4, 0));  // no payload: never in flight
  history.OnSentPacket(4, 100);
  EXPECT_EQ(3000u, history.GetOutstandingBytes(0, 0));
  EXPECT_FALSE(history.OnSentPacket(9, 100));

  PacketFeedback acked(150, 2);
  // Passing true also removes the entry, so the lookup of packet 2 further down finds nothing.
  EXPECT_TRUE(history.GetFeedback(&acked, true));
  EXPECT_EQ(150, acked.arrival_time_ms);  // its own arrival time, the rest from the history
  EXPECT_EQ(100, acked.send_time_ms);
  EXPECT_EQ(1000u, acked.payload_size);
  EXPECT_EQ(1000u, history.GetOutstandingBytes(0, 0));  // 1 and 2 are passed
  EXPECT_FALSE(history.GetPacket(2).has_value());
  // Acknowledging 1 late removes nothing twice.
  PacketFeedback late(160, 1);
  // Packet 1 is still found although its bytes already left when 2 was acknowledged.
  EXPECT_TRUE(history.GetFeedback(&late, true));
  EXPECT_EQ(1000u, history.GetOutstandingBytes(0, 0));
}

TEST(SendTimeHistoryTest, UnknownFeedbackStillAdvancesTheAcknowledgedSequence) {
  SendTimeHistory history(60000);
  for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
    history.AddAndRemoveOld(100, Packet(100, sequence, 1000));
    history.OnSentPacket(sequence, 100);
  }
  PacketFeedback never_sent(-1, 3);
  history.GetFeedback(&never_sent, true);
  PacketFeedback unknown(-1, 5);
  // Number 5 was never added, so the lookup fails and the caller's record keeps its sequence
  // number.
  EXPECT_FALSE(history.GetFeedback(&unknown, true));
  EXPECT_EQ(5, unknown.sequence_number);
  EXPECT_EQ(0u, history.GetOutstandingBytes(0, 0));
}

TEST(SendTimeHistoryTest, PacketsOlderThanTheAgeLimitLeaveWithTheirBytes) {
  SendTimeHistory history(60000);
  history.AddAndRemoveOld(100, Packet(100, 1, 1000));
  history.OnSentPacket(1, 100);
  // 60,100 - 100 is exactly 60,000 ms; old packets are dropped during an addition, and only beyond
  // the limit.
  history.AddAndRemoveOld(60100, Packet(60100, 2, 500));
  EXPECT_TRUE(history.GetPacket(1).has_value());  // exactly the limit: kept
  history.AddAndRemoveOld(60101, Packet(60101, 3, 500));
  EXPECT_FALSE(history.GetPacket(1).has_value());
  // Packets 2 and 3 were added but never marked as sent, so once packet 1 leaves with its 1000
  // bytes nothing is outstanding.
  EXPECT_EQ(0u, history.GetOutstandingBytes(0, 0));
}

}  // namespace
}  // namespace quaro::test
