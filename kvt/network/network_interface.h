// How the kvt engine sends datagrams to an address pair and learns of received ones. The
// transport library's binding implements it over its UDP transports; tests implement it over an
// in-memory link. The session builders receive its events.
#pragma once

#include "kvt/base/network_address.h"
#include "kvt/protocol/frame_header.h"
#include "transport/memory/mem_slice_span.h"

namespace quaro::kvt {

class NetworkInterface {
 public:
  // Receives the datagrams of a network.
  class EventCallback {
   public:
    virtual ~EventCallback() = default;
    // Called with every |datagram| that arrived at |local| from |remote| on |network|.
    virtual void OnPacketReceived(NetworkInterface* network, const NetworkAddress& local,
                                  const NetworkAddress& remote, const memory::MemSliceSpan& datagram) = 0;
    // Called with every |datagram| that |network| sent from |local| to |remote|.
    virtual void OnPacketSent(NetworkInterface* network, const NetworkAddress& local, const NetworkAddress& remote,
                              const memory::MemSliceSpan& datagram) = 0;
    // Called when |network| can take datagrams again.
    virtual void OnWriteReady(NetworkInterface* /*network*/) {}
  };

  virtual ~NetworkInterface() = default;

  // Makes |callback| (not owned; null to unregister) the receiver of this network's events.
  virtual void RegisterEventCallback(EventCallback* callback) = 0;
  // Sends |datagram| from |from| to |to|; false when it could not be handed to a socket.
  virtual bool SendBuffer(const NetworkAddress& from, const NetworkAddress& to,
                          const memory::MemSliceSpan& datagram) = 0;
  // Sends |datagram| to |to| from whichever local address serves it; false when none took it.
  virtual bool SendBuffer(const NetworkAddress& to, const memory::MemSliceSpan& datagram) = 0;
  // Sends |datagram| from |from| to |to| with |options|; by default the options are ignored.
  virtual bool SendBufferWithOpt(const NetworkAddress& from, const NetworkAddress& to,
                                 const memory::MemSliceSpan& datagram, PacketOptions /*options*/) {
    return SendBuffer(from, to, datagram);
  }
  // Sends |datagram| to |to| with |options|; by default the options are ignored.
  virtual bool SendBufferWithOpt(const NetworkAddress& to, const memory::MemSliceSpan& datagram,
                                 PacketOptions /*options*/) {
    return SendBuffer(to, datagram);
  }
};

}  // namespace quaro::kvt
