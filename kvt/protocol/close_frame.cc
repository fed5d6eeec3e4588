/*
 * Writes and parses the frame that closes a stream or the connection: a common header, the stream
 * id, the error code, then the detail, whose length is not sent but follows from the frame length.
 */
#include "kvt/protocol/close_frame.h"

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/protocol/frame_util.h"

namespace quaro::kvt {

bool CloseFrame::SerializeTo(DataWriter* writer) const {
  // Checked at full width first, because SerializedSize() narrows to 16 bits: a detail of 65,536
  // bytes would come out as size 6.
  if (writer == nullptr || 6 + detail_.size() > kMaxFrameLength) return false;
  if (writer->remaining() < SerializedSize()) return false;
  return writer->WriteValue(MakeCommonFrameHeader(FrameType::kCloseFrame, SerializedSize())) &&
         writer->WriteValue(stream_id_) && writer->WriteValue(static_cast<uint16_t>(error_code_)) &&
         writer->WriteString(detail_);
}

bool CloseFrame::SerializeTo(memory::MemSlice* out) const {
  return internal::SerializeToNewBlock(SerializedSize(), out, [this](DataWriter* w) { return SerializeTo(w); });
}

bool CloseFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader reader(slice);
  uint16_t length = 0;
  uint16_t code = 0;
  if (!internal::ReadFrameHeader(&reader, 6, &length)) return false;
  if (!reader.ReadValue(&stream_id_) || !reader.ReadValue(&code)) return false;
  error_code_ = static_cast<ErrorCode>(code);
  // The header check has already refused lengths below 6, so the subtraction cannot go negative.
  return reader.ReadString(&detail_, length - 6);
}

std::ostream& operator<<(std::ostream& os, const CloseFrame& frame) {
  return os << "stream id: " << frame.stream_id_ << ", error: " << Utils::ErrorCodeToString(frame.error_code_)
            << ", detail: " << LogText(frame.detail_);
}

}  // namespace quaro::kvt
