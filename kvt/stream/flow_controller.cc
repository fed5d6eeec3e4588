/*
 * Checks two running byte counts against two limits: bytes sent against the offset the peer
 * granted, and bytes received and consumed against the offset granted to the peer. Consumption
 * drives the receive side: AddBytesConsumed compares the room left with a threshold, may enlarge
 * the window, then moves the offset and announces it through the visitor. Offsets are absolute
 * stream positions, and those from the peer are taken only when larger, so late or repeated ones
 * change nothing. On the send side the class only counts and answers questions; it does not hold a
 * write back.
 */
#include "kvt/stream/flow_controller.h"

#include <algorithm>

#include "kvt/base/kvt_logging.h"

namespace quaro::kvt {

using time::Time;
using Delta = time::Time::Delta;

namespace {

// Per millisecond of RTT beyond 100 ms, the initial windows grow by 6258688 / 400 bytes.
constexpr uint64_t kAutoTuneBytesPerRttMs = 6258688;
constexpr uint64_t kAutoTuneRttMsDivisor = 400;
constexpr Delta kAutoTuneRttFloor = Delta::FromMilliseconds(100);
constexpr uint64_t kFirstConsumedUpdate = 8192;

}  // namespace

// The window size is copied from the offset after clamping, which relies on the offset being
// declared before the size in the class. Both therefore start equal, and UpdateReceiveWindowSize
// depends on that. The UINT32_MAX bound keeps the narrowing cast lossless.
FlowController::FlowController(StreamBaseVisitor* visitor, const Clock* clock, uint16_t stream_id, bool is_connection,
                               uint64_t send_window_offset, uint64_t receive_window,
                               uint32_t receive_window_size_limit, bool auto_tune)
    : visitor_(visitor),
      clock_(clock),
      stream_id_(stream_id),
      is_connection_(is_connection),
      auto_tune_(auto_tune),
      send_window_offset_(std::max<uint64_t>(send_window_offset, kMinimumWindow)),
      receive_window_offset_(std::clamp<uint64_t>(receive_window, kMinimumWindow, UINT32_MAX)),
      receive_window_size_(static_cast<uint32_t>(receive_window_offset_)),
      receive_window_size_limit_(std::max(receive_window_size_limit, kMinimumWindow)) {
  if (auto_tune_ && visitor_ != nullptr) {
    const Delta rtt = visitor_->LinkRtt();
    if (rtt > kAutoTuneRttFloor) {
      // Capped so that the product below cannot overflow; the limit caps the result anyway.
      const uint64_t extra_ms = std::min<uint64_t>((rtt - kAutoTuneRttFloor).ToMilliseconds(), 1u << 30);
      // An RTT of 150 ms gives 50 * 6258688 / 400 + 32768 = 815104 bytes, unless the limit is
      // lower.
      const uint64_t initial = std::min<uint64_t>(
          receive_window_size_limit_, extra_ms * kAutoTuneBytesPerRttMs / kAutoTuneRttMsDivisor + kMinimumWindow);
      // Taking the larger value means tuning can raise a configured window but not shrink it.
      // Offset and size of the receive window rise together and stay equal.
      send_window_offset_ = std::max(send_window_offset_, initial);
      receive_window_offset_ = std::max(receive_window_offset_, initial);
      receive_window_size_ = std::max<uint32_t>(receive_window_size_, static_cast<uint32_t>(initial));
    }
  }
  KVT_LOG(0) << "Created flow controller for " << LogLabel() << ", initial RWND offset: " << receive_window_offset_
             << ", max RWND: " << receive_window_size_ << ", max RWND: " << receive_window_size_limit_
             << ", SWND offset: " << send_window_offset_;
}

uint32_t FlowController::SendWindowSize() const {
  // AddBytesSent may count past the offset, so this test keeps the unsigned subtraction from
  // wrapping to a huge window.
  if (bytes_sent_ >= send_window_offset_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(send_window_offset_ - bytes_sent_, UINT32_MAX));
}

void FlowController::AddBytesSent(uint32_t bytes) {
  if (bytes_sent_ + bytes > send_window_offset_) {
    KVT_LOG(0) << LogLabel() << " Trying to send an extra " << bytes << " bytes, when bytes_sent = " << bytes_sent_
               << ", and send_window_offset_ = " << send_window_offset_;
  }
  bytes_sent_ += bytes;
}

bool FlowController::UpdateSendWindowOffset(uint64_t offset) {
  // An equal or smaller offset is a repeated or reordered update; taking it would withdraw room
  // already granted.
  if (offset <= send_window_offset_) return false;
  send_window_offset_ = offset;
  return true;
}

bool FlowController::UpdateHighestReceivedOffset(uint64_t offset) {
  if (offset <= highest_received_offset_) return false;
  highest_received_offset_ = offset;
  return true;
}

void FlowController::AddBytesConsumed(uint32_t bytes) {
  const uint64_t consumed_before = bytes_consumed_;
  bytes_consumed_ += bytes;
  const uint64_t available =
      receive_window_offset_ > bytes_consumed_ ? receive_window_offset_ - bytes_consumed_ : 0;
  // The first consumption starts the clock, so that the first window update has an earlier time to
  // be measured against.
  if (!previous_window_update_time_.IsInitialized()) previous_window_update_time_ = clock_->Now();
  const uint64_t threshold = WindowUpdateThreshold();
  // With a window of 32768 the threshold is 32768 / 2 + 1500 = 17884 bytes. The window must grow
  // before the update is sent, because the new offset is computed from its size.
  if (available < threshold) {
    MaybeIncreaseMaxWindowSize();
    UpdateReceiveWindowOffsetAndSendWindowUpdate(available);
    return;
  }
  // This holds for the single call that crosses 8192 bytes and gives the peer an early update. It
  // neither grows the window nor resets the update time, so it does not count as a sign of a fast
  // peer.
  if (consumed_before <= kFirstConsumedUpdate && bytes_consumed_ > kFirstConsumedUpdate) {
    UpdateReceiveWindowOffsetAndSendWindowUpdate(available);
    return;
  }
  KVT_LOG(0) << "Not sending WindowUpdate for " << LogLabel() << ", available window: " << available
             << " >= threshold: " << threshold;
}

void FlowController::MaybeIncreaseMaxWindowSize() {
  const Time now = clock_->Now();
  const Time previous = previous_window_update_time_;
  // Stored before the early returns, so the next interval is measured from this update even when
  // the window does not grow.
  previous_window_update_time_ = now;
  if (!previous.IsInitialized() || !auto_tune_ || visitor_ == nullptr) return;
  const Delta since = now - previous;
  const Delta rtt = visitor_->LinkRtt();
  // An RTT below one millisecond cannot scale the window: the factor divides by whole milliseconds.
  if (rtt.ToMilliseconds() <= 0 || since >= rtt * 2) return;
  // The factor runs from 4 for updates in immediate succession, through 3 at one RTT, down towards
  // 2 at two RTTs. With an RTT of 100 ms and 150 ms since the last update it is 3 - 50 / 100 =
  // 2.5, so 65536 bytes become 163840.
  const double factor =
      3.0 - static_cast<double>((since - rtt).ToMilliseconds()) / static_cast<double>(rtt.ToMilliseconds());
  const double grown = std::min(static_cast<double>(receive_window_size_limit_),
                                static_cast<double>(receive_window_size_) * factor);
  const uint32_t new_size = static_cast<uint32_t>(grown);
  // If the limit was lowered below the current size, the window keeps its size instead of
  // shrinking.
  if (new_size > receive_window_size_) {
    receive_window_size_ = new_size;
    KVT_LOG(0) << "New max window increase for " << LogLabel() << " after " << since.ToMilliseconds()
               << "ms, and RTT is " << rtt.ToMilliseconds() << "ms. max wndw: " << receive_window_size_;
  } else {
    KVT_LOG(1) << "Max window at limit for " << LogLabel() << " after " << since.ToMilliseconds()
               << "ms, and RTT is " << rtt.ToMilliseconds() << "ms. Limit size: " << receive_window_size_;
  }
}

void FlowController::UpdateReceiveWindowOffsetAndSendWindowUpdate(uint64_t) {
  // The offset becomes bytes consumed + window size; it never moves back.
  receive_window_offset_ = std::max(receive_window_offset_, bytes_consumed_ + receive_window_size_);
  SendWindowUpdate();
}

void FlowController::SendWindowUpdate() {
  // Without a visitor the offset has still moved, but no update is sent for it.
  if (visitor_ != nullptr) visitor_->SendWindowUpdate(stream_id_, receive_window_offset_);
}

bool FlowController::FlowControlViolation() const {
  // Data ending exactly at the granted offset is still allowed.
  if (highest_received_offset_ <= receive_window_offset_) return false;
  KVT_LOG(3) << "Flow control violation on " << LogLabel() << ", receive window offset: " << receive_window_offset_
             << ", highest received byte offset: " << highest_received_offset_;
  return true;
}

bool FlowController::ShouldSendBlocked() {
  // Remembering the offset limits the report to one per grant; a larger offset from the peer arms
  // it again. The initial value 0 cannot match, since the send offset starts at kMinimumWindow or
  // more.
  if (send_window_offset_ > bytes_sent_ || last_blocked_send_window_offset_ == send_window_offset_) return false;
  KVT_LOG(0) << LogLabel() << " is flow control blocked. "
             << "Send window: " << SendWindowSize() << ", bytes sent: " << bytes_sent_
             << ", send window offset: " << send_window_offset_;
  last_blocked_send_window_offset_ = send_window_offset_;
  return true;
}

void FlowController::EnsureWindowAtLeast(uint32_t size) {
  if (receive_window_size_limit_ >= size) return;
  receive_window_size_ = static_cast<uint32_t>(
      std::min<uint64_t>(receive_window_size_limit_, uint64_t{2} * receive_window_size_));
  UpdateReceiveWindowOffsetAndSendWindowUpdate(
      receive_window_offset_ > bytes_consumed_ ? receive_window_offset_ - bytes_consumed_ : 0);
}

void FlowController::IncreaseWindowSize(float factor) {
  const double grown = static_cast<double>(receive_window_size_) * static_cast<double>(factor);
  // Only the size changes here; the peer gets the extra room with the next window update.
  receive_window_size_ =
      static_cast<uint32_t>(std::clamp(grown, 0.0, static_cast<double>(receive_window_size_limit_)));
}

void FlowController::UpdateReceiveWindowSize(uint64_t size) {
  // Size and offset differ once an update has moved the offset past the consumed bytes.
  // Overwriting the offset then could take back room the peer was already granted.
  if (receive_window_size_ != receive_window_offset_) {
    KVT_LOG(3) << "receive_window_size_:" << size << " != receive_window_offset:" << receive_window_offset_;
    return;
  }
  receive_window_size_ = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
  receive_window_offset_ = receive_window_size_;
}

std::string FlowController::LogLabel() const {
  return is_connection_ ? std::string("connection") : "stream " + std::to_string(stream_id_);
}

}  // namespace quaro::kvt
