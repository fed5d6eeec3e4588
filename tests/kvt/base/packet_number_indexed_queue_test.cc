/*
 * Checks a queue that keeps entries in consecutive slots by packet number, with placeholders for
 * the numbers in between that have no entry. Emplace only appends, while EmplaceAnyOrder can also
 * extend the front or fill a slot. Removal trims placeholders at the front, so first_packet names
 * a present entry, but they can stay at the back, where last_packet and last_present_packet then
 * differ. The last test runs random operations on the queue and on a std::map side by side.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kvt/base/packet_number_indexed_queue.h"
#include "tests/kvt/kvt_test_helpers.h"

namespace quaro::kvt::test {
namespace {

using Queue = PacketNumberIndexedQueue<int>;

TEST(PacketNumberIndexedQueueTest, GapsHoldPlaceholdersThatRemovalTrims) {
  Queue queue;
  ASSERT_TRUE(queue.Emplace(P(5), 50));
  ASSERT_TRUE(queue.Emplace(P(8), 80));
  // Numbers 5 to 8 span four slots: entries at 5 and 8, placeholders at 6 and 7.
  EXPECT_EQ(queue.entry_slots_used(), 4u);
  EXPECT_EQ(queue.number_of_present_entries(), 2u);
  EXPECT_EQ(queue.last_packet(), P(8));
  EXPECT_EQ(queue.GetEntryWrapper(P(6)), nullptr);
  EXPECT_FALSE(queue.Emplace(P(7), 70));  // in order only
  EXPECT_FALSE(queue.Emplace(PacketNumber(), 1));
  // Removing 5 brings the placeholders 6 and 7 to the front, and they go with it.
  ASSERT_TRUE(queue.Remove(P(5)));
  EXPECT_EQ(queue.first_packet(), P(8));
  EXPECT_EQ(queue.entry_slots_used(), 1u);
}

TEST(PacketNumberIndexedQueueTest, AnyOrderExtendsFrontAndFillsPlaceholders) {
  Queue queue;
  queue.Emplace(P(5), 5);
  queue.Emplace(P(7), 7);
  // Putting 3 before 5 also needs a placeholder for 4, so slots 3 to 7 make five.
  ASSERT_TRUE(queue.EmplaceAnyOrder(P(3), 3));
  EXPECT_EQ(queue.first_packet(), P(3));
  EXPECT_EQ(queue.entry_slots_used(), 5u);
  ASSERT_TRUE(queue.EmplaceAnyOrder(P(6), 6));
  EXPECT_EQ(queue.number_of_present_entries(), 4u);
  // A second write to 6 replaces its value and must not count as a new entry.
  ASSERT_TRUE(queue.EmplaceAnyOrder(P(6), 60));
  EXPECT_EQ(queue.number_of_present_entries(), 4u);
  EXPECT_EQ(*queue.GetEntry(P(6)), 60);
}

// A number half the space away from a one-slot window is neither before nor after it, and not in
// it either: it is refused and the queue stays as it was.
TEST(PacketNumberIndexedQueueTest, AnyOrderRefusesANumberHalfTheSpaceAway) {
  Queue queue;
  queue.Emplace(P(0), 1);
  EXPECT_FALSE(queue.EmplaceAnyOrder(P(0x800000), 2));
  EXPECT_EQ(queue.entry_slots_used(), 1u);
  EXPECT_EQ(queue.number_of_present_entries(), 1u);
  EXPECT_EQ(queue.last_packet(), P(0));
  EXPECT_EQ(*queue.GetEntry(P(0)), 1);
  EXPECT_EQ(queue.GetEntry(P(0x800000)), nullptr);
}

TEST(PacketNumberIndexedQueueTest, RangeAndPrefixRemoval) {
  Queue queue;
  for (uint32_t n = 10; n < 20; ++n) queue.Emplace(P(n), static_cast<int>(n));
  // The upper bound is exclusive: 12, 13 and 14 go, and seven of the ten entries remain.
  queue.RemoveRange(P(12), P(15));
  EXPECT_EQ(queue.first_packet(), P(10));
  EXPECT_EQ(queue.number_of_present_entries(), 7u);
  queue.RemoveRange(P(18), P(30));
  EXPECT_EQ(queue.last_present_packet(), P(17));  // skips the trailing placeholders
  // The bound itself is kept, so nothing goes here: 10, 11, 15, 16 and 17 are left.
  queue.RemoveUpTo(P(10));
  EXPECT_EQ(queue.number_of_present_entries(), 5u);
  queue.RemoveUpTo(queue.last_packet() + 1);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_FALSE(queue.first_packet().IsInitialized());

  for (uint32_t n = 10; n < 20; ++n) queue.Emplace(P(n), 0);
  queue.RemoveRange(P(5), P(25));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(PacketNumberIndexedQueueTest, AppendsAcrossTheWrap) {
  Queue queue;
  // 16777215 is the largest 24-bit number, so 0 follows it directly and the two take neighbouring
  // slots.
  queue.Emplace(P(16777215), 1);
  ASSERT_TRUE(queue.Emplace(P(0), 2));
  EXPECT_EQ(queue.entry_slots_used(), 2u);
  EXPECT_EQ(*queue.GetEntry(P(0)), 2);
  std::vector<uint32_t> numbers;
  for (auto it = queue.begin(); it != queue.end(); ++it) numbers.push_back(it.pkt_no().value());
  EXPECT_EQ(numbers, (std::vector<uint32_t>{16777215, 0}));
}

TEST(PacketNumberIndexedQueueTest, PlaceholdersAreBuiltFromTheStoredArguments) {
  PacketNumberIndexedQueue<int, int> queue(-1);
  queue.Emplace(P(1), 10);
  queue.Emplace(P(3), 30);
  // Iteration also stops at placeholders: the step after 1 is the empty slot for 2, built from the
  // constructor's argument -1.
  auto it = queue.begin();
  ++it;
  EXPECT_FALSE(it->present);
  EXPECT_EQ(it->data, -1);
}

// Random operations against std::map keyed by offset, just below the wrap.
TEST(PacketNumberIndexedQueueTest, MatchesStandardMapUnderRandomOperations) {
  std::mt19937 rng(5);
  // The model uses offsets because they keep their plain order, while the packet numbers wrap to 0
  // at offset 201.
  const uint32_t base = 16777215 - 200;
  Queue queue;
  std::map<uint32_t, int> model;
  uint32_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = rng() % 8;
    if (op < 3) {
      // A step of 1 to 3 stays in order for Emplace and leaves gaps of up to two placeholders.
      next += 1 + rng() % 3;
      queue.Emplace(P(base + next), static_cast<int>(next));
      model[next] = static_cast<int>(next);
    } else if (op == 3 && !model.empty()) {
      const uint32_t offset = model.begin()->first + rng() % 8;
      queue.EmplaceAnyOrder(P(base + offset), -static_cast<int>(offset));
      model[offset] = -static_cast<int>(offset);
      // The any-order add can land beyond the newest entry, and next must follow or a later
      // Emplace would be out of order.
      next = std::max(next, offset);
    } else if (op == 4 && !model.empty()) {
      const uint32_t offset = model.begin()->first + rng() % 10;
      EXPECT_EQ(queue.Remove(P(base + offset)), model.erase(offset) == 1);
    } else if (op == 5 && !model.empty()) {
      const uint32_t lower = model.begin()->first + rng() % 10;
      const uint32_t higher = lower + rng() % 6;
      queue.RemoveRange(P(base + lower), P(base + higher));
      // lower_bound at both ends matches a range that includes lower and excludes higher.
      model.erase(model.lower_bound(lower), model.lower_bound(higher));
    } else if (op == 6 && !model.empty() && rng() % 3 == 0) {
      const uint32_t upto = model.begin()->first + rng() % 5;
      queue.RemoveUpTo(P(base + upto));
      model.erase(model.begin(), model.lower_bound(upto));
    }
    ASSERT_EQ(queue.number_of_present_entries(), model.size()) << "step " << step;
    if (model.empty()) {
      ASSERT_TRUE(queue.IsEmpty());
      ASSERT_EQ(queue.entry_slots_used(), 0u);
      // An emptied queue accepts any number next, so numbering starts again just below the wrap.
      next = 0;
      continue;
    }
    ASSERT_EQ(queue.first_packet(), P(base + model.begin()->first));
    ASSERT_EQ(queue.last_present_packet(), P(base + model.rbegin()->first));
    // The probe can hit an entry, a placeholder or a number past the end; GetEntry must return
    // null for the last two.
    const uint32_t probe = model.begin()->first + rng() % 12;
    const int* entry = queue.GetEntry(P(base + probe));
    const auto found = model.find(probe);
    ASSERT_EQ(entry != nullptr, found != model.end());
    if (entry != nullptr) {
      ASSERT_EQ(*entry, found->second);
    }
  }
}

}  // namespace
}  // namespace quaro::kvt::test
