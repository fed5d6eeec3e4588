// The order in which a stream cache writes its frames: an index of frame sequence numbers with
// their sizes (not the frames). Retransmissions always come first; the two kinds differ in the
// order of the rest. A cache keeps its queue in a small arena of its own.
#pragma once

#include <cstdint>

#include "kvt/stream/arena_scoped_ptr.h"
#include "kvt/stream/one_block_arena.h"
#include "kvt/stream/stream_types.h"

namespace quaro::kvt {

// 0: first in, first out; 1: by stream priority, then by age. Other values select no queue.
enum class SendingQueueType : uint8_t { kOrderFirst = 0, kPriorityFirst = 1 };

class SendingQueue {
 public:
  // The arena a stream cache keeps its queue in.
  using Arena = OneBlockArena<80>;

  SendingQueue() = default;
  virtual ~SendingQueue() = default;
  SendingQueue(const SendingQueue&) = delete;
  SendingQueue& operator=(const SendingQueue&) = delete;

  // Queues frame |sequence| of |size| bytes, a retransmission when |is_retransmission|, at
  // |priority|.
  virtual void Push(uint32_t sequence, uint16_t size, bool is_retransmission, Priority priority) = 0;
  // True when no frame is queued.
  virtual bool Empty() const = 0;
  // The sequence of the frame to write next; only on a non-empty queue.
  virtual uint32_t Front() const = 0;
  // Removes the front frame; only on a non-empty queue.
  virtual void Pop() = 0;
  // The sum of the sizes of the queued frames.
  virtual uint64_t queueing_bytes() const = 0;
  // Removes every frame.
  virtual void Clear() = 0;
};

// Returns a new queue of |type| placed in |arena| when it fits, null for an unknown type.
ArenaScopedPtr<SendingQueue> CreateSendingQueue(SendingQueueType type, SendingQueue::Arena* arena);

}  // namespace quaro::kvt
