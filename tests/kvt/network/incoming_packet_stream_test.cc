#include "kvt/network/incoming_packet_stream.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {

class IncomingPacketStreamPeer {
 public:
  // Records the stream's storage has room for.
  static size_t StorageSlots(const IncomingPacketStream& stream) {
    return stream.in_order_.capacity() + stream.late_.size();
  }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;

TEST(IncomingPacketStreamTest, JudgesNewDuplicateAndInsaneNumbers) {
  IncomingPacketStream stream(P(100));
  struct Case {
    uint32_t number;
    IncomingPacketStream::Validity expected;
  };
  stream.OnPacketReceived(P(105), kStart);
  const Case cases[] = {
      {99, IncomingPacketStream::kInsane},                // below the start
      {100, IncomingPacketStream::kNew},                  // the start itself, not yet received
      {105, IncomingPacketStream::kDuplicate},            // received
      {104, IncomingPacketStream::kNew},                  // a gap
      {105 + 1000000, IncomingPacketStream::kNew},        // the window's edge
      {105 + 1000001, IncomingPacketStream::kInsane},     // one beyond the window
  };
  for (const Case& c : cases) EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(c.number)), c.expected) << c.number;
}

TEST(IncomingPacketStreamTest, WithoutStartEveryNumberIsNewUntilOneArrives) {
  IncomingPacketStream stream{PacketNumber()};
  EXPECT_FALSE(stream.has_start());
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(12345)), IncomingPacketStream::kNew);
  stream.SetStart(P(10));
  EXPECT_TRUE(stream.has_start());
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(9)), IncomingPacketStream::kInsane);
}

// Half the space from the largest is neither after nor before it, yet far outside the window.
TEST(IncomingPacketStreamTest, ANumberHalfTheSpaceFromTheLargestIsInsane) {
  IncomingPacketStream started(P(7));
  EXPECT_EQ(started.IsValidPktNoToBeReceived(P(7 + 0x800000)), IncomingPacketStream::kInsane);
  IncomingPacketStream unstarted{PacketNumber()};
  unstarted.OnPacketReceived(P(105), kStart);
  EXPECT_EQ(unstarted.IsValidPktNoToBeReceived(P(105 + 0x800000)), IncomingPacketStream::kInsane);
  EXPECT_EQ(unstarted.IsValidPktNoToBeReceived(P(105 + 1000000)), IncomingPacketStream::kNew);
  EXPECT_EQ(unstarted.IsValidPktNoToBeReceived(P(105 - 1000000)), IncomingPacketStream::kNew);
}

TEST(IncomingPacketStreamTest, WindowWrapsAroundThe24BitSpace) {
  IncomingPacketStream stream(P(0xFFFFF0));
  stream.OnPacketReceived(P(0xFFFFFE), kStart);
  stream.OnPacketReceived(P(3), kStart);
  EXPECT_EQ(stream.largest_received(), P(3));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(0xFFFFFF)), IncomingPacketStream::kNew);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(3)), IncomingPacketStream::kDuplicate);
}

TEST(IncomingPacketStreamTest, ExpiryForgetsOldNumbersAndRaisesTheLeastAcceptable) {
  IncomingPacketStream stream(P(1));
  for (uint32_t n = 1; n <= 5; ++n) stream.OnPacketReceived(P(n), kStart + Delta::FromMilliseconds(n * 100));
  stream.EraseExpiredPackets(kStart + Delta::FromMilliseconds(3300), Delta::FromSeconds(3));
  EXPECT_EQ(stream.recorded_count(), 2u);
  EXPECT_EQ(stream.least_acceptable(), P(4));
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(3)), IncomingPacketStream::kInsane);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(4)), IncomingPacketStream::kDuplicate);
  EXPECT_EQ(stream.GetReceiveTime(P(5)), kStart + Delta::FromMilliseconds(500));
  EXPECT_FALSE(stream.GetReceiveTime(P(3)).has_value());
}

TEST(IncomingPacketStreamTest, NumbersFarApartTakeRoomOnlyForThemselves) {
  IncomingPacketStream stream(P(100));
  // Nine jumps of just under the window reach nearly half the number space past the start.
  for (uint32_t k = 0; k < 9; ++k) {
    const PacketNumber number = P(100 + k * 999999);
    ASSERT_EQ(stream.IsValidPktNoToBeReceived(number), IncomingPacketStream::kNew) << k;
    stream.OnPacketReceived(number, kStart + Delta::FromMilliseconds(k));
  }
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(100 + 9 * 999999)), IncomingPacketStream::kInsane);
  EXPECT_EQ(stream.recorded_count(), 9u);
  EXPECT_LE(IncomingPacketStreamPeer::StorageSlots(stream), 32u);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(100 + 8 * 999999)), IncomingPacketStream::kDuplicate);
  EXPECT_EQ(stream.IsValidPktNoToBeReceived(P(101 + 7 * 999999)), IncomingPacketStream::kNew);
  stream.EraseExpiredPackets(kStart + Delta::FromSeconds(10), Delta::FromSeconds(3));
  EXPECT_EQ(stream.recorded_count(), 0u);
  EXPECT_EQ(stream.least_acceptable(), P(101 + 8 * 999999));
}

TEST(IncomingPacketStreamTest, LateNumbersAreRecordedInOrderAndOnce) {
  IncomingPacketStream stream(P(0xFFFFF0));
  // Odd numbers first, across the wrap, then the even ones from the newest down.
  for (uint32_t i = 1; i < 40; i += 2) stream.OnPacketReceived(P((0xFFFFF0 + i) & 0xFFFFFF), kStart);
  for (uint32_t i = 40; i-- > 0;) {
    const PacketNumber number = P((0xFFFFF0 + i) & 0xFFFFFF);
    const bool odd = (i % 2) == 1;
    EXPECT_EQ(stream.IsValidPktNoToBeReceived(number),
              odd ? IncomingPacketStream::kDuplicate : IncomingPacketStream::kNew) << i;
    if (!odd) stream.OnPacketReceived(number, kStart + Delta::FromMilliseconds(100 + i));
  }
  EXPECT_EQ(stream.recorded_count(), 40u);
  EXPECT_EQ(stream.GetReceiveTime(P(0xFFFFF0 + 4)), kStart + Delta::FromMilliseconds(104));
  EXPECT_EQ(stream.GetReceiveTime(P(3)), kStart);
  // A repeated number keeps one record with the newer time.
  stream.OnPacketReceived(P(3), kStart + Delta::FromMilliseconds(900));
  EXPECT_EQ(stream.recorded_count(), 40u);
  EXPECT_EQ(stream.GetReceiveTime(P(3)), kStart + Delta::FromMilliseconds(900));
  // Expiry walks from the oldest number and stops at the first one too young.
  stream.EraseExpiredPackets(kStart + Delta::FromMilliseconds(3000 + 104), Delta::FromSeconds(3));
  // 0..5 are old enough (the odd ones came at the start), 6 came 106 ms in.
  EXPECT_EQ(stream.least_acceptable(), P(0xFFFFF0 + 6));
  EXPECT_EQ(stream.recorded_count(), 34u);
}

}  // namespace
}  // namespace quaro::kvt::test
