/*
 * Turns running counters into rates, one statistics interval at a time. Delta runs on the newer
 * record: it subtracts the counters of |earlier|, scales the differences to one second and blends
 * three of the fresh rates into smoothed ones. Stream counts work differently: AddBytes gathers
 * them for the current interval, and Stats turns them into rates and zeroes them without looking
 * at |earlier|. A repeated Delta call with no new bytes therefore gives the same counter rates but
 * removes the streams.
 */
#include "kvt/base/connection_stats.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quaro::kvt {

namespace {

// Bits per second of |bytes| over |interval_us|; 0 for a negative difference.
int64_t ByteRate(int64_t bytes, int64_t interval_us) {
  // A 32-bit counter that wrapped between the two records also ends up here, so its interval
  // reports 0.
  if (bytes <= 0) return 0;
  // Multiplying first keeps precision, and a 32-bit count times 8000000 still fits in 64 bits.
  // 2500 bytes over 100000 us give 200000. The interval must not be 0; both callers check that
  // first.
  return bytes * 8000000 / interval_us;
}

// Weighs the earlier smoothed value at 0.7 and the new rate at 0.3, rounding each part separately.
// An earlier 1000 and a new 2000 give 700 + 600 = 1300.
int64_t Smooth(int64_t earlier, int64_t rate) {
  return std::max<int64_t>(0, std::llround(static_cast<double>(earlier) * 0.7)) +
         std::max<int64_t>(0, std::llround(static_cast<double>(rate) * 0.3));
}

}  // namespace

void ConnectionStats::StreamStats::AddBytes(uint16_t stream_id, uint32_t bytes) {
  // A stream's first bytes create its entry, starting from a zero count and rate.
  if (enabled) streams[stream_id].bytes += bytes;
}

void ConnectionStats::StreamStats::Stats(time::Time::Delta interval) {
  const int64_t interval_us = interval.ToMicroseconds();
  if (interval_us <= 0) return;
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->second.bytes == 0) {
      // A stream that was quiet for the whole interval leaves the map instead of staying with rate
      // 0. The loop continues from the iterator that erase returns, since the erased one is
      // invalid.
      it = streams.erase(it);
      continue;
    }
    it->second.rate = ByteRate(it->second.bytes, interval_us);
    it->second.bytes = 0;
    ++it;
  }
}

void ConnectionStats::Delta(const ConnectionStats& earlier, time::Time::Delta interval) {
  const int64_t interval_us = interval.ToMicroseconds();
  const int64_t interval_ms = interval.ToMilliseconds();
  // The packet rates divide by whole milliseconds, so 0 must not get past here. Stream counts stay
  // untouched and carry over to the next call.
  if (interval_ms <= 0) return;

  struct ByteRatePair {
    uint32_t ConnectionStats::*counter;
    int64_t ConnectionStats::*rate;
  };
  static constexpr ByteRatePair kByteRates[] = {
      {&ConnectionStats::bytes_received, &ConnectionStats::bytes_received_rate},
      {&ConnectionStats::bytes_processed, &ConnectionStats::bytes_processed_rate},
      {&ConnectionStats::ack_bytes_received, &ConnectionStats::ack_bytes_received_rate},
      {&ConnectionStats::padding_bytes_received, &ConnectionStats::padding_bytes_received_rate},
      {&ConnectionStats::path_received_counter, &ConnectionStats::path_received_counter_rate},
      {&ConnectionStats::path_processed_counter, &ConnectionStats::path_processed_counter_rate},
      {&ConnectionStats::bytes_sent, &ConnectionStats::bytes_sent_rate},
      {&ConnectionStats::retransmittable_frame_bytes_sent, &ConnectionStats::retransmittable_frame_bytes_sent_rate},
      {&ConnectionStats::ack_bytes_sent, &ConnectionStats::ack_bytes_sent_rate},
      {&ConnectionStats::padding_bytes_sent, &ConnectionStats::padding_bytes_sent_rate},
      {&ConnectionStats::reinjected_bytes_sent, &ConnectionStats::reinjected_bytes_sent_rate},
      {&ConnectionStats::overhead_bytes_sent, &ConnectionStats::overhead_bytes_sent_rate},
      {&ConnectionStats::source_bytes_sent, &ConnectionStats::source_bytes_sent_rate},
      {&ConnectionStats::fec_bytes_sent, &ConnectionStats::fec_bytes_sent_rate},
      {&ConnectionStats::retransmitted_bytes_sent, &ConnectionStats::retransmitted_bytes_sent_rate},
      {&ConnectionStats::total_input_bytes, &ConnectionStats::total_input_rate},
      {&ConnectionStats::accepted_input_bytes, &ConnectionStats::accepted_input_rate},
      {&ConnectionStats::total_pending_bytes, &ConnectionStats::total_pending_rate},
      {&ConnectionStats::accepted_pending_bytes, &ConnectionStats::accepted_pending_rate},
  };
  for (const auto& [counter, rate] : kByteRates) {
    // Widening before the subtraction keeps the sign: 100 - 300 is -200 and yields 0, where
    // unsigned arithmetic would wrap to a huge count.
    this->*rate = ByteRate(int64_t{this->*counter} - int64_t{earlier.*counter}, interval_us);
  }
  for (int i = 0; i < kControlFrameCounters; ++i) {
    control_frame_sent_rate[i] =
        ByteRate(int64_t{control_frame_bytes_sent[i]} - int64_t{earlier.control_frame_bytes_sent[i]}, interval_us);
    control_frame_received_rate[i] = ByteRate(
        int64_t{control_frame_bytes_received[i]} - int64_t{earlier.control_frame_bytes_received[i]}, interval_us);
  }
  // Has to follow the byte-rate loop, which has just written the rates blended here. The history
  // comes from |earlier|, so that record must hold its own smoothed values.
  smoothed_source_bytes_sent_rate = Smooth(earlier.smoothed_source_bytes_sent_rate, source_bytes_sent_rate);
  smoothed_fec_bytes_sent_rate = Smooth(earlier.smoothed_fec_bytes_sent_rate, fec_bytes_sent_rate);
  smoothed_retransmitted_bytes_sent_rate =
      Smooth(earlier.smoothed_retransmitted_bytes_sent_rate, retransmitted_bytes_sent_rate);

  struct PacketRatePair {
    uint32_t ConnectionStats::*counter;
    uint32_t ConnectionStats::*rate;
  };
  static constexpr PacketRatePair kPacketRates[] = {
      {&ConnectionStats::packets_received, &ConnectionStats::packets_received_rate},
      {&ConnectionStats::packets_processed, &ConnectionStats::packets_processed_rate},
      {&ConnectionStats::packets_sent, &ConnectionStats::packets_sent_rate},
      {&ConnectionStats::fast_path_packets_sent, &ConnectionStats::fast_path_packets_sent_rate},
      {&ConnectionStats::retransmittable_packets_received, &ConnectionStats::retransmittable_packets_received_rate},
      {&ConnectionStats::retransmittable_packets_sent, &ConnectionStats::retransmittable_packets_sent_rate},
      {&ConnectionStats::ack_packets_sent, &ConnectionStats::ack_packets_sent_rate},
      {&ConnectionStats::ack_packets_received, &ConnectionStats::ack_packets_received_rate},
  };
  for (const auto& [counter, rate] : kPacketRates) {
    const int64_t packets = int64_t{this->*counter} - int64_t{earlier.*counter};
    // 30 packets in 200 ms give 150 per second. The cap protects the 32-bit field: 5000000 packets
    // in 1 ms would be 5000000000 and are stored as UINT32_MAX.
    this->*rate = packets <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(packets * 1000 / interval_ms, UINT32_MAX));
  }
  send_stream_stats.Stats(interval);
  receive_stream_stats.Stats(interval);
}

void ConnectionStats::ClearPeerStats() {
  // Empties the stream map but keeps its |enabled| flag. The resets below make each value absent,
  // which readers can tell from a reported 0.
  peer_stream_stats.Clear();
  peer_bandwidth_estimate.reset();
  peer_sending_rate.reset();
  peer_padding_rate.reset();
  peer_loss_ratio.reset();
  peer_uplink_jitter_p95.reset();
}

}  // namespace quaro::kvt
