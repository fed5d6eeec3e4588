// The datagram sink of one path: the sent-packet manager hands it every serialized datagram with
// the datagram's packet options. The connection's packet writer (PacketWriterImpl) implements it
// over the network, with the address pair it sends between and an optional disguise header; the
// connection clones it for further paths. The address and cloning operations have defaults for
// sinks that only take datagrams.
#pragma once

#include <memory>

#include "kvt/base/network_address.h"
#include "kvt/protocol/frame_header.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

class ForgedProtocolSerializer;

class PacketWriterInterface {
 public:
  virtual ~PacketWriterInterface() = default;
  // Sends the datagram |datagram| with |options|; false when it could not be handed on.
  virtual bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) = 0;
  // Returns the address datagrams go to.
  virtual const NetworkAddress& remote() const { return EmptyAddress(); }
  // Returns the address datagrams leave from; empty when the network picks it.
  virtual const NetworkAddress& local() const { return EmptyAddress(); }
  // Returns whether the writer cannot take datagrams for now (never, for the network's writer).
  virtual bool IsWriteBlocked() const { return false; }
  // Sends later datagrams to |remote| (the peer migrated).
  virtual void UpdateRemoteAddress(const NetworkAddress& remote) = 0;
  // Returns a writer on the same network for |local| and |remote| with the same disguise header;
  // null for sinks that cannot be cloned.
  virtual std::unique_ptr<PacketWriterInterface> Clone(const NetworkAddress& /*local*/,
                                                       const NetworkAddress& /*remote*/) const {
    return nullptr;
  }
  // Puts |serializer|'s header (not owned; null for none) in front of every later datagram.
  virtual void SetForgedProtocolSerializer(ForgedProtocolSerializer* /*serializer*/) {}

 private:
  static const NetworkAddress& EmptyAddress() {
    static const NetworkAddress* empty = new NetworkAddress();
    return *empty;
  }
};

}  // namespace quaro::kvt
