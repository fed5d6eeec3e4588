#include "kvt/network/reordering_tracker.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;

ReorderingTracker::ReorderingTracker(Delta window)
    : max_reorder_delay_(window, Delta::Zero(), Time()), min_rtt_(window, Delta::Zero(), Time()) {}

bool ReorderingTracker::HasReorder(PacketNumber number) const {
  return largest_acked_.IsInitialized() && largest_acked_ > number;
}

void ReorderingTracker::OnPacketAcked(PacketNumber number, Time now, Delta round_trip_delay) {
  if (!largest_acked_.IsInitialized() || largest_acked_ < number) largest_acked_ = number;
  if (round_trip_delay >= Delta::Zero()) min_rtt_.Update(round_trip_delay, now);
  ++acked_count_;
  if (number < largest_acked_) {
    KVT_LOG(logging::kVerbose) << "ack pkt: " << number << ", largest acked: " << largest_acked_ << ", now: " << now
                               << ", round_trip_delay: " << round_trip_delay << ", min_rtt: " << min_rtt_.GetBest();
    max_reorder_delay_.Update(round_trip_delay - min_rtt_.GetBest(), now);
    ++reordered_count_;
  } else {
    max_reorder_delay_.Update(Delta::Zero(), now);
  }
  MaybeCountingIntervalEnd(now);
}

void ReorderingTracker::OnNoReorderPacketsAcked(PacketNumber largest, Time now, Delta rtt, uint32_t count) {
  largest_acked_ = largest;
  max_reorder_delay_.Update(Delta::Zero(), now);
  if (rtt >= Delta::Zero()) min_rtt_.Update(rtt, now);
  acked_count_ += count;
  MaybeCountingIntervalEnd(now);
}

ReorderingTracker::ReorderingStats ReorderingTracker::GetReorderingStats() const {
  ReorderingStats stats;
  const Delta best = max_reorder_delay_.GetBest();
  if (best <= Delta::Zero()) return stats;
  stats.max_reorder_delay = best;
  stats.reordered_count = reordered_count_ + previous_reordered_count_;
  const uint32_t acked = acked_count_ + previous_acked_count_;
  stats.reorder_ratio = acked == 0 ? 0.0f : static_cast<float>(stats.reordered_count) / static_cast<float>(acked);
  return stats;
}

void ReorderingTracker::MaybeCountingIntervalEnd(Time now) {
  if (now - interval_start_ < interval_length_) return;
  previous_acked_count_ = acked_count_;
  previous_reordered_count_ = reordered_count_;
  acked_count_ = 0;
  reordered_count_ = 0;
  interval_start_ = now;
}

}  // namespace quaro::kvt
