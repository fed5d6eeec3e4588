// A piece of one stream's data: a 6-byte header (frame header, stream id, flags), an optional
// option block, an optional meta block and the payload. The payload is a chain of shared memory
// slices that is never copied on the way: it is sent behind a small header buffer and received
// as a slice of the datagram. Stream writers make these; data packets carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/base/mem_slice_span_with_ctx.h"
#include "kvt/protocol/frame_header.h"
#include "transport/memory/mem_slice.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

// The first 6 bytes of a stream frame. The frame header's length field is filled whenever the
// frame's header is serialised (parsing keeps the one received).
struct StreamFrameHeader {
  mutable CommonFrameHeader frame_header = MakeCommonFrameHeader(FrameType::kStreamFrame, 0);
  uint16_t stream_id = 0;
  uint16_t flags = 0;
};

class StreamFrame {
 public:
  // Shared, immutable option and meta blocks.
  using RefCountedRawBuffer = std::shared_ptr<const std::vector<uint8_t>>;
  // Never destroyed: a connection thread may still read a frame while the process exits.
  static const std::vector<uint8_t>& kEmptyRawBuffer;

  static constexpr uint16_t kHeaderSize = 6;
  static constexpr uint16_t kPaddingStreamId = 0xFFFF;

  // Header flags.
  static constexpr uint16_t kOptionFlag = 0x0001;
  static constexpr uint16_t kMetaFlag = 0x0002;
  static constexpr uint16_t kPushFlag = 0x0004;
  static constexpr uint16_t kLongMetaFlag = 0x0008;
  static constexpr uint16_t kReinjectedFlag = 0x0010;

  // Accounting flags (never sent).
  static constexpr uint8_t kFecRepairFrame = 0x01;
  static constexpr uint8_t kRetransmittedFrame = 0x02;
  static constexpr uint8_t kPaddingFrame = 0x04;

  // A frame of |stream_id| with no blocks and no payload.
  explicit StreamFrame(uint16_t stream_id = 0) : header_{MakeCommonFrameHeader(FrameType::kStreamFrame, 0), stream_id, 0} {}

  // A non-empty |option| becomes the option block (flag 0x0001); an empty one removes it.
  void set_opt(std::vector<uint8_t> option);
  // A non-empty |meta| becomes the meta block (flag 0x0002, and 0x0008 from 256 bytes on); an
  // empty one removes it.
  void set_meta(std::vector<uint8_t> meta);
  // The payload becomes |payload| alone.
  void set_payload(const memory::MemSlice& payload);
  // The payload becomes the slices of |payload|.
  void set_payload(MemSliceSpanWithCtx payload);

  // 6, plus 1 + N with an option block, plus 1 (2 with flag 0x0008) + M with a meta block.
  uint16_t SerializedHeaderSize() const;
  // The header size plus the payload bytes.
  uint32_t SerializedSize() const { return SerializedHeaderSize() + payload_size_; }

  // Writes the header and the blocks; false when |writer| has no room or the frame is too long
  // for its fields (an option block over 255 bytes, a frame over 2047 bytes).
  bool SerializeHeaderTo(DataWriter* writer) const;
  // Writes the header, the blocks and a copy of the payload.
  bool SerializeTo(DataWriter* writer) const;
  // Appends a new block holding the header to |out|, then the payload slices (shared).
  bool SerializeToBack(memory::MemSliceSpan* out) const;
  // Appends the payload slices (shared) to |out|.
  bool SerializePayloadToBack(memory::MemSliceSpan* out) const;
  // Parses the frame that starts |slice|; the payload becomes a slice of |slice|'s block.
  bool SerializeFrom(const memory::MemSlice& slice);

  uint16_t stream_id() const { return header_.stream_id; }
  void set_stream_id(uint16_t stream_id) { header_.stream_id = stream_id; }
  uint16_t flags() const { return header_.flags; }
  void set_flags(uint16_t flags) { header_.flags = flags; }
  void add_flags(uint16_t flags) { header_.flags |= flags; }
  void clear_flags(uint16_t flags) { header_.flags &= static_cast<uint16_t>(~flags); }
  bool push() const { return (header_.flags & kPushFlag) != 0; }
  const std::vector<uint8_t>& opt() const { return opt_ ? *opt_ : kEmptyRawBuffer; }
  const std::vector<uint8_t>& meta() const { return meta_ ? *meta_ : kEmptyRawBuffer; }
  const MemSliceSpanWithCtx& payload() const { return payload_; }
  uint32_t payload_size() const { return payload_size_; }
  uint8_t duplicate_count() const { return duplicate_count_; }
  void set_duplicate_count(uint8_t count) { duplicate_count_ = count; }
  PacketOptions packet_options() const { return packet_options_; }
  void set_packet_options(PacketOptions options) { packet_options_ = options; }
  uint8_t accounting_flags() const { return accounting_flags_; }
  void set_accounting_flags(uint8_t flags) { accounting_flags_ = flags; }
  bool is_padding() const { return header_.stream_id == kPaddingStreamId || (accounting_flags_ & kPaddingFrame) != 0; }

  const std::optional<uint32_t>& ctx() const { return ctx_; }
  void set_ctx(std::optional<uint32_t> ctx) { ctx_ = ctx; }
  void clear_ctx() { ctx_.reset(); }
  const std::optional<uint32_t>& connection_ctx() const { return connection_ctx_; }
  void set_connection_ctx(uint32_t ctx) const { connection_ctx_ = ctx; }
  void clear_connection_ctx() const { connection_ctx_.reset(); }

  // "stream id: ..., push: ..., opt: ..., meta: ..., payload: ..., size: ...".
  friend std::ostream& operator<<(std::ostream& os, const StreamFrame& frame);

 private:
  uint8_t duplicate_count_ = 0;
  StreamFrameHeader header_;
  PacketOptions packet_options_ = 0;
  RefCountedRawBuffer opt_;
  RefCountedRawBuffer meta_;
  MemSliceSpanWithCtx payload_;
  uint32_t payload_size_ = 0;
  std::optional<uint32_t> ctx_;
  mutable std::optional<uint32_t> connection_ctx_;
  uint8_t accounting_flags_ = 0;
};

}  // namespace quaro::kvt
