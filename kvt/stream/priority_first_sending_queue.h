// The priority sending queue of a stream cache: retransmissions first, then the frame of the
// highest stream priority (0 first), then the oldest.
#pragma once

#include <cstdint>
#include <vector>

#include "kvt/stream/sending_queue.h"

namespace quaro::kvt {

class PriorityFirstSendingQueue : public SendingQueue {
 public:
  PriorityFirstSendingQueue() = default;

  // Queues |sequence| behind every earlier frame of the same kind and priority.
  void Push(uint32_t sequence, uint16_t size, bool is_retransmission, Priority priority) override;
  bool Empty() const override { return heap_.empty(); }
  uint32_t Front() const override { return heap_.front().sequence; }
  void Pop() override;
  uint64_t queueing_bytes() const override { return queueing_bytes_; }
  void Clear() override;

 private:
  struct Item {
    uint32_t sequence;
    uint16_t size;
    Priority priority;
    bool is_retransmission;
    uint64_t insertion;
  };
  // The heap's order: true when |a| is to be written after |b|.
  static bool WrittenAfter(const Item& a, const Item& b);

  std::vector<Item> heap_;
  uint64_t queueing_bytes_ = 0;
  uint64_t next_insertion_ = 0;
};

}  // namespace quaro::kvt
