// The value records that the WebRTC sender adapter and the delay-based controller exchange:
// sent and acknowledged packets, the controller's events and the update it returns. All are
// copyable values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvt/core/cc_algorithm/data_rate.h"
#include "kvt/core/cc_algorithm/data_size.h"
#include "kvt/core/cc_algorithm/time_delta.h"
#include "kvt/core/cc_algorithm/timestamp.h"

namespace quaro {

struct PacedPacketInfo {
  PacedPacketInfo() = default;
  PacedPacketInfo(int probe_cluster_id, int probe_cluster_min_probes, int probe_cluster_min_bytes)
      : probe_cluster_id(probe_cluster_id),
        probe_cluster_min_probes(probe_cluster_min_probes),
        probe_cluster_min_bytes(probe_cluster_min_bytes) {}

  bool operator==(const PacedPacketInfo& other) const = default;

  int32_t send_bitrate_bps = -1;
  int32_t probe_cluster_id = -1;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;
};

struct SentPacket {
  Timestamp send_time = Timestamp::PlusInfinity();
  DataSize size = DataSize::Zero();
  DataSize prior_unacked_data = DataSize::Zero();
  PacedPacketInfo pacing_info;
  std::optional<int64_t> sequence_number;
  DataSize data_in_flight = DataSize::Zero();
};

struct PacketResult {
  std::optional<SentPacket> sent_packet;
  // + infinity: the packet was not received.
  Timestamp receive_time = Timestamp::PlusInfinity();
};

// One acknowledgement event.
struct TransportPacketsFeedback {
  // The results received (finite receive time) that carry send information.
  std::vector<PacketResult> ReceivedWithSendInfo() const;
  // The results not received that carry send information.
  std::vector<PacketResult> LostWithSendInfo() const;
  // Every result.
  std::vector<PacketResult> PacketsWithFeedback() const { return packet_feedbacks; }

  Timestamp feedback_time = Timestamp::PlusInfinity();
  DataSize data_in_flight = DataSize::Zero();
  DataSize prior_in_flight = DataSize::Zero();
  std::vector<PacketResult> packet_feedbacks;
  int32_t unknown_arrival_count = 0;
};

struct TargetRateConstraints {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<DataRate> min_data_rate;
  std::optional<DataRate> max_data_rate;
  std::optional<DataRate> starting_rate;
};

struct StreamsConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool requests_alr_probing = false;
  std::optional<double> pacing_factor;
  std::optional<DataRate> min_pacing_rate;
  std::optional<DataRate> max_padding_rate;
  std::optional<DataRate> max_total_allocated_bitrate;
  uint32_t allocated_bitrate_without_feedback_bps = 0;
};

struct NetworkControllerConfig {
  TargetRateConstraints constraints;
  StreamsConfig stream_based_config;
};

struct NetworkRouteChange {
  Timestamp at_time = Timestamp::PlusInfinity();
  TargetRateConstraints constraints;
};

struct ProcessInterval {
  Timestamp at_time = Timestamp::PlusInfinity();
};

struct RemoteBitrateReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::PlusInfinity();
};

struct RoundTripTimeUpdate {
  Timestamp receive_time = Timestamp::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  bool smoothed = false;
};

struct TransportLossReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  Timestamp start_time = Timestamp::PlusInfinity();
  Timestamp end_time = Timestamp::PlusInfinity();
  uint64_t packets_lost_delta = 0;
  uint64_t packets_received_delta = 0;
};

struct NetworkAvailability {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool network_available = false;
};

// The pacing rate is data window / time window, the padding rate pad window / time window.
struct PacerConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataSize data_window = DataSize::PlusInfinity();
  TimeDelta time_window = TimeDelta::PlusInfinity();
  DataSize pad_window = DataSize::Zero();
};

struct NetworkEstimate {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  TimeDelta bwe_period = TimeDelta::PlusInfinity();
  float loss_rate_ratio = 0;  // 0 to 1
};

struct TargetTransferRate {
  Timestamp at_time = Timestamp::PlusInfinity();
  NetworkEstimate network_estimate;
  DataRate target_rate = DataRate::Zero();
};

// A probe request; this controller never makes one.
struct ProbeClusterConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate target_data_rate = DataRate::Zero();
  TimeDelta target_duration = TimeDelta::Zero();
  int32_t target_probe_count = 0;
};

// What every controller event returns; every part is empty by default.
struct NetworkControlUpdate {
  std::optional<DataSize> congestion_window;
  std::optional<PacerConfig> pacer_config;
  std::vector<ProbeClusterConfig> probe_cluster_configs;
  std::optional<TargetTransferRate> target_rate;
};

// The classification of the delay trend.
enum class BandwidthUsage : int32_t {
  kBwNormal = 0,
  kBwUnderusing = 1,
  kBwOverusing = 2,
  kBwHeavyOverusing = 3,
};

// The input of the AIMD rate control: the detector state and the acknowledged throughput.
struct RateControlInput {
  RateControlInput(BandwidthUsage bw_state, std::optional<uint32_t> estimated_throughput_bps)
      : bw_state(bw_state), estimated_throughput_bps(estimated_throughput_bps) {}

  BandwidthUsage bw_state;
  std::optional<uint32_t> estimated_throughput_bps;
};

}  // namespace quaro
