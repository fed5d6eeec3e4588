// The access point as the rest of the system uses it: makes access-point clients and takes the
// addresses, ports, link type and transport settings that every client shares. Made by
// CreateAccessPointManager; used on the event-loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/access_point/access_point_client.h"
#include "transport/access_point/access_point_client_callback.h"
#include "transport/access_point/access_point_types.h"

namespace quaro::access_point {

class IAccessPointManager {
 public:
  virtual ~IAccessPointManager() = default;
  // A new client reporting to |callback|, with |app_id| and |requester_id| as the defaults of its
  // requests; a |connection_number| other than -1 tags its log lines. The caller releases it with
  // Destroy(); it may outlive the manager (and then sends nothing).
  virtual IAccessPointClient* CreateApClient(IAccessPointClientCallback* callback, const std::string& app_id,
                                             const std::string& requester_id, int connection_number) = 0;
  // Replaces the embedded list of |type| with the IPv4 and IPv6 texts of |servers|.
  virtual void AppendServerList(const std::vector<std::string>& servers, AccessPointServerType type) = 0;
  // Replaces the resolved addresses of |host| for |type| with |servers|; waiting clients of the
  // TLS and kvt types are told when this changed anything.
  virtual void SetDnsResult(const std::string& host, const std::vector<std::string>& servers,
                            AccessPointServerType type) = 0;
  // Replaces the ports of |type| on both stacks with |ports|.
  virtual void CustomizePorts(const std::vector<uint16_t>& ports, AccessPointServerType type) = 0;
  // Links of later attempts use the server types of |type|.
  virtual void SetApLinkType(ApLinkType type) = 0;
  // Long connections without requests are recycled after |ms| milliseconds.
  virtual void SetLongConnectionIdleTimeout(uint32_t ms) = 0;
  // With |enable|, the UDP-kind part of each request goes over long connections.
  virtual void EnableLongConnection(bool enable) = 0;
  // Sets the aggressive-selection switch of every collection of the manager's table.
  virtual void EnableAggressiveSelection(bool enable) = 0;
  // Sets the embedded-address switch of every collection of the manager's table.
  virtual void EnableEmbeddedIp(bool enable) = 0;
  // Transports made afterwards skip certificate checks when |ignore|.
  virtual void SetIgnoreCertificate(bool ignore) = 0;
  // Transports made afterwards send |sni| in their handshakes.
  virtual void SetSni(const std::string& sni) = 0;
  // TLS transports made afterwards check the server certificate against |domain| (when not empty).
  virtual void SetTlsVerifyDomain(const std::string& domain) = 0;
};

}  // namespace quaro::access_point
