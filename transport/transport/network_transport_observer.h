// The observer of one transport: hears of the connect outcome, errors, received bytes and the end
// of a refused-send state, on the delegate's loop thread. It must stay valid until the transport
// is destroyed or the observer is replaced.
#pragma once

#include <cstddef>

#include "transport/transport/transport_types.h"

namespace quaro::transport {

class INetworkTransport;

class INetworkTransportObserver {
 public:
  virtual ~INetworkTransportObserver() = default;
  // |transport| connected (|ok|) or failed to.
  virtual void OnConnect(INetworkTransport* transport, bool ok) = 0;
  // |transport| failed with |error|.
  virtual void OnError(INetworkTransport* transport, TransportErrorType error) = 0;
  // |length| bytes of |data| arrived on |transport|; returns the bytes consumed.
  virtual int OnData(INetworkTransport* transport, const char* data, size_t length) = 0;
  // |transport| can take data again after a refused send.
  virtual void OnCanWrite(INetworkTransport*) {}
};

}  // namespace quaro::transport
