/*
 * Collects frames into one packet under a size limit, writes the packet as plaintext slices or as
 * one encrypted block, and parses a datagram back into frames. The AddFrame overloads keep size_
 * and the per-category byte counters in step with the frame lists, and both writers compute their
 * buffer lengths from those totals. On the wire come the header word, an optional connection id, a
 * 4-byte fixed part and then the frames, with stream frames last. SerializeFrom adds to whatever
 * the packet already holds, so a reused packet needs Clear first.
 */
#include "kvt/protocol/data_packet.h"


#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/protocol/frame_header.h"

namespace quaro::kvt {

namespace {

// Sets a flag for the life of one parse.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool* flag) : flag_(flag) { *flag_ = true; }
  // Runs on each return path, so a parse that fails midway does not leave the flag set.
  ~ScopedFlag() { *flag_ = false; }
  // A copy would clear the flag when it died, while the original parse was still running.
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool* flag_;
};

// The part of |datagram| from |offset| for |length| bytes, sharing its block.
memory::MemSlice SubSlice(const memory::MemSlice& datagram, uint32_t offset, uint32_t length) {
  memory::MemSlice slice = datagram;
  // The end is set before the begin moves, because offset + length is counted from the datagram's
  // own begin. Offset 16 and length 30 put the end at 46 and then the begin at 16.
  slice.SetRelativeEndPointer(offset + length);
  slice.AdjustBeginPointer(offset);
  return slice;
}

// Stops at the first frame that fails; those before it are already in the writer.
template <typename Frame>
bool WriteAll(DataWriter* writer, const Frame& frames) {
  for (const auto& frame : frames) {
    if (!frame.SerializeTo(writer)) return false;
  }
  return true;
}

}  // namespace

// The packet number takes the upper 24 bits of the header word and flags the low 8, so number 5
// contributes 0x500. The crypter pair is kept as a plain pointer and must outlive the packet's use
// of it.
DataPacket::DataPacket(PacketNumber number, uint16_t max_size, const CrypterPair* crypters)
    : header_word_((number.value() << 8) | kDataPacketBit), max_size_(max_size), crypters_(crypters) {}

void DataPacket::set_pkt_no(PacketNumber number) {
  // Keeps the flag byte and replaces the number above it.
  header_word_ = (header_word_ & 0xFF) | (number.value() << 8);
}

void DataPacket::set_connection_id(uint64_t id) {
  // The 8 bytes are counted once; setting another id later changes the value but not the size.
  if (!has_connection_id()) {
    header_word_ |= kConnectionIdBit;
    size_ = static_cast<uint16_t>(size_ + 8);
  }
  connection_id_ = id;
}

void DataPacket::set_path_id(uint8_t path_id) {
  // The fixed part has 4 bits for the path, so 0x13 is stored as 3.
  path_id_ = path_id & 0x0F;
  header_word_ |= kPathIdValidBit;
}

void DataPacket::set_before_handshake(bool before) {
  header_word_ = before ? (header_word_ | kBeforeHandshakeBit) : (header_word_ & ~kBeforeHandshakeBit);
}

void DataPacket::set_routing_type(bool routing) {
  header_word_ = routing ? (header_word_ | kRoutingTypeBit) : (header_word_ & ~kRoutingTypeBit);
}

// Adds a frame to the packet size and to one category counter together; the two must move in step
// because the writers subtract one from the other.
void DataPacket::Grow(uint32_t frame_size, uint16_t* counter) {
  size_ = static_cast<uint16_t>(size_ + frame_size);
  *counter = static_cast<uint16_t>(*counter + frame_size);
}

// Reads the size before the move and refuses before touching the frame, so on false the caller
// still holds it intact and can put it into another packet. The other list-backed overloads follow
// the same order.
bool DataPacket::AddFrame(AckFrame&& frame) {
  const uint16_t frame_size = frame.SerializedSize();
  if (!Fits(frame_size)) return false;
  ack_frames_.push_back(std::move(frame));
  Grow(frame_size, &ack_bytes_);
  return true;
}

// Holds a single ack in wire form, so a new one replaces the old and the sizes change by the
// difference: a 200-byte packet whose 40-byte ack gives way to one of 30 becomes 190. The limit is
// not applied while parsing.
bool DataPacket::AddFrame(Frame::PreSerializedAck&& ack) {
  const auto old_size = static_cast<uint32_t>(pre_serialized_ack_.size());
  const auto new_size = static_cast<uint32_t>(ack.size());
  if (!parsing_ && uint32_t{size_} - old_size + new_size > max_size_) return false;
  size_ = static_cast<uint16_t>(size_ - old_size + new_size);
  ack_bytes_ = static_cast<uint16_t>(ack_bytes_ - old_size + new_size);
  pre_serialized_ack_ = std::move(ack);
  return true;
}

bool DataPacket::AddFrame(CloseFrame&& frame) {
  const uint16_t frame_size = frame.SerializedSize();
  if (!Fits(frame_size)) return false;
  close_frames_.push_back(std::move(frame));
  Grow(frame_size, &retransmittable_bytes_);
  return true;
}

bool DataPacket::AddFrame(CongestionFeedbackFrame&& frame) {
  const uint16_t frame_size = frame.SerializedSize();
  if (!Fits(frame_size)) return false;
  feedback_frames_.push_back(std::move(frame));
  Grow(frame_size, &retransmittable_bytes_);
  return true;
}

// A ping is a flag, not a list entry, so a second one succeeds without adding bytes. It counts in
// size_ but not in retransmittable_bytes_, in line with IsRetransmittable, which ignores it.
bool DataPacket::AddFrame(PingFrame) {
  if (ping_) return true;
  if (!Fits(PingFrame::kSize)) return false;
  ping_ = true;
  size_ = static_cast<uint16_t>(size_ + PingFrame::kSize);
  return true;
}

bool DataPacket::AddFrame(ControlFrame&& frame) {
  const uint16_t frame_size = frame.SerializedSize();
  if (!Fits(frame_size)) return false;
  control_frames_.push_back(std::move(frame));
  Grow(frame_size, &retransmittable_bytes_);
  return true;
}

bool DataPacket::AddFrame(PathEventFrame&& frame) {
  const uint16_t frame_size = frame.SerializedSize();
  if (!Fits(frame_size)) return false;
  path_event_frames_.push_back(std::move(frame));
  Grow(frame_size, &retransmittable_bytes_);
  return true;
}

bool DataPacket::AddFrame(StreamFrame&& frame) {
  const uint32_t frame_size = frame.SerializedSize();
  if (!Fits(frame_size)) {
    // Refusing is useful only if another packet could take the frame; one that does not fit an
    // empty packet is let through.
    if (!Empty()) return false;
    // An oversize frame still goes out alone rather than never.
    KVT_LOG_LIMITED(1) << "Add StreamFrame size " << frame_size << ", larger than max packet size: " << max_size_;
  }
  // The counters overlap: a frame's full size goes into the stream and retransmittable totals and,
  // depending on the frame, into padding, repair or retransmission as well. The payload total
  // leaves out frame headers and padding frames.
  Grow(frame_size, &stream_frame_bytes_);
  retransmittable_bytes_ = static_cast<uint16_t>(retransmittable_bytes_ + frame_size);
  if (frame.is_padding()) {
    padding_bytes_ = static_cast<uint16_t>(padding_bytes_ + frame_size);
  } else {
    stream_payload_bytes_ = static_cast<uint16_t>(stream_payload_bytes_ + frame.payload_size());
  }
  if (frame.accounting_flags() & StreamFrame::kFecRepairFrame) fec_bytes_ = static_cast<uint16_t>(fec_bytes_ + frame_size);
  if (frame.accounting_flags() & StreamFrame::kRetransmittedFrame) {
    retransmitted_bytes_ = static_cast<uint16_t>(retransmitted_bytes_ + frame_size);
  }
  // Options accumulate over the packet's stream frames, while the duplicate count is that of the
  // last one added.
  packet_options_ |= frame.packet_options();
  duplicate_count_ = frame.duplicate_count();
  if (frame.flags() & StreamFrame::kReinjectedFlag) reinjection_mark_ = 2;
  // Done last, because the accounting above still reads the frame and the move gives up its
  // contents.
  stream_frames_.push_back(std::move(frame));
  return true;
}

// Passes the held frame to the overload for its type. The visit works on references, so a refused
// frame stays inside |frame|.
bool DataPacket::AddFrame(Frame&& frame) {
  return std::visit(
      [this](auto&& held) -> bool {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, PingFrame>) {
          return AddFrame(PingFrame());
        } else {
          return AddFrame(std::move(held));
        }
      },
      std::move(frame.frame()));
}

// Counts list entries plus one for a pre-serialized ack. The ping is left out, which is why Empty
// tests it separately.
size_t DataPacket::Size() const {
  return stream_frames_.size() + ack_frames_.size() + (pre_serialized_ack_.empty() ? 0 : 1) + close_frames_.size() +
         feedback_frames_.size() + control_frames_.size() + path_event_frames_.size();
}

bool DataPacket::Empty() const { return Size() == 0 && !ping_; }

bool DataPacket::IsRetransmittable() const {
  return !stream_frames_.empty() || !close_frames_.empty() || !feedback_frames_.empty() ||
         !control_frames_.empty() || !path_event_frames_.empty();
}

void DataPacket::Clear() {
  // The next parse reads the header word afresh and adds the connection id's 8 bytes only when that
  // datagram carries one; a size kept at 16 would count 8 bytes too many for every datagram after.
  size_ = kMinPacketOverhead();
  // Just the connection id bit is dropped; the packet number and other flags stay until they are
  // set or parsed anew.
  header_word_ &= ~kConnectionIdBit;
  stream_frames_.clear();
  ack_frames_.clear();
  pre_serialized_ack_.clear();
  close_frames_.clear();
  feedback_frames_.clear();
  control_frames_.clear();
  path_event_frames_.clear();
  ping_ = false;
  padding_bytes_ = retransmittable_bytes_ = stream_frame_bytes_ = ack_bytes_ = 0;
  stream_payload_bytes_ = fec_bytes_ = retransmitted_bytes_ = 0;
  packet_options_ = 0;
  duplicate_count_ = 0;
  reinjection_mark_ = 0;
}

// Writes the plaintext form shared by both writers. kWithoutStreamFrames leaves out the stream
// frames, yet the frame count still has to cover them, since the caller appends them afterwards.
bool DataPacket::SerializeFramesTo(DataWriter* writer, SerializedMode mode) const {
  const size_t frames = WireFrameCount();
  // The count has 4 bits in the fixed part, so a larger one would spill into the path id.
  if (writer == nullptr || frames > kMaxFrames) return false;
  const uint32_t largest = largest_acked_.IsInitialized() ? largest_acked_.value() : 0;
  const uint32_t path = (header_word_ & kPathIdValidBit) ? path_id_ : 0;
  // Largest acked number in bits 0 to 23, frame count in 24 to 27, path in 28 to 31. Number 1000,
  // 3 frames and path 2 give 0x230003E8.
  const DataPacketFixedPart fixed = largest | (static_cast<uint32_t>(frames) << 24) | (path << 28);
  bool ok = writer->WriteValue(header_word_);
  if (ok && has_connection_id()) ok = writer->WriteValue(connection_id_);
  ok = ok && writer->WriteValue(fixed);
  if (ok && ping_) ok = writer->WriteValue(PingFrame::kHeader);
  if (ok && !pre_serialized_ack_.empty()) {
    ok = writer->WriteBytes(pre_serialized_ack_.data(), pre_serialized_ack_.size());
  }
  ok = ok && WriteAll(writer, ack_frames_) && WriteAll(writer, close_frames_) && WriteAll(writer, feedback_frames_) &&
       WriteAll(writer, control_frames_) && WriteAll(writer, path_event_frames_);
  // Stream frames must come last: the zero-copy writer attaches their payloads as slices behind
  // the block written here.
  if (ok && mode == kAllFrames) ok = WriteAll(writer, stream_frames_);
  return ok;
}

bool DataPacket::SerializeTo(memory::MemSliceSpan* out, uint32_t headroom) const {
  if (out == nullptr) return false;
  if (crypters_ != nullptr && crypters_->encrypter != nullptr) return SerializeEncrypted(out, headroom);
  return SerializeZeroCopy(out, headroom);
}

// Writes the whole packet into one block and encrypts it in place. The header word and connection
// id stay readable as associated data, while the fixed part and frames are encrypted.
bool DataPacket::SerializeEncrypted(memory::MemSliceSpan* out, uint32_t headroom) const {
  const uint32_t header_size = HeaderSize();
  const size_t plaintext_size = size_ - header_size;
  const size_t ciphertext_size = crypters_->encrypter->GetCiphertextSize(plaintext_size);
  // The block first holds the plaintext and then the ciphertext, so it needs room for the longer.
  // With a 12-byte header, a 1200-byte packet has 1188 bytes of plaintext; a cipher adding 16
  // makes that 1204, for a total of 1216 plus headroom.
  const uint64_t total = uint64_t{headroom} + header_size + std::max(ciphertext_size, plaintext_size);
  if (total > memory::MemSlice::kMaxWholeBlockView) return false;
  memory::MemBufPtr block(memory::MemBuf::Create(static_cast<uint32_t>(total)));
  uint8_t* start = block->Data() + headroom;
  DataWriter writer(start, total - headroom);
  // Comparing the written length with size_ catches drift in the frame accounting, from which the
  // plaintext length was derived.
  if (!SerializeFramesTo(&writer, kAllFrames) || writer.length() != size_) return false;
  char* body = reinterpret_cast<char*>(start) + header_size;
  size_t written = 0;
  // The packet number without its flag byte goes to the cipher; SerializeFrom must pass the same
  // number and the same header bytes, or decryption fails.
  if (!crypters_->encrypter->EncryptPacket(header_word_ >> 8,
                                           strings::StringPiece(reinterpret_cast<char*>(start), header_size),
                                           strings::StringPiece(body, plaintext_size), body, &written,
                                           total - headroom - header_size)) {
    return false;
  }
  // Until the release the block pointer owns the memory, so the early returns above free it.
  // Moving the begin past the headroom leaves that space in front of the packet data.
  memory::MemSlice slice(block.release(), static_cast<uint32_t>(headroom + header_size + written));
  slice.AdjustBeginPointer(headroom);
  return out->EmplaceBack(std::move(slice)) != nullptr;
}

// Copies just the small frames and the first stream header into a new block and lets the stream
// frames append the rest to |out|. On failure |out| may already hold some of the slices.
bool DataPacket::SerializeZeroCopy(memory::MemSliceSpan* out, uint32_t headroom) const {
  const uint32_t first_header = stream_frames_.empty() ? 0 : stream_frames_.front().SerializedHeaderSize();
  // Takes all stream frames out of the size and puts the first one's header back: a 1200-byte
  // packet with 1150 stream bytes and a 20-byte first header needs a block of 70.
  const uint32_t length = size_ - stream_frame_bytes_ + first_header;
  if (uint64_t{headroom} + length > memory::MemSlice::kMaxWholeBlockView) return false;
  memory::MemBufPtr block(memory::MemBuf::Create(headroom + length));
  DataWriter writer(block->Data() + headroom, length);
  if (!SerializeFramesTo(&writer, kWithoutStreamFrames)) return false;
  if (!stream_frames_.empty() && !stream_frames_.front().SerializeHeaderTo(&writer)) return false;
  memory::MemSlice slice(block.release(), headroom + static_cast<uint32_t>(writer.length()));
  slice.AdjustBeginPointer(headroom);
  if (out->EmplaceBack(std::move(slice)) == nullptr) return false;
  for (size_t i = 0; i < stream_frames_.size(); ++i) {
    // The first frame's header is already in the block, so it adds its payload alone; later frames
    // add header and payload.
    const bool ok = i == 0 ? stream_frames_[i].SerializePayloadToBack(out) : stream_frames_[i].SerializeToBack(out);
    if (!ok) return false;
  }
  return true;
}

// Decrypts in the datagram's own block when there is a decrypter, so the caller's bytes are
// overwritten and the same datagram cannot be decrypted a second time. A false return can leave
// frames from before the fault in the packet.
bool DataPacket::SerializeFrom(const memory::MemSlice& datagram) {
  ScopedFlag parsing(&parsing_);
  DataReader reader(datagram);
  if (!reader.ReadValue(&header_word_)) return false;
  if (has_connection_id()) {
    if (!reader.ReadValue(&connection_id_)) return false;
    size_ = static_cast<uint16_t>(size_ + 8);
  }
  // Ends after the header word and optional connection id, the part that was not encrypted and
  // serves as associated data.
  const auto header_size = static_cast<uint32_t>(reader.position());
  if (crypters_ != nullptr && crypters_->decrypter != nullptr) {
    char* body = reinterpret_cast<char*>(datagram.Data()) + header_size;
    const size_t body_size = datagram.Length() - header_size;
    size_t plain = 0;
    if (!crypters_->decrypter->DecryptPacket(header_word_ >> 8,
                                             strings::StringPiece(reinterpret_cast<char*>(datagram.Data()), header_size),
                                             strings::StringPiece(body, body_size), body, &plain, body_size)) {
      return false;
    }
  }
  DataPacketFixedPart fixed = 0;
  // The reader looks at the same memory the decrypter wrote to, so from here on it sees plaintext.
  if (!reader.ReadValue(&fixed)) return false;
  largest_acked_ = PacketNumber(fixed & 0xFFFFFF);
  const uint32_t frames = (fixed >> 24) & 0x0F;
  path_id_ = static_cast<uint8_t>(fixed >> 28);
  if (frames == 0) return false;
  for (uint32_t i = 0; i < frames; ++i) {
    uint16_t frame_header = 0;
    // Taken before the frame header is read, because each frame's own parser expects a slice that
    // starts with that header.
    const auto offset = static_cast<uint32_t>(reader.position());
    if (!reader.ReadValue(&frame_header)) return false;
    const uint16_t length = FrameLengthOf(frame_header);
    // The length includes the 2-byte header, which the reader has already passed, so it is added
    // back. In a 100-byte datagram with a frame at offset 16, 82 bytes remain and the largest
    // valid length is 84. A length below the header size would make the Skip below wrap.
    if (length < kCommonFrameHeaderSize || length > reader.BytesRemaining() + kCommonFrameHeaderSize) return false;
    const memory::MemSlice frame = SubSlice(datagram, offset, length);
    bool ok = false;
    switch (FrameTypeOf(frame_header)) {
      case FrameType::kAckFrame: {
        // Parsed directly in the list's own element, which saves a move, so the bytes are counted
        // here instead of in AddFrame. Feedback frames work the same way.
        AckFrame* ack = ack_frames_.AllocateBack();
        ok = ack->SerializeFrom(frame);
        if (ok) Grow(length, &ack_bytes_);
        break;
      }
      case FrameType::kCongestionFeedbackFrame: {
        CongestionFeedbackFrame* feedback = feedback_frames_.AllocateBack();
        ok = feedback->SerializeFrom(frame);
        if (ok) Grow(length, &retransmittable_bytes_);
        break;
      }
      case FrameType::kStreamFrame: {
        StreamFrame stream;
        ok = stream.SerializeFrom(frame) && AddFrame(std::move(stream));
        break;
      }
      case FrameType::kCloseFrame: {
        CloseFrame close;
        ok = close.SerializeFrom(frame) && AddFrame(std::move(close));
        break;
      }
      case FrameType::kControlFrame: {
        ControlFrame control;
        ok = control.SerializeFrom(frame) && AddFrame(std::move(control));
        break;
      }
      case FrameType::kPathEventFrame: {
        PathEventFrame event;
        ok = event.SerializeFrom(frame) && AddFrame(std::move(event));
        break;
      }
      case FrameType::kPingFrame:
        // The ping's 2 bytes count too, so a parsed packet's size is the datagram's length.
        ok = AddFrame(PingFrame());
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) return false;
    // The frame parsers worked on their own slice, so this reader still stands just behind the
    // frame header.
    reader.Skip(length - kCommonFrameHeaderSize);
  }
  return true;
}

// A cheap structural test that follows the chain of frame lengths without decrypting, looking at
// frame types or changing a packet. Bytes left over after the last counted frame do not make it
// fail.
bool DataPacket::IsPossiblyValidPlaintextDataPacket(const memory::MemSlice& datagram) {
  DataReader reader(datagram);
  uint32_t header = 0;
  uint64_t connection_id = 0;
  DataPacketFixedPart fixed = 0;
  if (!reader.ReadValue(&header)) return false;
  if ((header & kConnectionIdBit) && !reader.ReadValue(&connection_id)) return false;
  if (!reader.ReadValue(&fixed)) return false;
  const uint32_t frames = (fixed >> 24) & 0x0F;
  if (frames == 0) return false;
  for (uint32_t i = 0; i < frames; ++i) {
    uint16_t frame_header = 0;
    if (!reader.ReadValue(&frame_header)) return false;
    const uint16_t length = FrameLengthOf(frame_header);
    if (length < kCommonFrameHeaderSize || !reader.Skip(length - kCommonFrameHeaderSize)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const DataPacket& packet) {
  os << "pkt no: " << packet.pkt_no() << ", STREAM: ";
  for (size_t i = 0; i < packet.stream_frames_.size(); ++i) {
    if (i != 0) os << ",";
    os << packet.stream_frames_[i];
  }
  // ACK shows presence as 0 or 1, whereas CLOSE, CC, CTL and PATH show the number of frames.
  return os << ", ACK: " << (packet.ack_frames_.empty() && packet.pre_serialized_ack_.empty() ? 0 : 1)
            << ", CLOSE: " << packet.close_frames_.size() << ", CC: " << packet.feedback_frames_.size()
            << ", CTL: " << packet.control_frames_.size() << ", PATH: " << packet.path_event_frames_.size()
            << ", PING: " << (packet.ping_ ? 1 : 0) << ", PAD: " << packet.padding_bytes_ << ", size: " << packet.size_;
}

}  // namespace quaro::kvt
