// What recovery needs of one path's history of sent packets: the in-flight totals, each packet's
// state and send time, and the next empty data packet to fill. The path's outgoing packet stream
// implements it; loss detection, the retransmission manager and the sent-packet manager read it.
#pragma once

#include <cstdint>

#include "kvt/base/packet_number.h"
#include "kvt/core/congestion_control/unacked_packet_map_interface.h"
#include "kvt/protocol/data_packet.h"
#include "transport/time/time.h"

namespace quaro::kvt {

class OutgoingPacketStreamInterface : public UnackedPacketMapInterface {
 public:
  // The record of one sent packet.
  struct PacketTransmissionInfo {
    enum State : uint8_t { kInFlight = 0, kLost = 1, kAcked = 2, kNotTracked = 3 };
    State state = kNotTracked;
    time::Time sent_time;
  };

  // The number of the last packet sent; uninitialised before the first.
  virtual PacketNumber last_sent_packet_number() const = 0;
  // When the last retransmittable packet was sent; 0 before the first.
  virtual time::Time last_retransmittable_sent_time() const = 0;
  // The record of packet |number|; null when the history does not (or no longer) hold it.
  virtual const PacketTransmissionInfo* GetTransmissionInfo(PacketNumber number) const = 0;
  // Appends a record for the next packet and returns its empty packet (of the path's packet
  // size) to fill. The packet stays valid until the next call; the caller writes or abandons it
  // before asking for another.
  virtual DataPacket* GetNextDataPacket() = 0;
  // Number |number| was passed over at |now| and never goes out: the history records it as sent
  // and not tracked, before the packet under construction. A history without slots ignores it.
  virtual void OnPacketNumberPassedOver(PacketNumber /*number*/, time::Time /*now*/) {}
};

}  // namespace quaro::kvt
