// One path's statistics: what it sent and received (per stream and per frame kind), the rates
// derived from those counters at every statistics interval, its link measurements, and what the
// peer reported in its congestion feedback. The path fills it; recovery, congestion control, FEC
// and the feedback frame read it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "kvt/base/bandwidth.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/optional.h"
#include "kvt/base/small_map.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class ConnectionStats {
 public:
  // Per-stream byte counts of the current interval and the rates of the last one.
  struct StreamStats {
    struct Stream {
      uint32_t bytes = 0;  // counted in the current interval
      int64_t rate = 0;    // bits per second over the last interval
    };
    using StreamMap = SmallMap<std::unordered_map<uint16_t, Stream>, 4>;

    // Adds |bytes| to |stream_id|'s interval count when enabled.
    void AddBytes(uint16_t stream_id, uint32_t bytes);
    // Turns each stream's interval bytes into its rate over |interval| and starts a new interval;
    // streams that counted nothing are removed. Nothing happens for a zero interval.
    void Stats(time::Time::Delta interval);
    void Clear() { streams.clear(); }

    bool enabled = true;
    StreamMap streams;
  };

  // Percentiles of one jitter measure, with its smoothed and largest values.
  struct JitterStats {
    Optional<int32_t> p100;
    Optional<int32_t> p95;
    Optional<int32_t> p90;
    Optional<int32_t> p80;
    Optional<int32_t> count;
    Optional<int32_t> smoothed;
    Optional<int32_t> max;
    // How much later than the round trip acknowledgements come (ms); only the acknowledgement
    // jitter has it.
    Optional<int32_t> addition;
  };

  // The control-frame counters: one per control frame type (0 to 3) and one for all of them.
  static constexpr int kControlFrameCounters = 5;

  ConnectionStats() = default;

  // Fills this record's rates from the difference of its counters and |earlier|'s over |interval|
  // (at least 1 ms; a shorter interval changes nothing).
  void Delta(const ConnectionStats& earlier, time::Time::Delta interval);
  // Drops the peer's per-stream rates, bandwidth estimate, sending and padding rates, loss ratio
  // and jitter; the peer queueing delay stays.
  void ClearPeerStats();

  uint8_t path_id = 15;
  time::Time reference_time;

  // Sending counters (bytes unless named packets).
  uint32_t total_input_bytes = 0;
  uint32_t accepted_input_bytes = 0;
  uint32_t path_sent_counter = 0;
  uint32_t bytes_sent = 0;
  uint32_t padding_bytes_sent = 0;
  uint32_t packets_sent = 0;
  uint32_t fast_path_packets_sent = 0;
  uint32_t retransmittable_packets_sent = 0;
  uint32_t ack_bytes_sent = 0;
  uint32_t ack_packets_sent = 0;
  uint32_t retransmittable_frame_bytes_sent = 0;
  uint32_t reinjected_bytes_sent = 0;
  uint32_t overhead_bytes_sent = 0;
  uint32_t total_pending_bytes = 0;
  uint32_t accepted_pending_bytes = 0;
  uint32_t source_bytes_sent = 0;
  uint32_t fec_bytes_sent = 0;
  uint32_t retransmitted_bytes_sent = 0;
  StreamStats send_stream_stats;

  // Receiving counters.
  uint32_t path_received_counter = 0;
  uint32_t bytes_received = 0;
  uint32_t padding_bytes_received = 0;
  uint32_t packets_received = 0;
  uint32_t retransmittable_packets_received = 0;
  uint32_t stream_bytes_received = 0;  // stream frames of processed packets, padding included
  uint32_t bytes_processed = 0;
  uint32_t packets_processed = 0;
  uint32_t ack_bytes_received = 0;
  uint32_t ack_packets_received = 0;
  uint32_t path_processed_counter = 0;
  // Datagrams counted as received and dropped unread: they came before the peer's first packet
  // number was known, with the cache that keeps such datagrams full.
  uint32_t packets_dropped = 0;
  StreamStats receive_stream_stats;

  uint32_t control_frame_bytes_sent[kControlFrameCounters] = {};
  uint32_t control_frame_bytes_received[kControlFrameCounters] = {};

  // Link values.
  uint32_t smoothed_rtt_ms = 0;
  uint32_t max_packet_size = 1000;
  uint32_t max_frame_size = 978;
  // The largest packet processed so far and the stream payload such a packet can carry.
  uint32_t largest_received_packet_size = 0;
  uint32_t largest_received_frame_size = 0;
  Bandwidth bandwidth_estimate;
  Bandwidth pacing_rate;
  // The bandwidth-limit detector's two flags: in limit, and limited right now (not yet for a second).
  bool bandwidth_limited = false;
  bool application_limited = false;
  uint32_t queued_bytes = 0;
  time::Time::Delta smoothed_queueing_delay;
  time::Time queueing_delay_update_time;

  // Interval byte rates, bits per second.
  int64_t bytes_received_rate = 0;
  int64_t bytes_processed_rate = 0;
  int64_t ack_bytes_received_rate = 0;
  int64_t padding_bytes_received_rate = 0;
  int64_t path_received_counter_rate = 0;
  int64_t path_processed_counter_rate = 0;
  int64_t bytes_sent_rate = 0;
  int64_t retransmittable_frame_bytes_sent_rate = 0;
  int64_t ack_bytes_sent_rate = 0;
  int64_t padding_bytes_sent_rate = 0;
  int64_t reinjected_bytes_sent_rate = 0;
  int64_t overhead_bytes_sent_rate = 0;
  int64_t source_bytes_sent_rate = 0;
  int64_t fec_bytes_sent_rate = 0;
  int64_t retransmitted_bytes_sent_rate = 0;
  int64_t total_input_rate = 0;
  int64_t accepted_input_rate = 0;
  int64_t total_pending_rate = 0;
  int64_t accepted_pending_rate = 0;
  int64_t smoothed_source_bytes_sent_rate = 0;
  int64_t smoothed_fec_bytes_sent_rate = 0;
  int64_t smoothed_retransmitted_bytes_sent_rate = 0;
  int64_t control_frame_sent_rate[kControlFrameCounters] = {};
  int64_t control_frame_received_rate[kControlFrameCounters] = {};

  // Interval packet rates, packets per second.
  uint32_t packets_received_rate = 0;
  uint32_t packets_processed_rate = 0;
  uint32_t packets_sent_rate = 0;
  uint32_t fast_path_packets_sent_rate = 0;
  uint32_t retransmittable_packets_received_rate = 0;
  uint32_t retransmittable_packets_sent_rate = 0;
  uint32_t ack_packets_sent_rate = 0;
  uint32_t ack_packets_received_rate = 0;

  // Loss and reordering.
  uint32_t packet_count = 0;
  uint32_t loss_count = 0;
  uint32_t spurious_loss_count = 0;
  uint32_t above_mtu_loss_count = 0;
  uint8_t current_loss_type = 1;
  uint8_t latest_loss_type = 1;
  Optional<float> loss_ratio;  // a fraction of 1
  // The longest run of lost packets over the reported packets, and the most frequent run length.
  Optional<float> burst_loss_ratio;
  int32_t most_often_burst_count = 0;
  bool traffic_policing_detected = false;
  float smoothed_loss_ratio = 0;
  float reorder_ratio = 0;
  uint32_t reordered_count = 0;
  time::Time::Delta reorder_delay;
  time::Time::Delta stats_interval = time::Time::Delta::FromMicroseconds(-1);
  Optional<int32_t> delay_value_ms;

  JitterStats rtt_jitter;
  JitterStats uplink_jitter;
  JitterStats downlink_jitter;
  JitterStats ack_jitter;
  JitterStats loss_detection_jitter;

  // What the peer reported in its last congestion feedback.
  StreamStats peer_stream_stats;
  Optional<Bandwidth> peer_bandwidth_estimate;
  Optional<Bandwidth> peer_sending_rate;
  Optional<Bandwidth> peer_padding_rate;
  Optional<float> peer_loss_ratio;
  Optional<uint32_t> peer_uplink_jitter_p95;
  Optional<uint32_t> peer_queueing_delay_ms;

  // What the path's detectors publish for the congestion senders.
  time::Time link_stats_time;  // the last link-statistics run; 0 before the first
  float policing_loss_fraction = 0;
  // The loss differentiation's one-way delay above its minimum, ms.
  uint32_t loss_accumulated_delay_ms = 0;
  Optional<int32_t> abnormal_link;  // 1 while the link is judged abnormal
  // The delay trend: 0 normal, 1 underusing, 2 overusing, 3 congested.
  int32_t delay_trend_state = 0;
  Bandwidth max_probe_bandwidth;  // the largest bandwidth a probe measured
  // How long the path had been quiet at the last statistics update: since it last received a
  // packet, and since it last sent a data packet.
  time::Time::Delta time_since_last_packet_received;
  time::Time::Delta time_since_last_data_packet_sent;

  // What the congestion senders count: slow start and loss cutbacks of the window senders, the
  // STARTUP phases of BBR.
  uint32_t slowstart_packets_sent = 0;
  uint32_t slowstart_packets_lost = 0;
  uint64_t slowstart_bytes_lost = 0;
  uint32_t loss_events = 0;
  uint32_t startup_entries = 0;
  uint32_t startup_rounds = 0;
  uint32_t startup_packets_sent = 0;
  uint64_t startup_bytes_sent = 0;
  uint32_t startup_packets_lost = 0;
  uint64_t startup_bytes_lost = 0;
  time::Time::Delta startup_duration;
  time::Time startup_start_time;  // 0 while not in STARTUP

  CongestionControlType congestion_control_type = CongestionControlType::kBbr;
};

}  // namespace quaro::kvt
