/*
 * Checks the filter that decides whether an arriving sequence is new and should be delivered. Each
 * test feeds sequences with a time it moves by hand, and true means deliver. Duplicates, sequences
 * behind the window and far jumps ahead are refused, while age and repeated refusals move the
 * window on.
 */
#include "kvt/stream/stream_screener.h"

#include <gtest/gtest.h>

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class StreamScreenerTest : public ::testing::Test {
 protected:
  bool Add(uint32_t sequence) { return screener_.AddFrame(now_, sequence); }
  void Advance(Delta delta) { now_ = now_ + delta; }

  Time now_ = Time::FromMilliseconds(1000000);
  StreamScreener screener_{0xFFFF};
};

TEST_F(StreamScreenerTest, DeliversEachSequenceOnceAndBackFillsOnlyOnce) {
  EXPECT_TRUE(Add(1000));
  EXPECT_FALSE(Add(1000));
  // 998 lies among the five slots opened in front of the first arrival, so it does not use up the
  // back-fill that 900 needs next.
  EXPECT_TRUE(Add(998));
  EXPECT_FALSE(Add(998));
  EXPECT_TRUE(Add(900));  // within the one back-fill of 100
  EXPECT_FALSE(Add(900));
  EXPECT_FALSE(Add(850));  // a second back-fill is not granted
}

TEST_F(StreamScreenerTest, BackFillIsRefusedAfterTheFirstSecond) {
  EXPECT_TRUE(Add(1000));
  Advance(Delta::FromMilliseconds(1000));
  EXPECT_FALSE(Add(900));
}

TEST_F(StreamScreenerTest, ASlotKeepsTheTimeItWasOpenedSoTheSweepDropsItFiveSecondsLater) {
  EXPECT_TRUE(Add(1000));  // opens 995..999 beside it
  Advance(Delta::FromMilliseconds(4900));
  EXPECT_TRUE(Add(997));  // a late arrival marks its slot, the slot stays as old as it was
  Advance(Delta::FromMilliseconds(1100));
  EXPECT_FALSE(Add(998));  // six seconds old: swept with the slots around it
}

TEST_F(StreamScreenerTest, FarJumpIsRefusedUntil128RefusalsThenStartsANewWindow) {
  EXPECT_TRUE(Add(10));
  EXPECT_TRUE(Add(11));
  // The jump from 11 is about 9000. Refused sequences leave no record, so 9011 and 9012 are both
  // still new once the window restarts.
  for (int i = 0; i < 128; ++i) EXPECT_FALSE(Add(9011 + i % 2));
  EXPECT_TRUE(Add(9011));
  EXPECT_FALSE(Add(9011));
  EXPECT_TRUE(Add(9012));
}

TEST_F(StreamScreenerTest, FarJumpIsAcceptedAfterTwoSecondsWithoutSuccess) {
  EXPECT_TRUE(Add(10));
  EXPECT_FALSE(Add(9011));
  Advance(Delta::FromMilliseconds(2001));
  EXPECT_TRUE(Add(9011));
}

TEST_F(StreamScreenerTest, WindowNeverGrowsBeyondHalfTheSequenceSpace) {
  for (uint32_t s = 0; s < 40000; s += 4000) EXPECT_TRUE(Add(s));
  EXPECT_EQ(screener_.window_size(), 32768u);
  // The newest sequence is 36000, so the window ends at 36001 and starts 32768 earlier, at 3233.
  EXPECT_EQ(screener_.first_sequence(), 36001u - 32768u);
  EXPECT_FALSE(Add(36000));
}

TEST_F(StreamScreenerTest, FarApartSequencesHoldRecordsForWhatArrivedNotForTheGaps) {
  const uint32_t step = StreamScreener::kMaxAdvance - 1;
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(Add(i * step));
  // Five slots opened before sequence 0, four steps between the arrivals, and the last arrival
  // itself.
  EXPECT_EQ(screener_.window_size(), 5u + 4 * step + 1);
  EXPECT_LE(screener_.held_records(), 10u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_FALSE(Add(i * step));
  // Each late sequence falls into a gap and may add one record, which raises the bound from 10 to
  // 14.
  for (uint32_t late : {100u, 101u, step - 1, 3 * step + 7}) {
    EXPECT_TRUE(Add(late)) << late;
    EXPECT_FALSE(Add(late)) << late;
  }
  EXPECT_LE(screener_.held_records(), 14u);
}

TEST_F(StreamScreenerTest, SequencesWrapAroundTheSixteenBitSpace) {
  EXPECT_TRUE(Add(65534));
  EXPECT_TRUE(Add(65535));
  EXPECT_TRUE(Add(0));
  EXPECT_TRUE(Add(1));
  EXPECT_FALSE(Add(65535));
  // 65533 is still behind the first arrival and in the window, although the newest sequence has
  // wrapped to 1.
  EXPECT_TRUE(Add(65533));
}

TEST_F(StreamScreenerTest, EntriesOlderThanFiveSecondsAreForgotten) {
  EXPECT_TRUE(Add(100));
  Advance(Delta::FromSeconds(6));
  EXPECT_TRUE(Add(101));  // sweeps all but the last two entries
  // Sequence 100 is six seconds old but one of the last two entries, so it stays and its repeat is
  // still recognised.
  EXPECT_EQ(screener_.first_sequence(), 100u);
  EXPECT_FALSE(Add(100));
}

}  // namespace
}  // namespace quaro::kvt::test
