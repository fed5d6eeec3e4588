/*
 * Tells when a frame has no sends left, and fills one frame from another.
 */
#include "kvt/stream/cached_frame.h"

#include <utility>

namespace quaro::kvt {

bool CachedFrame::IsRetryEnough(uint8_t max_retry_times) const {
  // Requeued frames are never exhausted, whatever their count.
  if (!sent() || in_sending_queue()) return false;
  if (HasFlag(kSendOnce)) return true;
  return max_retry_times != kUnlimitedRetries && retransmissions >= max_retry_times;
}

// Send, loss and retransmission counters stay as they were; an unset |new_time| keeps the old
// time.
void CachedFrame::Initialize(CachedFrame other, time::Time new_time) {
  sequence = other.sequence;
  data_length = other.data_length;
  flags = static_cast<uint8_t>(other.flags | kHoldsData);
  priority = other.priority;
  duplicate_times = other.duplicate_times;
  payload = std::move(other.payload);
  if (new_time.IsInitialized()) time = new_time;
}

}  // namespace quaro::kvt
