// Groups a path's acknowledged packets into short send-time groups and gives, for each completed
// group, the send-time, arrival-time and size differences to the previous one. The trendline
// estimator turns those into a delay trend. Times are whole milliseconds; -1 means unset.
#pragma once

#include <cstdint>

namespace quaro::kvt {

class InterArrival {
 public:
  // Groups packets sent within |group_length_ms| of a group's first; with |burst_grouping| a
  // packet that arrives in a burst right behind the group joins it.
  InterArrival(int64_t group_length_ms, bool burst_grouping)
      : group_length_ms_(group_length_ms), burst_grouping_(burst_grouping) {}
  InterArrival(const InterArrival&) = delete;
  InterArrival& operator=(const InterArrival&) = delete;

  // Adds a packet of |size| bytes sent at |send_ms| and arriving at |arrival_ms|, seen at
  // |system_ms|; true when it completed a group, with the differences to the group before in the
  // out arguments.
  bool ComputeDeltas(int64_t send_ms, int64_t arrival_ms, int64_t system_ms, uint64_t size, int64_t* send_delta_ms,
                     int64_t* arrival_delta_ms, int64_t* size_delta);
  // Forgets both groups and the reordering count.
  void Reset();

 private:
  struct Group {
    uint64_t size = 0;
    int64_t first_send_ms = -1;
    int64_t send_ms = -1;
    int64_t first_arrival_ms = -1;
    int64_t arrival_ms = -1;
    int64_t system_ms = -1;
  };

  bool BelongsToBurst(int64_t send_ms, int64_t arrival_ms) const;
  bool StartsNewGroup(int64_t send_ms, int64_t arrival_ms) const;

  int64_t group_length_ms_;
  Group current_;
  Group previous_;
  bool burst_grouping_;
  int consecutive_reordered_ = 0;
};

}  // namespace quaro::kvt
