/*
 * Collects packets into a current group and, when a packet opens the next one, compares the
 * finished group with the one before it. The first differences therefore come with the packet that
 * opens the third group. A clock jump or repeated reordering drops both groups and starts over.
 */
#include "kvt/network/inter_arrival.h"

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

namespace {

constexpr int64_t kBurstDeltaMs = 5;
constexpr int64_t kMaxBurstDurationMs = 100;
constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;
constexpr int kReorderedResetThreshold = 3;

}  // namespace

bool InterArrival::BelongsToBurst(int64_t send_ms, int64_t arrival_ms) const {
  if (!burst_grouping_) return false;
  if (send_ms == current_.send_ms) return true;
  const int64_t arrival_delta = arrival_ms - current_.arrival_ms;
  const int64_t send_delta = send_ms - current_.send_ms;
  // A negative value means the packet caught up with the group: sent 10 ms after its last packet
  // but arriving 3 ms after it gives -7, and 3 ms is within the burst limit, so it joins.
  const int64_t propagation_delta = arrival_delta - send_delta;
  return propagation_delta < 0 && arrival_delta <= kBurstDeltaMs &&
         arrival_ms - current_.first_arrival_ms < kMaxBurstDurationMs;
}

bool InterArrival::StartsNewGroup(int64_t send_ms, int64_t arrival_ms) const {
  if (BelongsToBurst(send_ms, arrival_ms)) return false;
  // Measured from the group's first packet, and exactly the group length still fits: with a length
  // of 5 and a first send time of 100, 105 joins and 106 opens a new group.
  return send_ms - current_.first_send_ms > group_length_ms_;
}

bool InterArrival::ComputeDeltas(int64_t send_ms, int64_t arrival_ms, int64_t system_ms, uint64_t size,
                                 int64_t* send_delta_ms, int64_t* arrival_delta_ms, int64_t* size_delta) {
  bool completed = false;
  if (current_.arrival_ms == -1) {
    current_.first_send_ms = send_ms;
    current_.send_ms = send_ms;
    current_.first_arrival_ms = arrival_ms;
  } else if (send_ms < current_.send_ms) {
    return false;
  } else if (StartsNewGroup(send_ms, arrival_ms)) {
    if (previous_.arrival_ms >= 0) {
      *send_delta_ms = current_.send_ms - previous_.send_ms;
      *arrival_delta_ms = current_.arrival_ms - previous_.arrival_ms;
      const int64_t system_delta = current_.system_ms - previous_.system_ms;
      if (*arrival_delta_ms - system_delta >= kArrivalTimeOffsetThresholdMs) {
        KVT_LOG(logging::kWarning) << "The arrival time clock offset has changed (diff = "
                                   << *arrival_delta_ms - system_delta << " ms), resetting.";
        Reset();
        return false;
      }
      // The groups stay as they are, so the next packet opening a group meets the same negative
      // difference, unless one joined in between; the third in a row resets.
      if (*arrival_delta_ms < 0) {
        if (++consecutive_reordered_ >= kReorderedResetThreshold) {
          KVT_LOG(logging::kWarning) << "Packets are being reordered on the path from the socket to the bandwidth "
                                        "estimator. Ignoring this packet for bandwidth estimation, resetting.";
          Reset();
        }
        return false;
      }
      consecutive_reordered_ = 0;
      *size_delta = static_cast<int64_t>(current_.size) - static_cast<int64_t>(previous_.size);
      completed = true;
    }
    // The packet that completed the group is not part of it; it becomes the first of the new one.
    previous_ = current_;
    current_ = Group();
    current_.first_send_ms = send_ms;
    current_.send_ms = send_ms;
    current_.first_arrival_ms = arrival_ms;
  } else {
    current_.send_ms = send_ms;
  }
  current_.size += size;
  current_.arrival_ms = arrival_ms;
  current_.system_ms = system_ms;
  return completed;
}

void InterArrival::Reset() {
  current_ = Group();
  previous_ = Group();
  consecutive_reordered_ = 0;
}

}  // namespace quaro::kvt
