// Tracks how far acknowledgements run ahead of the estimated bandwidth (ACK aggregation): the
// bytes acknowledged in an aggregation epoch beyond what the bandwidth would have delivered, as a
// windowed maximum over round trips. The bandwidth sampler keeps one for the BBR senders.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/windowed_filter.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class MaxAckHeightTracker {
 public:
  using MaxAckHeightFilter = WindowedFilter<uint32_t, MaxFilter<uint32_t>, uint64_t, uint64_t>;

  // Keeps the maximum over |window_rounds| round trips.
  explicit MaxAckHeightTracker(uint64_t window_rounds) : filter_(window_rounds, 0, 0) {}
  MaxAckHeightTracker(const MaxAckHeightTracker&) = delete;
  MaxAckHeightTracker& operator=(const MaxAckHeightTracker&) = delete;

  // Takes |bytes_acked| acknowledged at |ack_time| in round |round| under |bandwidth_estimate|;
  // returns the excess bytes of the running epoch, 0 when a new epoch starts.
  uint32_t Update(Bandwidth bandwidth_estimate, uint64_t round, time::Time ack_time, uint32_t bytes_acked);

  // The largest excess over the window.
  uint32_t Get() const { return filter_.GetBest(); }

 private:
  MaxAckHeightFilter filter_;
  time::Time aggregation_epoch_start_time_;
  uint32_t aggregation_epoch_bytes_ = 0;
};

}  // namespace quaro::kvt
