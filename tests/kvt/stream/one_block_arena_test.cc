/*
 * Checks that an arena with room for one object places the first in its own block and the next on
 * the heap, logging the overflow, and that owning pointers destroy each object once wherever it
 * lives.
 */
#include "kvt/stream/one_block_arena.h"

#include <gtest/gtest.h>

#include <string>

#include "kvt/stream/sending_queue.h"
#include "tests/kvt/log_capture.h"

namespace quaro::kvt::test {
namespace {

struct Counted {
  explicit Counted(int* destroyed) : destroyed(destroyed) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
  char padding[40] = {};
};

TEST(OneBlockArenaTest, ObjectThatDoesNotFitGoesToTheHeapAfterOneLogLine) {
  LogCapture log;
  SendingQueue::Arena arena;
  ArenaScopedPtr<SendingQueue> first = CreateSendingQueue(SendingQueueType::kOrderFirst, &arena);
  EXPECT_TRUE(first.is_in_arena());
  EXPECT_TRUE(log.lines().empty());

  ArenaScopedPtr<SendingQueue> second = CreateSendingQueue(SendingQueueType::kOrderFirst, &arena);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second.is_in_arena());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, 4);
  EXPECT_NE(log.lines()[0].second.find("Ran out of space in OneBlockArena at "), std::string::npos);
  // The first queue fills the 80-byte block, so the second request would start at offset 80.
  EXPECT_NE(log.lines()[0].second.find(", max size was 80, failing request was 80, end of arena was 80"),
            std::string::npos);

  second->Push(4, 10, false, 8);
  EXPECT_EQ(second->Front(), 4u);
}

TEST(OneBlockArenaTest, DestroysArenaAndHeapObjectsExactlyOnce) {
  int destroyed = 0;
  {
    // One Counted takes 48 bytes with 8-byte pointers: it fits in 64 bytes, two do not. Declared
    // first, the arena outlives both pointers.
    OneBlockArena<64> arena;
    ArenaScopedPtr<Counted> in_arena = arena.New<Counted>(&destroyed);
    ArenaScopedPtr<Counted> on_heap = arena.New<Counted>(&destroyed);
    EXPECT_TRUE(in_arena.is_in_arena());
    EXPECT_FALSE(on_heap.is_in_arena());
    in_arena.reset();
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace quaro::kvt::test
