/*
 * Keeps two deques under one shared byte total; Front and Pop both turn to new frames only once no
 * retransmission waits.
 */
#include "kvt/stream/order_first_sending_queue.h"

namespace quaro::kvt {

void OrderFirstSendingQueue::Push(uint32_t sequence, uint16_t size, bool is_retransmission, Priority) {
  (is_retransmission ? retransmissions_ : new_frames_).push_back(QueuedItem{sequence, size});
  queueing_bytes_ += size;
}

uint32_t OrderFirstSendingQueue::Front() const {
  return retransmissions_.empty() ? new_frames_.front().sequence : retransmissions_.front().sequence;
}

// Picks the deque by the same test as Front, so a retransmission pushed between the two calls is
// what gets removed.
void OrderFirstSendingQueue::Pop() {
  CircularDeque<QueuedItem>& queue = retransmissions_.empty() ? new_frames_ : retransmissions_;
  if (queue.empty()) return;
  queueing_bytes_ -= queue.front().size;
  queue.pop_front();
}

void OrderFirstSendingQueue::Clear() {
  new_frames_.clear();
  retransmissions_.clear();
  queueing_bytes_ = 0;
}

}  // namespace quaro::kvt
