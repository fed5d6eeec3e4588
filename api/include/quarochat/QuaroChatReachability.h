#pragma once
// The names and values of the reachability notification: every time the library's network
// monitor sees the machine's network status change it posts kQuaroChatReachabilityChangedNotification
// on the default notification centre, with a QuaroChatReachabilityChange as its object.
#include <cstdint>
#include <string>

namespace quarochat {

inline constexpr char kQuaroChatReachabilityChangedNotification[] = "XQNetworkReachabilityChangedNotification";
// The key of the monitor of the internet connection (the one the library runs).
inline constexpr char kXQInternetConnection[] = "XQInternetConnection";
// The key of a monitor of the local Wi-Fi network.
inline constexpr char kXQLocalWiFiConnection[] = "XQLocalWiFiConnection";
// A status value for a connection that is down (the library itself does not read it).
inline constexpr int kQuaroChatConnectionDown = 5;

// The object of a reachability notification: the key of the monitor that posted it and the
// network status it read (0 not reachable, 2 reachable over a non-cellular route; this platform
// reports no cellular statuses).
struct QuaroChatReachabilityChange {
  std::string key;
  uint32_t status = 0;
};

}  // namespace quarochat
