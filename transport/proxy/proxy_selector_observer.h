// Told by a proxy-server selector of every proxy server it chooses. Implemented by the cloud-proxy
// managers.
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/ip.h"

namespace quaro::transport {

class IProxySelectorObserver {
 public:
  virtual ~IProxySelectorObserver() = default;
  // |server| was chosen; |wan_ip| is the requester's public address as the access point saw it,
  // |ticket| and |vid| come from the answer that named the server (empty and 0 for configured ones).
  virtual void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& wan_ip,
                                     const std::string& ticket, uint32_t vid) = 0;
};

}  // namespace quaro::transport
