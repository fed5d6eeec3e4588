/*
 * Measures acknowledged bytes against the estimated bandwidth within an epoch and feeds each
 * excess to the windowed maximum.
 */
#include "kvt/core/congestion_control/max_ack_height_tracker.h"

#include "kvt/core/congestion_control/bandwidth_arithmetic.h"

namespace quaro::kvt {

uint32_t MaxAckHeightTracker::Update(Bandwidth bandwidth_estimate, uint64_t round, time::Time ack_time,
                                     uint32_t bytes_acked) {
  if (aggregation_epoch_start_time_.IsInitialized()) {
    const uint64_t expected = BytesInDelta(bandwidth_estimate, ack_time - aggregation_epoch_start_time_);
    // The test uses the bytes before this acknowledgement: with 3000 in the epoch, 2000 expected
    // and 1000 acknowledged now, the excess is 2000.
    if (aggregation_epoch_bytes_ > expected) {
      aggregation_epoch_bytes_ += bytes_acked;
      const uint32_t excess = static_cast<uint32_t>(aggregation_epoch_bytes_ - expected);
      filter_.Update(excess, round);
      return excess;
    }
  }
  // The acknowledgements fell back to the bandwidth: a new epoch starts here.
  aggregation_epoch_bytes_ = bytes_acked;
  aggregation_epoch_start_time_ = ack_time;
  return 0;
}

}  // namespace quaro::kvt
