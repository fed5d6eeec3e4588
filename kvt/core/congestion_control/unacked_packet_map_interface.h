// The congestion senders' read-only view of one path's in-flight packets. The path's outgoing
// packet stream implements it.
#pragma once

#include <cstdint>

#include "kvt/base/packet_number.h"

namespace quaro::kvt {

class UnackedPacketMapInterface {
 public:
  virtual ~UnackedPacketMapInterface() = default;
  // The bytes of the retransmittable packets still in flight.
  virtual uint32_t bytes_in_flight() const = 0;
  // The oldest packet still in flight; uninitialised when none is.
  virtual PacketNumber GetLeastUnacked() const = 0;
  // The oldest packet the path still keeps a record of; uninitialised when none.
  virtual PacketNumber GetLeastValidPacketNumber() const = 0;
  // The largest packet acknowledged (or declared lost); uninitialised before the first.
  virtual PacketNumber largest_acked() const = 0;
};

}  // namespace quaro::kvt
