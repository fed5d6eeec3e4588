/*
 * Checks SmallMap, which holds up to a fixed number of entries inline and moves to the wrapped
 * standard map when one more distinct key arrives. Fixed cases cover that switch, inline erasure
 * and copying. A random run applies the same operations to a SmallMap and a std::map and compares
 * them after each step.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>

#include "kvt/base/small_map.h"

namespace quaro::kvt::test {
namespace {

using InlineMap = SmallMap<std::unordered_map<int, std::string>, 4>;

TEST(SmallMapTest, StaysInlineUpToCapacityAndConvertsOnTheNextKey) {
  InlineMap map;
  for (int i = 0; i < 4; ++i) map[i] = std::to_string(i);
  EXPECT_FALSE(map.UsingFullMap());
  map[2] = "two";  // an existing key never converts
  EXPECT_FALSE(map.UsingFullMap());
  map.insert({4, "4"});
  EXPECT_TRUE(map.UsingFullMap());
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.find(2)->second, "two");
  // Just key 0 is left, far below the capacity of 4, yet the map stays in full mode until clear().
  for (int i = 1; i < 5; ++i) EXPECT_EQ(map.erase(i), 1u);
  EXPECT_TRUE(map.UsingFullMap());  // no conversion back
  map.clear();
  EXPECT_FALSE(map.UsingFullMap());
  EXPECT_TRUE(map.empty());
}

TEST(SmallMapTest, InlineEraseMovesTheLastEntryIntoTheGap) {
  InlineMap map;
  for (int i = 0; i < 4; ++i) map[i] = std::to_string(i);
  // Slots 0, 1, 2, 3 become 0, 3, 2. The returned iterator stays on the freed slot, now holding
  // key 3, so an erasing loop that advances here would skip an entry.
  auto it = map.erase(map.find(1));
  EXPECT_EQ(it->first, 3);
  std::vector<int> order;
  for (const auto& entry : map) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 2}));
  EXPECT_EQ(map.find(9), map.end());
  EXPECT_EQ(map.count(9), 0u);
  EXPECT_EQ(map.erase(9), 0u);
}

TEST(SmallMapTest, CopiesInBothModes) {
  InlineMap small;
  small[1] = "a";
  InlineMap small_copy(small);
  EXPECT_EQ(small_copy.find(1)->second, "a");
  InlineMap big;
  for (int i = 0; i < 6; ++i) big[i] = "v";
  small_copy = big;
  EXPECT_TRUE(small_copy.UsingFullMap());
  EXPECT_EQ(small_copy.size(), 6u);
}

// Random inserts, lookups and erasures against std::map, for a hash and an ordered real map.
template <typename Map>
void RunModelTest(unsigned seed) {
  std::mt19937 rng(seed);
  Map map;
  std::map<int, std::string> model;
  for (int step = 0; step < 5000; ++step) {
    const int key = static_cast<int>(rng() % 9);
    switch (rng() % 5) {
      case 0:
        map[key] = std::to_string(step);
        model[key] = std::to_string(step);
        break;
      case 1: {
        const bool added = map.insert({key, "i"}).second;
        EXPECT_EQ(added, model.insert({key, "i"}).second);
        break;
      }
      case 2:
        EXPECT_EQ(map.erase(key), model.erase(key));
        break;
      case 3:
        // About one step in 100 clears both maps, which leaves time to outgrow the inline capacity
        // in between.
        if (rng() % 20 == 0) {
          map.clear();
          model.clear();
        }
        break;
      default:
        EXPECT_EQ(map.count(key), model.count(key));
        break;
    }
    ASSERT_EQ(map.size(), model.size());
    // The ordered copy hides differences in iteration order. It would also merge duplicate keys
    // silently, so the sizes are compared first.
    std::map<int, std::string> seen(map.begin(), map.end());
    ASSERT_EQ(seen, model);
  }
}

TEST(SmallMapTest, MatchesStandardMapUnderRandomOperations) {
  RunModelTest<SmallMap<std::unordered_map<int, std::string>, 4>>(7);
  RunModelTest<SmallMap<std::map<int, std::string>, 4>>(8);
  RunModelTest<SmallMap<std::map<int, std::string>, 1>>(9);
}

}  // namespace
}  // namespace quaro::kvt::test
