// Per-second packet statistics of a sender: it keeps every retransmittable packet sent in the last
// 10 s and, once per interval of a little over a second, reports the loss rate, the acknowledged
// rate, the burst structure of the losses and how much the one-way delay has grown since the
// start of the connection. Senders that estimate from these reports own one.
#pragma once

#include <cstdint>

#include "kvt/base/bandwidth.h"
#include "kvt/base/circular_deque.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/packet_number_indexed_queue.h"
#include "kvt/core/congestion_control/send_algorithm_interface.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class PacketActStat {
 public:
  using Delta = time::Time::Delta;

  // One interval's report.
  struct StatReport {
    // The mean one-way delay (receive minus send) of the last 10 samples minus that of the first
    // 10, ms.
    int32_t average_uplink_jitter = 0;
    float loss_rate = 0;  // 0 to 1
    int64_t bandwidth = 0;  // acknowledged rate, kbit/s
    // The longest run of unacknowledged packets over the reported packets, 0 to 1.
    float max_burst_loss = 0;
    uint64_t most_burst_loss = 0;  // the most frequent run length
    uint64_t most_burst_loss_count = 0;
    uint64_t total_pkts = 0;  // packets reported in the interval
  };

  PacketActStat() = default;
  PacketActStat(const PacketActStat&) = delete;
  PacketActStat& operator=(const PacketActStat&) = delete;

  // Records packet |number| of |bytes| sent at |sent_time| when it carries retransmittable data.
  void OnPacketSent(time::Time sent_time, uint32_t bytes_in_flight, PacketNumber number, uint32_t bytes,
                    bool has_retransmittable_data);
  // Takes the |acked| and |lost| packets of one event at |event_time|; true when an interval has
  // just closed and GetStat holds its report.
  bool OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, time::Time event_time,
                         const SendAlgorithmInterface::AckedPacketVector& acked,
                         const SendAlgorithmInterface::LostPacketVector& lost);
  // The report of the interval that closed last.
  StatReport GetStat() const;

 private:
  struct PacketRecord {
    time::Time sent_time;
    uint64_t bytes = 0;
    bool acked = false;
  };

  void OnPacketAcked(time::Time sent_time, Delta receive_time);
  void CalculateLossStat(time::Time now);
  static int64_t Average(const CircularDeque<int64_t>& window);

  PacketNumberIndexedQueue<PacketRecord> records_;
  uint64_t receive_time_samples_ = 0;
  PacketNumber largest_reported_;
  uint64_t reported_packets_ = 0;
  uint64_t lost_packets_ = 0;
  uint64_t bytes_acked_ = 0;
  time::Time interval_start_;
  PacketNumber interval_first_packet_;
  CircularDeque<int64_t> sent_times_ms_;
  CircularDeque<int64_t> receive_times_ms_;
  int64_t base_sent_average_ms_ = 0;
  int64_t base_receive_average_ms_ = 0;
  float loss_rate_ = 0;
  Bandwidth bandwidth_;
  float max_burst_loss_ = 0;
  uint64_t most_burst_loss_ = 0;
  uint64_t most_burst_loss_count_ = 0;
  uint64_t total_pkts_ = 0;
};

}  // namespace quaro::kvt
