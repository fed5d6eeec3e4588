// Groups packets sent close together (within 5 ms, or as one burst) and yields, for each finished
// group, the send and arrival time deltas to the previous group: the input of the delay trend.
#pragma once

#include <cstdint>

namespace quaro {

class InterArrival {
 public:
  // Groups packets whose send times lie within |timestamp_group_length_ms|, and packets that
  // arrive as a burst when |enable_burst_grouping|.
  InterArrival(int32_t timestamp_group_length_ms, bool enable_burst_grouping);
  InterArrival(const InterArrival&) = delete;
  InterArrival& operator=(const InterArrival&) = delete;

  // Adds a packet of |packet_size| bytes sent at |timestamp| ms that arrived at |arrival_time_ms|,
  // processed at |system_time_ms|. True when a group finished: the deltas between it and the
  // previous group are written to |timestamp_delta|, |arrival_time_delta_ms| and |packet_size_delta|.
  bool ComputeDeltas(int64_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms, uint64_t packet_size,
                     int64_t* timestamp_delta, int64_t* arrival_time_delta_ms, int* packet_size_delta);
  // Forgets both groups.
  void Reset();

 private:
  struct TimestampGroup {
    bool IsFirstPacket() const { return complete_time_ms == -1; }

    uint64_t size = 0;
    int64_t first_timestamp = 0;
    int64_t timestamp = 0;
    int64_t first_arrival_ms = -1;
    int64_t complete_time_ms = -1;
    int64_t last_system_time_ms = -1;
  };

  static constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
  static constexpr int kReorderedResetThreshold = 3;
  static constexpr int64_t kBurstDeltaThresholdMs = 5;
  static constexpr int64_t kMaxBurstDurationMs = 100;

  bool NewTimestampGroup(int64_t arrival_time_ms, int64_t timestamp) const;
  bool BelongsToBurst(int64_t arrival_time_ms, int64_t timestamp) const;

  const int32_t timestamp_group_length_ms_;
  TimestampGroup current_timestamp_group_;
  TimestampGroup prev_timestamp_group_;
  const bool burst_grouping_;
  int num_consecutive_reordered_packets_ = 0;
};

}  // namespace quaro
