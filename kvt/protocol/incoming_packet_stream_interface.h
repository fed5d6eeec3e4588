// What the acknowledgement frame needs of a path's record of received packets: when a packet
// arrived. The path's incoming packet stream implements it.
#pragma once

#include <optional>

#include "kvt/base/packet_number.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class IncomingPacketStreamInterface {
 public:
  virtual ~IncomingPacketStreamInterface() = default;
  // Returns when |packet_number| was received, absent when that is not (or no longer) recorded.
  virtual std::optional<time::Time> GetReceiveTime(PacketNumber packet_number) const = 0;
};

}  // namespace quaro::kvt
