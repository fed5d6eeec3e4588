#include "kvt/stream/stream_screener.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

constexpr uint32_t kLeadingSlots = 5;
constexpr uint32_t kBackFillSlots = 100;
constexpr Delta kBackFillPeriod = Delta::FromSeconds(1);
constexpr Delta kSweepInterval = Delta::FromMilliseconds(500);
constexpr Delta kMaxEntryAge = Delta::FromSeconds(5);
constexpr Delta kResyncAfter = Delta::FromSeconds(2);
constexpr uint32_t kMaxDroppedStreak = 128;

}  // namespace

StreamScreener::StreamScreener(uint32_t sequence_mask)
    : sequence_mask_(sequence_mask),
      max_window_size_(static_cast<uint32_t>((static_cast<uint64_t>(sequence_mask) + 1) / 2)) {}

bool StreamScreener::AddFrame(Time now, uint32_t sequence) {
  sequence &= sequence_mask_;
  MaybeSweep(now);
  AddResult result = AddFrameInternal(now, sequence);
  if (result == kOutOfWindow) {
    if (now - last_success_time_ <= kResyncAfter && dropped_streak_count_ < kMaxDroppedStreak) {
      ++dropped_streak_count_;
      return false;
    }
    Reset();
    MaybeSweep(now);
    result = AddFrameInternal(now, sequence);
  }
  last_success_time_ = now;
  dropped_streak_count_ = 0;
  return result == kNew;
}

void StreamScreener::MaybeSweep(Time now) {
  if (last_sweep_time_.IsInitialized() && now - last_sweep_time_ < kSweepInterval) return;
  last_sweep_time_ = now;
  while (window_.size() >= 2 && window_.front().time + kMaxEntryAge < now) {
    window_.pop_front();
    first_sequence_ = (first_sequence_ + 1) & sequence_mask_;
  }
}

StreamScreener::AddResult StreamScreener::MarkInside(uint32_t index) {
  Frame& frame = window_[index];
  if (frame.received) return kDuplicate;
  frame.received = true;
  return kNew;
}

StreamScreener::AddResult StreamScreener::AddFrameInternal(Time now, uint32_t sequence) {
  last_add_time_ = now;
  if (window_.empty()) {
    first_sequence_ = (sequence - kLeadingSlots) & sequence_mask_;
    for (uint32_t i = 0; i < kLeadingSlots; ++i) window_.push_back(Frame{false, now});
    window_.push_back(Frame{true, now});
    if (!back_fill_deadline_.IsInitialized()) back_fill_deadline_ = now + kBackFillPeriod;
    return kNew;
  }
  const uint32_t size = static_cast<uint32_t>(window_.size());
  const uint32_t end = (first_sequence_ + size) & sequence_mask_;
  if (Distance(end, sequence) < kMaxAdvance) {
    const uint32_t appended = Distance(end, sequence);
    for (uint32_t i = 0; i < appended; ++i) window_.push_back(Frame{false, now});
    window_.push_back(Frame{true, now});
    while (window_.size() > max_window_size_) {
      window_.pop_front();
      first_sequence_ = (first_sequence_ + 1) & sequence_mask_;
    }
    return kNew;
  }
  const uint32_t index = Distance(first_sequence_, sequence);
  if (index < size) return MarkInside(index);
  const uint32_t behind = Distance(sequence, first_sequence_);
  if (!back_filled_ && now < back_fill_deadline_ && behind <= kBackFillSlots) {
    back_filled_ = true;
    first_sequence_ = (first_sequence_ - kBackFillSlots) & sequence_mask_;
    for (uint32_t i = 0; i < kBackFillSlots; ++i) window_.push_front(Frame{false, now});
    return MarkInside(Distance(first_sequence_, sequence));
  }
  return kOutOfWindow;
}

void StreamScreener::Reset() {
  window_.clear();
  last_success_time_ = last_add_time_;
  dropped_streak_count_ = 0;
  first_sequence_ = 0;
}

}  // namespace quaro::kvt
