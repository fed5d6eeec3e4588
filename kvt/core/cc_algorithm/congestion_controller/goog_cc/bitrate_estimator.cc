#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/bitrate_estimator.h"

#include <cmath>
#include <limits>

namespace quaro {

void BitrateEstimator::Update(int64_t now_ms, int bytes) {
  const int64_t rate_window_ms = bitrate_estimate_ < 0.0f ? initial_window_ms_ : noninitial_window_ms_;
  const float bitrate_sample = UpdateWindow(now_ms, bytes, static_cast<int>(rate_window_ms));
  if (bitrate_sample < 0.0f) return;
  if (bitrate_estimate_ <= 0.0f) {
    // No estimate yet, or one of zero whose relative uncertainty cannot be computed.
    bitrate_estimate_ = bitrate_sample;
    return;
  }
  // The further the sample lies from the estimate, the less it counts.
  const float scale = 10.0f;
  const float sample_uncertainty = scale * std::fabs(bitrate_estimate_ - bitrate_sample) / bitrate_estimate_;
  const float sample_var = sample_uncertainty * sample_uncertainty;
  const float pred_bitrate_estimate_var = bitrate_estimate_var_ + 5.0f;
  bitrate_estimate_ = (sample_var * bitrate_estimate_ + pred_bitrate_estimate_var * bitrate_sample) /
                      (sample_var + pred_bitrate_estimate_var);
  bitrate_estimate_var_ = sample_var * pred_bitrate_estimate_var / (sample_var + pred_bitrate_estimate_var);
}

float BitrateEstimator::UpdateWindow(int64_t now_ms, int bytes, int rate_window_ms) {
  if (now_ms < prev_time_ms_) {
    // The clock went back: start over.
    prev_time_ms_ = -1;
    sum_ = 0;
    current_window_ms_ = 0;
  }
  if (prev_time_ms_ >= 0) {
    current_window_ms_ += now_ms - prev_time_ms_;
    if (now_ms - prev_time_ms_ > rate_window_ms) {
      // A gap longer than the window: the bytes before it belong to no window.
      sum_ = 0;
      current_window_ms_ %= rate_window_ms;
    }
  }
  prev_time_ms_ = now_ms;
  float bitrate_sample = -1.0f;
  if (current_window_ms_ >= rate_window_ms) {
    bitrate_sample = 8.0f * static_cast<float>(sum_) / static_cast<float>(rate_window_ms);
    current_window_ms_ -= rate_window_ms;
    sum_ = 0;
  }
  sum_ += bytes;
  return bitrate_sample;
}

std::optional<uint32_t> BitrateEstimator::bitrate_bps() const {
  if (bitrate_estimate_ < 0.0f) return std::nullopt;
  // A rate beyond what 32 bits carry saturates; converting it as it stands is undefined.
  const float bps = bitrate_estimate_ * 1000.0f;
  if (!(bps < 4294967296.0f)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(bps);
}

void BitrateEstimator::ExpectFastRateChange() { bitrate_estimate_var_ += 200.0f; }

}  // namespace quaro
