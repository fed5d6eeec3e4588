// The receiving side's memory of which stream sequence numbers of an unreliable, datagram or
// block stream arrived recently, so that each is delivered at most once and stale ones are
// refused. A stream whose sequence numbers jump is followed after a short resynchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "kvt/base/circular_deque.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class StreamScreenerPeer;
}  // namespace test

class StreamScreener {
 public:
  static constexpr uint32_t kMaxAdvance = 8096;

  // Screens sequence numbers taken modulo |sequence_mask| + 1.
  explicit StreamScreener(uint32_t sequence_mask);
  StreamScreener(const StreamScreener&) = delete;
  StreamScreener& operator=(const StreamScreener&) = delete;

  // Records |sequence| received at |now|; true when it is new and to be delivered.
  bool AddFrame(time::Time now, uint32_t sequence);
  // Forgets every sequence; the next one starts a fresh window.
  void Reset();

  uint32_t first_sequence() const { return first_sequence_; }
  size_t window_size() const { return window_size_; }
  // Records the window keeps: one per run of entries opened together that share their state,
  // plus one per late arrival inside a run of missing entries. Bounded by the frames received,
  // not by how far apart their sequences lie.
  size_t held_records() const { return window_.size() + filled_.size(); }
  uint32_t max_window_size() const { return max_window_size_; }

 private:
  friend class test::StreamScreenerPeer;

  enum AddResult { kNew = 0, kDuplicate = 1, kOutOfWindow = 2 };
  // Consecutive entries opened at the same time that are all received, or all missing except the
  // positions in |filled_|. |start| is the low 32 bits of the first entry's position; the window
  // spans far fewer entries than that, so offsets taken from it are exact.
  struct Run {
    time::Time time;
    uint32_t start = 0;
    uint32_t length : 31 = 0;
    uint32_t received : 1 = 0;
  };

  void MaybeSweep(time::Time now);
  AddResult AddFrameInternal(time::Time now, uint32_t sequence);
  AddResult MarkInside(uint32_t index);
  void Append(uint32_t count, bool received, time::Time now);
  void Prepend(uint32_t count, time::Time now);
  void DropFront(uint32_t count);
  void ClearWindow();
  uint32_t OffsetOf(const Run& run) const { return run.start - static_cast<uint32_t>(first_position_); }
  uint32_t Distance(uint32_t from, uint32_t to) const { return (to - from) & sequence_mask_; }

  uint32_t sequence_mask_;
  time::Time last_add_time_;
  time::Time last_success_time_;
  time::Time last_sweep_time_;
  time::Time back_fill_deadline_;
  // The window, entry i for sequence first + i at position |first_position_| + i; positions
  // only grow (a back-fill aside), so they order the late arrivals in |filled_|.
  CircularDeque<Run> window_;
  std::set<uint64_t> filled_;
  uint64_t first_position_ = 0;
  uint32_t window_size_ = 0;
  uint32_t dropped_streak_count_ = 0;
  uint32_t first_sequence_ = 0;
  bool back_filled_ = false;
  uint32_t max_window_size_;
};

}  // namespace quaro::kvt
