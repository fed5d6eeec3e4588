// The receiving side's memory of which stream sequence numbers of an unreliable, datagram or
// block stream arrived recently, so that each is delivered at most once and stale ones are
// refused. A stream whose sequence numbers jump is followed after a short resynchronisation.
#pragma once

#include <cstdint>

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
  size_t window_size() const { return window_.size(); }
  uint32_t max_window_size() const { return max_window_size_; }

 private:
  friend class test::StreamScreenerPeer;

  enum AddResult { kNew = 0, kDuplicate = 1, kOutOfWindow = 2 };
  struct Frame {
    bool received = false;
    time::Time time;
  };

  void MaybeSweep(time::Time now);
  AddResult AddFrameInternal(time::Time now, uint32_t sequence);
  AddResult MarkInside(uint32_t index);
  uint32_t Distance(uint32_t from, uint32_t to) const { return (to - from) & sequence_mask_; }

  uint32_t sequence_mask_;
  time::Time last_add_time_;
  time::Time last_success_time_;
  time::Time last_sweep_time_;
  time::Time back_fill_deadline_;
  CircularDeque<Frame> window_;
  uint32_t dropped_streak_count_ = 0;
  uint32_t first_sequence_ = 0;
  bool back_filled_ = false;
  uint32_t max_window_size_;
};

}  // namespace quaro::kvt
