// A GenericRequest as the access-point client hands it to its connection layer: the wire fields
// plus how many servers to ask on each link, the link type, transport flags, the client's log
// prefix and, for a client with designated servers, the servers to use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/access_point/generic_request.h"
#include "transport/access_point/server_collections.h"

namespace quaro::access_point {

class ConnectionRequest : public protocol::GenericRequest {
 public:
  ConnectionRequest() = default;
  // Copies the wire part (bodies included), the flags and the prefix, and shares |servers|.
  ConnectionRequest(const ConnectionRequest& other) = default;
  ConnectionRequest& operator=(const ConnectionRequest& other) = default;
  ~ConnectionRequest() override = default;

  // How many servers to ask over the UDP-kind link in this attempt.
  int32_t udpLinkCount = 0;
  // How many servers to ask over the TCP-kind link in this attempt.
  int32_t tcpLinkCount = 0;
  // The ApLinkType of this request; -1 follows the connection layer's setting.
  int32_t apLinkType = -1;
  // The direct flag of every transport made for it; also lifts the IPv4-only rule of proxy mode.
  bool direct = false;
  // Skip certificate checks on its transports (added to the manager-wide setting).
  bool ignoreCertificate = false;
  // The client's log prefix.
  std::string logPrefix;
  // Servers to use instead of the manager's; set, the request goes over short connections only.
  std::shared_ptr<ServerCollectionMap> servers;
};

}  // namespace quaro::access_point
