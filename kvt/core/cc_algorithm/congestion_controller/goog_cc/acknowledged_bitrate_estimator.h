// The throughput of the acknowledged packets, the delay-based estimate's throughput input. After
// an application-limited period it lets the rate estimate move quickly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/bitrate_estimator.h"
#include "kvt/core/cc_algorithm/packet_feedback.h"

namespace quaro {

class AcknowledgedBitrateEstimator {
 public:
  AcknowledgedBitrateEstimator();
  // Uses |bitrate_estimator| instead of a new one.
  explicit AcknowledgedBitrateEstimator(std::unique_ptr<BitrateEstimator> bitrate_estimator);
  AcknowledgedBitrateEstimator(const AcknowledgedBitrateEstimator&) = delete;
  AcknowledgedBitrateEstimator& operator=(const AcknowledgedBitrateEstimator&) = delete;

  // Adds every packet of |packet_feedback_vector| that has a send time.
  void IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector);
  // The acknowledged rate plus the allocated rate without feedback; none before a first window.
  std::optional<uint32_t> bitrate_bps() const;
  // Records that the application-limited period ended at |alr_ended_time_ms|.
  void SetAlrEndedTimeMs(int64_t alr_ended_time_ms) { alr_ended_time_ms_ = alr_ended_time_ms; }
  // Sets the rate of streams that send without feedback to |bitrate_bps|.
  void SetAllocatedBitrateWithoutFeedback(uint32_t bitrate_bps) { allocated_bitrate_without_feedback_bps_ = bitrate_bps; }

 private:
  void MaybeExpectFastRateChange(int64_t packet_send_time_ms);

  std::optional<int64_t> alr_ended_time_ms_;
  std::unique_ptr<BitrateEstimator> bitrate_estimator_;
  std::optional<uint32_t> allocated_bitrate_without_feedback_bps_;
};

}  // namespace quaro
