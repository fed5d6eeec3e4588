// What the TCP cloud-proxy client tells the owner of a channel (the transport carried in it), the
// two channel kinds, and the handle a route of the client's books keeps on such an owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quaro::transport {

enum ChannelType : int {
  kUdpChannel = 0,
  kTcpChannel = 1,
};

class IProxyObserver {
 public:
  virtual ~IProxyObserver() = default;
  // The channel opened on link |linkId|.
  virtual void OnChannelCreated(uint16_t linkId) = 0;
  // The proxy refused or closed the channel.
  virtual void OnChannelClosed() = 0;
  // The proxy connection logged in.
  virtual void OnProxyConnected() = 0;
  // The proxy connection was lost; the channel is gone.
  virtual void OnProxyDisconnected() = 0;
  // |length| bytes of |data| arrived on the channel.
  virtual void OnProxyData(const char* data, size_t length) = 0;
  // The proxy client is being destroyed; it must not be called any more.
  virtual void OnProxyDestroyed() = 0;
};

// One route's handle on its channel owner (not owned), with the link the route uses.
struct ObserverWrapper {
  IProxyObserver* observer = nullptr;
  uint16_t linkId = 0;
};

}  // namespace quaro::transport
