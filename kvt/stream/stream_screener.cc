/*
 * Tells new stream sequence numbers from repeated ones with a sliding window, stored as runs of
 * neighbouring slots that share a time and a state. AddFrame sweeps old slots, places the number
 * ahead of, inside or behind the window, and starts over when refusals last too long. A slot
 * filled late inside a longer run is noted in filled_ by its 64-bit position, which avoids
 * splitting the run. first_sequence_, first_position_ and window_size_ describe the same window
 * and have to move together.
 */
#include "kvt/stream/stream_screener.h"

#include <algorithm>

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
constexpr uint64_t kFirstPosition = uint64_t{1} << 32;

}  // namespace

// The window spans at most half the sequence space, 32768 numbers for a mask of 65535. The 64-bit
// sum keeps a 32-bit mask of all ones from wrapping to zero.
StreamScreener::StreamScreener(uint32_t sequence_mask)
    : sequence_mask_(sequence_mask),
      max_window_size_(static_cast<uint32_t>((static_cast<uint64_t>(sequence_mask) + 1) / 2)) {}

bool StreamScreener::AddFrame(Time now, uint32_t sequence) {
  sequence &= sequence_mask_;
  MaybeSweep(now);
  AddResult result = AddFrameInternal(now, sequence);
  if (result == kOutOfWindow) {
    // A refusal stands while the last success is at most 2 s old and fewer than 128 refusals
    // preceded it in a row. Otherwise the window restarts around this number, which then counts as
    // new.
    if (now - last_success_time_ <= kResyncAfter && dropped_streak_count_ < kMaxDroppedStreak) {
      ++dropped_streak_count_;
      return false;
    }
    Reset();
    MaybeSweep(now);
    result = AddFrameInternal(now, sequence);
  }
  // Duplicates get here too: they lie inside the window, so they also end a streak of refusals.
  last_success_time_ = now;
  dropped_streak_count_ = 0;
  return result == kNew;
}

void StreamScreener::MaybeSweep(Time now) {
  if (last_sweep_time_.IsInitialized() && now - last_sweep_time_ < kSweepInterval) return;
  last_sweep_time_ = now;
  // Entries of one run share their time: the run goes whole, but the last entry always stays.
  while (window_size_ >= 2 && window_.front().time + kMaxEntryAge < now) {
    // Keeping one entry preserves the window's place in the sequence: a stale run of 6 that is the
    // whole window loses 5.
    DropFront(std::min<uint32_t>(window_.front().length, window_size_ - 1));
  }
}

StreamScreener::AddResult StreamScreener::MarkInside(uint32_t index) {
  // The run holding |index| is the one before the first run that starts beyond it. It exists
  // because callers pass an index inside the window and the front run starts at offset 0.
  auto after = std::partition_point(window_.begin(), window_.end(),
                                    [&](const Run& run) { return OffsetOf(run) <= index; });
  Run& run = *(after - 1);
  if (run.received) return kDuplicate;
  const uint64_t position = first_position_ + index;
  if (run.length == 1) {
    // A run of one may be what DropFront left of a longer run, with its slot already noted in
    // filled_, so the flag alone does not settle it.
    if (filled_.count(position) != 0) return kDuplicate;
    run.received = 1;
  } else if (!filled_.insert(position).second) {
    return kDuplicate;
  }
  return kNew;
}

void StreamScreener::Append(uint32_t count, bool received, Time now) {
  if (count == 0) return;
  if (!window_.empty() && window_.back().received == received && window_.back().time == now) {
    window_.back().length += count;
  } else {
    Run run;
    run.time = now;
    run.start = static_cast<uint32_t>(first_position_ + window_size_);
    run.length = count;
    run.received = received;
    window_.push_back(run);
  }
  window_size_ += count;
}

void StreamScreener::Prepend(uint32_t count, Time now) {
  // Existing slots keep their positions, so the notes in filled_ stay valid. The new front run is
  // dated |now|, and the sweep reaches the older runs behind it only once this one has aged.
  first_position_ -= count;
  if (!window_.empty() && !window_.front().received && window_.front().time == now) {
    window_.front().start = static_cast<uint32_t>(first_position_);
    window_.front().length += count;
  } else {
    Run run;
    run.time = now;
    run.start = static_cast<uint32_t>(first_position_);
    run.length = count;
    window_.push_front(run);
  }
  window_size_ += count;
}

void StreamScreener::DropFront(uint32_t count) {
  while (count > 0 && !window_.empty()) {
    Run& run = window_.front();
    const uint32_t taken = std::min<uint32_t>(count, run.length);
    first_position_ += taken;
    // Has to follow the move of first_position_: notes below the new front go, while those for the
    // rest of a shortened run remain.
    filled_.erase(filled_.begin(), filled_.lower_bound(first_position_));
    first_sequence_ = (first_sequence_ + taken) & sequence_mask_;
    window_size_ -= taken;
    count -= taken;
    if (taken == run.length) {
      window_.pop_front();
    } else {
      run.length -= taken;
      run.start = static_cast<uint32_t>(first_position_);
    }
  }
}

void StreamScreener::ClearWindow() {
  window_.clear();
  filled_.clear();
  window_size_ = 0;
  // Far from zero, so that a back-fill never moves a position below it.
  first_position_ = kFirstPosition;
}

StreamScreener::AddResult StreamScreener::AddFrameInternal(Time now, uint32_t sequence) {
  last_add_time_ = now;
  if (window_size_ == 0) {
    ClearWindow();
    // The leading slots let frames overtaken by the first one still count as new: a first number
    // of 10 opens the window at 5, with 5 to 9 missing.
    first_sequence_ = (sequence - kLeadingSlots) & sequence_mask_;
    Append(kLeadingSlots, false, now);
    Append(1, true, now);
    if (!back_fill_deadline_.IsInitialized()) back_fill_deadline_ = now + kBackFillPeriod;
    return kNew;
  }
  const uint32_t size = window_size_;
  const uint32_t end = (first_sequence_ + size) & sequence_mask_;
  // If the window ends with 10, number 14 appends 11 to 13 as missing and 14 as received; number
  // 11 has a distance of 0 and adds no gap.
  if (Distance(end, sequence) < kMaxAdvance) {
    Append(Distance(end, sequence), false, now);
    Append(1, true, now);
    if (window_size_ > max_window_size_) DropFront(window_size_ - max_window_size_);
    return kNew;
  }
  const uint32_t index = Distance(first_sequence_, sequence);
  if (index < size) return MarkInside(index);
  const uint32_t behind = Distance(sequence, first_sequence_);
  // Happens at most once, within a second of the first frame. With a mask of 65535 and a window
  // starting at 5, number 65500 is 41 behind; the start moves back 100 to 65441 and the number
  // lands at index 59.
  if (!back_filled_ && now < back_fill_deadline_ && behind <= kBackFillSlots) {
    back_filled_ = true;
    first_sequence_ = (first_sequence_ - kBackFillSlots) & sequence_mask_;
    Prepend(kBackFillSlots, now);
    return MarkInside(Distance(first_sequence_, sequence));
  }
  return kOutOfWindow;
}

// back_filled_ and its deadline are kept, so a restart does not grant another back-fill.
void StreamScreener::Reset() {
  ClearWindow();
  last_success_time_ = last_add_time_;
  dropped_streak_count_ = 0;
  first_sequence_ = 0;
}

}  // namespace quaro::kvt
