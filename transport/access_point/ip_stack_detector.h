// What the access-point connection layer asks of IP-stack detection: which stacks to use now, and
// the hooks through which answers feed the detection. IpStackSelectorImpl implements it; an
// IIpStackObserver hears the settled result.
#pragma once

#include <cstdint>
#include <string>

#include "transport/commons/ip.h"

namespace quaro::access_point {

// A settled detection.
struct IpStackResult {
  // Mask of the stacks that answered: 1 IPv4, plus 2 IPv6.
  uint32_t availableStacks = 0;
  // The preferred stack when the result was made.
  uint32_t preference = 0;
  // The dual-stack test's answer when the result was made.
  bool dualStackHint = false;
  // IPv6 text of the NAT64 prefix followed by 0.0.0.0; empty without a prefix.
  std::string nat64PrefixAddress;
};

class IIpStackDetector {
 public:
  // The stack mask (1 IPv4, 2 IPv6, 3 both) to use now; may start the detection timers.
  virtual uint32_t GetAvailableStacks() = 0;
  // |server| answered and saw the public address |wan_ip|.
  virtual void OnServerReachable(const commons::ip::sockaddr_t& server, const std::string& wan_ip) = 0;
  // True while detection goes on and |server| belongs to the preferred stack.
  virtual bool KeepDetecting(const commons::ip::sockaddr_t& server) = 0;
  // True when the public address |wan_ip| belongs to the preferred stack.
  virtual bool IsPreferredIpStack(const std::string& wan_ip) = 0;
  virtual ~IIpStackDetector() = default;
};

class IIpStackObserver {
 public:
  virtual ~IIpStackObserver() = default;
  // Detection settled on |result|.
  virtual void OnIpStackResult(const IpStackResult& result) = 0;
};

}  // namespace quaro::access_point
