// The CUBIC window function in bytes: the window after a loss and the window after each
// acknowledgement in congestion avoidance, which grows as a cubic of the time since the last loss
// and never below an emulated Reno window. The CUBIC sender keeps one.
#pragma once

#include <cstdint>

#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class CubicBytesPeer;
}  // namespace test

class CubicBytes {
 public:
  using Delta = time::Time::Delta;

  CubicBytes() = default;
  CubicBytes(const CubicBytes&) = delete;
  CubicBytes& operator=(const CubicBytes&) = delete;

  // Sets the number of emulated connections |num_connections| (the factors depend on it).
  void SetNumConnections(int32_t num_connections) { num_connections_ = num_connections; }
  // Forgets the epoch and every remembered window.
  void Reset();
  // Returns the window after a loss at |current_window| bytes, remembering it as the last maximum.
  uint32_t CongestionWindowAfterPacketLoss(uint32_t current_window);
  // Returns the window after |acked_bytes| were acknowledged at |event_time| with |current_window|
  // and the path's |min_rtt|.
  uint32_t CongestionWindowAfterAck(time::Time event_time, uint32_t acked_bytes, uint32_t current_window,
                                    Delta min_rtt);

  // (n - 1 + 0.7) / n: the share of the window kept after a loss.
  float Beta() const;
  // 3 n^2 (1 - Beta) / (1 + Beta): the Reno-friendly growth per window.
  float Alpha() const;

 private:
  friend class test::CubicBytesPeer;

  int32_t num_connections_ = 2;
  time::Time epoch_;
  time::Time last_update_time_;
  uint32_t last_congestion_window_ = 0;
  uint32_t last_max_congestion_window_ = 0;
  uint32_t acked_bytes_count_ = 0;
  uint32_t estimated_tcp_congestion_window_ = 0;
  uint32_t origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;  // in 1/1024 s
  uint32_t last_target_congestion_window_ = 0;
};

}  // namespace quaro::kvt
