// The option record of the kvt engine: every tunable (congestion control, loss detection,
// acknowledgements, pacing, probing, timers, detectors, multipath, cryptography, the server's
// session builder) as an optional value. An unset option leaves the consuming object's own
// default in place. The record is copied, merged, printed, and partly sent to the peer in the
// handshake (SerializeTo / SerializeFrom).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvt/base/bandwidth.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/optional.h"
#include "transport/time/time.h"

namespace quaro::kvt {

// The session builder's limit on new sessions: at most |allowed_count_within_interval| in each
// |interval|. It stands outside KvtConfig so that its member defaults are known where KvtConfig
// declares an optional of it; inside, the standard library would see a type that cannot yet be
// default-constructed.
struct KvtBuilderRateLimit {
  uint32_t allowed_count_within_interval = 0;
  time::Time::Delta interval;

  template <typename F>
  static void ForEachIndexed(F&& f) {
    f(0, "allowed_count_within_interval", &KvtBuilderRateLimit::allowed_count_within_interval);
    f(1, "interval", &KvtBuilderRateLimit::interval);
  }
};

// Each record below lists its indexed members with ForEachIndexed (index, printed name, member
// pointer, in index order); the printer, the merger and the wire encoder and decoder walk these
// lists. Members without an index are not listed: they are copied but never printed, merged or sent.
// What applying a configuration could not do: the item (a certificate file, ...) and why.
// Empty when everything was applied.
using ConfigErrorMap = std::map<std::string, std::string>;

class KvtConfig {
 public:
  using Duration = time::Time::Delta;

  struct CryptoConfig {
    Optional<uint32_t> authenticated_encryption_algorithm;
    Optional<uint32_t> key_exchange_algorithm;
    Optional<bool> enforce_crypto;
    Optional<Duration> key_updating_interval;
    Optional<uint32_t> key_exchange_thread_num;
    Optional<Duration> key_exchange_backlog_timeout;

    template <typename F>
    static void ForEachIndexed(F&& f) {
      f(0, "authenticated_encryption_algorithm", &CryptoConfig::authenticated_encryption_algorithm);
      f(1, "key_exchange_algorithm", &CryptoConfig::key_exchange_algorithm);
      f(2, "enforce_crypto", &CryptoConfig::enforce_crypto);
      f(3, "key_updating_interval", &CryptoConfig::key_updating_interval);
      f(4, "key_exchange_thread_num", &CryptoConfig::key_exchange_thread_num);
      f(5, "key_exchange_backlog_timeout", &CryptoConfig::key_exchange_backlog_timeout);
    }
  };

  struct ProofSourceConfig {
    struct Certificate {
      std::string cert_file_path;
      std::string key_file_path;

      template <typename F>
      static void ForEachIndexed(F&& f) {
        f(0, "cert_file_path", &Certificate::cert_file_path);
        f(1, "key_file_path", &Certificate::key_file_path);
      }
    };

    std::vector<Certificate> certificates;
    Optional<uint32_t> signing_thread_num;
    Optional<Duration> signing_backlog_timeout;
    std::vector<std::string> client_cached_ceritificates;

    template <typename F>
    static void ForEachIndexed(F&& f) {
      f(0, "certificates", &ProofSourceConfig::certificates);
      f(1, "signing_thread_num", &ProofSourceConfig::signing_thread_num);
      f(2, "signing_backlog_timeout", &ProofSourceConfig::signing_backlog_timeout);
      f(3, "client_cached_ceritificates", &ProofSourceConfig::client_cached_ceritificates);
    }
  };

  struct BuilderConfig {
    using RateLimit = KvtBuilderRateLimit;

    Optional<uint64_t> max_syn_backlog;
    Optional<uint64_t> max_session_count;
    Optional<bool> enable_silent_refusal;
    Optional<bool> enable_strictly_handshake_check;
    Optional<bool> enable_debug_stats;
    Optional<bool> enable_connection_stats;
    Optional<Duration> server_handshake_timeout;
    Optional<RateLimit> rate_limit;
    Optional<ProofSourceConfig> proof_source_config;
    Optional<bool> enable_multipath;
    Optional<bool> enable_active_rexfer_for_server_hello;

    // Copies every option set in |other| over this record's; sub-records are replaced whole.
    void Merge(const BuilderConfig& other);

    template <typename F>
    static void ForEachIndexed(F&& f) {
      f(0, "max_syn_backlog", &BuilderConfig::max_syn_backlog);
      f(1, "max_session_count", &BuilderConfig::max_session_count);
      f(2, "enable_silent_refusal", &BuilderConfig::enable_silent_refusal);
      f(3, "enable_strictly_handshake_check", &BuilderConfig::enable_strictly_handshake_check);
      f(4, "enable_debug_stats", &BuilderConfig::enable_debug_stats);
      f(5, "enable_connection_stats", &BuilderConfig::enable_connection_stats);
      f(6, "server_handshake_timeout", &BuilderConfig::server_handshake_timeout);
      f(7, "rate_limit", &BuilderConfig::rate_limit);
      f(8, "proof_source_config", &BuilderConfig::proof_source_config);
      f(9, "enable_multipath", &BuilderConfig::enable_multipath);
      f(10, "enable_active_rexfer_for_server_hello", &BuilderConfig::enable_active_rexfer_for_server_hello);
    }
  };

  struct ProbeConfig {
    struct ProbeBandwidthConfig {
      Bandwidth min_probe_bandwidth;
      Bandwidth max_probe_bandwidth;
      Bandwidth start_probe_bandwidth;

      template <typename F>
      static void ForEachIndexed(F&& f) {
        f(0, "min_probe_bandwidth", &ProbeBandwidthConfig::min_probe_bandwidth);
        f(1, "max_probe_bandwidth", &ProbeBandwidthConfig::max_probe_bandwidth);
        f(2, "start_probe_bandwidth", &ProbeBandwidthConfig::start_probe_bandwidth);
      }
    };

    Optional<ProbeBandwidthConfig> probe_bandwidth;
    Optional<Duration> inter_probe_interval;
    Optional<Duration> intra_probe_interval;
    Optional<Duration> initial_probe_delay;
    Optional<uint32_t> max_intra_probe_count;
    Optional<uint32_t> max_inter_probe_count;
    Optional<bool> enable_probe_in_slow_start;
    Optional<bool> start_probe_from_bandwidth_estimate;  // no index
    Optional<bool> use_probed_bandwidth_in_slow_start;

    template <typename F>
    static void ForEachIndexed(F&& f) {
      f(0, "probe_bandwidth", &ProbeConfig::probe_bandwidth);
      f(1, "inter_probe_interval", &ProbeConfig::inter_probe_interval);
      f(2, "intra_probe_interval", &ProbeConfig::intra_probe_interval);
      f(3, "initial_probe_delay", &ProbeConfig::initial_probe_delay);
      f(4, "max_intra_probe_count", &ProbeConfig::max_intra_probe_count);
      f(5, "max_inter_probe_count", &ProbeConfig::max_inter_probe_count);
      f(6, "enable_probe_in_slow_start", &ProbeConfig::enable_probe_in_slow_start);
      f(7, "use_probed_bandwidth_in_slow_start", &ProbeConfig::use_probed_bandwidth_in_slow_start);
    }
  };

  struct SlowStartAccelerationConfig {
    uint32_t max_rtt_num = 0;
    Duration max_duration;
  };

  // Texts of the options a session builder could not apply; empty when all were applied.
  using Result = std::map<std::string, std::string>;

  Optional<CongestionControlType> congestion_control_type;
  Optional<uint32_t> congestion_control_priv_flag;
  Optional<uint64_t> handshake_protection_rate;
  Optional<Duration> default_ack_delay;
  Optional<LossDetectionType> loss_detection_type;
  Optional<float> congestion_window_compensation_jitter_gain;
  Optional<uint32_t> initial_congestion_window_in_packets;
  Optional<bool> enable_traffic_policing_detection;
  Optional<uint16_t> lda_max_random_loss_rate;
  Optional<uint32_t> max_packet_size;
  Optional<uint32_t> mtu_discover_target;
  Optional<Bandwidth> padding_bandwidth;
  Optional<Duration> ping_interval;
  Optional<Duration> congestion_feedback_interval;
  Optional<bool> enable_stream_traffic_stats;
  Optional<Duration> remote_timeout;
  Optional<Duration> debug_stats_interval;
  Optional<Duration> update_stats_interval;
  Optional<Duration> low_resolution_timer_interval;
  Optional<Duration> high_resolution_timer_interval;
  Optional<bool> enable_dynamic_ack_delay;
  Optional<AckDelayAlgorithmType> ack_delay_type;
  Optional<bool> default_ack_ack;
  Optional<bool> enable_dynamic_ack_ack;
  Optional<bool> enable_ack_aggregation_when_piggybacking;
  Optional<bool> enable_dynamic_loss_detection_type;
  Optional<uint64_t> min_reordering_threshold;
  Optional<uint64_t> max_reordering_threshold;
  Optional<Duration> max_inflight_expired_delay;
  Optional<float> loss_delay_multiplier;
  Optional<bool> enable_congestion_control_limit;
  Optional<Bandwidth> initial_bandwidth_estimation;
  Optional<Duration> pacing_granularity;
  Optional<Bandwidth> min_pacing_rate;
  Optional<uint32_t> min_congestion_window;
  Optional<bool> adaptive_choosing_congestion_control;
  Optional<bool> enable_connection_migration;
  Optional<bool> enable_header_overhead_optimization;
  Optional<PriorityInfoType> priority_type;
  Optional<CryptoConfig> crypto_config;
  Optional<ProofSourceConfig> proof_source_config;
  Optional<BuilderConfig> builder_config;
  Optional<ProbeConfig> probe_config;
  Optional<uint16_t> max_pto_count;
  Optional<bool> enable_loss_differentiation;
  Optional<bool> enable_abnormal_network_detection;
  Optional<bool> enable_bandwidth_limit_detection;
  Optional<uint32_t> reserved_memory_in_head;
  Optional<Bandwidth> max_probe_bandwidth_in_slow_start;
  Optional<CongestionWindowCompensationMode> congestion_window_compensation_mode;
  Optional<bool> enable_stream_frame_aggregation;
  Optional<bool> enable_traffic_shaping_detection;
  Optional<Duration> expire_time_to_reset_shaping_detector;
  Optional<Duration> expire_time_to_reset_shaping_estimate;
  Optional<uint32_t> initial_unpaced_burst_packets;
  Optional<uint32_t> link_stats_packet_count;
  Optional<bool> enable_dynamic_ack_frequency;
  Optional<bool> allow_quit_slowstart_in_applimited;
  Optional<bool> enable_trendline_estimator;
  Optional<float> trendline_estimator_overusing_threshold;
  Optional<float> trendline_estimator_congestion_threshold;
  Optional<bool> enable_application_data_for_padding;
  Optional<bool> enable_conservative_probe_rtt_mode;
  Optional<PathSchedulingStrategy> path_scheduling_strategy;
  Optional<uint64_t> default_disable_config_sets;

  // Options without an index: copied with the record, never printed, merged or sent.
  Optional<bool> enable_mtu_fallback_detection;
  Optional<bool> enable_cc_debug_stats;
  Optional<SlowStartAccelerationConfig> slow_start_acceleration;
  Optional<ReinjectionStrategy> reinjection_strategy;
  Optional<PathPredictionStrategy> path_prediction_strategy;
  Optional<uint32_t> incoming_packet_number_window;
  Optional<uint16_t> max_continuous_insane_packets;

  // Copies every indexed option set in |other| over this record's; sub-records are replaced
  // whole; options without an index are never touched.
  void Merge(const KvtConfig& other);

  // Returns "name:value, " for every set indexed option in index order, sub-records walked in
  // place; empty for a record with nothing set.
  std::string ToDebugString() const;

  // Returns default_disable_config_sets, or 0 when it is unset.
  uint64_t GetDefaultDisableConfigSets() const { return default_disable_config_sets.value_or(0); }

  // Switches the engine-wide kvt log mode on (|enable|) or off.
  static void EnableLog(bool enable);

  // Replaces |out| by the wire form of the carried options; false (|out| untouched) for a null
  // |out| or a value that does not fit a VarInt62 (negative durations, rates or floats).
  bool SerializeTo(std::vector<uint8_t>* out) const;

  // Overwrites every carried option found in |bytes|; false, with the record untouched, when
  // the bytes end inside a pair.
  bool SerializeFrom(const std::vector<uint8_t>& bytes);

  // A record for connections over a wired network.
  static KvtConfig DefaultWiredNetworkConfig();
  // A record for a quiet transport running in the background.
  static KvtConfig DefaultBackgroundTransportConfig();

  template <typename F>
  static void ForEachIndexed(F&& f) {
    f(0, "congestion_control_type", &KvtConfig::congestion_control_type);
    f(1, "congestion_control_priv_flag", &KvtConfig::congestion_control_priv_flag);
    f(2, "handshake_protection_rate", &KvtConfig::handshake_protection_rate);
    f(3, "default_ack_delay", &KvtConfig::default_ack_delay);
    f(4, "loss_detection_type", &KvtConfig::loss_detection_type);
    f(5, "congestion_window_compensation_jitter_gain", &KvtConfig::congestion_window_compensation_jitter_gain);
    f(6, "initial_congestion_window_in_packets", &KvtConfig::initial_congestion_window_in_packets);
    f(7, "enable_traffic_policing_detection", &KvtConfig::enable_traffic_policing_detection);
    f(8, "lda_max_random_loss_rate", &KvtConfig::lda_max_random_loss_rate);
    f(9, "max_packet_size", &KvtConfig::max_packet_size);
    f(10, "mtu_discover_target", &KvtConfig::mtu_discover_target);
    f(11, "padding_bandwidth", &KvtConfig::padding_bandwidth);
    f(12, "ping_interval", &KvtConfig::ping_interval);
    f(13, "congestion_feedback_interval", &KvtConfig::congestion_feedback_interval);
    f(14, "enable_stream_traffic_stats", &KvtConfig::enable_stream_traffic_stats);
    f(15, "remote_timeout", &KvtConfig::remote_timeout);
    f(16, "debug_stats_interval", &KvtConfig::debug_stats_interval);
    f(17, "update_stats_interval", &KvtConfig::update_stats_interval);
    f(18, "low_resolution_timer_interval", &KvtConfig::low_resolution_timer_interval);
    f(19, "high_resolution_timer_interval", &KvtConfig::high_resolution_timer_interval);
    f(20, "enable_dynamic_ack_delay", &KvtConfig::enable_dynamic_ack_delay);
    f(21, "ack_delay_type", &KvtConfig::ack_delay_type);
    f(22, "default_ack_ack", &KvtConfig::default_ack_ack);
    f(23, "enable_dynamic_ack_ack", &KvtConfig::enable_dynamic_ack_ack);
    f(24, "enable_ack_aggregation_when_piggybacking", &KvtConfig::enable_ack_aggregation_when_piggybacking);
    f(25, "enable_dynamic_loss_detection_type", &KvtConfig::enable_dynamic_loss_detection_type);
    f(26, "min_reordering_threshold", &KvtConfig::min_reordering_threshold);
    f(27, "max_reordering_threshold", &KvtConfig::max_reordering_threshold);
    f(28, "max_inflight_expired_delay", &KvtConfig::max_inflight_expired_delay);
    f(29, "loss_delay_multiplier", &KvtConfig::loss_delay_multiplier);
    f(30, "enable_congestion_control_limit", &KvtConfig::enable_congestion_control_limit);
    f(31, "initial_bandwidth_estimation", &KvtConfig::initial_bandwidth_estimation);
    f(32, "pacing_granularity", &KvtConfig::pacing_granularity);
    f(33, "min_pacing_rate", &KvtConfig::min_pacing_rate);
    f(34, "min_congestion_window", &KvtConfig::min_congestion_window);
    f(35, "adaptive_choosing_congestion_control", &KvtConfig::adaptive_choosing_congestion_control);
    f(36, "enable_connection_migration", &KvtConfig::enable_connection_migration);
    f(37, "enable_header_overhead_optimization", &KvtConfig::enable_header_overhead_optimization);
    f(38, "priority_type", &KvtConfig::priority_type);
    f(39, "crypto_config", &KvtConfig::crypto_config);
    f(40, "proof_source_config", &KvtConfig::proof_source_config);
    f(41, "builder_config", &KvtConfig::builder_config);
    f(42, "probe_config", &KvtConfig::probe_config);
    f(43, "max_pto_count", &KvtConfig::max_pto_count);
    f(44, "enable_loss_differentiation", &KvtConfig::enable_loss_differentiation);
    f(45, "enable_abnormal_network_detection", &KvtConfig::enable_abnormal_network_detection);
    f(46, "enable_bandwidth_limit_detection", &KvtConfig::enable_bandwidth_limit_detection);
    f(47, "reserved_memory_in_head", &KvtConfig::reserved_memory_in_head);
    f(48, "max_probe_bandwidth_in_slow_start", &KvtConfig::max_probe_bandwidth_in_slow_start);
    f(49, "congestion_window_compensation_mode", &KvtConfig::congestion_window_compensation_mode);
    f(50, "enable_stream_frame_aggregation", &KvtConfig::enable_stream_frame_aggregation);
    f(51, "enable_traffic_shaping_detection", &KvtConfig::enable_traffic_shaping_detection);
    f(52, "expire_time_to_reset_shaping_detector", &KvtConfig::expire_time_to_reset_shaping_detector);
    f(53, "expire_time_to_reset_shaping_estimate", &KvtConfig::expire_time_to_reset_shaping_estimate);
    f(54, "initial_unpaced_burst_packets", &KvtConfig::initial_unpaced_burst_packets);
    f(55, "link_stats_packet_count", &KvtConfig::link_stats_packet_count);
    f(56, "enable_dynamic_ack_frequency", &KvtConfig::enable_dynamic_ack_frequency);
    f(57, "allow_quit_slowstart_in_applimited", &KvtConfig::allow_quit_slowstart_in_applimited);
    f(58, "enable_trendline_estimator", &KvtConfig::enable_trendline_estimator);
    f(59, "trendline_estimator_overusing_threshold", &KvtConfig::trendline_estimator_overusing_threshold);
    f(60, "trendline_estimator_congestion_threshold", &KvtConfig::trendline_estimator_congestion_threshold);
    f(61, "enable_application_data_for_padding", &KvtConfig::enable_application_data_for_padding);
    f(62, "enable_conservative_probe_rtt_mode", &KvtConfig::enable_conservative_probe_rtt_mode);
    f(63, "path_scheduling_strategy", &KvtConfig::path_scheduling_strategy);
    f(64, "default_disable_config_sets", &KvtConfig::default_disable_config_sets);
  }
};

}  // namespace quaro::kvt
