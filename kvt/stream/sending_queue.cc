/*
 * Maps a queue type to its implementation, built in the caller's arena.
 */
#include "kvt/stream/sending_queue.h"

#include "kvt/stream/order_first_sending_queue.h"
#include "kvt/stream/priority_first_sending_queue.h"

namespace quaro::kvt {

ArenaScopedPtr<SendingQueue> CreateSendingQueue(SendingQueueType type, SendingQueue::Arena* arena) {
  switch (type) {
    case SendingQueueType::kOrderFirst:
      return arena->New<OrderFirstSendingQueue>();
    case SendingQueueType::kPriorityFirst:
      return arena->New<PriorityFirstSendingQueue>();
  }
  // A value outside the enumerators, such as one cast from an integer, falls through the switch to
  // here.
  return ArenaScopedPtr<SendingQueue>();
}

}  // namespace quaro::kvt
