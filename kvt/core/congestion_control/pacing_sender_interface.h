// What the sent-packet manager asks of a path's pacer before every packet: how long until the
// next packet may leave. The path's pacing sender implements it over its congestion sender.
#pragma once

#include <cstdint>

#include "transport/time/time.h"

namespace quaro::kvt {

class PacingSenderInterface {
 public:
  virtual ~PacingSenderInterface() = default;
  // Returns how long a packet must wait at |now| with |bytes_in_flight| in flight: 0 to send now,
  // infinite while the congestion window is full. |retransmittable| tells whether the packet
  // carries retransmittable frames.
  virtual time::Time::Delta TimeUntilSend(time::Time now, uint32_t bytes_in_flight, bool retransmittable) = 0;
};

}  // namespace quaro::kvt
