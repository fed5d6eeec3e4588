#include "kvt/core/congestion_control/prr_sender.h"

#include <gtest/gtest.h>

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

TEST(PrrSenderTest, LessThanASegmentInFlightAlwaysSends) {
  PrrSender prr;
  prr.OnPacketLost(100000);
  prr.OnPacketSent(50000);
  EXPECT_EQ(Delta::Zero(), prr.TimeUntilSend(10000, 1000, 20000));
}

TEST(PrrSenderTest, ProportionalReductionSendsInShareOfDeliveredBytes) {
  PrrSender prr;
  // 20 segments in flight at the loss, threshold 10 segments: one segment per two delivered.
  prr.OnPacketLost(20 * 1460);
  EXPECT_EQ(Delta::Zero(), prr.TimeUntilSend(10 * 1460, 19 * 1460, 10 * 1460));  // nothing sent yet
  prr.OnPacketSent(1460);
  prr.OnPacketAcked(1460);
  EXPECT_EQ(Delta::Infinite(), prr.TimeUntilSend(10 * 1460, 19 * 1460, 10 * 1460));
  prr.OnPacketAcked(1460);
  prr.OnPacketAcked(1460);
  EXPECT_EQ(Delta::Zero(), prr.TimeUntilSend(10 * 1460, 17 * 1460, 10 * 1460));
}

TEST(PrrSenderTest, SlowStartBoundAllowsOneSegmentBeyondEachAck) {
  PrrSender prr;
  prr.OnPacketLost(10 * 1460);
  prr.OnPacketSent(1460);
  // Window above flight: one ack of 1460 bytes allows 2 segments in total.
  prr.OnPacketAcked(1460);
  EXPECT_EQ(Delta::Zero(), prr.TimeUntilSend(10 * 1460, 5 * 1460, 5 * 1460));
  prr.OnPacketSent(1460);
  prr.OnPacketSent(1460);
  EXPECT_EQ(Delta::Infinite(), prr.TimeUntilSend(10 * 1460, 5 * 1460, 5 * 1460));
}

}  // namespace
}  // namespace quaro::kvt::test
