// Recognises a token-bucket policer on one path: while the sending rate varies, the delivered
// rate stays flat and the losses grow with the sending rate (sending rate proportional to the
// loss inflation, through the origin). Reports the policed rate and the loss share above it.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/network/outgoing_packet_stream.h"
#include "transport/container/inlined_deque.h"
#include "transport/time/time.h"

namespace quaro::kvt {

namespace test {
class TrafficPolicingDetectorPeer;
}  // namespace test

class TrafficPolicingDetector {
 public:
  using Delta = time::Time::Delta;

  // One half-second sample.
  struct TrafficInfo {
    int32_t send_rate_kbps = 0;
    int32_t ack_rate_kbps = 0;
    int32_t queueing_delay_ms = 0;
    float loss_inflation = 1;  // 1 / (1 - loss ratio)
    float squared_correlation = -2;
    float relative_intercept = -1;
  };

  enum DetectionState : uint8_t { kNone = 0, kDetected = 1, kConfirmed = 2 };

  // Reads the send times and cumulative sent bytes of |stream| (not owned).
  explicit TrafficPolicingDetector(const OutgoingPacketStream* stream) : stream_(stream) {}
  TrafficPolicingDetector(const TrafficPolicingDetector&) = delete;
  TrafficPolicingDetector& operator=(const TrafficPolicingDetector&) = delete;

  // Takes the acknowledgement at |now| of packet |number|, with |cumulative_acked_bytes| acknowledged
  // so far and the path's |queueing_delay_ms|; samples at most every 500 ms. True when a lossy
  // sample was taken (the verdicts may have changed).
  bool MaybeUpdatePolicingDetectorState(time::Time now, PacketNumber number, uint32_t cumulative_acked_bytes,
                                        int32_t queueing_delay_ms);

  bool active() const { return active_; }
  DetectionState detection_state() const { return detection_state_; }
  Bandwidth policed_rate() const { return policed_rate_; }
  float policing_loss_ratio() const { return policing_loss_ratio_; }
  float smoothed_loss_ratio() const { return smoothed_loss_ratio_; }
  uint8_t period_multiplier() const { return period_multiplier_; }
  size_t sample_count() const { return samples_.size(); }

 private:
  friend class test::TrafficPolicingDetectorPeer;

  static constexpr size_t kWindow = 30;

  // The squared correlation of send rate and loss inflation over the window without its goodput
  // extremes (0 when it cannot be computed or the correlation is negative).
  float SquaredCorrelation();
  // Fits send rate = slope x inflation + intercept over the samples above 0.8 of the smoothed
  // slope; returns the intercept relative to the slope, or -10 when no fit is possible.
  float RelativeIntercept();
  void Evaluate(time::Time now, float loss_ratio);
  void UpdateActivity(time::Time now, float loss_ratio);

  const OutgoingPacketStream* stream_;
  uint32_t last_sent_bytes_ = 0;
  uint32_t last_acked_bytes_ = 0;
  time::Time last_update_time_;
  time::Time last_sample_send_time_;
  time::Time last_sample_ack_time_;
  Bandwidth send_rate_;
  Bandwidth ack_rate_;
  Bandwidth policed_rate_;
  time::Time detection_time_;
  time::Time period_end_time_;
  container::InlinedDeque<TrafficInfo, kWindow + 1> samples_;
  float loss_ratio_ = 0;
  float smoothed_loss_ratio_ = 0;
  float policing_loss_ratio_ = 0;
  float loss_at_detection_ = 0;
  float slope_ = 0;
  float smoothed_slope_ = 0;
  float mean_ack_rate_ = 0;
  uint32_t min_goodput_index_ = 0;
  uint32_t max_goodput_index_ = 0;
  int high_correlation_count_ = 0;
  int high_loss_count_ = 0;
  int near_zero_intercept_count_ = 0;
  uint8_t period_multiplier_ = 1;
  bool active_ = false;
  DetectionState detection_state_ = kNone;
};

}  // namespace quaro::kvt
