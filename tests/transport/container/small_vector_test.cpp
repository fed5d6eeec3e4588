/*
 * Covers SmallVector's growth, moves, assignments and destruction, with the inline capacity given
 * as the second template argument. Plain data and objects grow by different rules, so each has its
 * own capacity sequence. Tracked writes its id to a log when destroyed, which makes the
 * destruction order visible. Several cases reuse one vector on purpose, since the capacity left by
 * one step decides which path the next one takes.
 */
#include "transport/container/small_vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quaro::container {
namespace {

// Records the order in which elements are destroyed.
struct Tracked {
  Tracked() = default;
  Tracked(int id, std::vector<int>* log) : id(id), log(log) {}
  Tracked(const Tracked&) = default;
  // Takes the log pointer along, so the moved-from object is destroyed silently and an id is not
  // logged twice because of a move. Copies share the log, and each of them reports.
  Tracked(Tracked&& other) noexcept : id(other.id), log(std::exchange(other.log, nullptr)) {}
  Tracked& operator=(const Tracked&) = default;
  // The id that gets overwritten is not logged, because only the destructor writes to the log.
  Tracked& operator=(Tracked&& other) noexcept {
    id = other.id;
    log = std::exchange(other.log, nullptr);
    return *this;
  }
  ~Tracked() {
    if (log != nullptr) log->push_back(id);
  }
  int id = -1;
  std::vector<int>* log = nullptr;
};

// A power of two itself goes to the next one, 4 to 8. The 1 << 40 case fails if the calculation is
// cut to 32 bits.
TEST(SmallVectorTest, NextPowerOf2IsStrictlyGreater) {
  EXPECT_EQ(NextPowerOf2(0), 1u);
  EXPECT_EQ(NextPowerOf2(3), 4u);
  EXPECT_EQ(NextPowerOf2(4), 8u);
  EXPECT_EQ(NextPowerOf2(uint64_t{1} << 40), uint64_t{1} << 41);
}

TEST(SmallVectorTest, PlainDataGrowsByDoublingPlusOneKeepingBytes) {
  SmallVector<uint8_t, 8> bytes;
  EXPECT_TRUE(bytes.is_small());
  std::vector<size_t> capacities;
  for (int i = 0; i < 40; ++i) {
    bytes.push_back(static_cast<uint8_t>(i));
    if (capacities.empty() || capacities.back() != bytes.capacity()) {
      capacities.push_back(bytes.capacity());
    }
  }
  // Each step is 2 * old + 1: 8, 17, 35, 71.
  EXPECT_EQ(capacities, (std::vector<size_t>{8, 17, 35, 71}));
  EXPECT_FALSE(bytes.is_small());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bytes[i], i);
  // Stays within the capacity of 71, so the five added elements must be zeroed in place.
  bytes.resize(45);
  EXPECT_EQ(bytes[44], 0);
}

TEST(SmallVectorTest, ObjectsGrowByPowersOfTwo) {
  SmallVector<std::string, 1> texts;
  std::vector<size_t> capacities;
  for (int i = 0; i < 10; ++i) {
    texts.emplace_back(std::string(20, static_cast<char>('a' + i)));
    capacities.push_back(texts.capacity());
  }
  // Capacity changes at the 2nd, 5th and 9th element, each time because the vector is full.
  EXPECT_EQ(capacities, (std::vector<size_t>{1, 4, 4, 4, 8, 8, 8, 8, 16, 16}));
  EXPECT_EQ(texts[9], std::string(20, 'j'));
  texts.push_back(texts[0]);  // an element of the vector itself, while not growing
  EXPECT_EQ(texts.back(), std::string(20, 'a'));
}

TEST(SmallVectorTest, PushingOwnElementSurvivesGrowth) {
  SmallVector<std::string, 2> texts = {std::string(30, 'x'), "y"};
  // Both slots are taken, so this push has to grow while its argument refers to an element in the
  // old storage. The value must be taken before that storage goes away.
  texts.push_back(texts[0]);
  EXPECT_EQ(texts[2], std::string(30, 'x'));
}

TEST(SmallVectorTest, MovedFromHeapVectorIsEmptyAndReusable) {
  SmallVector<uint32_t, 2> source = {1, 2, 3};
  SmallVector<uint32_t, 2> target;
  // Three elements exceed the two inline slots, so the heap block changes hands and source is left
  // with capacity 0. The push_back below must allocate from that state.
  target = std::move(source);
  EXPECT_EQ(target.size(), 3u);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);
  source.push_back(9);
  EXPECT_EQ(source.size(), 1u);
  EXPECT_EQ(source[0], 9u);
  SmallVector<uint32_t, 2> small = {4};
  target = std::move(small);  // a small source is moved element by element
  EXPECT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0], 4u);
  EXPECT_TRUE(small.empty());
}

TEST(SmallVectorTest, EraseAndShrinkDestroyElements) {
  std::vector<int> log;
  SmallVector<std::unique_ptr<Tracked>, 1> owners;
  owners.push_back(std::make_unique<Tracked>(7, &log));
  // Erasing the owner must delete the object it points to, which shows up as 7 in the log.
  owners.erase(owners.begin());
  EXPECT_TRUE(owners.empty());
  EXPECT_EQ(log, std::vector<int>{7});
  log.clear();

  {
    SmallVector<Tracked, 2> tracked;
    for (int i = 0; i < 5; ++i) tracked.emplace_back(i, &log);
    log.clear();  // growth moved elements; only count real destructions from here
    // The surplus is destroyed from the back: 4, 3, 2.
    tracked.resize(2);
    EXPECT_EQ(log, (std::vector<int>{4, 3, 2}));
    log.clear();
    // Element 1 takes the place of element 0, so it is the one that logs at the end of the block.
    tracked.erase(tracked.begin());
    EXPECT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0].id, 1);
  }
  EXPECT_EQ(log.back(), 1);
}

TEST(SmallVectorTest, CopyAssignmentCoversShrinkGrowAndReuse) {
  const SmallVector<std::string, 2> five = {"a", "b", "c", "d", "e"};
  const SmallVector<std::string, 2> one = {"z"};
  SmallVector<std::string, 2> target = {"x", "y"};
  target = five;  // capacity too small: rebuilt
  EXPECT_EQ(target, five);
  target = one;  // shrinks
  EXPECT_EQ(target, one);
  target = five;  // enough capacity: assigns over and constructs the rest
  EXPECT_EQ(target, five);
  const SmallVector<std::string, 2>& same = target;  // a self-assignment the compiler does not flag
  // Must neither destroy nor move out the elements it is about to read.
  target = same;
  EXPECT_EQ(target.size(), 5u);
  SmallVector<std::string, 2> copy(target);
  EXPECT_EQ(copy, five);
}

TEST(SmallVectorTest, AssignAppendAndClear) {
  SmallVector<int, 3> values(2, 7);
  // Two sevens plus three values make five, past the inline room of 3.
  values.append({1, 2, 3});
  EXPECT_EQ(values, (SmallVector<int, 3>{7, 7, 1, 2, 3}));
  // Count first, then value: four fives.
  values.assign(4, 5);
  EXPECT_EQ(values, (SmallVector<int, 3>{5, 5, 5, 5}));
  values.assign({9});
  EXPECT_EQ(values.size(), 1u);
  const size_t capacity = values.capacity();
  // clear() drops the elements but keeps the storage for reuse.
  values.clear();
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(values.capacity(), capacity);
  values.reserve(100);
  EXPECT_GE(values.capacity(), 100u);
}

}  // namespace
}  // namespace quaro::container
