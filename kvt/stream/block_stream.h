// The stream kind of type 3: messages sent with up to five retries whose losses are left to the
// block bookkeeping of the frames. No stream header of this engine carries block information,
// so lost frames are not resent, unless the FEC settings ask for immediate packets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvt/stream/stream_base.h"

namespace quaro::kvt {

class BlockStream : public StreamBase {
 public:
  // Makes block stream |stream_id| of type |type_id| in |direction|, with at most
  // |max_retry_times| retries, a writer of |writer_type| and a loss re-send delay of
  // |retransmission_delay_ms|.
  BlockStream(uint16_t stream_id, StreamBaseVisitor* visitor, std::unique_ptr<StreamSerializerInterface> serializer,
              uint16_t type_id, std::vector<uint8_t> meta, const Clock* clock, Direction direction,
              std::optional<uint16_t> bidirectional_stream_id, uint8_t max_retry_times, uint32_t writer_type,
              int retransmission_delay_ms, uint16_t packet_mark);

  bool immediate_packets() const { return immediate_packets_; }
  int retransmission_delay_ms() const { return retransmission_delay_ms_; }

 protected:
  // Resends a lost frame only with immediate packets: no frame carries block information.
  bool OnFrameLostInternal(uint32_t sequence, const StreamFrame& frame) override;
  void OnSetSelfFecParameters(const FecParameters& parameters) override;
  void OnSetSelfMaxRetryTimes(uint8_t times) override;
  void OnSetSelfExpiration(time::Time::Delta expiration) override;

 private:
  static StreamConfig BuildConfig(Direction direction, std::optional<uint16_t> bidirectional_stream_id,
                                  uint8_t max_retry_times, uint32_t writer_type, uint16_t packet_mark);

  int retransmission_delay_ms_;
  bool immediate_packets_ = false;
};

}  // namespace quaro::kvt
