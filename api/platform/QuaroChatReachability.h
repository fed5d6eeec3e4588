#pragma once
// Whether this machine can reach the internet: a network interface other than loopback is up,
// has an address, and a default route exists. The status numbers are the client's network
// statuses (0 not reachable, 2 reachable over a non-cellular route); Linux reports no cellular
// radio, so the cellular statuses 1 and 3 to 5 never occur.
#include <cstdint>
#include <string>

namespace quaro {

class QuaroChatReachability {
 public:
  enum NetworkStatus : uint32_t {
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
    ReachableVia2G = 3,
    ReachableVia3G = 4,
    ReachableVia4G = 5,
  };

  // The status of the machine now.
  static NetworkStatus currentReachabilityStatus();
  // The core's network type for |status|: 0 none, 2 for a non-cellular route, 3 for cellular.
  static int translateNetworkType(uint32_t status);
  // Whether the routing table text |text| (/proc/net/route form) holds a default route through
  // an interface other than loopback.
  static bool hasDefaultRouteIPv4(const std::string& text);
  // The same for the IPv6 table text (/proc/net/ipv6_route form).
  static bool hasDefaultRouteIPv6(const std::string& text);
};

}  // namespace quaro
