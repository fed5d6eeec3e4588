// Holds exactly one frame of any kind: pre-serialized ACK bytes (kind 0), a stream, ping, close,
// congestion-feedback, control or path-event frame. The sent-packet manager queues frames in
// these while it cannot send.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "kvt/base/kvt_types.h"
#include "kvt/protocol/ack_frame.h"
#include "kvt/protocol/close_frame.h"
#include "kvt/protocol/congestion_feedback_frame.h"
#include "kvt/protocol/control_frame.h"
#include "kvt/protocol/path_event_frame.h"
#include "kvt/protocol/ping_frame.h"
#include "kvt/protocol/stream_frame.h"

namespace quaro::kvt {

class Frame {
 public:
  using PreSerializedAck = AckFrame::SerializedBytes;
  using Holder = std::variant<PreSerializedAck, StreamFrame, PingFrame, CloseFrame, CongestionFeedbackFrame,
                              ControlFrame, PathEventFrame>;

  explicit Frame(PreSerializedAck ack) : type_(FrameType::kAckFrame), frame_(std::move(ack)) {}
  explicit Frame(StreamFrame frame) : type_(FrameType::kStreamFrame), frame_(std::move(frame)) {}
  explicit Frame(PingFrame frame) : type_(FrameType::kPingFrame), frame_(frame) {}
  explicit Frame(CloseFrame frame) : type_(FrameType::kCloseFrame), frame_(std::move(frame)) {}
  explicit Frame(CongestionFeedbackFrame frame)
      : type_(FrameType::kCongestionFeedbackFrame), frame_(std::move(frame)) {}
  explicit Frame(ControlFrame frame) : type_(FrameType::kControlFrame), frame_(std::move(frame)) {}
  explicit Frame(PathEventFrame frame) : type_(FrameType::kPathEventFrame), frame_(std::move(frame)) {}

  FrameType type() const { return type_; }
  Holder& frame() { return frame_; }
  const Holder& frame() const { return frame_; }

 private:
  FrameType type_;
  Holder frame_;
};

}  // namespace quaro::kvt
