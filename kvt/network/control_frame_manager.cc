/*
 * Keeps written control frames in a window of slots, where index i holds frame id least_unacked_ +
 * i. Ids before least_unsent_ were sent; the rest still wait. An acknowledgement empties its slot
 * and the front moves past empty slots, while a loss queues the id in pending_retransmissions_ and
 * leaves the frame in place. OnCanWrite and piggybacking take lost frames ahead of unsent ones.
 * Ids wrap at 16 bits, so their order is tested with IsGreaterThan.
 */
#include "kvt/network/control_frame_manager.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

const Optional<ControlFrame>* ControlFrameManager::Slot(uint16_t id) const {
  // The subtraction wraps with the ids: with least_unacked_ 65534 and four slots, id 1 gives
  // offset 3, the last slot.
  const auto offset = static_cast<uint16_t>(id - least_unacked_);
  if (IsGreaterThan(least_unacked_, id) || offset >= control_frames_.size()) return nullptr;
  return &control_frames_[offset];
}

bool ControlFrameManager::HasBufferedFrames() const {
  const auto end = static_cast<uint16_t>(least_unacked_ + control_frames_.size());
  return IsGreaterThan(end, least_unsent_);
}

bool ControlFrameManager::WillingToWrite() const { return !pending_retransmissions_.empty() || HasBufferedFrames(); }

void ControlFrameManager::WriteOrBufferControlFrame(ControlFrame frame) {
  if (frame.type() == ControlFrameType::kWindowUpdate) {
    const auto it = window_update_frames_.find(frame.stream_id());
    // Marks a sent older update as acknowledged, so its loss causes no re-send. One still unsent
    // stays in place, because OnControlFrameIdAcked refuses ids that were not sent.
    if (it != window_update_frames_.end()) OnControlFrameIdAcked(it->second);
    window_update_frames_[frame.stream_id()] = next_frame_id_;
  }
  frame.set_frame_id(next_frame_id_);
  ++next_frame_id_;
  // Read before the new frame is added, since that frame counts as buffered itself. If older
  // frames were waiting, the new one stays behind them until OnCanWrite.
  const bool had_buffered = HasBufferedFrames();
  control_frames_.emplace_back(std::move(frame));
  while (control_frames_.size() > kMaxBufferedFrames) {
    KVT_LOG(logging::kWarning) << "More than " << kMaxBufferedFrames
                               << "buffered control frames, least_unacked: " << least_unacked_
                               << ", least_unsent_: " << least_unsent_;
    if (OnControlFrameIdAcked(least_unacked_)) continue;
    // The front frame was never sent, nor any behind it: giving one up would lose it (a stream's
    // finish among them), so they wait for the connection to send them, as long as their ids
    // still compare in order.
    if (control_frames_.size() <= kMaxUnsentFrames) break;
    pending_retransmissions_.erase(least_unacked_);
    control_frames_.pop_front();
    ++least_unacked_;
    // The dropped front was the next frame to send, so least_unsent_ moves on with least_unacked_
    // to stay inside the window.
    if (IsGreaterThan(least_unacked_, least_unsent_)) least_unsent_ = least_unacked_;
    while (!control_frames_.empty() && !control_frames_.front().has_value()) {
      control_frames_.pop_front();
      ++least_unacked_;
    }
  }
  if (!had_buffered) WriteBufferedFrames();
}

void ControlFrameManager::WriteBufferedFrames() {
  while (HasBufferedFrames()) {
    const Optional<ControlFrame>* slot = Slot(least_unsent_);
    if (slot == nullptr || !slot->has_value()) return;
    if (delegate_ == nullptr || !delegate_->CanSendControlFrame()) return;
    ControlFrame frame = **slot;
    // Counted as sent before the hand-over, so least_unsent_ is already past this frame if the
    // delegate calls back into this object.
    OnControlFrameSent(frame);
    delegate_->OnNeedToSendControlFrame(std::move(frame));
  }
}

void ControlFrameManager::WritePendingRetransmission() {
  while (!pending_retransmissions_.empty()) {
    ControlFrame frame = NextPendingRetransmission();
    // The id is still pending at this point, so a refusal loses nothing.
    if (delegate_ == nullptr || !delegate_->CanSendControlFrame()) return;
    const size_t before = pending_retransmissions_.size();
    OnControlFrameSent(frame);
    // A slot emptied meanwhile leaves its id pending: drop it so the loop ends.
    if (pending_retransmissions_.size() == before) pending_retransmissions_.pop_front();
    delegate_->OnNeedToSendControlFrame(std::move(frame));
  }
}

void ControlFrameManager::OnCanWrite() {
  WritePendingRetransmission();
  WriteBufferedFrames();
}

void ControlFrameManager::OnControlFrameSent(const ControlFrame& frame) {
  const uint16_t id = frame.frame_id();
  if (CheckIfControlFrameAlreadyAcked(id)) {
    KVT_LOG(logging::kWarning) << "Send or retransmit a control frame that already acked";
    return;
  }
  // A re-send only leaves the pending list; least_unsent_ passed this id at its first send.
  if (pending_retransmissions_.erase(id) > 0) return;
  // First sends follow id order: with 7 next, sending 9 is logged and changes nothing.
  if (IsGreaterThan(id, least_unsent_)) {
    KVT_LOG(logging::kWarning) << "Try to send control frames out of order, id: " << id
                               << " least_unsent: " << least_unsent_;
    return;
  }
  ++least_unsent_;
}

// An id past the window's end yields false, so callers also compare with least_unsent_ to exclude
// frames not yet sent.
bool ControlFrameManager::CheckIfControlFrameAlreadyAcked(uint16_t id) const {
  if (IsGreaterThan(least_unacked_, id)) return true;
  const Optional<ControlFrame>* slot = Slot(id);
  return slot != nullptr && !slot->has_value();
}

bool ControlFrameManager::OnControlFrameIdAcked(uint16_t id) {
  if (id == least_unsent_ || IsGreaterThan(id, least_unsent_) || CheckIfControlFrameAlreadyAcked(id)) return false;
  const auto offset = static_cast<uint16_t>(id - least_unacked_);
  if (offset >= control_frames_.size()) return false;
  control_frames_[offset].reset();
  pending_retransmissions_.erase(id);
  // Acknowledgements may come out of order: with 5, 6 and 7 sent, acknowledging 6 only empties its
  // slot, then acknowledging 5 removes both and least_unacked_ becomes 7.
  while (!control_frames_.empty() && !control_frames_.front().has_value()) {
    control_frames_.pop_front();
    ++least_unacked_;
  }
  return true;
}

bool ControlFrameManager::OnControlFrameAcked(const ControlFrame& frame) {
  const bool acked = OnControlFrameIdAcked(frame.frame_id());
  if (acked && frame.type() == ControlFrameType::kWindowUpdate) {
    const auto it = window_update_frames_.find(frame.stream_id());
    // Acknowledging an older update must not remove the entry of a newer one.
    if (it != window_update_frames_.end() && it->second == frame.frame_id()) window_update_frames_.erase(it);
  }
  return acked;
}

void ControlFrameManager::OnControlFrameLost(const ControlFrame& frame) {
  const uint16_t id = frame.frame_id();
  const bool window_update = frame.type() == ControlFrameType::kWindowUpdate;
  if (CheckIfControlFrameAlreadyAcked(id)) {
    // A replaced window update was marked acknowledged early, so a later loss report for it is
    // expected and not logged.
    if (!window_update) {
      KVT_LOG(logging::kWarning) << "lost a control frame that already acked";
    }
    return;
  }
  if (id == least_unsent_ || IsGreaterThan(id, least_unsent_)) {
    if (!window_update) {
      KVT_LOG(logging::kWarning) << "frame larger than least unsent";
    }
    return;
  }
  if (pending_retransmissions_.find(id) == pending_retransmissions_.end()) pending_retransmissions_.emplace(id, true);
}

ControlFrame ControlFrameManager::NextPendingRetransmission() const {
  if (pending_retransmissions_.empty()) return ControlFrame();
  const Optional<ControlFrame>* slot = Slot(pending_retransmissions_.begin()->first);
  if (slot == nullptr || !slot->has_value()) {
    KVT_LOG(logging::kWarning) << "Try to get next retransmission control frame failed";
    return ControlFrame();
  }
  return **slot;
}

ControlFrame ControlFrameManager::GetNextFrameForPiggybacking() {
  ControlFrame frame;
  if (!pending_retransmissions_.empty()) {
    frame = NextPendingRetransmission();
  } else if (const Optional<ControlFrame>* slot = HasBufferedFrames() ? Slot(least_unsent_) : nullptr;
             slot != nullptr && slot->has_value()) {
    frame = **slot;
  } else {
    KVT_LOG(logging::kWarning) << "Try to get next control frame for piggybacking failed";
    return ControlFrame();
  }
  OnControlFrameSent(frame);
  return frame;
}

// Looks at lost frames first, as GetNextFrameForPiggybacking does, but counts nothing as sent, so
// a caller can check the size before taking the frame.
uint32_t ControlFrameManager::NextFrameSizeForPiggybacking() const {
  const Optional<ControlFrame>* slot = nullptr;
  if (!pending_retransmissions_.empty()) {
    slot = Slot(pending_retransmissions_.begin()->first);
  } else if (HasBufferedFrames()) {
    slot = Slot(least_unsent_);
  }
  // Where no frame is found, GetNextFrameForPiggybacking gives an empty one.
  return slot != nullptr && slot->has_value() ? (*slot)->SerializedSize() : ControlFrame().SerializedSize();
}

}  // namespace quaro::kvt
