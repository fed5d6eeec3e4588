/*
 * Feeds acknowledged packets, in vector order, into the bitrate estimator it owns and adds the
 * allocated rate of streams without feedback to what it reads back. A stored end time of an
 * application-limited period makes the first packet sent after it widen the estimator's
 * uncertainty once.
 */
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quaro {

AcknowledgedBitrateEstimator::AcknowledgedBitrateEstimator()
    : AcknowledgedBitrateEstimator(std::make_unique<BitrateEstimator>()) {}

AcknowledgedBitrateEstimator::AcknowledgedBitrateEstimator(std::unique_ptr<BitrateEstimator> bitrate_estimator)
    : bitrate_estimator_(std::move(bitrate_estimator)) {}

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(
    const std::vector<PacketFeedback>& packet_feedback_vector) {
  for (const PacketFeedback& packet : packet_feedback_vector) {
    if (packet.send_time_ms == -1) continue;
    // Runs before Update so that a sample closed by this very packet is already weighed with the
    // widened variance.
    MaybeExpectFastRateChange(packet.send_time_ms);
    bitrate_estimator_->Update(packet.arrival_time_ms, static_cast<int>(packet.payload_size));
  }
}

std::optional<uint32_t> AcknowledgedBitrateEstimator::bitrate_bps() const {
  const std::optional<uint32_t> rate = bitrate_estimator_->bitrate_bps();
  // Without a closed window the allocated rate alone is not reported.
  if (!rate) return std::nullopt;
  // Saturates as the estimate does: a sum past the u32 range is no small rate.
  const uint64_t sum = static_cast<uint64_t>(*rate) + allocated_bitrate_without_feedback_bps_.value_or(0);
  return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

void AcknowledgedBitrateEstimator::MaybeExpectFastRateChange(int64_t packet_send_time_ms) {
  if (alr_ended_time_ms_ && packet_send_time_ms > *alr_ended_time_ms_) {
    bitrate_estimator_->ExpectFastRateChange();
    alr_ended_time_ms_.reset();
  }
}

}  // namespace quaro
