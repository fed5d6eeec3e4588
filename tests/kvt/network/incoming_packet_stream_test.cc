#include "kvt/network/incoming_packet_stream.h"

#include <gtest/gtest.h>

#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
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

}  // namespace
}  // namespace quaro::kvt::test
