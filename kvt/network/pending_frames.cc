/*
 * Appends frames in arrival order, so expiry needs to look only at the front; it happens solely
 * inside EraseInvalidFrames and PopFront, not on its own.
 */
#include "kvt/network/pending_frames.h"

#include <utility>

namespace quaro::kvt {

void PendingFrames::AddFrame(Frame frame, time::Time now) { queue_.push_back(PendingFrame{std::move(frame), now}); }

void PendingFrames::EraseInvalidFrames(time::Time now) {
  std::vector<Frame> expired;
  // Of twelve frames the two oldest go whatever their age; one exactly 50 ms old stays.
  while (!queue_.empty() && (queue_.size() > kMaxCount || queue_.front().added < now - kMaxDelay)) {
    expired.push_back(std::move(queue_.front().frame));
    queue_.pop_front();
  }
  if (!expired.empty() && delegate_ != nullptr) delegate_->OnFramesInvalid(std::move(expired));
}

std::optional<Frame> PendingFrames::PopFront(time::Time now) {
  EraseInvalidFrames(now);
  if (queue_.empty()) return std::nullopt;
  Frame frame = std::move(queue_.front().frame);
  queue_.pop_front();
  return frame;
}

}  // namespace quaro::kvt
