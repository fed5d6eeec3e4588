// Something that answers handshake datagrams for one demultiplexing key: a connection under
// handshake, or the builder's processor that answers late handshake packets of an established
// connection.
#pragma once

#include "kvt/base/network_address.h"
#include "kvt/network/network_interface.h"
#include "kvt/protocol/initial_packet.h"

namespace quaro::kvt {

class InitialPacketProcessor {
 public:
  virtual ~InitialPacketProcessor() = default;
  // Processes |packet|, received on |network| at |local| from |remote|; the meaning of the
  // result is the implementer's (see each).
  virtual bool ProcessInitialPacket(NetworkInterface* network, const NetworkAddress& local,
                                    const NetworkAddress& remote, const InitialPacket& packet) = 0;
};

}  // namespace quaro::kvt
