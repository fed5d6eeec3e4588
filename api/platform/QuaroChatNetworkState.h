#pragma once
// What this machine's interfaces and routing tables say about reaching an address, in the
// reachability flags of the public monitors (QuaroChatReachability). Linux has no flag for a
// connection that must first be set up, nor a cellular radio: only the reachable, local-address and
// direct bits are ever set.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quaro {

class QuaroChatNetworkState {
 public:
  // Whether the machine can reach the internet: a network interface other than loopback is up,
  // has an address, and a default route exists (in the calling thread's network namespace).
  static bool hasInternetRoute();
  // The flags for |address| (IPv4 or IPv6): the zero address stands for the internet connection
  // (reachable when hasInternetRoute()); another address is reachable when the kernel finds a
  // route to it, local when an interface that is up holds it, direct when it lies in the network
  // of such an interface. Nothing when the family is neither or no socket can be made.
  static std::optional<uint32_t> flagsForAddress(const sockaddr_storage& address);
  // The flags of the first address of |hostName| that is reachable (resolved now); 0 when the
  // name does not resolve or none of its addresses is reachable.
  static std::optional<uint32_t> flagsForHostName(const std::string& hostName);
  // The core's network type for a network status: 0 none, 2 for a non-cellular route, 3 for cellular.
  static int translateNetworkType(uint32_t status);
  // Whether the routing table text |text| (/proc/net/route form) holds a default route through
  // an interface other than loopback.
  static bool hasDefaultRouteIPv4(const std::string& text);
  // The same for the IPv6 table text (/proc/net/ipv6_route form).
  static bool hasDefaultRouteIPv6(const std::string& text);
};

}  // namespace quaro
