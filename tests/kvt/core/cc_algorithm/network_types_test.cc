/*
 * Pins down the arithmetic of the time, size and rate types and the behaviour of the records built
 * on them. The unit tests cover infinities, saturation at the ends of the 64-bit range, and
 * rounding. The record tests cover the sort order of packet feedback, the filtered views of a
 * transport report, and the tick encoding that TransportFeedback applies as packets are added. The
 * two groups meet in the infinities: a receive time of plus infinity marks a lost packet, so
 * finite results must not turn into one by overflow.
 */
#include "kvt/core/cc_algorithm/network_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "kvt/core/cc_algorithm/packet_feedback.h"
#include "kvt/core/cc_algorithm/transport_feedback.h"

namespace quaro::test {
namespace {

TEST(NetworkUnitsTest, TimeDifferencesFollowTheInfinityRules) {
  const Timestamp plus = Timestamp::PlusInfinity();
  const Timestamp minus = Timestamp::MinusInfinity();
  const Timestamp finite = Timestamp::Millis(5);
  struct Case {
    Timestamp a;
    Timestamp b;
    TimeDelta expected;
  };
  // An infinite left side keeps its sign whatever finite or opposite value is subtracted. With a
  // finite left side, an infinite right side gives the opposite sign.
  for (const Case& c : {Case{plus, finite, TimeDelta::PlusInfinity()}, Case{finite, plus, TimeDelta::MinusInfinity()},
                        Case{finite, minus, TimeDelta::PlusInfinity()}, Case{plus, minus, TimeDelta::PlusInfinity()},
                        Case{minus, finite, TimeDelta::MinusInfinity()}, Case{minus, plus, TimeDelta::MinusInfinity()},
                        Case{finite, Timestamp::Millis(2), TimeDelta::Millis(3)}}) {
    EXPECT_EQ(c.expected, c.a - c.b) << c.a.us() << " - " << c.b.us();
  }
  EXPECT_EQ(Timestamp::PlusInfinity(), finite + TimeDelta::PlusInfinity());
  EXPECT_EQ(Timestamp::MinusInfinity(), finite + TimeDelta::MinusInfinity());
  // When the two infinities meet in a sum, plus wins, even as the second operand.
  EXPECT_EQ(TimeDelta::PlusInfinity(), TimeDelta::MinusInfinity() + TimeDelta::PlusInfinity());
}

TEST(NetworkUnitsTest, FiniteArithmeticBeyondTheRangeStopsOneShortOfTheInfinities) {
  // The extreme int64 values are the infinities themselves, so the finite range runs from kMin + 1
  // to kMax - 1.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    int64_t value;
    int64_t expected;
  };
  // The first sum would be exactly kMax and read as plus infinity if it were not held at kMax - 1.
  // In the unit conversions the multiplication itself overflows: kMax / 100 milliseconds x 1000 is
  // ten times the range.
  const Case cases[] = {
      {"delta sum", (TimeDelta::Micros(kMax - 1) + TimeDelta::Micros(1)).us(), kMax - 1},
      {"delta sum below", (TimeDelta::Micros(kMin + 1) + TimeDelta::Micros(-1)).us(), kMin + 1},
      {"delta difference", (TimeDelta::Micros(kMin + 1) - TimeDelta::Micros(5)).us(), kMin + 1},
      {"time difference", (Timestamp::Micros(kMax - 1) - Timestamp::Micros(-10)).us(), kMax - 1},
      {"time plus delta", (Timestamp::Micros(kMax - 5) + TimeDelta::Micros(10)).us(), kMax - 1},
      {"time minus delta", (Timestamp::Micros(kMin + 5) - TimeDelta::Micros(10)).us(), kMin + 1},
      {"millis", TimeDelta::Millis(kMax / 100).us(), kMax - 1},
      {"seconds", TimeDelta::Seconds(kMin / 100).us(), kMin + 1},
      {"time millis", Timestamp::Millis(kMax / 10).us(), kMax - 1},
      {"kilobits", DataRate::KilobitsPerSec(kMax / 10).bps(), kMax - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.what;
}

TEST(NetworkUnitsTest, ScaledDeltasRoundAndRatesTimesDeltasGiveRoundedBytes) {
  EXPECT_EQ(TimeDelta::Micros(3), TimeDelta::Micros(5) * 0.5);  // half away from zero
  EXPECT_EQ(TimeDelta::Micros(-3), TimeDelta::Micros(-5) * 0.5);
  // Scaling differs from addition: 1e6 us x 1e30 is beyond the range and becomes a real infinity
  // instead of stopping one short.
  EXPECT_EQ(TimeDelta::PlusInfinity(), TimeDelta::Seconds(1) * 1e30);
  EXPECT_EQ(TimeDelta::MinusInfinity(), TimeDelta::Seconds(1) * -1e30);
  // (bps x us + 4,000,000) / 8,000,000.
  EXPECT_EQ(DataSize::Bytes(7500), DataRate::BitsPerSec(300000) * TimeDelta::Millis(200));
  // 4 x 1,000,000 + 4,000,000 is exactly 8,000,000, so half a byte rounds up to 1. With 3 bps the
  // sum is 7,000,000 and the division gives 0.
  EXPECT_EQ(DataSize::Bytes(1), DataRate::BitsPerSec(4) * TimeDelta::Seconds(1));
  EXPECT_EQ(DataSize::Bytes(0), DataRate::BitsPerSec(3) * TimeDelta::Seconds(1));
}

// The constructor takes only arrival time and sequence number, so the send time is set afterwards.
PacketFeedback Feedback(int64_t arrival_ms, int64_t send_ms, uint16_t sequence) {
  PacketFeedback feedback(arrival_ms, sequence);
  feedback.send_time_ms = send_ms;
  return feedback;
}

TEST(NetworkRecordsTest, FeedbackSortsUnknownArrivalsFirstThenBySendTimeAndSequence) {
  std::vector<PacketFeedback> list = {Feedback(30, 20, 5), Feedback(-1, 20, 4), Feedback(-1, 10, 9),
                                      Feedback(30, 20, 3)};
  // Arrival -1 sorts ahead of 30. Within it, send time 10 precedes 20, giving 9 then 4; the last
  // two tie on both times and go by sequence, 3 then 5.
  std::sort(list.begin(), list.end(), PacketFeedbackComparator());
  std::vector<uint16_t> order;
  for (const PacketFeedback& feedback : list) order.push_back(feedback.sequence_number);
  EXPECT_EQ((std::vector<uint16_t>{9, 4, 3, 5}), order);
}

TEST(NetworkRecordsTest, ReceivedAndLostViewsNeedSendInfoAndAFiniteOrMissingReceipt) {
  TransportPacketsFeedback feedback;
  EXPECT_TRUE(feedback.feedback_time.IsPlusInfinity());
  EXPECT_TRUE(feedback.packet_feedbacks.empty());
  PacketResult received;
  // A default SentPacket is enough: the views ask whether send info is present, not what it holds.
  received.sent_packet = SentPacket();
  received.receive_time = Timestamp::Millis(10);
  PacketResult lost = received;
  lost.receive_time = Timestamp::PlusInfinity();
  PacketResult odd = received;
  // Minus infinity is neither a finite receipt nor the loss marker, so this packet appears in
  // neither filtered view.
  odd.receive_time = Timestamp::MinusInfinity();
  // Has a finite receive time but no send info, which keeps it out of both views as well.
  PacketResult unknown;
  unknown.receive_time = Timestamp::Millis(10);
  feedback.packet_feedbacks = {received, lost, odd, unknown};
  EXPECT_EQ(1u, feedback.ReceivedWithSendInfo().size());
  EXPECT_EQ(1u, feedback.LostWithSendInfo().size());
  // The unfiltered view returns all four, including the two that the other views leave out.
  EXPECT_EQ(4u, feedback.PacketsWithFeedback().size());
}

TEST(TransportFeedbackTest, PacketsAfterTheBaseAreAddedInQuarterMillisecondTicks) {
  TransportFeedback feedback;
  feedback.SetBase(100, 640000);
  // The base time counts in steps of 64 ms: 640,000 us / 64,000 = 10.
  EXPECT_EQ(10, feedback.base_time_ticks());
  EXPECT_TRUE(feedback.AddReceivedPacket(100, 640600));  // 600 us: 2 ticks (rounded)
  EXPECT_TRUE(feedback.AddReceivedPacket(103, 641000));  // skips 101 and 102
  // 102 lies behind the last added number, 103, so it is refused, although it was only skipped and
  // never added.
  EXPECT_FALSE(feedback.AddReceivedPacket(102, 642000));
  // The count spans 100 to 103 including the two gaps, while packets() lists only the two
  // received.
  EXPECT_EQ(4, feedback.packet_count());
  ASSERT_EQ(2u, feedback.packets().size());
  EXPECT_EQ(2, feedback.packets()[0].second);
  // Deltas run from the rounded time of the previous packet, so rounding errors do not add up:
  // 641,000 - 640,500 = 500 us, or 2 ticks.
  EXPECT_EQ(2, feedback.packets()[1].second);  // from 640500 us
  EXPECT_EQ(641000, feedback.last_timestamp_us());
  // 40,000,000 us / 250 is 160,000 ticks.
  EXPECT_FALSE(feedback.AddReceivedPacket(104, 641000 + 40000000));  // beyond the 16-bit tick range
}

}  // namespace
}  // namespace quaro::test
