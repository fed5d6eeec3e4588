#include "kvt/core/congestion_control/pacing_sender.h"

#include <gtest/gtest.h>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using Time = time::Time;

class PacingSenderTest : public ::testing::Test {
 protected:
  PacingSenderTest() : pacer_(Delta::FromMilliseconds(1), 10, Bandwidth::FromBitsPerSecond(50000)) {
    sender_.window = 20 * 1460;
    sender_.pacing_rate = Bandwidth::FromBitsPerSecond(1000000);
    pacer_.set_sender(&sender_);
    pacer_.SetEnabled(true);
  }

  // Sends a retransmittable packet of |bytes| at |now_| with |in_flight| before it.
  void Send(uint32_t in_flight, uint32_t bytes = 1250) { pacer_.OnPacketSent(now_, in_flight, bytes, true); }

  FakeSendAlgorithm sender_;
  PacingSender pacer_;
  Time now_ = Time::FromMilliseconds(1000);
};

TEST_F(PacingSenderTest, InitialBurstLeavesUnpacedAfterQuiescence) {
  // A window of 20 x 1460 bytes allows 20 tokens, capped by the initial burst of 10.
  uint32_t in_flight = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_, in_flight, true)) << i;
    Send(in_flight);
    in_flight += 1250;
  }
  // The eleventh packet is paced: 1250 bytes at 1 Mbit/s are 10 ms.
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_, in_flight, true));
  Send(in_flight);
  in_flight += 1250;
  EXPECT_EQ(Delta::FromMilliseconds(10), pacer_.TimeUntilSend(now_, in_flight, true));
}

TEST_F(PacingSenderTest, PacketIsReleasedWithinGranularityOfItsIdealTime) {
  pacer_.set_initial_burst_size(0);
  Send(1000);
  EXPECT_EQ(Delta::FromMilliseconds(10), pacer_.TimeUntilSend(now_, 2250, true));
  EXPECT_EQ(Delta::FromMilliseconds(2), pacer_.TimeUntilSend(now_ + Delta::FromMilliseconds(8), 2250, true));
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_ + Delta::FromMilliseconds(9), 2250, true));
  // A packet without retransmittable data is never paced.
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_, 2250, false));
}

TEST_F(PacingSenderTest, MaxSourceRateRestartsTheScheduleInsteadOfBursting) {
  pacer_.set_initial_burst_size(0);
  Send(1000);
  pacer_.set_initial_burst_size(10);
  pacer_.set_max_source_rate(Bandwidth::FromBitsPerSecond(2000000));
  // Leaving quiescence consumes the remaining tokens but grants no new ones.
  for (int i = 0; i < 10; ++i) Send(i == 0 ? 0 : 1000);
  Send(1000);
  EXPECT_EQ(Delta::FromMilliseconds(10), pacer_.TimeUntilSend(now_, 2000, true));
  Send(0);  // quiescence again: the schedule restarts from now, no burst follows
  EXPECT_EQ(Delta::FromMilliseconds(10), pacer_.TimeUntilSend(now_, 1250, true));
}

TEST_F(PacingSenderTest, BlockedWindowIsReportedBeforePacing) {
  EXPECT_EQ(Delta::Infinite(), pacer_.TimeUntilSend(now_, sender_.window, true));
}

TEST_F(PacingSenderTest, ForcedRateIgnoresTheSendersWindow) {
  pacer_.set_forced_rate(Bandwidth::FromBitsPerSecond(2000000));
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(2000000), pacer_.PacingRate());
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_, sender_.window * 2, true));
  // No burst under a forced rate: the first packet already sets the schedule (1250 B at 2 Mbit/s).
  Send(0);
  EXPECT_EQ(Delta::FromMilliseconds(5), pacer_.TimeUntilSend(now_, sender_.window * 2, true));
}

TEST_F(PacingSenderTest, UnlimitedWindowLetsPacketsPastAFullWindowForItsDuration) {
  pacer_.set_unlimited_duration(Delta::FromMilliseconds(1200));
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_, sender_.window, true));
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_ + Delta::FromMilliseconds(1200), sender_.window, true));
  // Past its end the window closes for good.
  EXPECT_EQ(Delta::Infinite(), pacer_.TimeUntilSend(now_ + Delta::FromMilliseconds(1201), sender_.window, true));
  EXPECT_EQ(Delta::Infinite(), pacer_.TimeUntilSend(now_ + Delta::FromMilliseconds(1300), sender_.window, true));
}

TEST_F(PacingSenderTest, PacingRateIsAtLeastTheMinimumWhileEnabled) {
  sender_.pacing_rate = Bandwidth::FromBitsPerSecond(1000);
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(50000), pacer_.PacingRate());
  pacer_.SetEnabled(false);
  EXPECT_EQ(Bandwidth::FromBitsPerSecond(1000), pacer_.PacingRate());
}

TEST_F(PacingSenderTest, DisabledPacerAnswersWithTheSender) {
  pacer_.set_initial_burst_size(0);
  Send(1000);
  pacer_.SetEnabled(false);
  EXPECT_EQ(Delta::Zero(), pacer_.TimeUntilSend(now_, 2250, true));
  EXPECT_EQ(Delta::Infinite(), pacer_.TimeUntilSend(now_, sender_.window, true));
}

TEST(PacingGranularityTest, GranularityIsCappedAndInvalidValuesIgnored) {
  PacingSender pacer(Delta::FromMilliseconds(1), 10, Bandwidth::Zero());
  pacer.SetPacingGranularity(Delta::FromMilliseconds(25));
  EXPECT_EQ(Delta::FromMilliseconds(10), pacer.granularity());
  pacer.SetPacingGranularity(Delta::FromMilliseconds(2));
  EXPECT_EQ(Delta::FromMilliseconds(2), pacer.granularity());
  pacer.SetPacingGranularity(Delta::Infinite());
  pacer.SetPacingGranularity(Delta::FromMicroseconds(-1));
  EXPECT_EQ(Delta::FromMilliseconds(2), pacer.granularity());
}

}  // namespace
}  // namespace quaro::kvt::test
