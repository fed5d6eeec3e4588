// The TCP cloud-proxy client as the transports carried in it see it: open and close a channel,
// send datagrams or stream bytes on a link, and a few facts about the proxy connection.
// Implemented by ProxyClientTcp; used by TransportWithTcpProxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/commons/ip.h"
#include "transport/proxy/proxy_observer.h"

namespace quaro::transport {

class IProxyClientTcp {
 public:
  // Opens a channel of |type| to |remote| for |observer|; the outcome comes later through the
  // observer (never inside this call). False when it cannot be requested.
  virtual bool CreateChannel(IProxyObserver* observer, ChannelType type, const commons::ip::sockaddr_t& remote) = 0;
  // Closes |observer|'s channel of |type| (releasing its link when it was the last route).
  virtual bool CloseChannel(ChannelType type, IProxyObserver* observer) = 0;
  // Sends |len| bytes of |data| as one datagram to |remote| on link |link_id|: 0 when sent, -3 while
  // the proxy is not logged in, -2 for empty data, a non-IPv4 peer or an oversized datagram.
  virtual int SendUdpBuffer(uint16_t link_id, const commons::ip::sockaddr_t& remote, const char* data,
                            size_t len) = 0;
  // Sends |len| stream bytes of |data| on link |link_id|; results as SendUdpBuffer.
  virtual int SendTcpBuffer(uint16_t link_id, const char* data, size_t len) = 0;
  // The proxy connection's socket, or -1.
  virtual int SocketFd() const = 0;
  // Milliseconds of the last data send attempt.
  virtual uint64_t LastTransportSendTs() const = 0;
  // The public address the proxy reported at login.
  virtual std::string getWanIp() const = 0;

 protected:
  ~IProxyClientTcp() = default;
};

// What a proxy client tells the proxy manager that made it.
class IProxyClientVisitor {
 public:
  virtual ~IProxyClientVisitor() = default;
  // The client logged in.
  virtual void OnConnected() = 0;
  // The client lost (or never reached) its proxy; it does not reconnect by itself.
  virtual void OnDisconnected() = 0;
};

}  // namespace quaro::transport
