// Measures how often, and by how much, one path's own packets are acknowledged out of order: the
// largest reorder delay over a window and the share of reordered acknowledgements over the last
// two counting intervals. The path feeds it every ACK frame and copies its figures into the
// connection statistics, where loss detection reads them.
#pragma once

#include <cstdint>

#include "kvt/base/packet_number.h"
#include "kvt/base/windowed_filter.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ReorderingTracker {
 public:
  using Delta = time::Time::Delta;

  struct ReorderingStats {
    Delta max_reorder_delay;
    float reorder_ratio = 0;
    uint32_t reordered_count = 0;
  };

  // Keeps the largest reorder delay and the smallest RTT over |window|.
  explicit ReorderingTracker(Delta window);
  ReorderingTracker(const ReorderingTracker&) = delete;
  ReorderingTracker& operator=(const ReorderingTracker&) = delete;

  // Whether an acknowledgement of |number| now would come out of order.
  bool HasReorder(PacketNumber number) const;
  // Takes the acknowledgement at |now| of packet |number|, whose own RTT was |round_trip_delay|
  // (negative when unknown).
  void OnPacketAcked(PacketNumber number, time::Time now, Delta round_trip_delay);
  // Takes an ACK frame at |now| that acknowledged |count| packets in order up to |largest|, whose
  // RTT was |rtt| (negative when unknown).
  void OnNoReorderPacketsAcked(PacketNumber largest, time::Time now, Delta rtt, uint32_t count);
  // The largest reorder delay, the reordered share and count of the last two intervals; all 0
  // when no packet was reordered within the window.
  ReorderingStats GetReorderingStats() const;
  // Starts a new counting interval at |now| when the current one is 2 s old.
  void MaybeCountingIntervalEnd(time::Time now);

 private:
  PacketNumber largest_acked_;
  WindowedFilter<Delta, MaxFilter<Delta>, time::Time, Delta> max_reorder_delay_;
  WindowedFilter<Delta, MinFilter<Delta>, time::Time, Delta> min_rtt_;
  time::Time interval_start_;
  Delta interval_length_ = Delta::FromSeconds(2);
  uint32_t acked_count_ = 0;
  uint32_t reordered_count_ = 0;
  uint32_t previous_acked_count_ = 0;
  uint32_t previous_reordered_count_ = 0;
};

}  // namespace quaro::kvt
