// How a cloud-proxy manager gets proxy servers: configured outright, or allocated by an access
// point. ApProxySelector implements it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/commons/ip.h"
#include "transport/proxy/proxy_selector_observer.h"

namespace quaro::transport {

class IProxySelector {
 public:
  virtual ~IProxySelector() = default;
  // Chosen servers go to |observer| (not owned; may be null).
  virtual void SetObserver(IProxySelectorObserver* observer) = 0;
  // Each replaces its list with |list| when it is not empty.
  virtual void InitializeApDomainList(const std::vector<std::string>& list) = 0;
  virtual void InitializeApTlsDomainList(const std::vector<std::string>& list) = 0;
  virtual void InitializeApDefaultIpList(const std::vector<std::string>& list) = 0;
  virtual void InitializeApTlsDefaultIpList(const std::vector<std::string>& list) = 0;
  virtual void InitializeApDefaultPorts(const std::vector<uint16_t>& ports) = 0;
  virtual void InitializeApKvtDefaultPorts(const std::vector<uint16_t>& ports) = 0;
  virtual void InitializeApTlsDefaultPorts(const std::vector<uint16_t>& ports) = 0;
  // The access points the configuration names, at |port|.
  virtual void SetSpecificApList(const std::vector<std::string>& list, uint16_t port) = 0;
  // Proxy servers the configuration names; they are handed out in turn instead of asking.
  virtual void SetSpecificProxyServers(const std::vector<commons::ip::sockaddr_t>& servers) = 0;
  // Asks for one server as |request_id| with |token| and |request_value| for |requester_id|, with
  // detail key 506 when |add_key_506|; the server reaches the observer now or later.
  virtual void SelectProxyServer(const std::string& request_id, const std::string& token, uint32_t request_value,
                                 const std::string& requester_id, bool add_key_506) = 0;
  // Ends a selection in progress.
  virtual void Stop() = 0;
};

}  // namespace quaro::transport
