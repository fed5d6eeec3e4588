/*
 * Builds, measures, writes and parses stream frames. The setters keep the block flags in step with
 * the stored blocks, because the writers go by the blocks while the parser goes by the flags.
 * SerializeTo and SerializeToBack both put the header out through SerializeHeaderTo, whose length
 * field counts the payload too, so the payload must be set before a header is written. SerializeTo
 * then copies the payload bytes, while SerializeToBack appends the slices themselves.
 * SerializeFrom replaces the blocks and payload of the frame it is called on.
 */
#include "kvt/protocol/stream_frame.h"

#include <utility>

#include "kvt/base/data_reader.h"
#include "kvt/protocol/frame_util.h"

namespace quaro::kvt {

const std::vector<uint8_t>& StreamFrame::kEmptyRawBuffer = *new const std::vector<uint8_t>;

void StreamFrame::set_opt(std::vector<uint8_t> option) {
  if (option.empty()) {
    opt_.reset();
    clear_flags(kOptionFlag);
    return;
  }
  opt_ = std::make_shared<const std::vector<uint8_t>>(std::move(option));
  add_flags(kOptionFlag);
}

void StreamFrame::set_meta(std::vector<uint8_t> meta) {
  if (meta.empty()) {
    meta_.reset();
    clear_flags(kMetaFlag | kLongMetaFlag);
    return;
  }
  // Taken before the move below, after which |meta| has no reliable size. 255 bytes still fit a
  // one-byte length; 256 need two.
  const bool is_long = meta.size() >= 256;
  meta_ = std::make_shared<const std::vector<uint8_t>>(std::move(meta));
  add_flags(kMetaFlag);
  if (is_long) {
    add_flags(kLongMetaFlag);
  } else {
    // A short block may replace a long one; with the old flag left on, its length would still be
    // written as two bytes.
    clear_flags(kLongMetaFlag);
  }
}

void StreamFrame::set_payload(const memory::MemSlice& payload) {
  // Replaces the slices but carries over the context of the payload held before; the other
  // overload takes its argument's context.
  payload_ = MemSliceSpanWithCtx(memory::MemSliceSpan(payload), payload_.ctx());
  payload_size_ = payload_.Total();
}

void StreamFrame::set_payload(MemSliceSpanWithCtx payload) {
  payload_ = std::move(payload);
  payload_size_ = payload_.Total();
}

// Sums in size_t and stops at 65535 instead of wrapping. A 10-byte option and a 300-byte meta
// block give 6 + 11 + 302 = 319.
uint16_t StreamFrame::SerializedHeaderSize() const {
  size_t size = kHeaderSize;
  if (opt_) size += 1 + opt_->size();
  if (meta_) size += ((header_.flags & kLongMetaFlag) ? 2 : 1) + meta_->size();
  return static_cast<uint16_t>(size > UINT16_MAX ? UINT16_MAX : size);
}

bool StreamFrame::SerializeHeaderTo(DataWriter* writer) const {
  const uint32_t size = SerializedSize();
  // Refuse what the length fields cannot describe rather than send a corrupt frame.
  if (writer == nullptr || size > kMaxFrameLength || (opt_ && opt_->size() > UINT8_MAX) ||
      (meta_ && !(header_.flags & kLongMetaFlag) && meta_->size() > UINT8_MAX)) {
    return false;
  }
  // Only the header and blocks need room here, although the length written next covers the payload
  // as well.
  if (writer->remaining() < SerializedHeaderSize()) return false;
  header_.frame_header = MakeCommonFrameHeader(FrameType::kStreamFrame, static_cast<uint16_t>(size));
  bool ok = writer->WriteValue(header_.frame_header) &&
            writer->WriteValue(header_.stream_id) && writer->WriteValue(header_.flags);
  if (ok && opt_) ok = writer->WriteValue(static_cast<uint8_t>(opt_->size())) && writer->WriteBytes(opt_->data(), opt_->size());
  if (ok && meta_) {
    ok = (header_.flags & kLongMetaFlag) ? writer->WriteValue(static_cast<uint16_t>(meta_->size()))
                                         : writer->WriteValue(static_cast<uint8_t>(meta_->size()));
    ok = ok && writer->WriteBytes(meta_->data(), meta_->size());
  }
  return ok;
}

bool StreamFrame::SerializeTo(DataWriter* writer) const {
  // The whole size is checked first, so a writer too small for the payload gets no header either.
  if (writer == nullptr || writer->remaining() < SerializedSize() || !SerializeHeaderTo(writer)) return false;
  for (uint32_t i = 0; i < payload_.Count(); ++i) {
    const memory::MemSlice& slice = payload_[i];
    if (!writer->WriteBytes(slice.Data(), slice.Length())) return false;
  }
  return true;
}

bool StreamFrame::SerializeToBack(memory::MemSliceSpan* out) const {
  if (out == nullptr) return false;
  const uint16_t header_size = SerializedHeaderSize();
  // The slice holds the block's only reference: a refused header, here or by a full span,
  // releases it exactly once.
  memory::MemSlice header(memory::MemBuf::Create(header_size));
  DataWriter writer(header.Buffer()->Data(), header_size);
  if (!SerializeHeaderTo(&writer)) return false;
  // Slices appended before a later failure stay in |out|.
  if (out->EmplaceBack(std::move(header)) == nullptr) return false;
  return SerializePayloadToBack(out);
}

bool StreamFrame::SerializePayloadToBack(memory::MemSliceSpan* out) const {
  if (out == nullptr) return false;
  for (uint32_t i = 0; i < payload_.Count(); ++i) {
    if (out->EmplaceBack(payload_[i]) == nullptr) return false;
  }
  return true;
}

bool StreamFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice);
  uint16_t length = 0;
  if (!internal::ReadFrameHeader(&reader, kHeaderSize, &length)) return false;
  header_.frame_header = MakeCommonFrameHeader(FrameType::kStreamFrame, length);
  if (!reader.ReadValue(&header_.stream_id) || !reader.ReadValue(&header_.flags)) return false;
  // Blocks are read inside the frame only.
  DataReader frame(slice.Data(), length);
  frame.Skip(kHeaderSize);
  // Cleared first, so that a reused frame keeps no block the new flags do not announce. A false
  // return after this leaves the frame partly replaced.
  opt_.reset();
  meta_.reset();
  if (header_.flags & kOptionFlag) {
    uint8_t size = 0;
    if (!frame.ReadValue(&size)) return false;
    std::vector<uint8_t> bytes(size);
    if (!frame.ReadBytes(bytes.data(), size)) return false;
    opt_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  }
  if (header_.flags & kMetaFlag) {
    uint16_t size = 0;
    if (header_.flags & kLongMetaFlag) {
      if (!frame.ReadValue(&size)) return false;
    } else {
      uint8_t short_size = 0;
      if (!frame.ReadValue(&short_size)) return false;
      size = short_size;
    }
    std::vector<uint8_t> bytes(size);
    if (!frame.ReadBytes(bytes.data(), size)) return false;
    meta_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  }
  memory::MemSlice payload = slice;
  // |length| counts from the frame's start, so the end is set while the slice still begins there.
  // With length 20 and a 3-byte option, the position is 6 + 1 + 3 = 10 and the payload is bytes 10
  // to 19.
  payload.SetRelativeEndPointer(length);
  payload.AdjustBeginPointer(static_cast<uint32_t>(frame.position()));
  payload_ = MemSliceSpanWithCtx(payload.Empty() ? memory::MemSliceSpan() : memory::MemSliceSpan(payload));
  payload_size_ = payload_.Total();
  return true;
}

std::ostream& operator<<(std::ostream& os, const StreamFrame& frame) {
  return os << "stream id: " << frame.header_.stream_id << ", push: " << (frame.push() ? 1 : 0)
            << ", opt: " << frame.opt().size() << ", meta: " << frame.meta().size()
            << ", payload: " << frame.payload_size_ << ", size: " << frame.SerializedSize();
}

}  // namespace quaro::kvt
