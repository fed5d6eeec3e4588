// The path model of the BBRv2 sender: the fixed parameters, the round-trip counter, the
// minimum-RTT filter, the record of one congestion event and the network model itself (a
// two-slot maximum-bandwidth filter advanced once per probing cycle, short-term lower bounds that
// shrink on loss and an upper inflight bound learned from loss while probing). These small
// records live together because only the BBRv2 sender and its modes use them.
#pragma once

#include <cstdint>
#include <limits>

#include "kvt/base/bandwidth.h"
#include "kvt/base/packet_number.h"
#include "kvt/core/congestion_control/bandwidth_sampler.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class UnackedPacketMapInterface;

struct Bbr2Params {
  using Delta = time::Time::Delta;

  float startup_gain = 2.885f;
  float startup_full_bw_threshold = 1.25f;
  uint64_t startup_full_bw_rounds = 3;
  uint64_t startup_full_loss_count = 0;
  float drain_cwnd_gain = 2.885f;
  float drain_pacing_gain = 0.34662044f;
  uint64_t probe_bw_max_probe_rand_rounds = 2;
  uint32_t probe_bw_probe_max_rounds = 63;
  float probe_bw_probe_reno_gain = 1.0f;
  Delta probe_bw_probe_base_duration = Delta::FromMicroseconds(2000000);
  Delta probe_bw_probe_max_rand_duration = Delta::FromMicroseconds(1000000);
  float probe_bw_probe_inflight_gain = 1.25f;
  float probe_bw_probe_up_pacing_gain = 1.25f;
  float probe_bw_probe_down_pacing_gain = 0.75f;
  float probe_bw_default_pacing_gain = 1.0f;
  float probe_bw_cwnd_gain = 2.0f;
  float probe_rtt_inflight_target_bdp_fraction = 0.5f;
  Delta probe_rtt_period = Delta::FromMicroseconds(10000000);
  Delta probe_rtt_duration = Delta::FromMicroseconds(200000);
  uint64_t max_ack_height_window = 10;
  float inflight_hi_headroom = 0.15f;
  float loss_threshold = 0.02f;
  uint32_t min_congestion_window = 4 * SendAlgorithmInterface::kDefaultTcpMss;
  uint32_t max_congestion_window = 0;
};

// Counts round trips: a round ends when a packet sent after the previous round's end is acked.
class RoundTripCounter {
 public:
  // Records |number| as the last sent packet.
  void OnPacketSent(PacketNumber number) { last_sent_packet_ = number; }
  // Returns whether acknowledging |last_acked| ends the current round (and starts the next).
  bool OnPacketsAcked(PacketNumber last_acked);
  // Makes the current round end with the last sent packet.
  void RestartRound() { end_of_round_trip_ = last_sent_packet_; }
  uint64_t Count() const { return round_trip_count_; }
  PacketNumber last_sent_packet() const { return last_sent_packet_; }

 private:
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_;
  PacketNumber end_of_round_trip_;
};

// The minimum RTT and when it was taken.
class MinRttFilter {
 public:
  MinRttFilter(time::Time::Delta min_rtt, time::Time timestamp) : min_rtt_(min_rtt), timestamp_(timestamp) {}
  // Takes |sample| at |now| when it is below the minimum or no timestamp is set, so a first
  // event without RTT (an infinite sample) leaves no minimum until a sample with one arrives.
  void Update(time::Time::Delta sample, time::Time now);
  // Replaces the minimum by |sample| taken at |now|.
  void ForceUpdate(time::Time::Delta sample, time::Time now) {
    min_rtt_ = sample;
    timestamp_ = now;
  }
  time::Time::Delta Get() const { return min_rtt_; }
  time::Time GetTimestamp() const { return timestamp_; }

 private:
  time::Time::Delta min_rtt_;
  time::Time timestamp_;
};

// What one congestion event brought: the model fills it and the modes read it.
struct Bbr2CongestionEvent {
  time::Time event_time;
  uint32_t prior_cwnd = 0;
  uint32_t bytes_in_flight = 0;
  uint32_t bytes_acked = 0;
  uint32_t bytes_lost = 0;
  bool end_of_round_trip = false;
  bool last_sample_is_app_limited = false;
  bool is_probing_for_bandwidth = false;
  time::Time::Delta sample_min_rtt = time::Time::Delta::Infinite();
  Bandwidth sample_max_bandwidth;
  PacketNumber last_acked_packet;
  BandwidthSample last_acked_sample;
  uint32_t bytes_acked_since_last_acked_sent = 0;
  PacketNumber last_lost_packet;
  SendState last_lost_send_state;

  // The send state of the newest packet the event acknowledged or lost.
  SendState SendStateOfLargestPacket() const;
};

class Bbr2NetworkModel {
 public:
  using Delta = time::Time::Delta;
  static constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();

  // Models the path for |params| (not owned; the model's minimum window lives there), starting from
  // |min_rtt| taken at |min_rtt_timestamp|, with the given gains; |unacked| may be null.
  Bbr2NetworkModel(const Bbr2Params* params, Delta min_rtt, time::Time min_rtt_timestamp, float cwnd_gain,
                   float pacing_gain, const UnackedPacketMapInterface* unacked);
  Bbr2NetworkModel(const Bbr2NetworkModel&) = delete;
  Bbr2NetworkModel& operator=(const Bbr2NetworkModel&) = delete;

  // Records packet |number| of |bytes| sent at |sent_time| with |bytes_in_flight| before it.
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data);
  // Feeds the |acked| and |lost| packets at |event_time| into the model and |event|.
  void OnCongestionEventStart(time::Time event_time, const SendAlgorithmInterface::AckedPacketVector& acked,
                              const SendAlgorithmInterface::LostPacketVector& lost, Bbr2CongestionEvent* event);
  // Ends the event: resets the round's figures at a round end and forgets packets below |least_unacked|.
  void OnCongestionEventFinish(PacketNumber least_unacked, const Bbr2CongestionEvent& event);
  // Marks the sampler application-limited at |now|.
  void OnApplicationLimited(time::Time now) { sampler_.OnAppLimited(now); }

  // Whether the event's losses exceed 2 % of the newest packet's inflight at send.
  bool IsInflightTooHigh(const Bbr2CongestionEvent& event) const;
  // Whether the event filled the window it started with.
  bool IsCongestionWindowLimited(const Bbr2CongestionEvent& event) const;
  // Replaces a 10 s old minimum RTT by the event's finite sample; true when it did.
  bool MaybeExpireMinRtt(const Bbr2CongestionEvent& event);
  // Ends the current round at the last sent packet and forgets its losses.
  void RestartRound();
  // Moves the newer maximum-bandwidth slot into the older one (once per probing cycle).
  void AdvanceMaxBandwidthFilter();

  // The bytes |bandwidth| delivers in one minimum RTT; 0 while the minimum RTT is infinite.
  uint32_t BDP(Bandwidth bandwidth) const;
  Bandwidth MaxBandwidth() const { return std::max(max_bandwidth_older_, max_bandwidth_newer_); }
  // min(max bandwidth, bandwidth_lo).
  Bandwidth BandwidthEstimate() const { return std::min(MaxBandwidth(), bandwidth_lo_); }
  Delta MinRtt() const { return min_rtt_filter_.Get(); }
  time::Time MinRttTimestamp() const { return min_rtt_filter_.GetTimestamp(); }
  uint64_t RoundTripCount() const { return round_trip_counter_.Count(); }
  uint32_t MaxAckHeight() const { return sampler_.max_ack_height(); }
  uint32_t total_bytes_acked() const { return sampler_.total_bytes_acked(); }
  uint32_t total_bytes_lost() const { return sampler_.total_bytes_lost(); }
  uint32_t total_bytes_sent() const { return sampler_.total_bytes_sent(); }
  uint32_t min_congestion_window() const { return params_->min_congestion_window; }
  uint32_t max_congestion_window() const { return params_->max_congestion_window; }

  uint32_t inflight_hi() const { return inflight_hi_; }
  void set_inflight_hi(uint32_t bytes) { inflight_hi_ = bytes; }
  // inflight_hi less its 15 % headroom.
  uint32_t inflight_hi_with_headroom() const;
  uint32_t inflight_lo() const { return inflight_lo_; }
  Bandwidth bandwidth_lo() const { return bandwidth_lo_; }
  Bandwidth bandwidth_latest() const { return bandwidth_latest_; }
  uint32_t inflight_latest() const { return inflight_latest_; }
  // Unsets both lower bounds.
  void ClearLowerBounds() {
    bandwidth_lo_ = Bandwidth::Infinite();
    inflight_lo_ = kUnset;
  }
  float cwnd_gain() const { return cwnd_gain_; }
  float pacing_gain() const { return pacing_gain_; }
  void set_cwnd_gain(float gain) { cwnd_gain_ = gain; }
  void set_pacing_gain(float gain) { pacing_gain_ = gain; }

 private:
  void AdaptLowerBounds(const Bbr2CongestionEvent& event);

  const Bbr2Params* params_;
  RoundTripCounter round_trip_counter_;
  BandwidthSampler sampler_;
  Bandwidth max_bandwidth_older_;
  Bandwidth max_bandwidth_newer_;
  MinRttFilter min_rtt_filter_;
  uint32_t bytes_lost_in_round_ = 0;
  Bandwidth bandwidth_latest_;
  Bandwidth bandwidth_lo_ = Bandwidth::Infinite();
  uint32_t inflight_latest_ = 0;
  uint32_t inflight_lo_ = kUnset;
  uint32_t inflight_hi_ = kUnset;
  float cwnd_gain_;
  float pacing_gain_;
};

}  // namespace quaro::kvt
