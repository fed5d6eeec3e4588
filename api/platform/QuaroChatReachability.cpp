#include "api/platform/QuaroChatReachability.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

namespace quaro {
namespace {

std::string readWholeFile(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  if (file) text << file.rdbuf();
  return text.str();
}

}  // namespace

bool QuaroChatReachability::hasDefaultRouteIPv4(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refs, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
    if (name != "lo" && destination == "00000000" && mask == "00000000") return true;
  }
  return false;
}

bool QuaroChatReachability::hasDefaultRouteIPv6(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, name;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >>
          name)) {
      continue;
    }
    if (name != "lo" && prefix == "00" && destination == std::string(32, '0')) return true;
  }
  return false;
}

QuaroChatReachability::NetworkStatus QuaroChatReachability::currentReachabilityStatus() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return NotReachable;
  bool hasAddress = false;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) hasAddress = true;
  }
  freeifaddrs(list);
  if (!hasAddress) return NotReachable;
  // The calling thread's own view: a thread may live in another network namespace than the
  // process's first thread.
  const bool route = hasDefaultRouteIPv4(readWholeFile("/proc/thread-self/net/route")) ||
                     hasDefaultRouteIPv6(readWholeFile("/proc/thread-self/net/ipv6_route"));
  return route ? ReachableViaWiFi : NotReachable;
}

int QuaroChatReachability::translateNetworkType(uint32_t status) {
  switch (status) {
    case NotReachable:
      return 0;
    case ReachableViaWiFi:
      return 2;
    default:
      return 3;
  }
}

}  // namespace quaro
