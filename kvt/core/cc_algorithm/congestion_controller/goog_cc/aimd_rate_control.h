// The AIMD rate control of the delay-based estimate: additive or multiplicative increase while the
// path is not overused, a multiplicative back-off toward the estimated link capacity when it is,
// and a hold after underuse. DelayBasedBwe owns one.
#pragma once

#include <cstdint>
#include <optional>

#include "kvt/core/cc_algorithm/network_types.h"

namespace quaro {

namespace test {
class AimdRateControlPeer;
}  // namespace test

class AimdRateControl {
 public:
  enum class RateControlState : int32_t { kRcHold = 0, kRcIncrease = 1, kRcDecrease = 2, kRcFastDecrease = 3 };
  enum class RateControlRegion : int32_t { kRcNearMax = 0, kRcAboveMax = 1, kRcMaxUnknown = 2 };

  AimdRateControl() = default;
  AimdRateControl(const AimdRateControl&) = delete;
  AimdRateControl& operator=(const AimdRateControl&) = delete;

  // Starts the estimate at |bitrate_bps|.
  void SetStartBitrate(int bitrate_bps);
  // Sets the floor to |bitrate_bps| and raises the estimate to it.
  void SetMinBitrate(int bitrate_bps);
  // Sets the ceiling to |bitrate_bps| and lowers the estimate to it; a much higher ceiling forgets
  // the known maximum.
  void SetMaxBitrate(int bitrate_bps);
  bool ValidEstimate() const { return bitrate_is_initialized_; }
  uint32_t LatestEstimate() const { return current_bitrate_bps_; }
  // Takes the smoothed |rtt_ms|.
  void SetRtt(int64_t rtt_ms) { rtt_ms_ = rtt_ms; }
  // Takes the latest |loss| fraction (0 to 1).
  void SetLoss(float loss);
  // Moves the estimate for |input| at |now_ms| and returns it.
  uint32_t Update(const RateControlInput& input, int64_t now_ms);
  // Sets the estimate to |bitrate_bps| (clamped) at |now_ms|.
  void SetEstimate(int bitrate_bps, int64_t now_ms);
  // Whether a further decrease is allowed at |now_ms| with the acknowledged |incoming_bitrate_bps|.
  bool TimeToReduceFurther(int64_t now_ms, uint32_t incoming_bitrate_bps) const;
  // Whether a first decrease without a throughput is allowed at |now_ms|.
  bool InitialTimeToReduceFurther(int64_t now_ms) const;
  // How long the estimate takes to recover from its last decrease, in ms.
  int GetExpectedBandwidthPeriodMs() const;
  // The feedback interval that suits the current estimate, in ms.
  int64_t GetFeedbackInterval() const;

 private:
  friend class test::AimdRateControlPeer;

  uint32_t ChangeBitrate(uint32_t new_bitrate_bps, const RateControlInput& input, int64_t now_ms);
  uint32_t ClampBitrate(uint32_t new_bitrate_bps, uint32_t incoming_bitrate_bps) const;
  uint32_t MultiplicativeRateIncrease(int64_t now_ms, int64_t last_ms, uint32_t current_bitrate_bps) const;
  uint32_t AdditiveRateIncrease(int64_t now_ms, int64_t last_ms) const;
  int GetNearMaxIncreaseRateBps() const;
  void UpdateMaxThroughputEstimate(float estimated_throughput_kbps);
  void ChangeState(const RateControlInput& input, int64_t now_ms);
  uint32_t MaxBitrate() const;

  int32_t min_configured_bitrate_bps_ = 10000;
  int32_t max_configured_bitrate_bps_ = 30000000;
  uint32_t current_bitrate_bps_ = 30000000;
  uint32_t latest_estimated_throughput_bps_ = 30000000;
  float avg_max_bitrate_kbps_ = -1.0f;
  float var_max_bitrate_kbps_ = 0.4f;
  float link_capacity_kbps_ = 0.0f;
  RateControlState rate_control_state_ = RateControlState::kRcHold;
  RateControlRegion rate_control_region_ = RateControlRegion::kRcMaxUnknown;
  int64_t time_last_bitrate_change_ = -1;
  int64_t time_last_bitrate_decrease_ = -1;
  int64_t time_first_throughput_estimate_ = -1;
  bool bitrate_is_initialized_ = false;
  int64_t rtt_ms_ = 200;
  float loss_ = 0.0f;
  float smoothed_loss_ = 0.0f;
  bool in_experiment_ = true;  // the response time doubles the RTT
  std::optional<uint32_t> last_decrease_;
};

}  // namespace quaro
