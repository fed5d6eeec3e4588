/*
 * Runs both kinds of sending queue through their common factory and checks writing order, byte
 * count, clearing and fit in the arena. The order test is driven by a table: it pushes one row,
 * adds up the sizes, then empties the queue through Drain() and compares the sequence numbers.
 * Retransmissions leave first in both kinds; the kinds differ in whether priority then counts.
 */
#include "kvt/stream/sending_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "kvt/stream/order_first_sending_queue.h"
#include "kvt/stream/priority_first_sending_queue.h"

namespace quaro::kvt::test {
namespace {

struct Push {
  uint32_t sequence;
  uint16_t size;
  bool retransmission;
  Priority priority;
};

struct OrderCase {
  const char* name;
  SendingQueueType type;
  std::vector<Push> pushes;
  std::vector<uint32_t> expected_order;
};

class SendingQueueOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Front() has to be read before Pop() discards the entry. The queue ends up empty, which the
// zero-byte check after the call relies on.
std::vector<uint32_t> Drain(SendingQueue* queue) {
  std::vector<uint32_t> order;
  while (!queue->Empty()) {
    order.push_back(queue->Front());
    queue->Pop();
  }
  return order;
}

TEST_P(SendingQueueOrderTest, WritesRetransmissionsFirstThenInItsOwnOrder) {
  const OrderCase& c = GetParam();
  SendingQueue::Arena arena;
  // The arena is declared before the queue, so it is destroyed after the queue that may live
  // inside it.
  ArenaScopedPtr<SendingQueue> queue = CreateSendingQueue(c.type, &arena);
  ASSERT_TRUE(queue);
  uint64_t total = 0;
  for (const Push& p : c.pushes) {
    queue->Push(p.sequence, p.size, p.retransmission, p.priority);
    total += p.size;
  }
  EXPECT_EQ(queue->queueing_bytes(), total);
  EXPECT_EQ(Drain(queue.get()), c.expected_order);
  EXPECT_EQ(queue->queueing_bytes(), 0u);
}

// Lower numbers go first under kPriorityFirst: in the last row 6 and 9 (priority 1) pass 5
// (priority 3), while 7 and 8 wait behind the retransmissions. kOrderFirst ignores the number, so
// 2 with priority 0 stays behind 1.
INSTANTIATE_TEST_SUITE_P(
    Orders, SendingQueueOrderTest,
    ::testing::Values(
        OrderCase{"OrderFirst",
                  SendingQueueType::kOrderFirst,
                  {{1, 100, false, 8}, {2, 200, false, 0}, {7, 300, true, 8}, {3, 400, false, 8}},
                  {7, 1, 2, 3}},
        OrderCase{"PriorityFirst",
                  SendingQueueType::kPriorityFirst,
                  {{1, 100, false, 4}, {2, 200, false, 2}, {3, 300, true, 8}, {4, 400, false, 2}},
                  {3, 2, 4, 1}},
        OrderCase{"PriorityFirstKeepsAgeWithinAPriority",
                  SendingQueueType::kPriorityFirst,
                  {{5, 1, true, 3}, {6, 1, true, 1}, {7, 1, false, 8}, {8, 1, false, 8}, {9, 1, true, 1}},
                  {6, 9, 5, 7, 8}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(SendingQueueTest, ClearEmptiesTheQueueAndItsBytes) {
  for (SendingQueueType type : {SendingQueueType::kOrderFirst, SendingQueueType::kPriorityFirst}) {
    SendingQueue::Arena arena;
    ArenaScopedPtr<SendingQueue> queue = CreateSendingQueue(type, &arena);
    queue->Push(1, 10, false, 8);
    queue->Push(2, 20, true, 8);
    queue->Clear();
    EXPECT_TRUE(queue->Empty());
    EXPECT_EQ(queue->queueing_bytes(), 0u);
    // A cleared queue must stay usable; 3 at the front shows that neither 1 nor 2 is left ahead of
    // it.
    queue->Push(3, 5, false, 8);
    EXPECT_EQ(queue->Front(), 3u);
  }
}

TEST(SendingQueueTest, UnknownTypeGivesNoQueue) {
  SendingQueue::Arena arena;
  EXPECT_FALSE(CreateSendingQueue(static_cast<SendingQueueType>(2), &arena));
}

TEST(SendingQueueTest, EitherQueueFitsTheCacheArena) {
  SendingQueue::Arena order_arena;
  EXPECT_TRUE(CreateSendingQueue(SendingQueueType::kOrderFirst, &order_arena).is_in_arena());
  SendingQueue::Arena priority_arena;
  EXPECT_TRUE(CreateSendingQueue(SendingQueueType::kPriorityFirst, &priority_arena).is_in_arena());
}

}  // namespace
}  // namespace quaro::kvt::test
