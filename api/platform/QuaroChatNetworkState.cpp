/*
 * Derives reachability flags from three kernel sources: the interface list, the routing tables
 * under /proc and a trial connect() of a datagram socket. flagsForHostName() resolves a name and
 * passes its addresses to flagsForAddress(), which sends the zero address to hasInternetRoute()
 * and others to the route lookup and then the interface comparison. No state is kept between
 * calls, so an answer holds for the moment and the calling thread's network namespace.
 */
#include "api/platform/QuaroChatNetworkState.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "quarochat/QuaroChatReachability.h"

namespace quaro {
namespace {

using quarochat::QuaroChatReachability;

// A file that cannot be opened gives an empty text, which the route parsers read as a table
// without a default route.
std::string readWholeFile(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  if (file) text << file.rdbuf();
  return text.str();
}

// The address bytes of |address| (4 or 16 of them), or nothing for another family.
std::optional<std::string> addressBytes(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof(v4->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof(v6->sin6_addr));
  }
  return std::nullopt;
}

// Whether the kernel has a route to |address|: a datagram socket connected to it (which sends
// nothing) makes the kernel look the route up.
std::optional<bool> hasRouteTo(const sockaddr_storage& address) {
  sockaddr_storage target = address;
  socklen_t length = sizeof(sockaddr_in);
  if (target.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    // Set in the local copy, so the caller's address keeps its zero port. A port that is already
    // set is left alone.
    if (v4->sin_port == 0) v4->sin_port = htons(9);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    if (v6->sin6_port == 0) v6->sin6_port = htons(9);
    length = sizeof(sockaddr_in6);
  }
  const int fd = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // No socket means the question could not be asked, which is kept apart from false, the answer
  // for a failed connect().
  if (fd < 0) return std::nullopt;
  const bool routed = connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0;
  close(fd);
  return routed;
}

// The local-address and direct bits of |bytes| (family |family|) from the interfaces that are up.
uint32_t interfaceFlags(int family, const std::string& bytes) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t flags = 0;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const auto own = addressBytes(entry->ifa_addr);
    // The size check keeps the byte loop below within both strings.
    if (!own || own->size() != bytes.size()) continue;
    if (*own == bytes) flags |= QuaroChatReachability::kFlagIsLocalAddress;
    const auto mask = entry->ifa_netmask != nullptr ? addressBytes(entry->ifa_netmask) : std::nullopt;
    // Without a usable mask the network cannot be compared, but a local-address bit set just above
    // stays.
    if (!mask || mask->size() != bytes.size()) continue;
    bool sameNetwork = true;
    for (size_t i = 0; i < bytes.size() && sameNetwork; ++i) sameNetwork = ((*own)[i] & (*mask)[i]) == (bytes[i] & (*mask)[i]);
    if (sameNetwork) flags |= QuaroChatReachability::kFlagIsDirect;
  }
  freeifaddrs(list);
  return flags;
}

}  // namespace

bool QuaroChatNetworkState::hasDefaultRouteIPv4(const std::string& text) {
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

bool QuaroChatNetworkState::hasDefaultRouteIPv6(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, name;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >>
          name)) {
      continue;
    }
    // The prefix length is written in hexadecimal, so "00" is ::/0, while ::/1 has the same
    // destination with "01". This table has no header line to skip.
    if (name != "lo" && prefix == "00" && destination == std::string(32, '0')) return true;
  }
  return false;
}

bool QuaroChatNetworkState::hasInternetRoute() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool hasAddress = false;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) hasAddress = true;
  }
  freeifaddrs(list);
  // A default route alone is not enough; without an address on an interface that is up the tables
  // are not even read.
  if (!hasAddress) return false;
  // The calling thread's own view: a thread may live in another network namespace than the
  // process's first thread.
  return hasDefaultRouteIPv4(readWholeFile("/proc/thread-self/net/route")) ||
         hasDefaultRouteIPv6(readWholeFile("/proc/thread-self/net/ipv6_route"));
}

std::optional<uint32_t> QuaroChatNetworkState::flagsForAddress(const sockaddr_storage& address) {
  const auto bytes = addressBytes(reinterpret_cast<const sockaddr*>(&address));
  if (!bytes) return std::nullopt;
  // Matches 4 or 16 zero bytes. The family plays no further part: the IPv4 zero address also
  // counts as reachable when the default route is an IPv6 one.
  if (*bytes == std::string(bytes->size(), '\0')) {
    return hasInternetRoute() ? QuaroChatReachability::kFlagReachable : 0;
  }
  const auto routed = hasRouteTo(address);
  if (!routed) return std::nullopt;
  // No route is a definite answer, 0, whereas nullopt above means that the flags could not be
  // determined.
  if (!*routed) return 0;
  return QuaroChatReachability::kFlagReachable | interfaceFlags(address.ss_family, *bytes);
}

std::optional<uint32_t> QuaroChatNetworkState::flagsForHostName(const std::string& hostName) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo() from listing the same address once for each type.
  // The lookup runs on the calling thread and may block it.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0) return 0;
  uint32_t flags = 0;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    const auto read = flagsForAddress(address);
    // An address that could not be checked is passed over like an unreachable one, so the result
    // here is 0 rather than nullopt.
    if (read && (*read & QuaroChatReachability::kFlagReachable) != 0) {
      flags = *read;
      break;
    }
  }
  freeaddrinfo(found);
  return flags;
}

// Values other than 0 and 2 fall to the default: 1 gives 3, and so does 7.
int QuaroChatNetworkState::translateNetworkType(uint32_t status) {
  switch (status) {
    case 0:
      return 0;
    case 2:
      return 2;
    default:
      return 3;
  }
}

}  // namespace quaro
