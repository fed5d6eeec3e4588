// Validates, abandons or configures one path of a multipath connection. Each field is present
// only when its flag is set; the path engine makes and reads these, data packets carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_types.h"
#include "kvt/base/options.h"
#include "kvt/base/packet_number.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class PathEventFrame {
 public:
  enum EventType : uint8_t { kValidate = 0, kAbandon = 1, kOption = 2 };

  static constexpr uint8_t kTypeMask = 0x07;
  static constexpr uint8_t kPathIdFlag = 0x08;
  static constexpr uint8_t kSynFlag = 0x10;
  static constexpr uint8_t kAckFlag = 0x20;
  static constexpr uint8_t kErrorFlag = 0x40;

  // An all-zero frame.
  PathEventFrame() = default;
  // A frame of |type| with each given field present; a |detail| without an |error_code| still
  // carries error code 0.
  PathEventFrame(EventType type, std::optional<uint8_t> path_id, std::optional<PacketNumber> syn,
                 std::optional<PacketNumber> ack, std::optional<ErrorCode> error_code,
                 std::optional<std::string> detail);

  // A request to validate a path, sent with its first packet |syn|.
  static PathEventFrame ValidateRequest(std::optional<uint8_t> path_id, PacketNumber syn,
                                        std::optional<PacketNumber> ack = std::nullopt,
                                        std::optional<std::string> detail = std::nullopt);
  // The answer to a validate request of |path_id| whose packet |ack| arrived.
  static PathEventFrame ValidateAnswer(uint8_t path_id, PacketNumber ack,
                                       std::optional<std::string> detail = std::nullopt);
  // Abandons |path_id| with |error_code| and |detail|.
  static PathEventFrame Abandon(uint8_t path_id, ErrorCode error_code, std::string detail);
  // Abandons the path opened with packet |syn|.
  static PathEventFrame Abandon(std::optional<uint8_t> path_id, PacketNumber syn, ErrorCode error_code,
                                std::string detail);
  // Hands |options| to the peer's side of |path_id|.
  static PathEventFrame Option(uint8_t path_id, const Options& options);

  uint16_t SerializedSize() const;
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeTo(memory::MemSlice* out) const;
  // Parses the frame that starts |slice|; false on any shortage, or bytes after the last field.
  bool SerializeFrom(const memory::MemSlice& slice);
  // "Validate", "Abandon" or "Option" and the present fields.
  std::string ToDebugString() const;

  EventType type() const { return static_cast<EventType>(flags_ & kTypeMask); }
  // Whether this is a validate request: a validate frame that carries its path's first packet.
  bool IsValidateRequest() const { return type() == kValidate && (flags_ & kSynFlag) != 0; }
  uint8_t flags() const { return flags_; }
  uint32_t path_id() const { return path_id_; }
  PacketNumber syn() const { return syn_; }
  PacketNumber ack() const { return ack_; }
  uint16_t error_code() const { return error_code_; }
  const std::string& detail() const { return detail_; }

  friend bool operator==(const PathEventFrame& a, const PathEventFrame& b) {
    return a.flags_ == b.flags_ && a.path_id_ == b.path_id_ && a.syn_.word() == b.syn_.word() &&
           a.ack_.word() == b.ack_.word() && a.error_code_ == b.error_code_ && a.detail_ == b.detail_;
  }

 private:
  uint8_t flags_ = 0;
  uint32_t path_id_ = 0;
  PacketNumber syn_;
  PacketNumber ack_;
  uint16_t error_code_ = 0;
  std::string detail_;
};

}  // namespace quaro::kvt
