// A compact per-packet receive record: a base sequence number and time, then each received packet
// as its sequence number and receive delta in 250 us ticks. Kept with the controller's records for
// a receiver that reports this way; the adapter itself acknowledges through the path's ACK frames.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quaro {

class TransportFeedback {
 public:
  static constexpr int64_t kBaseTimeTickUs = 64000;
  static constexpr int64_t kDeltaTickUs = 250;

  // Starts the record at |base_sequence| received at |time_us|.
  void SetBase(uint16_t base_sequence, int64_t time_us);
  // Adds packet |sequence| received at |time_us|; false (nothing added) for a sequence number that
  // is not newer than the last one added, or for a delta beyond the 16-bit tick range.
  bool AddReceivedPacket(uint16_t sequence, int64_t time_us);

  uint16_t base_sequence() const { return base_sequence_; }
  uint16_t packet_count() const { return packet_count_; }
  int32_t base_time_ticks() const { return base_time_ticks_; }
  int64_t last_timestamp_us() const { return last_timestamp_us_; }
  const std::vector<std::pair<uint16_t, int16_t>>& packets() const { return packets_; }
  void set_feedback_sequence(uint8_t sequence) { feedback_sequence_ = sequence; }
  uint8_t feedback_sequence() const { return feedback_sequence_; }

 private:
  uint16_t base_sequence_ = 0;
  uint16_t packet_count_ = 0;
  int32_t base_time_ticks_ = 0;
  uint8_t feedback_sequence_ = 0;
  int64_t last_timestamp_us_ = 0;
  std::vector<std::pair<uint16_t, int16_t>> packets_;
};

}  // namespace quaro
