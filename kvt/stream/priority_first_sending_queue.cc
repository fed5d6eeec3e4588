/*
 * Keeps the queued frames in a binary heap on a vector, ordered by WrittenAfter, so the next frame
 * to write sits at the front.
 */
#include "kvt/stream/priority_first_sending_queue.h"

#include <algorithm>

namespace quaro::kvt {

// The standard heap functions keep the greatest element in front, so the frame to write sooner
// must compare greater: priority 3 against 1 gives true, and 1 goes out first.
bool PriorityFirstSendingQueue::WrittenAfter(const Item& a, const Item& b) {
  if (a.is_retransmission != b.is_retransmission) return b.is_retransmission;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.insertion > b.insertion;
}

void PriorityFirstSendingQueue::Push(uint32_t sequence, uint16_t size, bool is_retransmission, Priority priority) {
  queueing_bytes_ += size;
  heap_.push_back(Item{sequence, size, priority, is_retransmission, next_insertion_++});
  std::push_heap(heap_.begin(), heap_.end(), WrittenAfter);
}

void PriorityFirstSendingQueue::Pop() {
  if (heap_.empty()) return;
  queueing_bytes_ -= heap_.front().size;
  std::pop_heap(heap_.begin(), heap_.end(), WrittenAfter);
  heap_.pop_back();
}

void PriorityFirstSendingQueue::Clear() {
  heap_.clear();
  queueing_bytes_ = 0;
}

}  // namespace quaro::kvt
