// A kvt datagram after the handshake: header word, optional connection id, and an (encrypted)
// body of a fixed part and 1 to 15 frames. The sent-packet manager fills, sizes and numbers it
// and has it serialised (without copying stream payloads when no encrypter is set); the path
// parses received datagrams into one reused packet whose stream frames keep slices of the datagram.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/base/packet_number.h"
#include "kvt/base/unclear_vector.h"
#include "kvt/protocol/ack_frame.h"
#include "kvt/protocol/close_frame.h"
#include "kvt/protocol/congestion_feedback_frame.h"
#include "kvt/protocol/control_frame.h"
#include "kvt/protocol/crypter.h"
#include "kvt/protocol/frame.h"
#include "kvt/protocol/path_event_frame.h"
#include "kvt/protocol/ping_frame.h"
#include "kvt/protocol/stream_frame.h"
#include "transport/container/small_vector.h"
#include "transport/memory/mem_slice.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

// The u32 header word that starts every datagram: bit 0 the data-packet mark, bits 1-4 the
// flags below, bits 8-31 the packet number.
using PacketHeader = uint32_t;
// The first u32 of the body: bits 0-23 the largest acknowledged number, 24-27 the frame count,
// 28-31 the path id.
using DataPacketFixedPart = uint32_t;

// Header word and fixed part.
constexpr uint16_t kMinPacketOverhead() { return 8; }
// With the connection id.
constexpr uint16_t kMaxPacketOverhead() { return 16; }
// The packet overhead plus a stream frame's 6-byte header.
constexpr uint16_t kMinFrameOverhead() { return 14; }
constexpr uint16_t kMaxFrameOverhead() { return 22; }
constexpr uint16_t kDefaultMaxPacketSize() { return 1000; }
constexpr uint16_t kDefaultMaxFrameSize() { return kDefaultMaxPacketSize() - kMaxFrameOverhead(); }

class DataPacket {
 public:
  // Header word bits.
  static constexpr PacketHeader kDataPacketBit = 0x01;
  static constexpr PacketHeader kConnectionIdBit = 0x02;
  static constexpr PacketHeader kPathIdValidBit = 0x04;
  static constexpr PacketHeader kBeforeHandshakeBit = 0x08;
  static constexpr PacketHeader kRoutingTypeBit = 0x10;
  // The count field of the fixed part has 4 bits.
  static constexpr int kMaxFrames = 15;

  // What SerializeFramesTo writes: every frame, or all but the stream frames.
  enum SerializedMode : uint8_t { kAllFrames = 0, kWithoutStreamFrames = 1 };

  // An empty packet numbered |number| that AddFrame keeps within |max_size| bytes; |crypters|
  // (may be null, not owned) encrypt and decrypt its body.
  DataPacket(PacketNumber number, uint16_t max_size, const CrypterPair* crypters);
  // An empty packet number 0 of at most 1000 bytes.
  explicit DataPacket(const CrypterPair* crypters = nullptr) : DataPacket(PacketNumber(0), 1000, crypters) {}

  DataPacket(const DataPacket&) = delete;
  DataPacket& operator=(const DataPacket&) = delete;

  // Sets the packet number bits of the header word.
  void set_pkt_no(PacketNumber number);
  // Stores |id|; the first call sets header bit 1 and adds 8 to the size.
  void set_connection_id(uint64_t id);
  // Sets the path id (4 bits) and marks it valid in the header.
  void set_path_id(uint8_t path_id);
  // Sets header bit 3 (sent before the handshake completed) or clears it.
  void set_before_handshake(bool before);
  // Sets header bit 4 (the sender's routing type) or clears it.
  void set_routing_type(bool routing);
  // Makes |crypters| (may be null, not owned) encrypt and decrypt the body from now on.
  void set_crypters(const CrypterPair* crypters) { crypters_ = crypters; }
  // The largest of the sender's packet numbers the peer acknowledged, written into the fixed part.
  void set_largest_acked(PacketNumber largest) { largest_acked_ = largest; }

  // Each AddFrame appends a frame (moved) and grows the size and counters; false, with nothing
  // changed, when the frame would take the packet beyond its maximum size (parsing lifts that
  // limit, and a stream frame is always taken into an empty packet).
  bool AddFrame(AckFrame&& frame);
  // Pre-serialized ACK bytes replace earlier ones.
  bool AddFrame(Frame::PreSerializedAck&& ack);
  bool AddFrame(CloseFrame&& frame);
  bool AddFrame(CongestionFeedbackFrame&& frame);
  // A second ping is accepted and changes nothing.
  bool AddFrame(PingFrame frame);
  bool AddFrame(ControlFrame&& frame);
  bool AddFrame(PathEventFrame&& frame);
  bool AddFrame(StreamFrame&& frame);
  bool AddFrame(Frame&& frame);

  // The number of frames, ping not counted (pre-serialized ACK bytes count as one).
  size_t Size() const;
  // Whether the packet carries no frame at all.
  bool Empty() const;
  // Whether it carries a ping, a stream, close, congestion-feedback, control or path-event frame:
  // the peer acknowledges it and it counts in flight until then.
  bool IsRetransmittable() const;
  // Empties the packet for reuse as the target of the next parse.
  void Clear();

  // Writes header word, connection id, fixed part and the frames in wire order; false when a
  // write fails or the packet holds more than 15 frames.
  bool SerializeFramesTo(DataWriter* writer, SerializedMode mode) const;
  // Appends the datagram to |out|, with |headroom| free bytes in front of it in its first block:
  // encrypted in place when there is an encrypter, else as a chain that shares the stream payloads.
  bool SerializeTo(memory::MemSliceSpan* out, uint32_t headroom) const;
  // Parses (and decrypts in place) a received datagram into this cleared packet.
  bool SerializeFrom(const memory::MemSlice& datagram);
  // A cheap plausibility test of an unencrypted data packet.
  static bool IsPossiblyValidPlaintextDataPacket(const memory::MemSlice& datagram);

  PacketHeader header_word() const { return header_word_; }
  PacketNumber pkt_no() const { return PacketNumber::FromHeaderWord(header_word_); }
  uint64_t connection_id() const { return connection_id_; }
  bool has_connection_id() const { return (header_word_ & kConnectionIdBit) != 0; }
  uint8_t path_id() const { return path_id_; }
  PacketNumber largest_acked() const { return largest_acked_; }
  uint16_t size() const { return size_; }
  uint16_t max_size() const { return max_size_; }
  bool ping() const { return ping_; }
  uint8_t duplicate_count() const { return duplicate_count_; }
  uint8_t reinjection_mark() const { return reinjection_mark_; }
  PacketOptions packet_options() const { return packet_options_; }
  uint16_t padding_bytes() const { return padding_bytes_; }
  uint16_t retransmittable_bytes() const { return retransmittable_bytes_; }
  uint16_t stream_frame_bytes() const { return stream_frame_bytes_; }
  uint16_t ack_bytes() const { return ack_bytes_; }
  uint16_t stream_payload_bytes() const { return stream_payload_bytes_; }
  uint16_t fec_bytes() const { return fec_bytes_; }
  uint16_t retransmitted_bytes() const { return retransmitted_bytes_; }

  // Inline room for one stream frame, the common case.
  using StreamFrames = container::SmallVector<StreamFrame, 1>;

  const StreamFrames& stream_frames() const { return stream_frames_; }
  const UnclearVector<AckFrame>& ack_frames() const { return ack_frames_; }
  const Frame::PreSerializedAck& pre_serialized_ack() const { return pre_serialized_ack_; }
  const std::vector<CloseFrame>& close_frames() const { return close_frames_; }
  const UnclearVector<CongestionFeedbackFrame>& feedback_frames() const { return feedback_frames_; }
  const std::vector<ControlFrame>& control_frames() const { return control_frames_; }
  const std::vector<PathEventFrame>& path_event_frames() const { return path_event_frames_; }

  // "pkt no: N, STREAM: ..., ACK: 0|1, CLOSE: n, CC: n, CTL: n, PATH: n, PING: 0|1, PAD: n, size: n".
  friend std::ostream& operator<<(std::ostream& os, const DataPacket& packet);

 private:
  uint16_t HeaderSize() const { return has_connection_id() ? 12 : 4; }
  // The frames the fixed part's count names, ping included.
  size_t WireFrameCount() const { return Size() + (ping_ ? 1 : 0); }
  bool Fits(uint32_t frame_size) const { return parsing_ || uint32_t{size_} + frame_size <= max_size_; }
  void Grow(uint32_t frame_size, uint16_t* counter);
  bool SerializeEncrypted(memory::MemSliceSpan* out, uint32_t headroom) const;
  bool SerializeZeroCopy(memory::MemSliceSpan* out, uint32_t headroom) const;

  PacketHeader header_word_;
  uint16_t size_ = kMinPacketOverhead();
  uint16_t max_size_;
  uint16_t padding_bytes_ = 0;
  uint16_t retransmittable_bytes_ = 0;
  uint16_t stream_frame_bytes_ = 0;
  uint16_t ack_bytes_ = 0;
  uint16_t stream_payload_bytes_ = 0;
  uint16_t fec_bytes_ = 0;
  uint16_t retransmitted_bytes_ = 0;
  PacketOptions packet_options_ = 0;
  PacketNumber largest_acked_;
  bool parsing_ = false;
  bool ping_ = false;
  uint8_t duplicate_count_ = 0;
  uint8_t path_id_ = 0;
  uint8_t reinjection_mark_ = 0;
  const CrypterPair* crypters_;
  uint64_t connection_id_ = 0;
  StreamFrames stream_frames_;
  UnclearVector<AckFrame> ack_frames_;
  Frame::PreSerializedAck pre_serialized_ack_;
  std::vector<CloseFrame> close_frames_;
  UnclearVector<CongestionFeedbackFrame> feedback_frames_;
  std::vector<ControlFrame> control_frames_;
  std::vector<PathEventFrame> path_event_frames_;
};

}  // namespace quaro::kvt
