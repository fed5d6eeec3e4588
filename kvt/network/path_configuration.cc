// Path configuration: applies a KvtConfig to a live path, option by option in a fixed order; an
// unset option leaves its part of the path as it is.
#include <algorithm>
#include <utility>

#include "kvt/base/kvt_logging.h"
#include "kvt/network/path.h"

namespace quaro::kvt {

using time::Time;
using Delta = Path::Delta;

namespace {

// Bounds for the max_packet_size option. A value outside them is pulled to the nearer bound
// instead of being refused: 100 becomes 576 and 9000 becomes 1452, while 1200 is taken as it is.
constexpr uint32_t kMinMaxPacketSize = 576;
constexpr uint32_t kMaxMaxPacketSize = 1452;
// The most head room kept in front of a packet buffer: room for any header a lower layer adds.
constexpr uint32_t kMaxReservedHeadroom = 4096;
// Bounds for the low resolution timer option, applied the same way: 50 ms is raised to 200 ms, and
// 5 s is cut to 1 s.
constexpr Delta kMinLowResolutionTimerInterval = Delta::FromMilliseconds(200);
constexpr Delta kMaxLowResolutionTimerInterval = Delta::FromSeconds(1);
// A slow-start probe toward |max| bandwidth, made when the option asks for one.
KvtConfig::ProbeConfig SlowStartProbeConfig(Bandwidth max) {
  // The three probe bandwidths derive from |max| by integer division, in the order half, whole,
  // tenth: 10,000,000 bits per second gives 5,000,000, then 10,000,000, then 1,000,000. The floor
  // at zero keeps a negative |max| out of the first and third values; |max| itself is passed on
  // unchanged.
  const int64_t bps = max.ToBitsPerSecond();
  KvtConfig::ProbeConfig config;
  config.probe_bandwidth = KvtConfig::ProbeConfig::ProbeBandwidthConfig{
      Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, bps / 2)), max,
      Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, bps / 10))};
  config.inter_probe_interval = Delta::FromSeconds(120);
  config.intra_probe_interval = Delta::FromSeconds(1);
  config.initial_probe_delay = Delta::Zero();
  config.max_intra_probe_count = 2;
  config.max_inter_probe_count = 4;
  config.enable_probe_in_slow_start = true;
  return config;
}

// Creates |component| when |enable| and it is absent; removes it when not |enable|.
template <typename T, typename... Args>
void Switch(std::unique_ptr<T>* component, bool enable, Args&&... args) {
  // Enabling a component that already exists keeps the object with its state, and |args| are then
  // unused. Disabling destroys it, so a later enable starts from a newly built object that has to
  // be given its thresholds again.
  if (enable && *component == nullptr) *component = std::make_unique<T>(std::forward<Args>(args)...);
  if (!enable) component->reset();
}

}  // namespace

// Options take effect in two ways. Most act on the path's parts at once, while those meant for the
// congestion sender are gathered in |sender_config| and handed over in one call near the end. The
// order matters where one option creates or selects what a later one adjusts, so keep a new option
// after whatever it depends on.
void Path::SetFromConfig(const KvtConfig& config) {
  // Read once, so that the MTU prober and the acknowledgement algorithm work from the same
  // instant.
  const Time now = clock_->Now();
  SendAlgorithmInterface::Config sender_config;

  if (config.max_packet_size) {
    const uint32_t size = std::clamp(*config.max_packet_size, kMinMaxPacketSize, kMaxMaxPacketSize);
    MaybeMaxPacketSizeChanged(size);
    // The prober is given the clamped size, the same one the path was just told, so the two agree
    // on the starting point.
    mtu_prober_.MarkAsOriginMaxPacketSize(size);
  }
  if (config.mtu_discover_target) mtu_prober_.set_mtu_discovery_target(*config.mtu_discover_target);
  if (config.enable_mtu_fallback_detection) {
    mtu_prober_.SetEnbaleMtuFallbackDetection(*config.enable_mtu_fallback_detection, now);
  }
  // An infinite padding bandwidth is treated like an unset one and sets no limits. A finite one
  // fills both members of the limits with the same value.
  if (config.padding_bandwidth && !config.padding_bandwidth->IsInfinite()) {
    sender_config.padding_limits =
        SendAlgorithmInterface::PaddingLimits{*config.padding_bandwidth, *config.padding_bandwidth};
  }
  // Negative durations are ignored here and for the remote timeout below, leaving the earlier
  // setting in force. Zero is passed on to the keeper.
  if (config.ping_interval && *config.ping_interval >= Delta::Zero()) alive_keeper_.set_ping_interval(*config.ping_interval);
  if (config.remote_timeout && *config.remote_timeout >= Delta::Zero()) {
    alive_keeper_.set_remote_timeout(*config.remote_timeout);
  }
  if (config.low_resolution_timer_interval) {
    SetLowResolutionTimerInterval(std::clamp(*config.low_resolution_timer_interval, kMinLowResolutionTimerInterval,
                                             kMaxLowResolutionTimerInterval));
  }
  if (config.loss_detection_type) SetLossDetectionType(*config.loss_detection_type);
  if (config.enable_dynamic_loss_detection_type) dynamic_loss_detection_ = *config.enable_dynamic_loss_detection_type;
  // Runs before the pacing, private flag and slow start options, because those ask |sender_| about
  // its type or state.
  if (config.congestion_control_type) SetCongestionControlType(*config.congestion_control_type);
  if (config.pacing_granularity) {
    // An infinite granularity is the switch that turns pacing off, and |pacing_off_| records that
    // choice. A finite one clears the record, but the pacer is enabled and given the granularity
    // only if the current sender wants pacing.
    if (config.pacing_granularity->IsInfinite()) {
      pacing_off_ = true;
      pacer_.SetEnabled(false);
    } else {
      pacing_off_ = false;
      if (sender_->ShouldPace()) {
        pacer_.SetEnabled(true);
        pacer_.SetPacingGranularity(*config.pacing_granularity);
      }
    }
  }
  if (config.min_pacing_rate) pacer_.set_min_pacing_rate(*config.min_pacing_rate);
  if (config.congestion_control_priv_flag) {
    const uint32_t flags = *config.congestion_control_priv_flag;
    KVT_LOG(logging::kInfo) << *this << "set cc private flag: " << flags;
    sender_config.private_flags = flags;
    if (sender_->GetCongestionControlType() == CongestionControlType::kBbr && abnormal_network_detector_ != nullptr) {
      // Both bits are inverted: a set bit turns the feature off. Flags of 0 enable both, 32 (bit
      // 5) disables only the detector, 2048 (bit 11) disables only stuck handling, and 2080
      // disables both. With a sender other than BBR, or with no detector, the flags reach only
      // |sender_config|.
      abnormal_network_detector_->set_enabled((flags & (1u << 5)) == 0);
      abnormal_network_detector_->set_stuck_handling((flags & (1u << 11)) == 0);
    }
  }
  if (config.enable_header_overhead_optimization) {
    sent_packet_manager_->set_header_overhead_optimization(*config.enable_header_overhead_optimization);
  }
  if (config.enable_congestion_control_limit) {
    sent_packet_manager_->SetCongestionControlLimit(*config.enable_congestion_control_limit);
  }
  // The acknowledgement options (default delay, delay algorithm, ack-ack, frequency, aggregation).
  ack_algorithm_->SetFromConfig(config, now);
  if (config.initial_bandwidth_estimation) sender_config.initial_bandwidth_estimation = *config.initial_bandwidth_estimation;
  if (config.initial_congestion_window_in_packets) {
    sender_config.initial_cwin_in_packet = *config.initial_congestion_window_in_packets;
  }
  if (config.enable_traffic_shaping_detection) {
    sender_config.enable_traffic_shaping_detection = *config.enable_traffic_shaping_detection;
  }
  if (config.expire_time_to_reset_shaping_detector) {
    sender_config.expire_time_to_reset_shaping_detector = *config.expire_time_to_reset_shaping_detector;
  }
  if (config.expire_time_to_reset_shaping_estimate) {
    sender_config.expire_time_to_reset_shaping_estimate = *config.expire_time_to_reset_shaping_estimate;
  }
  if (config.adaptive_choosing_congestion_control) {
    adaptive_congestion_control_ = *config.adaptive_choosing_congestion_control;
  }
  // Acts only while the sender is in slow start and the round trip time is above the small-RTT
  // threshold. Otherwise the option is passed over in this call and nothing here keeps it for
  // later. An existing controller is reused and simply configured again.
  if (config.max_probe_bandwidth_in_slow_start && sender_->InSlowStart() &&
      rtt_stats_.SmoothedOrInitialRtt() > kDefaultSmallRtt) {
    if (slow_start_probe_ == nullptr) slow_start_probe_ = probe_manager_.CreateProbeController();
    if (slow_start_probe_ == nullptr) {
      KVT_LOG(logging::kWarning) << *this << "create slow start probe failed.";
    } else {
      SetProbeFromConfig(SlowStartProbeConfig(*config.max_probe_bandwidth_in_slow_start), slow_start_probe_);
      // Set only once a controller exists, so the sender is not told to rely on probed bandwidth
      // when no probe could be made.
      sender_config.use_probed_bandwidth_in_slow_start = true;
    }
  }
  if (config.enable_cc_debug_stats) cc_debug_stats_ = *config.enable_cc_debug_stats;
  if (config.debug_stats_interval) EnableDebugStats(*config.debug_stats_interval);
  if (config.update_stats_interval) {
    update_stats_interval_ = *config.update_stats_interval;
    // Twice the update interval, capped by the in-flight expiry delay: an update interval of 100
    // ms gives 200 ms, unless the cap is lower.
    link_stats_interval_ = std::min(*config.update_stats_interval * 2, max_inflight_expired_delay_);
  }
  if (config.congestion_feedback_interval) {
    const Delta interval = *config.congestion_feedback_interval;
    // Zero and infinity both mean that feedback is off.
    if (interval.IsInfinite() || interval.IsZero()) {
      // Detach before destroying: the packet manager is given only a raw pointer, which would
      // dangle if the reset came first.
      sent_packet_manager_->set_congestion_feedback_manager(nullptr);
      feedback_manager_.reset();
    } else {
      if (feedback_manager_ == nullptr) {
        feedback_manager_ = std::make_unique<CongestionFeedbackManager>(clock_, this, stats_.get());
        // A manager made before the path is open starts disabled.
        if (state_ != kOpen) feedback_manager_->set_enabled(false);
      }
      sent_packet_manager_->set_congestion_feedback_manager(feedback_manager_.get());
      feedback_manager_->set_interval(interval);
    }
  }
  if (config.enable_stream_traffic_stats && stats_ != nullptr) {
    const bool enable = *config.enable_stream_traffic_stats;
    for (ConnectionStats* record : {stats_.get(), previous_stats_.get()}) {
      record->send_stream_stats.enabled = enable;
      record->receive_stream_stats.enabled = enable;
    }
  }
  if (config.congestion_window_compensation_jitter_gain) {
    sender_config.congestion_window_compensation_jitter_gain = *config.congestion_window_compensation_jitter_gain;
  }
  if (config.congestion_window_compensation_mode) {
    sender_config.congestion_window_compensation_mode = *config.congestion_window_compensation_mode;
  }
  if (config.slow_start_acceleration) {
    sender_config.slowstart_acceleration_max_rtt_num = config.slow_start_acceleration->max_rtt_num;
    sender_config.slowstart_acceleration_max_duration = config.slow_start_acceleration->max_duration;
  }
  if (config.allow_quit_slowstart_in_applimited) {
    sender_config.allow_quit_slowstart_in_applimited = *config.allow_quit_slowstart_in_applimited;
  }
  if (config.enable_conservative_probe_rtt_mode) {
    sender_config.enable_conservative_probe_rtt_mode = *config.enable_conservative_probe_rtt_mode;
  }
  if (config.probe_config) {
    if (application_probe_ == nullptr) application_probe_ = probe_manager_.CreateProbeController();
    if (application_probe_ == nullptr) {
      KVT_LOG(logging::kWarning) << *this << "create application probe failed.";
    } else {
      SetProbeFromConfig(*config.probe_config, application_probe_);
    }
    // Once a slow start probe exists, its own choice stands, so a false in the application's probe
    // config does not undo the true set above. This check is outside the branch above, so it also
    // runs when creating the application probe failed.
    if (config.probe_config->use_probed_bandwidth_in_slow_start && slow_start_probe_ == nullptr) {
      sender_config.use_probed_bandwidth_in_slow_start = *config.probe_config->use_probed_bandwidth_in_slow_start;
    }
  }
  // Comes after the loss detection type was chosen above, so the options go to the detection
  // selected by this same config.
  loss_detection_->SetFromConfig(config);
  if (config.max_inflight_expired_delay) {
    // The clamped value, not the requested one, goes to the path, loss detection and the probe
    // manager alike, so all three share one limit.
    max_inflight_expired_delay_ = std::clamp(*config.max_inflight_expired_delay, kMaxInflightExpiredDelayLowerBound,
                                             kMaxInflightExpiredDelayUpperBound);
    loss_detection_->SetMaxLossDelay(max_inflight_expired_delay_);
    probe_manager_.SetInterProbeExpireTime(max_inflight_expired_delay_);
  }
  if (config.max_pto_count) max_pto_count_ = *config.max_pto_count;
  if (config.enable_loss_differentiation) Switch(&loss_differentiation_, *config.enable_loss_differentiation);
  // Follows the switch, so a rate arriving together with the enabling option reaches the object
  // just created. The rate is a percentage turned into a fraction, 25 becoming 0.25. A value above
  // 100 is ignored, not clamped.
  if (config.lda_max_random_loss_rate && loss_differentiation_ != nullptr && *config.lda_max_random_loss_rate <= 100) {
    loss_differentiation_->set_max_random_loss_rate(static_cast<float>(*config.lda_max_random_loss_rate) / 100);
  }
  if (config.enable_abnormal_network_detection) {
    Switch(&abnormal_network_detector_, *config.enable_abnormal_network_detection);
  }
  if (config.enable_bandwidth_limit_detection) {
    Switch(&bandwidth_limit_detector_, *config.enable_bandwidth_limit_detection);
  }
  if (config.enable_traffic_policing_detection) {
    // The detector is built with a pointer to the path's own |outgoing_|, so it must not outlive
    // that member.
    Switch(&traffic_policing_detector_, *config.enable_traffic_policing_detection, &outgoing_);
  }
  // Must precede the two threshold options, which are dropped when no estimator exists.
  if (config.enable_trendline_estimator) Switch(&trendline_estimator_, *config.enable_trendline_estimator);
  if (config.trendline_estimator_overusing_threshold && trendline_estimator_ != nullptr) {
    trendline_estimator_->SetOverusingThreshold(*config.trendline_estimator_overusing_threshold);
  }
  if (config.trendline_estimator_congestion_threshold && trendline_estimator_ != nullptr) {
    trendline_estimator_->SetCongestionThreshold(*config.trendline_estimator_congestion_threshold);
  }
  if (config.reserved_memory_in_head) {
    // The option also arrives in the peer's hello: what a lower layer may prepend is held to a
    // bound, so a peer can neither make every packet buffer huge nor overflow its size.
    uint32_t headroom = *config.reserved_memory_in_head;
    // The bound itself passes unchanged: 4096 is kept without a warning, while 5000 is logged and
    // becomes 4096.
    if (headroom > kMaxReservedHeadroom) {
      KVT_LOG(logging::kWarning) << *this << "reserved head room " << headroom << " held at " << kMaxReservedHeadroom;
      headroom = kMaxReservedHeadroom;
    }
    sent_packet_manager_->set_headroom(headroom);
  }
  if (config.path_prediction_strategy) {
    path_prediction_strategy_ = static_cast<uint8_t>(*config.path_prediction_strategy);
    // Widened to int for the log, since a uint8_t would be streamed as a character.
    KVT_LOG(logging::kInfo) << *this << "set path prediction strategy " << int{path_prediction_strategy_};
  }
  if (config.initial_unpaced_burst_packets) pacer_.set_initial_burst_size(*config.initial_unpaced_burst_packets);
  if (config.incoming_packet_number_window) incoming_.set_window(*config.incoming_packet_number_window);
  if (config.max_continuous_insane_packets) insane_packet_limit_ = *config.max_continuous_insane_packets;
  if (config.enable_stream_frame_aggregation) {
    sent_packet_manager_->set_stream_frame_aggregation(*config.enable_stream_frame_aggregation);
  }
  if (config.link_stats_packet_count) link_stats_packet_count_ = *config.link_stats_packet_count;
  if (config.enable_application_data_for_padding) {
    padding_type_ = *config.enable_application_data_for_padding ? PaddingType::kApplicationData : PaddingType::kPlain;
  }
  // Must stay after every option that writes to |sender_config|. The call is made even if none
  // did, and fields that no option filled hold the defaults of a fresh Config.
  sender_->SetFromConfig(sender_config);
  const std::string text = config.ToDebugString();
  if (!text.empty()) {
    KVT_LOG(logging::kInfo) << *this << "SetFromConfig " << text;
  }
}

}  // namespace quaro::kvt
