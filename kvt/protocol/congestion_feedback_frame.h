// A path's periodic summary of its own side for the peer: loss, bandwidth estimate, sending
// rate, per-stream rates, uplink jitter, queueing delay and optionally receive times. The
// feedback manager builds it from the path's ConnectionStats; the peer stores it with Dump.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvt/base/connection_stats.h"
#include "kvt/base/data_writer.h"
#include "kvt/protocol/ack_frame.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class CongestionFeedbackFrame {
 public:
  using StreamRates = ConnectionStats::StreamStats::StreamMap;

  static constexpr uint8_t kNoLossRatio = 255;
  static constexpr uint16_t kNoJitter = 0xFFFF;
  static constexpr uint16_t kFixedSize = 20;

  // An empty frame: no streams, no receive times.
  CongestionFeedbackFrame() = default;
  // Summarises |stats| at |feedback_clock_ms| with the receive times |times|.
  CongestionFeedbackFrame(const ConnectionStats& stats, uint32_t feedback_clock_ms,
                          AckFrame::ReceivedPacketTimes times);

  // 20 + 4 per stream, plus the receive-time block when there are times.
  uint16_t SerializedSize() const;
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeTo(memory::MemSlice* out) const;
  // Parses the frame that starts |slice|.
  bool SerializeFrom(const memory::MemSlice& slice);
  // Stores this frame as the peer values of |stats|.
  void Dump(ConnectionStats* stats) const;

  const StreamRates& stream_rates() const { return stream_rates_; }
  const AckFrame::ReceivedPacketTimes& receive_times() const { return receive_times_; }
  bool has_receive_times() const { return has_receive_times_ != 0; }
  uint8_t loss_percent() const { return loss_percent_; }
  uint32_t feedback_clock_ms() const { return feedback_clock_ms_; }
  uint16_t bandwidth_estimate_kbps() const { return bandwidth_estimate_kbps_; }
  uint16_t sending_rate_kbps() const { return sending_rate_kbps_; }
  uint16_t uplink_jitter_p95() const { return uplink_jitter_p95_; }
  uint32_t queueing_delay_ms() const { return queueing_delay_ms_; }

 private:
  // The reference (newest timed packet) and the pairs of the other timed packets, oldest first.
  struct TimeBlock {
    PacketNumber reference;
    int32_t reference_ms = 0;
    std::vector<RecvPktTime> pairs;
  };
  TimeBlock BuildTimeBlock() const;

  StreamRates stream_rates_;
  AckFrame::ReceivedPacketTimes receive_times_{time::Time::Delta::FromMicroseconds(-1)};
  uint16_t frame_header_ = 0;
  uint8_t has_receive_times_ = 0;
  uint8_t loss_percent_ = kNoLossRatio;
  uint32_t feedback_clock_ms_ = 0;
  uint16_t bandwidth_estimate_kbps_ = 0;
  uint16_t sending_rate_kbps_ = 0;
  uint16_t stream_count_ = 0;
  uint16_t uplink_jitter_p95_ = kNoJitter;
  uint32_t queueing_delay_ms_ = 0;
};

}  // namespace quaro::kvt
