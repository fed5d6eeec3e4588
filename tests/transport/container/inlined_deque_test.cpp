/*
 * Checks that InlinedDeque keeps its order while elements wrap around the inline room, move to the
 * heap and are copied or moved. Contents are read through iterators, so the tests see logical
 * order and not memory order. MinElement is tested on the same iterators.
 */
#include "transport/container/inlined_deque.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaro::container {
namespace {

template <typename Deque>
std::vector<int> Contents(const Deque& deque) {
  return std::vector<int>(deque.begin(), deque.end());
}

TEST(InlinedDequeTest, WrapsInsideInlineRoomThenMovesToHeapInOrder) {
  InlinedDeque<int, 11> deque;
  for (int i = 0; i < 11; ++i) deque.EmplaceBack(i);
  // Frees five slots at the front, so 11 to 15 fill the room again without a heap block.
  for (int i = 0; i < 5; ++i) deque.PopFront();
  for (int i = 11; i < 16; ++i) deque.EmplaceBack(i);
  EXPECT_EQ(deque.size(), 11u);
  EXPECT_FALSE(deque.IsAllocated());
  EXPECT_EQ(Contents(deque), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(deque.Back(), 15);
  // The twelfth element exceeds the 11 inline slots, and capacity doubles to 22. Later 35 elements
  // need a second doubling, to 44.
  deque.EmplaceBack(16);
  EXPECT_TRUE(deque.IsAllocated());
  EXPECT_EQ(deque.capacity(), 22u);
  EXPECT_EQ(deque[0], 5);
  EXPECT_EQ(Contents(deque), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  for (int i = 17; i < 40; ++i) deque.EmplaceBack(i);
  EXPECT_EQ(deque.capacity(), 44u);
  EXPECT_EQ(deque.Front(), 5);
}

TEST(InlinedDequeTest, HoldsObjectsAcrossCopiesAndMoves) {
  InlinedDeque<std::string, 2> deque;
  for (const char* text : {"alpha", "beta", "gamma"}) deque.EmplaceBack(text);
  deque.PopFront();
  InlinedDeque<std::string, 2> copy(deque);
  InlinedDeque<std::string, 2> moved(std::move(deque));
  // The moved-from deque is empty and can be assigned to again.
  EXPECT_TRUE(deque.empty());
  EXPECT_EQ(copy[1], "gamma");
  EXPECT_EQ(moved.Front(), "beta");
  deque = moved;
  EXPECT_EQ(deque.Back(), "gamma");
  deque.PopFront();
  deque.PopFront();
  deque.PopFront();  // empty: nothing
  EXPECT_TRUE(deque.empty());
}

TEST(MinElementTest, ReturnsFirstSmallest) {
  InlinedDeque<int, 4> deque;
  for (int value : {9, 3, 1, 2, 1}) deque.EmplaceBack(value);
  deque.PopFront();
  auto smallest = kvt::internal::MinElement(deque.begin(), deque.end());
  EXPECT_EQ(*smallest, 1);
  // The deque holds 3, 1, 2, 1. Both ones compare equal by value, so the position is checked: one
  // step past the first 1 is begin + 2.
  EXPECT_EQ(++smallest, [&] {
    auto it = deque.begin();
    ++it;
    ++it;
    return it;
  }());
  InlinedDeque<int, 4> empty;
  EXPECT_EQ(kvt::internal::MinElement(empty.begin(), empty.end()), empty.end());
}

}  // namespace
}  // namespace quaro::container
