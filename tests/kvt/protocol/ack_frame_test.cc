/*
 * Checks the acknowledgement frame in both directions: which received packet numbers the
 * constructor keeps, the little-endian bytes they are written as, and what parsing those bytes
 * gives back. FakeIncomingPacketStream supplies the arrival times from which a frame derives its
 * ack delay, and Set builds packet sets from half-open ranges. Round trips go through Serialize
 * and Parse and are compared with what the frame kept, since bounds, the range count and receive
 * times can all cut the set it was given. Receive times are offsets from kReference, and -1
 * microsecond stands for a time that is not known.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kvt/protocol/ack_frame.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;
using time::Time;

// Receive times of a path, by packet number.
class FakeIncomingPacketStream : public IncomingPacketStreamInterface {
 public:
  // A number that was not Set gives nullopt rather than a zero time, because offset zero is a real
  // arrival here: packet 7 arrives exactly at kReference in the delay test.
  std::optional<Time> GetReceiveTime(PacketNumber number) const override {
    const auto it = times_.find(number.value());
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }
  // std::map keeps its keys sorted, so the last key is the largest number. That is plain numeric
  // order, so the numbers put into one stream must not straddle the packet number wrap.
  PacketNumber largest_received() const override {
    return times_.empty() ? PacketNumber() : PacketNumber(times_.rbegin()->first);
  }
  bool IsReceived(PacketNumber number) const override { return times_.count(number.value()) != 0; }
  void Set(uint32_t number, Time time) { times_[number] = time; }

 private:
  std::map<uint32_t, Time> times_;
};

// Ranges are half-open: {100, 101} holds packet 100 alone, and {1, 4} holds 1, 2 and 3.
PacketNumberQueue Set(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  PacketNumberQueue queue;
  for (auto [lower, higher] : ranges) queue.AddRange(P(lower), P(higher));
  return queue;
}

// The zero point of the receive times in a frame: a packet that arrives at 1040 ms is written with
// the time 40.
const Time kReference = Time::FromMilliseconds(1000);

// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failed parse the frame is still returned, and the caller's comparisons run on
// whatever it holds.
AckFrame Parse(const Bytes& bytes) {
  AckFrame frame;
  EXPECT_TRUE(frame.SerializeFrom(SliceOf(bytes)));
  return frame;
}

TEST(AckFrameTest, SinglePacketWithDelayIsTwelveBytes) {
  FakeIncomingPacketStream stream;
  stream.Set(100, kReference + Delta::FromMilliseconds(40));
  // The ack delay is the time since the largest packet arrived, 45 - 40 = 5 ms, and is separate
  // from the receive time of 40 ms.
  const Time now = kReference + Delta::FromMilliseconds(45);
  AckFrame frame(&stream, now, kReference, Set({{100, 101}}), NoTimes(), AckFrame::kKeepNewest, PacketNumber());
  // Header 12 << 5, (100 << 8) | (5 << 1), receive time 40 ms, newest length 1, no further pairs.
  const Bytes expected = {0x80, 0x01, 0x0A, 0x64, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(Serialize(frame), expected);
  const AckFrame parsed = Parse(expected);
  EXPECT_EQ(parsed.ack_delay(), Delta::FromMilliseconds(5));
  EXPECT_EQ(parsed.packets(), Set({{100, 101}}));
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(100)), Delta::FromMilliseconds(40));
}

TEST(AckFrameTest, CompactAndRegularFormsAgree) {
  // {[1, 4), [6, 10)}: newest length 4, one pair (2 missing, 3 received).
  const Bytes expected = {0xC0, 0x01, 0xFE, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03};
  // With no stream there is no arrival time, so the delay field is 127 (0xFE is 127 << 1) and the
  // receive time is 0. Reading down from the largest number, 9: four received (9 to 6), two
  // missing (5, 4), three received (3 to 1).
  AckFrame compact(nullptr, kReference, kReference, Set({{1, 4}, {6, 10}}), NoTimes(), AckFrame::kKeepNewest,
                   PacketNumber());
  EXPECT_EQ(Serialize(compact), expected);
  EXPECT_EQ(Parse(expected).packets(), Set({{1, 4}, {6, 10}}));
}

TEST(AckFrameTest, LongGapsBecomeEmptyPairs) {
  AckFrame frame(nullptr, kReference, kReference, Set({{1, 3}, {603, 605}}), NoTimes(), AckFrame::kKeepNewest,
                 PacketNumber());
  // Ranges run from newest to oldest, each with the gap that lies above it. Gap and length stop at
  // 255, so the 600 missing numbers 3 to 602 become 255 + 255 + 90, and the entries of length 0
  // merely carry the gap on.
  EXPECT_EQ(frame.ranges(), (std::vector<AckRange>{{0, 2}, {255, 0}, {255, 0}, {90, 2}}));
  EXPECT_EQ(Parse(Serialize(frame)).packets(), Set({{1, 3}, {603, 605}}));

  AckFrame long_run(nullptr, kReference, kReference, Set({{1, 3}, {400, 1000}}), NoTimes(), AckFrame::kKeepNewest,
                    PacketNumber());
  // A long run is split the same way: 600 received is 255 + 255 + 90, where gap 0 says that the
  // run continues. The 397 missing numbers below it are 255 + 142.
  EXPECT_EQ(long_run.ranges(), (std::vector<AckRange>{{0, 255}, {0, 255}, {0, 90}, {255, 0}, {142, 2}}));
  EXPECT_EQ(Parse(Serialize(long_run)).packets(), Set({{1, 3}, {400, 1000}}));
}

TEST(AckFrameTest, AckDelayBelow127MillisecondsOnly) {
  // Delays are cut to whole milliseconds, so 126,999 us gives 126. From 127 ms on the field stays
  // at 127, which the parser reports as unknown; 500 would not fit into its seven bits.
  const struct {
    int64_t delay_us;
    uint8_t field;
  } cases[] = {{126999, 126}, {127000, 127}, {500000, 127}, {0, 0}};
  for (const auto& c : cases) {
    FakeIncomingPacketStream stream;
    stream.Set(7, kReference);
    AckFrame frame(&stream, kReference + Delta::FromMicroseconds(c.delay_us), kReference, Set({{7, 8}}), NoTimes(),
                   AckFrame::kKeepNewest, PacketNumber());
    const Bytes bytes = Serialize(frame);
    ASSERT_EQ(bytes.size(), 12u);
    // The shift drops bit 0, which is not part of the delay: it is set in frames that carry a list
    // of receive times, such as those with 0x0B in RefusesMalformedFrames.
    EXPECT_EQ((bytes[2] >> 1) & 0x7F, c.field) << c.delay_us;
    EXPECT_EQ(Parse(bytes).ack_delay(),
              c.field == 127 ? Delta::FromMicroseconds(-1) : Delta::FromMilliseconds(c.field));
  }
}

TEST(AckFrameTest, ReceiveTimesTravelAsPairsAndFarOnesAreDropped) {
  // The compact form, and the regular form (a far older packet 1 makes the set too wide for it).
  for (bool regular : {false, true}) {
    FakeIncomingPacketStream stream;
    stream.Set(310, kReference + Delta::FromMilliseconds(300));
    AckFrame::ReceivedPacketTimes times(Delta::FromMicroseconds(-1));
    times.Emplace(P(308), Delta::FromMilliseconds(100));  // 200 ms before the largest: too far
    times.Emplace(P(309), Delta::FromMilliseconds(290));
    times.Emplace(P(310), Delta::FromMilliseconds(300));
    const PacketNumberQueue set = regular ? Set({{1, 2}, {308, 311}}) : Set({{308, 311}});
    // The set fits into the frame whole, so keeping the newest or the oldest must make no
    // difference.
    for (auto order : {AckFrame::kKeepNewest, AckFrame::kKeepOldest}) {
      AckFrame frame(&stream, kReference + Delta::FromMilliseconds(301), kReference, set, times, order,
                     PacketNumber());
      const AckFrame parsed = Parse(Serialize(frame));
      EXPECT_EQ(parsed.packets(), set);
      // Packets 310 and 309 keep their times; 309 arrived just 10 ms before the largest.
      EXPECT_EQ(parsed.time_count(), 2u);
      EXPECT_EQ(*parsed.receive_times().GetEntry(P(310)), Delta::FromMilliseconds(300));
      EXPECT_EQ(*parsed.receive_times().GetEntry(P(309)), Delta::FromMilliseconds(290));
      // Losing its time does not cost packet 308 its acknowledgement: it is still in packets(),
      // and its entry holds the -1 default.
      EXPECT_EQ(*parsed.receive_times().GetEntry(P(308)), Delta::FromMicroseconds(-1));
    }
  }
}

TEST(AckFrameTest, AWideSetKeepsReceiveTimeEntriesOnlyWhereAPairCanReach) {
  // 59,999 numbers; receive-time pairs reach at most 255 below the largest.
  FakeIncomingPacketStream stream;
  stream.Set(59999, kReference + Delta::FromMilliseconds(50));
  AckFrame::ReceivedPacketTimes times(Delta::FromMicroseconds(-1));
  times.Emplace(P(59744), Delta::FromMilliseconds(40));
  times.Emplace(P(59998), Delta::FromMilliseconds(45));
  times.Emplace(P(59999), Delta::FromMilliseconds(50));
  // The run needs 236 ranges (59,999 = 235 * 255 + 74), which is within the 256 a frame can hold,
  // so no packet is cut.
  AckFrame frame(&stream, kReference + Delta::FromMilliseconds(60), kReference, Set({{1, 60000}}), times,
                 AckFrame::kKeepNewest, PacketNumber());
  const AckFrame parsed = Parse(Serialize(frame));
  EXPECT_EQ(parsed.packets(), Set({{1, 60000}}));
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(59999)), Delta::FromMilliseconds(50));
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(59998)), Delta::FromMilliseconds(45));
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(59744)), Delta::FromMilliseconds(40));
  // This packet is within reach of a pair but was given no time, so it has an entry that holds the
  // default.
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(59745)), Delta::FromMicroseconds(-1));
  // The lowest number with an entry is 59999 - 255 = 59744. Below it GetEntry returns nullptr, so
  // the result must not be dereferenced there. The 256 entries are 59744 to 59999.
  EXPECT_EQ(parsed.receive_times().GetEntry(P(59743)), nullptr);
  EXPECT_EQ(parsed.receive_times().GetEntry(P(1)), nullptr);
  EXPECT_EQ(parsed.receive_times().number_of_present_entries(), 256u);
  // The filler entries of -1 must not be written out as times, or the second serialization would
  // differ from the first.
  EXPECT_EQ(Serialize(parsed), Serialize(frame));
}

TEST(AckFrameTest, RegularFormCarriesReceiveTimes) {
  FakeIncomingPacketStream stream;
  stream.Set(600, kReference + Delta::FromMilliseconds(50));
  AckFrame::ReceivedPacketTimes times(Delta::FromMicroseconds(-1));
  times.Emplace(P(598), Delta::FromMilliseconds(45));
  times.Emplace(P(600), Delta::FromMilliseconds(50));
  AckFrame frame(&stream, kReference + Delta::FromMilliseconds(60), kReference, Set({{1, 2}, {598, 601}}), times,
                 AckFrame::kKeepNewest, PacketNumber());
  const AckFrame parsed = Parse(Serialize(frame));
  EXPECT_EQ(parsed.packets(), Set({{1, 2}, {598, 601}}));
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(598)), Delta::FromMilliseconds(45));
  // Packet 599 is acknowledged but has no time, so the timed packets need not be adjacent.
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(599)), Delta::FromMicroseconds(-1));
  EXPECT_EQ(*parsed.receive_times().GetEntry(P(600)), Delta::FromMilliseconds(50));

  // Every timed packet must lie within 255 of the largest: a timed packet 1 cuts the set at 256.
  AckFrame::ReceivedPacketTimes early_times(Delta::FromMicroseconds(-1));
  early_times.Emplace(P(1), Delta::FromMilliseconds(1));
  // The reach of packet 1 ends at 1 + 255 = 256, so 257, 258 and 259 are dropped even though the
  // order is kKeepNewest.
  AckFrame cut(&stream, kReference + Delta::FromMilliseconds(60), kReference, Set({{1, 2}, {250, 260}}),
               early_times, AckFrame::kKeepNewest, PacketNumber());
  EXPECT_EQ(cut.packets(), Set({{1, 2}, {250, 257}}));
}

TEST(AckFrameTest, TooManyRangesKeepTheNewestOrTheOldest) {
  PacketNumberQueue isolated;
  // Even numbers alone, 0 to 598, so that no two packets touch and each needs a range of its own.
  for (uint32_t i = 0; i < 300; ++i) isolated.Add(P(2 * i));
  AckFrame newest(nullptr, kReference, kReference, isolated, NoTimes(), AckFrame::kKeepNewest, PacketNumber());
  // One newest range plus 255 pairs, the most that the one-byte pair count can state.
  EXPECT_EQ(newest.ranges().size(), 256u);
  EXPECT_EQ(newest.packets().NumPacketsSlow(), 256u);
  EXPECT_EQ(newest.packets().Min(), P(88));  // the 44 oldest are left out
  EXPECT_EQ(Parse(Serialize(newest)).packets(), newest.packets());

  AckFrame oldest(nullptr, kReference, kReference, isolated, NoTimes(), AckFrame::kKeepOldest, PacketNumber());
  EXPECT_EQ(oldest.packets().NumPacketsSlow(), 256u);
  // The 256 oldest are 0, 2, ... 510, and 510 becomes the largest number of the frame.
  EXPECT_EQ(oldest.packets().Max(), P(510));
  // The first range is the newest one kept, so its gap is 0; the received packets above 510 leave
  // no trace.
  EXPECT_EQ(oldest.ranges().front().gap, 0);
  EXPECT_EQ(Parse(Serialize(oldest)).packets(), oldest.packets());
  EXPECT_TRUE(AckFrame::EnoughToFillUp(isolated));
  // The count covers the pairs after the newest range and stops at 255, where 300 isolated packets
  // would need 299.
  EXPECT_EQ(AckFrame::ComputeAckRangeCount(isolated), 255);
}

TEST(AckFrameTest, LimitsCutTheSet) {
  const PacketNumberQueue set = Set({{1, 5}, {400, 405}});
  // With kKeepOldest the last argument is an inclusive lower bound: packet 3 stays.
  AckFrame from(nullptr, kReference, kReference, set, NoTimes(), AckFrame::kKeepOldest, P(3));
  EXPECT_EQ(from.packets(), Set({{3, 5}, {400, 405}}));
  // With kKeepNewest it is an exclusive upper bound: 401 stays and 402 goes.
  AckFrame below(nullptr, kReference, kReference, set, NoTimes(), AckFrame::kKeepNewest, P(402));
  EXPECT_EQ(below.packets(), Set({{1, 5}, {400, 402}}));
  // Here both bounds are given, and no packet lies in [500, 600). An empty frame writes no bytes
  // at all, not even a header.
  AckFrame none(nullptr, kReference, kReference, set, NoTimes(), P(500), P(600));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.SerializedSize(), 0);
  EXPECT_TRUE(Serialize(none).empty());
}

TEST(AckFrameTest, RefusesMalformedFrames) {
  // The first two bytes hold the frame length above five low bits: 0x0180 is 12 bytes, 0x01A0 is
  // 13 and 0x01E0 is 15. The parser must hold that length against both the bytes present and the
  // counts inside the frame.
  const Bytes cases[] = {
      {0x80, 0x01, 0x0A, 0x64, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01},              // 11 bytes
      {0xA0, 0x01, 0x0A, 0x64, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},  // one byte too long
      {0x80, 0x01, 0x0A, 0x64, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x01},        // a pair beyond the frame
      {0xA0, 0x01, 0x0B, 0x64, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},  // zero time entries
      {0xE0, 0x01, 0x0B, 0x64, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01, 0x00},  // 2 entries, 1 present
  };
  for (const auto& bytes : cases) {
    AckFrame frame;
    EXPECT_FALSE(frame.SerializeFrom(SliceOf(bytes))) << bytes.size();
  }
}

TEST(AckFrameTest, PredictsSizesAndCompactness) {
  EXPECT_TRUE(AckFrame::CanEarlySerialize(Set({{1, 255}})));
  EXPECT_FALSE(AckFrame::CanEarlySerialize(Set({{1, 257}})));
  // A bound that falls inside the set, here 6 or 8 within 5 to 8, rules early serialization out,
  // even for four packets.
  EXPECT_FALSE(AckFrame::CanEarlySerialize(Set({{5, 9}}), P(6)));
  EXPECT_FALSE(AckFrame::CanEarlySerialize(Set({{5, 9}}), PacketNumber(), P(8)));
  EXPECT_EQ(AckFrame::PredictSerializedSizeAtMost(PacketNumberQueue(), 3), 0u);
  // This is an upper bound that allows for two receive times, 19 bytes; the same set without times
  // takes 14 in CompactAndRegularFormsAgree.
  EXPECT_EQ(AckFrame::PredictSerializedSizeAtMost(Set({{1, 4}, {6, 10}}), 2), (2u + 1u) * 2 + 13);
}

// Random sets, both orders: the parsed frame acknowledges exactly what the built frame kept.
TEST(AckFrameTest, RoundTripsRandomSets) {
  // The fixed seed gives the same sets on each run, so the round number in a failure message is
  // enough to find the set again.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    PacketNumberQueue set;
    uint32_t number = 16777215 - rng() % 2000;  // often across the wrap
    const int runs = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < runs; ++i) {
      // The step is at least 1 from the exclusive end of the previous run, so runs do not merge.
      // Gaps of up to 700 and lengths of up to 600 force splits at 255, and up to 300 runs can
      // exceed the range limit.
      number += 1 + (rng() % 4 == 0 ? rng() % 700 : rng() % 3);
      const uint32_t length = 1 + (rng() % 8 == 0 ? rng() % 600 : rng() % 4);
      set.AddRange(P(number), P(number + length));
      number += length;
    }
    for (auto order : {AckFrame::kKeepNewest, AckFrame::kKeepOldest}) {
      AckFrame frame(nullptr, kReference, kReference, set, NoTimes(), order, PacketNumber());
      ASSERT_FALSE(frame.empty());
      const Bytes bytes = Serialize(frame);
      ASSERT_EQ(bytes.size(), frame.SerializedSize());
      // The comparison is with frame.packets() and not with set, because a frame that ran out of
      // ranges keeps just part of it.
      ASSERT_EQ(Parse(bytes).packets(), frame.packets()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quaro::kvt::test
