// The interfaces around the UDP link allocator: a user of a link (IUdpLinkObserver, the UDP
// transport), the visitor told of every datagram received (the automatic fallback), and the
// notice of link ports allocated and released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "transport/commons/ip.h"

namespace quaro::transport {

class IUdpLinkObserver {
 public:
  virtual ~IUdpLinkObserver() = default;
  // A datagram (|data|, |length|) from |from| for this user.
  virtual bool OnData(const commons::ip::sockaddr_t& from, const char* data, size_t length) = 0;
  // A datagram from the new source |from|: the observer that takes that source, or null.
  virtual IUdpLinkObserver* OnAccept(const commons::ip::sockaddr_t& from, const char* data, size_t length) = 0;
  // The link's socket failed.
  virtual void OnError() = 0;
};

class IUdpLinkAllocatorVisitor {
 public:
  virtual ~IUdpLinkAllocatorVisitor() = default;
  // Some UDP socket received a datagram.
  virtual void OnUdpDataReceived() = 0;
};

class IUdpLinkPortNotify {
 public:
  virtual ~IUdpLinkPortNotify() = default;
  // Links were bound to local |ports|.
  virtual void OnLinkPortsAllocated(const std::list<uint16_t>& ports) = 0;
  // The link on local |port| went away.
  virtual void OnLinkPortReleased(uint16_t port) = 0;
};

}  // namespace quaro::transport
