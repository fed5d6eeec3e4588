// Test access to the private state of the delay-based controller's components.
#pragma once

#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/aimd_rate_control.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/delay_based_bwe.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "kvt/core/cc_algorithm/congestion_controller/goog_cc/trendline_estimator.h"
#include "kvt/core/cc_algorithm/congestion_controller/send_side_bandwidth_estimation.h"
#include "kvt/core/cc_algorithm/send_time_history.h"
#include "kvt/core/cc_algorithm/webrtc_sender.h"

namespace quaro::test {

// Private access in C++ needs a friend declaration that names this exact class and namespace.
// Renaming or moving a peer means changing the class it opens as well.
class AimdRateControlPeer {
 public:
  // Computes the rate from the control's current state on each call, so feedback given beforehand
  // shapes the answer.
  static int NearMaxIncreaseRateBps(const AimdRateControl& control) { return control.GetNearMaxIncreaseRateBps(); }
  static AimdRateControl::RateControlRegion region(const AimdRateControl& control) {
    return control.rate_control_region_;
  }
  // Sets the region directly, without the feedback that would normally lead there; the other
  // fields keep their values.
  static void set_region(AimdRateControl* control, AimdRateControl::RateControlRegion region) {
    control->rate_control_region_ = region;
  }
  static float avg_max_bitrate_kbps(const AimdRateControl& control) { return control.avg_max_bitrate_kbps_; }
  // A fraction from 0 to 1: a report with all of its 21 packets lost reads as 1.0.
  static float loss(const AimdRateControl& control) { return control.loss_; }
  // May be negative, since peer receive times far apart push the computed RTT below zero.
  static int64_t rtt_ms(const AimdRateControl& control) { return control.rtt_ms_; }
};

class TrendlineEstimatorPeer {
 public:
  static float threshold(const TrendlineEstimator& estimator) { return estimator.threshold_; }
  static void set_threshold(TrendlineEstimator* estimator, float threshold) { estimator->threshold_ = threshold; }
  // The setters overwrite single fields and leave the rest alone, so a test has to bring related
  // fields into a matching state itself.
  static void set_num_of_deltas(TrendlineEstimator* estimator, int deltas) { estimator->num_of_deltas_ = deltas; }
  static void set_last_update(TrendlineEstimator* estimator, int64_t ms) { estimator->last_update_ms_ = ms; }
  static float prev_modified_trend(const TrendlineEstimator& estimator) { return estimator.prev_modified_trend_; }
  static size_t window_size(const TrendlineEstimator& estimator) { return estimator.window_size_; }
  static float smoothing_coef(const TrendlineEstimator& estimator) { return estimator.smoothing_coef_; }
  static float threshold_gain(const TrendlineEstimator& estimator) { return estimator.threshold_gain_; }
  // Runs the detection step with a chosen trend and time instead of ones derived from packets,
  // which lets a test hit a threshold exactly.
  static void Detect(TrendlineEstimator* estimator, float trend, float ts_delta, int64_t now_ms) {
    estimator->Detect(trend, ts_delta, now_ms);
  }
};

class DelayBasedBwePeer {
 public:
  // Returns the live member, not a copy: changes through it affect the estimator, and the
  // reference is valid only as long as |bwe| is.
  static AimdRateControl& rate_control(DelayBasedBwe* bwe) { return bwe->rate_control_; }
  // Follows a pointer without a null check, so the detector must exist when this is called.
  static const TrendlineEstimator& delay_detector(const DelayBasedBwe& bwe) { return *bwe.delay_detector_; }
};

class SendSideBandwidthEstimationPeer {
 public:
  // Counted in 256ths: 5 lost of 20 expected reads as 64.
  static uint8_t last_fraction_loss(const SendSideBandwidthEstimation& estimation) {
    return estimation.last_fraction_loss_;
  }
  static size_t loss_history_size(const SendSideBandwidthEstimation& estimation) {
    return estimation.loss_history_.size();
  }
  static DataRate max_configured(const SendSideBandwidthEstimation& estimation) {
    return estimation.max_bitrate_configured_;
  }
  // Packets gathered towards the next loss fraction; the count returns to 0 once 20 have come in
  // and the fraction is formed.
  static int expected_packets(const SendSideBandwidthEstimation& estimation) {
    return estimation.expected_packets_since_last_loss_update_;
  }
};

class GoogCcNetworkControllerPeer {
 public:
  // The result can be passed on to DelayBasedBwePeer to reach the rate control, two levels below
  // the controller.
  static DelayBasedBwe& delay_based_bwe(GoogCcNetworkController* controller) {
    return *controller->delay_based_bwe_;
  }
  static SendSideBandwidthEstimation& loss_based(GoogCcNetworkController* controller) {
    return *controller->bandwidth_estimation_;
  }
  // Not the same count as in SendSideBandwidthEstimationPeer, despite the equal field name. This
  // one restarts with the controller's loss update, which runs once per second of feedback time,
  // so after one report it can be 0 while the other still holds packets.
  static int expected_packets(const GoogCcNetworkController& controller) {
    return controller.expected_packets_since_last_loss_update_;
  }
  static DataRate max_padding_rate(const GoogCcNetworkController& controller) { return controller.max_padding_rate_; }
  static DataRate last_target_rate(const GoogCcNetworkController& controller) { return controller.last_target_rate_; }
};

class WebRTCSenderPeer {
 public:
  // The entry point from a sender: the controller it returns feeds GoogCcNetworkControllerPeer,
  // whose results feed the peers above.
  static GoogCcNetworkController& controller(WebRTCSender* sender) { return *sender->controller_; }
  static int64_t last_process_time_ms(const WebRTCSender& sender) { return sender.last_process_time_ms_; }
  // The history is live and may change with the sender's next call, so outstanding bytes should be
  // read right after the event under test.
  static SendTimeHistory& history(WebRTCSender* sender) { return *sender->history_; }
};

}  // namespace quaro::test
