// The first-in, first-out sending queue of a stream cache: retransmissions before new frames,
// each kind in the order it was queued. The stream priority is not used.
#pragma once

#include <cstdint>

#include "kvt/base/circular_deque.h"
#include "kvt/stream/sending_queue.h"

namespace quaro::kvt {

class OrderFirstSendingQueue : public SendingQueue {
 public:
  OrderFirstSendingQueue() = default;

  // Appends |sequence| to the retransmission queue or the new-frame queue.
  void Push(uint32_t sequence, uint16_t size, bool is_retransmission, Priority priority) override;
  bool Empty() const override { return new_frames_.empty() && retransmissions_.empty(); }
  uint32_t Front() const override;
  void Pop() override;
  uint64_t queueing_bytes() const override { return queueing_bytes_; }
  void Clear() override;

 private:
  struct QueuedItem {
    uint32_t sequence;
    uint16_t size;
  };

  CircularDeque<QueuedItem> new_frames_;
  CircularDeque<QueuedItem> retransmissions_;
  uint64_t queueing_bytes_ = 0;
};

}  // namespace quaro::kvt
