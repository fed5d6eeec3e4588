/*
 * Checks packet numbers that wrap at 24 bits, a walk over a range of them, and a set of numbers
 * kept as intervals. Order depends on the distance around the ring, so 16777215 comes before 0.
 * The set stores half-open intervals that stay sorted and are joined when they touch. The tests
 * compare it with sets built by Of or with its printed text, and the last one compares it with a
 * std::set through random operations across the wrap.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "kvt/base/packet_number.h"
#include "kvt/base/packet_number_queue.h"
#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

TEST(PacketNumberTest, ComparesBySerialNumberArithmeticAcrossTheWrap) {
  EXPECT_TRUE(P(16777215) < P(0));
  EXPECT_TRUE(P(0) > P(16777215));
  EXPECT_EQ(P(16777215) + 1, P(0));
  EXPECT_EQ(P(0) - P(16777215), 1u);
  // Half the space apart: neither less nor greater (distances 0x7FFFFF to 0x800001).
  for (uint32_t distance : {0x7FFFFFu, 0x800000u, 0x800001u}) {
    EXPECT_FALSE(P(0) < P(distance)) << distance;
    EXPECT_FALSE(P(0) > P(distance)) << distance;
  }
  // 0x7FFFFE is the longest step forward that still counts as less. 0x800002 is the same step
  // backward, since the two add up to 0x1000000.
  EXPECT_TRUE(P(0) < P(0x7FFFFE));
  EXPECT_TRUE(P(0) > P(0x800002));
}

TEST(PacketNumberTest, SixteenBitSpaceUsesItsOwnMask) {
  // The word carries flags beside the number. With k16BitSpaceBit set the number wraps at 65536,
  // so 0xFFFF + 1 is 0.
  const auto a = PacketNumber::FromWord(PacketNumber::kValidBit | PacketNumber::k16BitSpaceBit | 0xFFFF);
  const auto b = PacketNumber::FromWord(PacketNumber::kValidBit | PacketNumber::k16BitSpaceBit | 0x0000);
  EXPECT_TRUE(a < b);
  EXPECT_EQ(a + 1, b);
  EXPECT_FALSE(b < PacketNumber::FromWord(PacketNumber::kValidBit | PacketNumber::k16BitSpaceBit | 0x7FFF));
}

TEST(PacketNumberTest, EqualityIgnoresTheValidBitAndUpdateMaxNeedsIt) {
  PacketNumber uninitialized;
  EXPECT_FALSE(uninitialized.IsInitialized());
  // An unset number compares equal to 0, so only IsInitialized tells the two apart.
  EXPECT_EQ(uninitialized, P(0));
  PacketNumber max;
  // An unset argument is ignored, and the later 3 does not lower the maximum of 5.
  max.UpdateMax(uninitialized);
  EXPECT_FALSE(max.IsInitialized());
  max.UpdateMax(P(5));
  max.UpdateMax(P(3));
  EXPECT_EQ(max.value(), 5u);
  // The number is the upper 24 bits of the header word; the low byte 0x01 is dropped.
  EXPECT_EQ(PacketNumber::FromHeaderWord(0x12345601).value(), 0x123456u);
  std::ostringstream out;
  out << P(42) << " " << uninitialized;
  EXPECT_EQ(out.str(), "42 uninitialized");
}

TEST(PacketNumberTest, ForEachNumberWithinVisitsOnlyTheWindowInWalkOrder) {
  // The range runs from lower up to but not including upper, and the window holds count numbers
  // from first. For 10, 20, 8, 5 the window is 8 to 12, so the visits are 10, 11 and 12.
  const struct {
    uint32_t lower, upper, first, count;
    std::vector<uint32_t> visited;
  } cases[] = {
      {1, 1000001, 10, 5, {10, 11, 12, 13, 14}},                  // a wide range around a small window
      {3, 6, 0, 100, {3, 4, 5}},                                  // the range inside the window
      {100, 200, 0, 50, {}},                                      // apart
      {10, 20, 8, 5, {10, 11, 12}},                               // the window reaches into the range
      {10, 20, 18, 5, {18, 19}},                                  // the window reaches past the range
      {0xFFFFF0, 0x10, 0xFFFFFE, 4, {0xFFFFFE, 0xFFFFFF, 0, 1}},  // both across the wrap
      {0, 0x10, 0xFFFFFE, 4, {0, 1}},                             // only the window across the wrap
      {0x900000, 0x900010, 5, 10, {}},                            // half the space away
      {7, 7, 0, 100, {}},                                         // empty
      {9, 7, 0, 100, {}},                                         // upper before lower
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> visited;
    ForEachNumberWithin(P(c.lower), P(c.upper), P(c.first), c.count,
                        [&visited](PacketNumber number) { visited.push_back(number.value()); });
    EXPECT_EQ(visited, c.visited) << c.lower << ".." << c.upper << " window " << c.first << "+" << c.count;
  }
}

std::string Print(const PacketNumberQueue& queue) {
  std::ostringstream out;
  out << queue;
  return out.str();
}

// Builds a set from half-open pairs, so {1, 3} holds 1 and 2. List the pairs in ascending order:
// AddRange refuses a range that falls between existing ones, and its result is not checked here.
PacketNumberQueue Of(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  PacketNumberQueue queue;
  for (auto [lower, higher] : ranges) queue.AddRange(P(lower), P(higher));
  return queue;
}

TEST(PacketNumberQueueTest, AddMergesNeighbours) {
  PacketNumberQueue queue;
  for (uint32_t n : {1, 2, 3}) queue.Add(P(n));
  EXPECT_EQ(Print(queue), "1...3 ");
  queue.Add(P(5));
  // 4 closes the gap between 1...3 and 5, which leaves the single interval [1, 6).
  queue.Add(P(4));
  EXPECT_EQ(queue, Of({{1, 6}}));
  queue.Add(P(3));
  EXPECT_EQ(queue.NumIntervals(), 1u);

  PacketNumberQueue front;
  for (uint32_t n : {10, 8, 9}) front.Add(P(n));
  EXPECT_EQ(front, Of({{8, 11}}));
  EXPECT_FALSE(front.Add(PacketNumber()));
}

TEST(PacketNumberQueueTest, RemovesFromEitherEndAndTheMiddle) {
  PacketNumberQueue queue = Of({{1, 3}, {4, 8}});
  // The argument itself is kept: 1, 2 and 4 go and 5 stays. The result tells whether anything was
  // removed, hence false for a set that starts at 6.
  EXPECT_TRUE(queue.RemoveUpTo(P(5)));
  EXPECT_EQ(queue, Of({{5, 8}}));
  PacketNumberQueue later = Of({{6, 8}});
  EXPECT_FALSE(later.RemoveUpTo(P(5)));

  PacketNumberQueue down = Of({{1, 3}, {4, 8}});
  // This trims from the top and also keeps its argument: 6 and 7 go, so [4, 8) becomes [4, 6).
  EXPECT_TRUE(down.RemoveDownTo(P(5)));
  EXPECT_EQ(down, Of({{1, 3}, {4, 6}}));

  PacketNumberQueue range = Of({{1, 10}});
  // 3 and 4 go, as the upper bound is exclusive, and the one interval splits in two.
  range.RemoveRange(P(3), P(5));
  EXPECT_EQ(range, Of({{1, 3}, {5, 10}}));
  range.RemoveRange(P(0), P(20));
  EXPECT_TRUE(range.Empty());
}

TEST(PacketNumberQueueTest, AddRangeInTheMiddleIsRefused) {
  PacketNumberQueue queue = Of({{1, 3}, {8, 9}});
  // [5, 7) would sit between the intervals without touching either; the call fails and the set
  // stays the same.
  EXPECT_FALSE(queue.AddRange(P(5), P(7)));
  EXPECT_EQ(queue, Of({{1, 3}, {8, 9}}));
}

TEST(PacketNumberQueueTest, PrintsShortIntervalsNumberByNumber) {
  // [1, 3) holds two numbers, printed one by one. [5, 9) holds four, printed as the first and the
  // last included.
  EXPECT_EQ(Print(Of({{1, 3}, {5, 9}})), "1 2 5...8 ");
}

TEST(PacketNumberQueueTest, WorksAcrossTheWrap) {
  PacketNumberQueue queue;
  for (uint32_t n : {16777214u, 16777215u, 0u, 1u}) queue.Add(P(n));
  EXPECT_EQ(queue.NumIntervals(), 1u);
  EXPECT_EQ(queue.Min().value(), 16777214u);
  // The maximum is the newest number in ring order, here 1, although its plain value is the
  // smallest but one.
  EXPECT_EQ(queue.Max().value(), 1u);
  EXPECT_EQ(queue.NumPacketsSlow(), 4u);
  EXPECT_TRUE(queue.Contains(P(0)));
}

// Random adds and removals against std::set, starting just below the 24-bit wrap.
TEST(PacketNumberQueueTest, MatchesStandardSetUnderRandomOperations) {
  std::mt19937 rng(99);
  // Offset 100 is number 16777215 and offset 101 is number 0, so the offsets below 300 lie on both
  // sides of the wrap.
  const uint32_t base = 16777215 - 100;
  PacketNumberQueue queue;
  std::set<uint32_t> model;  // offsets from base
  for (int step = 0; step < 20000; ++step) {
    const uint32_t offset = rng() % 300;
    const uint32_t op = rng() % 10;
    if (op < 6) {
      queue.Add(P(base + offset));
      model.insert(offset);
    } else if (op == 6) {
      queue.RemoveUpTo(P(base + offset / 4));
      model.erase(model.begin(), model.lower_bound(offset / 4));
    } else if (op == 7) {
      const uint32_t lower = base + offset;
      const uint32_t count = rng() % 20;
      queue.RemoveRange(P(lower), P(lower + count));
      model.erase(model.lower_bound(offset), model.lower_bound(offset + count));
    } else if (op == 8 && rng() % 4 == 0) {
      const uint32_t keep = 200 + offset / 3;
      queue.RemoveDownTo(P(base + keep));
      // upper_bound leaves keep in the model, as RemoveDownTo keeps its argument; the removals
      // above exclude their upper bound and use lower_bound.
      model.erase(model.upper_bound(keep), model.end());
    } else {
      EXPECT_EQ(queue.Contains(P(base + offset)), model.count(offset) == 1);
    }
    ASSERT_EQ(queue.NumPacketsSlow(), model.size()) << "step " << step;
    ASSERT_EQ(queue.Empty(), model.empty());
    if (!model.empty()) {
      ASSERT_EQ(queue.Min(), P(base + *model.begin()));
      ASSERT_EQ(queue.Max(), P(base + *model.rbegin()));
    }
    // Intervals stay sorted, disjoint and non-adjacent.
    PacketNumber previous_max;
    for (const auto& interval : queue) {
      ASSERT_FALSE(interval.Empty());
      if (previous_max.IsInitialized()) {
        // max is exclusive, so strict less also rules out touching intervals: [1, 3) followed by
        // [3, 5) would fail with 3 < 3.
        ASSERT_TRUE(previous_max < interval.min());
      }
      previous_max = interval.max();
    }
  }
}

}  // namespace
}  // namespace quaro::kvt::test
