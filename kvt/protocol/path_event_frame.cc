/*
 * Builds, writes, parses and prints the frame that validates a path, abandons it or carries
 * options for it. The static factories all go through one constructor, which turns each supplied
 * optional into a flag bit plus a field. SerializedSize, SerializeTo and SerializeFrom then go by
 * flags_ alone to tell which fields are present, in the order path id, syn, ack, error block, so a
 * new field has to be added to all three.
 */
#include "kvt/protocol/path_event_frame.h"

#include <sstream>

#include "kvt/base/data_reader.h"
#include "kvt/base/kvt_logging.h"
#include "kvt/base/utils.h"
#include "kvt/protocol/frame_util.h"
#include "transport/base/string_utils.h"

namespace quaro::kvt {

PathEventFrame::PathEventFrame(EventType type, std::optional<uint8_t> path_id, std::optional<PacketNumber> syn,
                               std::optional<PacketNumber> ack, std::optional<ErrorCode> error_code,
                               std::optional<std::string> detail)
    : flags_(static_cast<uint8_t>(type & kTypeMask)) {
  if (path_id.has_value()) {
    flags_ |= kPathIdFlag;
    path_id_ = *path_id;
  }
  if (syn.has_value()) {
    flags_ |= kSynFlag;
    syn_ = *syn;
  }
  if (ack.has_value()) {
    flags_ |= kAckFlag;
    ack_ = *ack;
  }
  // Code and detail share one flag and travel together: a detail alone is sent with kNoError, a
  // code alone with an empty detail.
  if (error_code.has_value() || detail.has_value()) {
    flags_ |= kErrorFlag;
    error_code_ = static_cast<uint16_t>(error_code.value_or(ErrorCode::kNoError));
    detail_ = std::move(detail).value_or("");
  }
}

PathEventFrame PathEventFrame::ValidateRequest(std::optional<uint8_t> path_id, PacketNumber syn,
                                               std::optional<PacketNumber> ack, std::optional<std::string> detail) {
  return PathEventFrame(kValidate, path_id, syn, ack, std::nullopt, std::move(detail));
}

PathEventFrame PathEventFrame::ValidateAnswer(uint8_t path_id, PacketNumber ack, std::optional<std::string> detail) {
  // An answer carries no syn while a request always does, so kSynFlag distinguishes the two, which
  // share the type kValidate.
  return PathEventFrame(kValidate, path_id, std::nullopt, ack, std::nullopt, std::move(detail));
}

PathEventFrame PathEventFrame::Abandon(uint8_t path_id, ErrorCode error_code, std::string detail) {
  return PathEventFrame(kAbandon, path_id, std::nullopt, std::nullopt, error_code, std::move(detail));
}

PathEventFrame PathEventFrame::Abandon(std::optional<uint8_t> path_id, PacketNumber syn, ErrorCode error_code,
                                       std::string detail) {
  return PathEventFrame(kAbandon, path_id, syn, std::nullopt, error_code, std::move(detail));
}

PathEventFrame PathEventFrame::Option(uint8_t path_id, const Options& options) {
  // The options travel serialised in the detail field, behind a kNoError code; ToDebugString
  // parses them back from there.
  return PathEventFrame(kOption, path_id, std::nullopt, std::nullopt, ErrorCode::kNoError,
                        options.SerializeToString());
}

uint16_t PathEventFrame::SerializedSize() const {
  // Frame header 2 bytes and flags 1. The error block below is 2 for the code, 2 for the detail's
  // length, then its bytes, so abandoning path 1 with the detail "bye" takes 3 + 4 + 4 + 3 = 14.
  size_t size = 3;
  if (flags_ & kPathIdFlag) size += 4;
  if (flags_ & kSynFlag) size += 4;
  if (flags_ & kAckFlag) size += 4;
  if (flags_ & kErrorFlag) size += 4 + detail_.size();
  // A plain cast would wrap a total of 65546 to 10 and pass it off as a small frame; the capped
  // 65535 exceeds kMaxFrameLength, so SerializeTo refuses it.
  return static_cast<uint16_t>(size > UINT16_MAX ? UINT16_MAX : size);
}

bool PathEventFrame::SerializeTo(DataWriter* writer) const {
  const uint16_t size = SerializedSize();
  // Checked before the first write, so a refused frame leaves the writer untouched. With a path id
  // but no syn or ack, the longest detail is 2047 - 11 = 2036 bytes.
  if (writer == nullptr || size > kMaxFrameLength || writer->remaining() < size) return false;
  bool ok = writer->WriteValue(MakeCommonFrameHeader(FrameType::kPathEventFrame, size)) && writer->WriteValue(flags_);
  if (ok && (flags_ & kPathIdFlag)) ok = writer->WriteValue(path_id_);
  if (ok && (flags_ & kSynFlag)) ok = writer->WriteValue(syn_.value());
  if (ok && (flags_ & kAckFlag)) ok = writer->WriteValue(ack_.value());
  if (ok && (flags_ & kErrorFlag)) ok = writer->WriteValue(error_code_) && writer->WriteStringWithSize(detail_);
  return ok;
}

bool PathEventFrame::SerializeTo(memory::MemSlice* out) const {
  return internal::SerializeToNewBlock(SerializedSize(), out, [this](DataWriter* w) { return SerializeTo(w); });
}

bool PathEventFrame::SerializeFrom(const memory::MemSlice& slice) {
  DataReader whole(slice);
  uint16_t length = 0;
  // The minimum of 3 covers header and flags, and keeps length - 2 below from going negative.
  if (!internal::ReadFrameHeader(&whole, 3, &length)) return false;
  // Read only inside the frame: every field must fit it and the last one must end it.
  DataReader reader(slice.Data() + 2, length - 2);
  if (!reader.ReadValue(&flags_)) return false;
  if ((flags_ & kPathIdFlag) && !reader.ReadValue(&path_id_)) return false;
  uint32_t number = 0;
  if (flags_ & kSynFlag) {
    if (!reader.ReadValue(&number)) return false;
    syn_ = PacketNumber(number);
  }
  if (flags_ & kAckFlag) {
    if (!reader.ReadValue(&number)) return false;
    ack_ = PacketNumber(number);
  }
  if ((flags_ & kErrorFlag) && (!reader.ReadValue(&error_code_) || !reader.ReadStringWithSize(&detail_))) {
    return false;
  }
  // Leftover bytes inside the frame make it invalid, while bytes behind it in the slice are not
  // looked at, so other frames may follow.
  return reader.IsDoneReading();
}

std::string PathEventFrame::ToDebugString() const {
  std::ostringstream text;
  switch (type()) {
    case kOption: {
      Options options;
      options.SerializeFrom(detail_.data(), detail_.size());
      text << "Option" << ", path_id=" << path_id_ << ", options=" << options.ToDebugString();
      break;
    }
    case kAbandon:
      text << "Abandon" << ", path_id=" << path_id_
           << ", error_code=" << Utils::ErrorCodeToString(static_cast<ErrorCode>(error_code_)) << ", detail=" << LogText(detail_);
      break;
    case kValidate: {
      text << "Validate";
      if (flags_ & kPathIdFlag) text << ", path_id=" << path_id_;
      if (flags_ & kSynFlag) text << ", syn=" << syn_;
      if (flags_ & kAckFlag) text << ", ack=" << ack_;
      if (flags_ & kErrorFlag) {
        // Printed as hex digits because a validation's detail is treated as binary, unlike the
        // abandon text above.
        text << ", detail=" << base::BinaryToHexString(detail_);
      }
      break;
    }
    default:
      text << "Unknown";
      break;
  }
  return text.str();
}

}  // namespace quaro::kvt
