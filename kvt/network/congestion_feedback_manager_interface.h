// What the sent-packet manager needs of a path's congestion-feedback manager to piggyback a
// feedback frame on an outgoing data packet when one is due.
#pragma once

#include <cstdint>

#include "kvt/protocol/congestion_feedback_frame.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class CongestionFeedbackManagerInterface {
 public:
  virtual ~CongestionFeedbackManagerInterface() = default;
  // Whether a feedback frame is due at |now|, counting |lateness| of grace.
  virtual bool IsTimeToSendCongestionFeedback(time::Time now, time::Time::Delta lateness) const = 0;
  // The largest size the next feedback frame can take.
  virtual uint64_t PredictSerializedSizeAtMost() const = 0;
  // Composes the feedback frame of |now|, which is counted as sent.
  virtual CongestionFeedbackFrame ComposeCongestionFeedbackFrame(time::Time now) = 0;
};

}  // namespace quaro::kvt
