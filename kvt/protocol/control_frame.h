// A stream's flow-control and option signal: window update, blocked and finish carry a VarInt62
// byte offset, option carries an option map for the peer. The session queues them; data packets
// carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "kvt/base/data_writer.h"
#include "kvt/base/options.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

enum class ControlFrameType : uint8_t { kWindowUpdate = 0, kBlocked = 1, kFinish = 2, kOption = 3 };

class ControlFrame {
 public:
  ControlFrame() = default;
  // A frame of |type| numbered |frame_id| for |stream_id| carrying |value| as a VarInt62 (left
  // empty for a value of 2^62 or more).
  ControlFrame(ControlFrameType type, uint16_t frame_id, uint16_t stream_id, uint64_t value);
  // An option frame (id 0) carrying the wire form of |options| for |stream_id|.
  ControlFrame(const Options& options, uint16_t stream_id);

  // The VarInt62 of the value bytes, 0 when they hold none.
  uint64_t byte_offset() const;
  // The options of the value bytes (those read before a fault of a malformed block).
  Options option() const;

  // 7 header bytes plus the value bytes.
  uint16_t SerializedSize() const { return static_cast<uint16_t>(7 + value_.size()); }
  bool SerializeTo(DataWriter* writer) const;
  bool SerializeTo(memory::MemSlice* out) const;
  // Parses the frame that starts |slice|; false for a length below 7 or beyond the slice, or a
  // control type above 3.
  bool SerializeFrom(const memory::MemSlice& slice);

  ControlFrameType type() const { return type_; }
  uint16_t frame_id() const { return frame_id_; }
  void set_frame_id(uint16_t frame_id) { frame_id_ = frame_id; }
  uint16_t stream_id() const { return stream_id_; }
  const std::vector<uint8_t>& value() const { return value_; }
  const std::optional<uint32_t>& connection_ctx() const { return connection_ctx_; }
  void set_connection_ctx(uint32_t ctx) const { connection_ctx_ = ctx; }
  void clear_connection_ctx() const { connection_ctx_.reset(); }

  friend bool operator==(const ControlFrame& a, const ControlFrame& b) {
    return a.type_ == b.type_ && a.frame_id_ == b.frame_id_ && a.stream_id_ == b.stream_id_ && a.value_ == b.value_;
  }
  friend std::ostream& operator<<(std::ostream& os, const ControlFrame& frame);

 private:
  ControlFrameType type_ = ControlFrameType::kWindowUpdate;
  uint16_t frame_id_ = 0;
  uint16_t stream_id_ = 0;
  std::vector<uint8_t> value_;
  mutable std::optional<uint32_t> connection_ctx_;
};

}  // namespace quaro::kvt
