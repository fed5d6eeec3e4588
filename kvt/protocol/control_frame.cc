/*
 * Packs a small typed signal for one stream into a frame with a 7-byte head and a variable value,
 * and unpacks it again. The value is kept as raw wire bytes: the constructors encode an offset or
 * an option map into it, and byte_offset and option decode it on request. Parsing therefore checks
 * the frame's shape but not whether the value suits its type.
 */
#include "kvt/protocol/control_frame.h"

#include "kvt/base/data_reader.h"
#include "kvt/protocol/frame_util.h"

namespace quaro::kvt {

ControlFrame::ControlFrame(ControlFrameType type, uint16_t frame_id, uint16_t stream_id, uint64_t value)
    : type_(type), frame_id_(frame_id), stream_id_(stream_id) {
  // A length of 0 means the value has no VarInt62 form; value_ then stays empty and byte_offset
  // returns 0. A value of 300 takes 2 bytes, making a 9-byte frame.
  const uint64_t size = DataWriter::GetVarInt62Len(value);
  if (size == 0) return;
  value_.resize(size);
  DataWriter writer(value_.data(), size);
  writer.WriteVarInt62(value);
}

ControlFrame::ControlFrame(const Options& options, uint16_t stream_id)
    : type_(ControlFrameType::kOption), stream_id_(stream_id), value_(options.SerializeTo()) {}

uint64_t ControlFrame::byte_offset() const {
  DataReader reader(value_.data(), value_.size());
  uint64_t offset = 0;
  return reader.ReadVarInt62(&offset) ? offset : 0;
}

Options ControlFrame::option() const {
  Options options;
  options.SerializeFrom(value_);
  return options;
}

bool ControlFrame::SerializeTo(DataWriter* writer) const {
  // The sum is tested in size_t before SerializedSize is used, because that function narrows to 16
  // bits: 65530 value bytes would come out as a size of 1.
  if (writer == nullptr || 7 + value_.size() > kMaxFrameLength || writer->remaining() < SerializedSize()) {
    return false;
  }
  return writer->WriteValue(MakeCommonFrameHeader(FrameType::kControlFrame, SerializedSize())) &&
         writer->WriteValue(static_cast<uint8_t>(type_)) && writer->WriteValue(frame_id_) &&
         writer->WriteValue(stream_id_) && writer->WriteBytes(value_.data(), value_.size());
}

bool ControlFrame::SerializeTo(memory::MemSlice* out) const {
  return internal::SerializeToNewBlock(SerializedSize(), out, [this](DataWriter* w) { return SerializeTo(w); });
}

bool ControlFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice);
  uint16_t length = 0;
  uint8_t type = 0;
  // The range check precedes the cast, so type_ ends up holding one of the four named values. A
  // failure here leaves the previous fields as they were.
  if (!internal::ReadFrameHeader(&reader, 7, &length) || !reader.ReadValue(&type) || type > 3) return false;
  type_ = static_cast<ControlFrameType>(type);
  if (!reader.ReadValue(&frame_id_) || !reader.ReadValue(&stream_id_)) return false;
  // The header check has ensured a length of at least 7, so the subtraction cannot go below zero;
  // exactly 7 gives an empty value.
  value_.resize(length - 7);
  return reader.ReadBytes(value_.data(), value_.size());
}

std::ostream& operator<<(std::ostream& os, const ControlFrame& frame) {
  return os << "type: " << static_cast<int>(frame.type_) << ", id: " << frame.frame_id_
            << ", stream id: " << frame.stream_id_ << ", value: " << frame.value_.size();
}

}  // namespace quaro::kvt
