// The listener of a UDP server transport: told its bound port, asked to accept each new source,
// and handed the per-peer transport made for an accepted source.
#pragma once

#include <cstdint>
#include <string>

#include "transport/transport/network_transport.h"

namespace quaro::transport {

class INetworkTransportObserver;

class INetworkTransportServerListener {
 public:
  virtual ~INetworkTransportServerListener() = default;
  // The server is bound to local |port|.
  virtual void OnLocalPort(uint16_t port) = 0;
  // A datagram (|data|, |length|) from the new source |from|: the observer for its transport, or
  // null to refuse it.
  virtual INetworkTransportObserver* OnAccept(const commons::ip::sockaddr_t& from, const char* data,
                                              size_t length) = 0;
  // Hands over |transport|, made for an accepted source, with the |first_datagram| that opened it.
  virtual void OnAccepted(NetworkTransportPtr transport, const std::string& first_datagram) = 0;
};

}  // namespace quaro::transport
