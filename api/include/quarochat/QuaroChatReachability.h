#pragma once
// Reachability monitors: whether this machine can reach a host name, an address, or the internet,
// read from its interfaces and routing tables. A monitor whose notifier runs posts
// kQuaroChatReachabilityChangedNotification on the default notification centre, from the main
// queue, each time its flags change; the notification's object is the monitor itself
// (std::shared_ptr<QuaroChatReachability>). The library's own monitor is the one for the internet
// connection, keyed kXQInternetConnection.
//
// The flags are those of the reachability service this API was shaped after. Linux has no
// connection that must first be set up, and reports no cellular radio: only the reachable,
// local-address and direct bits are ever set, so the cellular statuses (1, 3 to 5) and the
// connection-required, on-demand and intervention answers never occur here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sockaddr;

namespace quarochat {

inline constexpr char kQuaroChatReachabilityChangedNotification[] = "XQNetworkReachabilityChangedNotification";
// The key of the monitor of the internet connection (the one the library runs).
inline constexpr char kXQInternetConnection[] = "XQInternetConnection";
// The key of a monitor of the local Wi-Fi network: its status needs the direct bit.
inline constexpr char kXQLocalWiFiConnection[] = "XQLocalWiFiConnection";
// A status value for a connection that is down (the library itself does not read it).
inline constexpr int kQuaroChatConnectionDown = 5;

class QuaroChatReachability : public std::enable_shared_from_this<QuaroChatReachability> {
 public:
  enum class NetworkStatus : uint32_t {
    NotReachable = 0,
    ReachableViaWWAN = 1,  // cellular, radio technology not reported
    ReachableViaWiFi = 2,  // reachable without the cellular flag
    ReachableVia2G = 3,
    ReachableVia3G = 4,
    ReachableVia4G = 5,
  };

  // Reachability flag bits.
  static constexpr uint32_t kFlagTransientConnection = 0x1;
  static constexpr uint32_t kFlagReachable = 0x2;
  static constexpr uint32_t kFlagConnectionRequired = 0x4;
  static constexpr uint32_t kFlagConnectionOnTraffic = 0x8;
  static constexpr uint32_t kFlagInterventionRequired = 0x10;
  static constexpr uint32_t kFlagConnectionOnDemand = 0x20;
  static constexpr uint32_t kFlagIsLocalAddress = 0x10000;
  static constexpr uint32_t kFlagIsDirect = 0x20000;
  static constexpr uint32_t kFlagIsWWAN = 0x40000;

  // A monitor of |hostName| (resolved at every read; reachable when one of its addresses has a
  // route), keyed by the name; nothing for an empty name or one holding a NUL byte.
  static std::shared_ptr<QuaroChatReachability> reachabilityWithHostName(const std::string& hostName);
  // A monitor of |address| (an IPv4 or IPv6 socket address), without a key; nothing for a null
  // address or another family.
  static std::shared_ptr<QuaroChatReachability> reachabilityWithAddress(const struct sockaddr* address);
  // A monitor of the zero address, which stands for the internet connection: reachable while an
  // interface other than loopback is up with an address and a default route exists. Keyed
  // kXQInternetConnection.
  static std::shared_ptr<QuaroChatReachability> reachabilityForInternetConnection();
  // "a.b.c.d" of the four bytes of an IPv4 address as stored in memory, from the lowest address up.
  static std::string makeAddressKey(uint32_t address);

  ~QuaroChatReachability();
  QuaroChatReachability(const QuaroChatReachability&) = delete;
  QuaroChatReachability& operator=(const QuaroChatReachability&) = delete;

  std::optional<std::string> key() const;
  void setKey(std::optional<std::string> key);

  // Stops a running notifier, then watches the machine's network changes; true when watching.
  // The monitor must be held by a std::shared_ptr.
  bool startNotifier();
  // Stops watching; no new notification of this monitor is queued afterwards.
  void stopNotifier();
  // For a caller that polls (a timer): reads reachabilityFlags() and, when they differ from the
  // last flags read, keeps them and posts kQuaroChatReachabilityChangedNotification with this
  // monitor as its object, on the calling thread. The monitor must be held by a std::shared_ptr.
  void timerFired();

  // Whether both monitors have a key and their keys are equal.
  bool isEqual(const QuaroChatReachability& other) const;

  // The status of |flags| for this monitor (its key matters for kXQLocalWiFiConnection).
  NetworkStatus networkStatusForFlags(uint32_t flags) const;
  // The flags read now, mapped by networkStatusForFlags; NotReachable when they cannot be read.
  // Flags read here are kept as the last flags read (see timerFired).
  NetworkStatus currentReachabilityStatus() const;
  // Whether currentReachabilityStatus() is not NotReachable (which keeps the flags read).
  bool isReachable() const;
  bool isReachableViaWWAN() const;
  bool isReachableViaWiFi() const;
  bool isConnectionRequired() const;
  bool connectionRequired() const;
  bool isConnectionOnDemand() const;
  bool isInterventionRequired() const;
  // The flags read now, or 0 when they cannot be read.
  uint32_t reachabilityFlags() const;

 private:
  struct Impl;
  explicit QuaroChatReachability(std::unique_ptr<Impl> impl);
  // The flags read now, or nothing when they cannot be read.
  std::optional<uint32_t> readFlags() const;

  std::unique_ptr<Impl> mImpl;
};

}  // namespace quarochat
