// The access-point environment a proxy-server selector hands to the platform before it asks an
// access point: the access-point domains, addresses and ports it starts from, and the transport
// helper. What the platform does with it is its own affair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quaro::transport {

class INetworkTransportHelper;

struct SdkEnvironment {
  std::vector<std::string> apDomainList;
  std::vector<std::string> apTlsDomainList;
  // Not filled by this system.
  std::vector<std::string> apExtraDomainList;
  std::vector<std::string> apDefaultIpList;
  std::vector<std::string> apTlsDefaultIpList;
  std::vector<uint16_t> apDefaultPorts;
  std::vector<uint16_t> apKvtDefaultPorts;
  std::vector<uint16_t> apTlsDefaultPorts;
  std::vector<std::string> specificApList;
  uint16_t specificApPort = 0;
  INetworkTransportHelper* transportHelper = nullptr;
};

}  // namespace quaro::transport
