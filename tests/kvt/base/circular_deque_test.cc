/*
 * Checks a growable ring buffer through its public interface and through a peer that reads the raw
 * indexes. The ring keeps one slot more than its capacity, so a capacity of 3 sits in 4 slots. The
 * earlier tests pin growth, wrapping, erasing, shrinking and copying with small hand-worked cases.
 * The last one applies the same random operations to the ring and to std::deque and compares the
 * two as it goes.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvt/base/circular_deque.h"

namespace quaro::kvt::test {

// Reads private members, so CircularDeque has to befriend it, and it sits outside the unnamed
// namespace so that a friend declaration can name it. It holds a reference: each call shows the
// current state, and the deque must outlive the peer.
template <typename T>
class CircularDequePeer {
 public:
  explicit CircularDequePeer(const CircularDeque<T>& deque) : deque_(deque) {}
  size_t begin_index() const { return deque_.begin_; }
  size_t end_index() const { return deque_.end_; }
  size_t slots() const { return deque_.buffer_.capacity(); }

 private:
  const CircularDeque<T>& deque_;
};

namespace {

// Walks the iterators, so the result is in logical order whether or not the elements wrap past the
// last slot.
template <typename T>
std::vector<T> Contents(const CircularDeque<T>& deque) {
  return std::vector<T>(deque.begin(), deque.end());
}

TEST(CircularDequeTest, GrowsFromThreeByDoublingAndMovesElementsToTheStart) {
  CircularDeque<int> deque;
  CircularDequePeer<int> peer(deque);
  EXPECT_EQ(deque.capacity(), 0u);
  deque.push_back(1);
  EXPECT_EQ(deque.capacity(), 3u);
  EXPECT_EQ(peer.slots(), 4u);
  deque.push_back(2);
  deque.push_back(3);
  // Three elements fill the first buffer, so this fourth one forces the growth to 6.
  deque.push_back(4);
  EXPECT_EQ(deque.capacity(), 6u);
  EXPECT_EQ(peer.slots(), 7u);
  EXPECT_EQ(peer.begin_index(), 0u);
  EXPECT_EQ(peer.end_index(), 4u);
  // Adding 5, 6 and 7 makes seven elements, one more than 6, so the capacity doubles again.
  for (int i = 0; i < 3; ++i) deque.push_back(5 + i);
  EXPECT_EQ(deque.capacity(), 12u);
}

TEST(CircularDequeTest, PushFrontAtSlotZeroWrapsToTheLastSlot) {
  CircularDeque<int> deque;
  CircularDequePeer<int> peer(deque);
  deque.push_back(2);
  // The first element is in slot 0, so the new front goes to slot 3 of 4.
  deque.push_front(1);
  EXPECT_EQ(peer.begin_index(), peer.slots() - 1);
  EXPECT_EQ(Contents(deque), (std::vector<int>{1, 2}));
  deque.pop_front();
  EXPECT_EQ(peer.begin_index(), 0u);
  EXPECT_EQ(deque.front(), 2);
}

TEST(CircularDequeTest, EraseFromFrontReturnsLastOtherwiseFirst) {
  CircularDeque<int> deque;
  for (int i = 0; i < 6; ++i) deque.push_back(i);
  auto it = deque.erase(deque.begin(), deque.begin() + 2);
  EXPECT_EQ(*it, 2);
  EXPECT_EQ(it, deque.begin());
  // The deque now holds 2, 3, 4, 5. Removing indexes 1 and 2 leaves 2, 5, and the result points at
  // the element after the gap.
  it = deque.erase(deque.begin() + 1, deque.begin() + 3);
  EXPECT_EQ(*it, 5);
  EXPECT_EQ(Contents(deque), (std::vector<int>{2, 5}));
}

TEST(CircularDequeTest, ShrinkingAWrappedRingDestroysOnlyTrailingElements) {
  auto counter = std::make_shared<int>(0);
  CircularDeque<std::shared_ptr<int>> deque;
  for (int i = 0; i < 3; ++i) deque.push_back(counter);
  // After two pops the one element left is in slot 2, and the next two pushes use slots 3 and 0.
  // The count of 4 below is the local pointer plus three elements, so the pops must have released
  // theirs.
  deque.pop_front();
  deque.pop_front();
  for (int i = 0; i < 2; ++i) deque.push_back(counter);  // now wraps around the 4 slots
  ASSERT_EQ(deque.size(), 3u);
  EXPECT_EQ(counter.use_count(), 4);
  deque.resize(1);
  EXPECT_EQ(counter.use_count(), 2);
  deque.ClearRetainCapacity();
  EXPECT_EQ(counter.use_count(), 1);
  EXPECT_EQ(deque.capacity(), 3u);
}

TEST(CircularDequeTest, CopiesAndMovesKeepElements) {
  CircularDeque<std::string> deque;
  for (int i = 0; i < 5; ++i) deque.push_front(std::to_string(i));
  CircularDeque<std::string> copy(deque);
  EXPECT_EQ(Contents(copy), Contents(deque));
  CircularDeque<std::string> moved(std::move(copy));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(Contents(moved), Contents(deque));
  CircularDeque<std::string> assigned;
  // Gives the target an element of its own, which the move assignment has to drop.
  assigned.push_back("x");
  assigned = std::move(moved);
  EXPECT_EQ(Contents(assigned), Contents(deque));
}

TEST(CircularDequeTest, PushBackOfOwnElementSurvivesGrowth) {
  CircularDeque<std::string> deque;
  // Forty characters exceed the usual inline buffer of std::string, so a copy taken from an
  // already moved element would show up as a wrong value.
  for (int i = 0; i < 3; ++i) deque.push_back(std::string(40, static_cast<char>('a' + i)));
  deque.push_back(deque.front());  // growth moves the referenced element
  EXPECT_EQ(deque.back(), std::string(40, 'a'));
}

// Drives the deque and std::deque with the same random operations and compares them throughout.
TEST(CircularDequeTest, MatchesStandardDequeUnderRandomOperations) {
  // The fixed seed makes a failing step reproducible.
  std::mt19937 rng(1234);
  CircularDeque<int> deque;
  std::deque<int> model;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const int value = static_cast<int>(rng() % 1000);
    if (op == 0 || op == 1) {
      deque.push_back(value);
      model.push_back(value);
    } else if (op == 2) {
      deque.push_front(value);
      model.push_front(value);
    } else if (op == 3 && !model.empty()) {
      deque.pop_front();
      model.pop_front();
    } else if (op == 4 && !model.empty()) {
      deque.pop_back();
      model.pop_back();
    } else if (op == 5) {
      // Ranges over 0 to size inclusive, so inserting at the end is covered too.
      const size_t pos = rng() % (model.size() + 1);
      auto it = deque.emplace(deque.begin() + static_cast<std::ptrdiff_t>(pos), value);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), value);
      EXPECT_EQ(*it, value);
    } else if (op == 6 && !model.empty()) {
      const size_t first = rng() % model.size();
      // Lies between first and size inclusive, so empty ranges and erasing up to the end both
      // occur.
      const size_t last = first + rng() % (model.size() - first + 1);
      deque.erase(deque.begin() + static_cast<std::ptrdiff_t>(first), deque.begin() + static_cast<std::ptrdiff_t>(last));
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(first), model.begin() + static_cast<std::ptrdiff_t>(last));
    } else if (op == 7) {
      const size_t n = rng() % 40;
      deque.resize(n);
      model.resize(n);
    } else if (op == 8 && !model.empty()) {
      const size_t i = rng() % model.size();
      deque[i] = value;
      model[i] = value;
    } else if (op == 9 && rng() % 50 == 0) {
      // The second draw makes this happen about once in 500 steps, which leaves the deques time to
      // grow.
      deque.ClearRetainCapacity();
      model.clear();
    }
    // Must come before the comparisons below: std::equal reads as many elements from the ring as
    // the model has.
    ASSERT_EQ(deque.size(), model.size()) << "step " << step;
    if (step % 16 == 0) {
      ASSERT_TRUE(std::equal(model.begin(), model.end(), deque.begin())) << "step " << step;
      ASSERT_TRUE(std::equal(model.rbegin(), model.rend(), deque.rbegin())) << "step " << step;
      for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(deque[i], model[i]);
    }
  }
}

}  // namespace
}  // namespace quaro::kvt::test
