// What the sent-packet manager needs of the connection's control-frame manager to piggyback
// pending control frames on outgoing data packets.
#pragma once

#include <cstdint>

#include "kvt/protocol/control_frame.h"

namespace quaro::kvt {

class ControlFrameManagerInterface {
 public:
  virtual ~ControlFrameManagerInterface() = default;
  // Whether control frames wait to be sent or re-sent.
  virtual bool WillingToWrite() const = 0;
  // Takes the next waiting control frame, which is counted as sent.
  virtual ControlFrame GetNextFrameForPiggybacking() = 0;
  // The serialized size of the frame GetNextFrameForPiggybacking would take now, left in place;
  // a frame too large for the room of a packet then waits for another.
  virtual uint32_t NextFrameSizeForPiggybacking() const = 0;
};

}  // namespace quaro::kvt
