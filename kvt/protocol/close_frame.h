// Closes one stream (stream id non-zero) or the whole connection (stream id 0) with an error code
// and a detail text. Made by the connection and the session, carried by data packets.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "kvt/base/data_writer.h"
#include "kvt/base/kvt_types.h"
#include "transport/memory/mem_slice.h"

namespace quaro::kvt {

class CloseFrame {
 public:
  CloseFrame() = default;
  // Closes |stream_id| (0: the connection) with |error_code| and |detail|.
  CloseFrame(uint16_t stream_id, ErrorCode error_code, std::string detail)
      : stream_id_(stream_id), error_code_(error_code), detail_(std::move(detail)) {}

  // 6 header bytes plus the detail.
  uint16_t SerializedSize() const { return static_cast<uint16_t>(6 + detail_.size()); }
  // Writes the frame; false for a null |writer|, a detail too long for one frame, or no room.
  bool SerializeTo(DataWriter* writer) const;
  // Writes the frame into one exactly sized block viewed by |out|.
  bool SerializeTo(memory::MemSlice* out) const;
  // Parses the frame that starts |slice|; false when its length is below 6 or beyond the slice.
  bool SerializeFrom(const memory::MemSlice& slice);

  uint16_t stream_id() const { return stream_id_; }
  ErrorCode error_code() const { return error_code_; }
  const std::string& detail() const { return detail_; }
  const std::optional<uint32_t>& connection_ctx() const { return connection_ctx_; }
  void set_connection_ctx(uint32_t ctx) const { connection_ctx_ = ctx; }
  void clear_connection_ctx() const { connection_ctx_.reset(); }

  friend bool operator==(const CloseFrame& a, const CloseFrame& b) {
    return a.stream_id_ == b.stream_id_ && a.error_code_ == b.error_code_ && a.detail_ == b.detail_;
  }
  friend std::ostream& operator<<(std::ostream& os, const CloseFrame& frame);

 private:
  uint16_t stream_id_ = 0;
  ErrorCode error_code_ = ErrorCode::kNoError;
  std::string detail_;
  // The connection's sent-frame number when sent on two or more paths; never sent.
  mutable std::optional<uint32_t> connection_ctx_;
};

}  // namespace quaro::kvt
