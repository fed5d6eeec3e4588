// The datagram sink of one path: the sent-packet manager hands it every serialized datagram with
// the datagram's packet options. The connection's packet writer implements it over the network,
// for one (local, remote) address pair, and clones it for further paths.
#pragma once

#include <memory>

#include "kvt/base/network_address.h"
#include "kvt/protocol/frame_header.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

class PacketWriterInterface {
 public:
  virtual ~PacketWriterInterface() = default;
  // Sends the datagram |datagram| with |options|; false when it could not be handed on.
  virtual bool Write(memory::MemSliceSpan&& datagram, PacketOptions options) = 0;
  // The peer's address datagrams go to.
  virtual const NetworkAddress& remote() const = 0;
  // The local address datagrams leave from; empty when not known.
  virtual const NetworkAddress& local() const = 0;
  // Sends later datagrams to |remote| (the peer migrated).
  virtual void UpdateRemoteAddress(const NetworkAddress& remote) = 0;
  // Returns a writer on the same network for the pair (|local|, |remote|), owned by the caller.
  virtual std::unique_ptr<PacketWriterInterface> Clone(const NetworkAddress& local,
                                                       const NetworkAddress& remote) const = 0;
};

}  // namespace quaro::kvt
