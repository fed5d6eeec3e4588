// The delay-gradient half of the delay-based controller: it groups acknowledged packets, feeds
// the growth of queueing delay between groups to the trendline detector and lets the AIMD rate
// control turn the detector's state and the acknowledged throughput into a target bitrate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/aimd_rate_control.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/inter_arrival.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/trendline_estimator.h"
#include "kvt/core/cc_algorithm/packet_feedback.h"

namespace quaro {

namespace test {
class DelayBasedBwePeer;
}  // namespace test

class DelayBasedBwe {
 public:
  struct Result {
    bool updated = false;
    bool probe = false;
    uint32_t target_bitrate_bps = 0;
    bool recovered_from_overuse = false;
  };

  DelayBasedBwe();
  virtual ~DelayBasedBwe() = default;
  DelayBasedBwe(const DelayBasedBwe&) = delete;
  DelayBasedBwe& operator=(const DelayBasedBwe&) = delete;

  // Takes the |packet_feedback_vector| of one acknowledgement at |at_time_ms|, with the
  // |acked_bitrate_bps| when known, and returns whether and to what the target changed.
  Result IncomingPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector,
                                      std::optional<uint32_t> acked_bitrate_bps, int64_t at_time_ms);
  // Takes the mean propagation RTT |avg_rtt_ms|.
  void OnRttUpdate(int64_t avg_rtt_ms) { rate_control_.SetRtt(avg_rtt_ms); }
  // Takes the latest loss fraction |loss| (0 to 1).
  void OnLossUpdate(float loss) { rate_control_.SetLoss(loss); }
  // Writes the single stream id 0 and the estimate when one is valid.
  bool LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrate_bps) const;
  void SetStartBitrate(int start_bitrate_bps) { rate_control_.SetStartBitrate(start_bitrate_bps); }
  void SetMinBitrate(int min_bitrate_bps) { rate_control_.SetMinBitrate(min_bitrate_bps); }
  void SetMaxBitrate(int max_bitrate_bps) { rate_control_.SetMaxBitrate(max_bitrate_bps); }
  int64_t GetExpectedBwePeriodMs() const { return rate_control_.GetExpectedBandwidthPeriodMs(); }
  // Whether the queueing delay floor dropped: the start phase may begin again.
  bool RequestProbing() const { return delay_detector_->MinDelayDecreased(); }

 private:
  friend class test::DelayBasedBwePeer;

  void IncomingPacketFeedback(const PacketFeedback& packet_feedback, int64_t at_time_ms);
  Result OnLongFeedbackDelay(int64_t arrival_time_ms);
  Result MaybeUpdateEstimate(std::optional<uint32_t> acked_bitrate_bps, bool recovered_from_overuse,
                             int64_t at_time_ms);
  bool UpdateEstimate(int64_t now_ms, std::optional<uint32_t> acked_bitrate_bps, uint32_t* target_bitrate_bps);

  std::unique_ptr<InterArrival> inter_arrival_;
  std::unique_ptr<TrendlineEstimator> delay_detector_;
  int64_t last_seen_packet_ms_ = -1;
  AimdRateControl rate_control_;
  size_t trendline_window_size_ = 20;
  double trendline_smoothing_coeff_ = 0.9;
  double trendline_threshold_gain_ = 4.0;
  int consecutive_delayed_feedbacks_ = 0;
};

}  // namespace quaro
