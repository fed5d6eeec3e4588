// What acknowledgement and reordering need of a path's record of received packets: which packets
// arrived, the largest of them, and when each arrived. The path's incoming packet stream
// implements it.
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
  // Returns the largest packet number received; uninitialised before the first packet.
  virtual PacketNumber largest_received() const = 0;
  // Returns whether |packet_number| was received (and is still recorded).
  virtual bool IsReceived(PacketNumber packet_number) const = 0;
};

}  // namespace quaro::kvt
