// An observer that receives whole transport packets: its OnData cuts one packet from the front of
// the bytes and hands it to OnPacket with its server type and uri. Used by the access-point code
// and the UDP connection test.
#pragma once

#include <cstdint>

#include "transport/commons/unpacker.h"
#include "transport/transport/network_transport_observer.h"

namespace quaro::transport {

class INetworkPacketObserver : public INetworkTransportObserver {
 public:
  // One packet from |transport|: |in| is positioned just after the length field (at the server type).
  virtual void OnPacket(INetworkTransport* transport, commons::unpacker& in, uint16_t server_type,
                        uint16_t uri) = 0;

  // Takes one packet from the front of (|data|, |length|): 0 while it is incomplete, all the bytes
  // for a length of 6 or less, else the packet's length after OnPacket.
  int OnData(INetworkTransport* transport, const char* data, size_t length) override;
  void OnCanWrite(INetworkTransport*) override {}
};

}  // namespace quaro::transport
