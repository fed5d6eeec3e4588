// The datagram sink of one path: the sent-packet manager hands it every serialized datagram with
// the datagram's packet options. The connection's packet writer implements it over the network.
#pragma once

#include "kvt/base/network_address.h"
#include "kvt/protocol/frame_header.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

class PacketWriterInterface {
 public:
  virtual ~PacketWriterInterface() = default;
  // Sends the datagram |datagram| with |options|; false when it could not be handed on.
  virtual bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) = 0;
  // Sends later datagrams to |remote| (the peer migrated).
  virtual void UpdateRemoteAddress(const NetworkAddress& remote) = 0;
};

}  // namespace quaro::kvt
