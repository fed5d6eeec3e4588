#include "kvt/core/congestion_control/prr_sender.h"

namespace quaro::kvt {

namespace {
constexpr uint32_t kMaxSegmentSize = 1460;
}  // namespace

void PrrSender::OnPacketSent(uint32_t bytes) { bytes_sent_since_loss_ += bytes; }

void PrrSender::OnPacketLost(uint32_t prior_in_flight) {
  bytes_sent_since_loss_ = 0;
  bytes_delivered_since_loss_ = 0;
  ack_count_since_loss_ = 0;
  bytes_in_flight_before_loss_ = prior_in_flight;
}

void PrrSender::OnPacketAcked(uint32_t bytes) {
  bytes_delivered_since_loss_ += bytes;
  ++ack_count_since_loss_;
}

time::Time::Delta PrrSender::TimeUntilSend(uint32_t congestion_window, uint32_t bytes_in_flight,
                                           uint32_t slowstart_threshold) const {
  using Delta = time::Time::Delta;
  // Nothing sent yet, or less than a segment in flight: a packet may always go.
  if (bytes_sent_since_loss_ == 0 || bytes_in_flight < kMaxSegmentSize) return Delta::Zero();
  if (congestion_window > bytes_in_flight) {
    // Slow-start reduction bound: at most one segment beyond what was delivered per ACK.
    if (ack_count_since_loss_ * kMaxSegmentSize + bytes_delivered_since_loss_ > bytes_sent_since_loss_) {
      return Delta::Zero();
    }
    return Delta::Infinite();
  }
  // Proportional reduction; both products wrap in 32 bits like the counters they come from.
  const uint32_t delivered_share = bytes_delivered_since_loss_ * slowstart_threshold;
  const uint32_t sent_share = bytes_sent_since_loss_ * bytes_in_flight_before_loss_;
  return delivered_share > sent_share ? Delta::Zero() : Delta::Infinite();
}

}  // namespace quaro::kvt
