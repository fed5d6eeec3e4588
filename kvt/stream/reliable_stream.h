// The stream kind that delivers the application's bytes complete and in order (stream types 2,
// 4, 6 and 9; type 2 carries the chat connection). It slices outgoing data into fragments for
// its writer, orders received frames by sequence number and delivers the contiguous front, and
// closes gracefully: a local close waits until everything queued has been acknowledged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kvt/stream/stream_base.h"
#include "kvt/stream/stream_data_slicer.h"

namespace quaro::kvt {

namespace test {
class ReliableStreamPeer;
}  // namespace test

class ReliableStream : public StreamBase {
 public:
  // The largest send buffer of a reliable stream.
  static constexpr uint32_t kMaxSendBufferSize = 10485760;
  static constexpr uint8_t kMaxFirstFrameDuplicateTimes = 2;

  struct Config {
    std::optional<uint16_t> bidirectional_stream_id;
    // The writer type of an outgoing stream, the reader type of an incoming one.
    uint32_t writer_type = 0;
    uint32_t initial_send_window_offset = 32768;
    uint32_t initial_receive_window = 32768;
    uint32_t receive_window_size_limit = 16777216;
    bool scale_windows_from_rtt = true;
    bool coalesce_small_writes = false;
    uint32_t max_send_buffer_size = kMaxSendBufferSize;
    uint16_t packet_mark = 0;
  };

  // Makes reliable stream |stream_id| of type |type_id| in |direction| with |config|.
  ReliableStream(uint16_t stream_id, StreamBaseVisitor* visitor, std::unique_ptr<StreamSerializerInterface> serializer,
                 uint16_t type_id, std::vector<uint8_t> meta, const Clock* clock, Direction direction,
                 const Config& config);

  uint8_t SetFirstFrameDuplicateTimes(uint8_t times) override;
  uint32_t GetAvailableSendBuffer() const override;
  // Orders the received |frame| of |sequence| into the receive buffer and delivers what became
  // contiguous.
  void OnFrameReceived(uint32_t sequence, const StreamFrame& frame) override;

  // The sequence number the next delivered frame must have.
  uint32_t next_expected_sequence() const { return next_expected_; }
  // Entries of the receive buffer, holes included.
  size_t receive_buffer_size() const { return receive_buffer_entries_; }
  // Received frames the receive buffer holds; holes take no room.
  size_t receive_buffer_held() const { return received_.size(); }
  bool write_side_closed() const { return write_side_closed_; }

 protected:
  void OnFrameAckedInBulkInternal(const StreamFrameList& frames, time::Time now) override;
  void OnStartDestroying(Source source, ErrorCode code, const std::string& detail,
                         DestroyStreamOption option) override;
  StreamWriteResult OnSendStreamData(memory::MemSliceSpan data, uint8_t flags, Priority priority,
                                     uint32_t context) override;
  bool OnReadStreamData(std::vector<memory::MemSlice>* out, uint32_t max_bytes) override;
  // Queued reliable data is never dropped.
  void OnClearSendBuffer() override {}
  void OnFlush() override;
  void OnEnablePayloadTruncation(bool enable) override { slicer_.set_payload_truncation(enable); }

 private:
  friend class test::ReliableStreamPeer;

  static StreamConfig BuildConfig(Direction direction, const Config& config);
  void AddReceivedFrame(uint32_t sequence, const StreamFrame& frame);
  bool IsStreamReadable() const {
    return !received_.empty() && received_.begin()->first == receive_buffer_front_;
  }
  void MaybeStreamReadable();
  void ConsumeReceiveBuffer();
  void SendPayloadFragments(std::vector<MemSliceSpanWithCtx> fragments, uint8_t flags);
  void MaybeDestroyFromWriteSide();

  // The receive buffer: entry i (sequence next expected + i) is kept under the key
  // |receive_buffer_front_| + i, and only while it holds data, so that a peer naming a far-ahead
  // sequence costs no memory for the holes before it.
  std::map<uint64_t, memory::MemSlice> received_;
  uint64_t receive_buffer_front_ = 0;
  size_t receive_buffer_entries_ = 0;
  uint32_t next_expected_ = 0;
  uint8_t first_frame_duplicate_times_ = 0;
  bool readable_ = false;
  bool destroyed_ = false;
  bool write_side_closed_ = false;
  bool first_data_pending_ = true;
  std::function<void()> close_callback_;
  StreamDataSlicer slicer_;
};

}  // namespace quaro::kvt
