// The byte-based flow-control windows of one stream. Writers ask it whether a frame fits the
// send window and count what they send; the reliable stream reports what arrives and what the
// application consumes, and the controller grants the peer more room with window updates,
// growing its receive window when the peer turns out to be limited by it.
#pragma once

#include <cstdint>
#include <string>

#include "kvt/base/clock.h"
#include "kvt/stream/stream_base_visitor.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class FlowController {
 public:
  // No window, offset or limit starts below this.
  static constexpr uint32_t kMinimumWindow = 32768;

  // Makes the windows of |stream_id| (the whole connection when |is_connection|), with the send
  // window reaching |send_window_offset|, a receive window of |receive_window| bytes that may
  // grow to |receive_window_size_limit|; with |auto_tune| the initial windows are scaled from
  // |visitor|'s link RTT and the receive window grows when the peer is limited by it.
  FlowController(StreamBaseVisitor* visitor, const Clock* clock, uint16_t stream_id, bool is_connection,
                 uint64_t send_window_offset, uint64_t receive_window, uint32_t receive_window_size_limit,
                 bool auto_tune);
  FlowController(const FlowController&) = delete;
  FlowController& operator=(const FlowController&) = delete;

  // The bytes the send window still allows, 0 when it is used up.
  uint32_t SendWindowSize() const;
  // True when a frame of |bytes| does not fit the send window.
  bool IsBlocked(uint32_t bytes) const { return SendWindowSize() < bytes; }
  // Counts |bytes| sent (also beyond the window, which is only logged).
  void AddBytesSent(uint32_t bytes);
  // Takes the peer's |offset| when it widens the send window; returns whether it did.
  bool UpdateSendWindowOffset(uint64_t offset);

  // Takes |offset| as the highest received byte offset when it is larger; returns whether it was.
  bool UpdateHighestReceivedOffset(uint64_t offset);
  // Counts |bytes| read by the application and sends a window update when the peer's remaining
  // room fell below the threshold (or the first 8192 bytes were just consumed).
  void AddBytesConsumed(uint32_t bytes);

  // True when the peer sent beyond the receive window.
  bool FlowControlViolation() const;
  // True once per send window offset when the send window is used up: a blocked frame is due.
  bool ShouldSendBlocked();
  // Doubles the receive window (up to the limit) and grants it when the limit is below |size|.
  void EnsureWindowAtLeast(uint32_t size);
  // Multiplies the receive window by |factor|, up to the limit.
  void IncreaseWindowSize(float factor);
  // Sets the receive window and its offset to |size| while nothing was consumed yet.
  void UpdateReceiveWindowSize(uint64_t size);
  void set_receive_window_size_limit(uint32_t limit) { receive_window_size_limit_ = limit; }

  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t send_window_offset() const { return send_window_offset_; }
  uint64_t bytes_consumed() const { return bytes_consumed_; }
  uint16_t stream_id() const { return stream_id_; }
  // Re-labels the windows as those of |stream_id| (a bidirectional half adopting the peer's id).
  void set_stream_id(uint16_t stream_id) { stream_id_ = stream_id; }
  uint64_t highest_received_offset() const { return highest_received_offset_; }
  uint64_t receive_window_offset() const { return receive_window_offset_; }
  uint32_t receive_window_size() const { return receive_window_size_; }
  uint32_t receive_window_size_limit() const { return receive_window_size_limit_; }

 private:
  uint64_t WindowUpdateThreshold() const { return receive_window_size_ / 2 + 1500; }
  // Grows the receive window when two updates came within two round trips.
  void MaybeIncreaseMaxWindowSize();
  // Moves the receive window offset to bytes consumed + window size and tells the peer.
  void UpdateReceiveWindowOffsetAndSendWindowUpdate(uint64_t available);
  void SendWindowUpdate();
  std::string LogLabel() const;

  StreamBaseVisitor* visitor_;
  const Clock* clock_;
  uint16_t stream_id_;
  bool is_connection_;
  bool auto_tune_;
  uint64_t bytes_sent_ = 0;
  uint64_t send_window_offset_;
  uint64_t bytes_consumed_ = 0;
  uint64_t highest_received_offset_ = 0;
  uint64_t receive_window_offset_;
  uint32_t receive_window_size_;
  uint32_t receive_window_size_limit_;
  uint64_t last_blocked_send_window_offset_ = 0;
  time::Time previous_window_update_time_;
};

}  // namespace quaro::kvt
