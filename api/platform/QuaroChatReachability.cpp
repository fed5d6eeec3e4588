/*
 * Turns flags read through QuaroChatNetworkState, for one host name or one address, into a network
 * status, and announces changes through the default notification center. The factories fill an
 * Impl whose target then stays fixed, and status and flag queries take a fresh reading of it.
 * Changes are announced along two paths: startNotifier() runs a QuaroChatNetworkMonitor that posts
 * by way of the main queue, while timerFired() compares a new reading with the stored flags and
 * posts at once. Both paths need the object to be owned by a shared_ptr, as the factories arrange.
 */
#include "quarochat/QuaroChatReachability.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/platform/QuaroChatDeviceInfo.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "api/platform/QuaroChatNetworkMonitor.h"
#include "api/platform/QuaroChatNetworkState.h"
#include "quarochat/QuaroChatNotificationCenter.h"

namespace quarochat {

struct QuaroChatReachability::Impl {
  // What the monitor watches: a host name, or else an address.
  std::optional<std::string> hostName;
  sockaddr_storage address{};

  mutable std::mutex keyLock;
  // Apart from the target, this is what isEqual() compares. A host name monitor starts with its
  // name here, an address monitor with nothing.
  std::optional<std::string> key;
  // The last flags read by a status read or timerFired(); 0 until then.
  std::atomic<uint32_t> flags{0};
  // Guards the notifier.
  std::mutex opLock;
  // Null while no notifier is running.
  std::unique_ptr<quaro::QuaroChatNetworkMonitor> notifier;

  // Runs on callers' threads and on the notifier's thread. It takes no lock because hostName and
  // address do not change once the factory is done. With a host name it resolves the name again
  // and may block.
  std::optional<uint32_t> read() const {
    return hostName ? quaro::QuaroChatNetworkState::flagsForHostName(*hostName)
                    : quaro::QuaroChatNetworkState::flagsForAddress(address);
  }
};

QuaroChatReachability::QuaroChatReachability(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

// The notifier's read function holds a raw pointer to the Impl, so its thread has to end before
// mImpl is released.
QuaroChatReachability::~QuaroChatReachability() { stopNotifier(); }

std::shared_ptr<QuaroChatReachability> QuaroChatReachability::reachabilityWithHostName(const std::string& hostName) {
  // The name is later passed on as a C string, so with an embedded null character only the part
  // before it would be resolved.
  if (hostName.empty() || hostName.find('\0') != std::string::npos) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->hostName = hostName;
  impl->key = hostName;
  return std::shared_ptr<QuaroChatReachability>(new QuaroChatReachability(std::move(impl)));
}

std::shared_ptr<QuaroChatReachability> QuaroChatReachability::reachabilityWithAddress(const struct sockaddr* address) {
  if (address == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  // The family decides how many bytes are copied, so the caller must supply a complete sockaddr_in
  // or sockaddr_in6. Other families are refused.
  if (address->sa_family == AF_INET) {
    std::memcpy(&impl->address, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6) {
    std::memcpy(&impl->address, address, sizeof(sockaddr_in6));
  } else {
    return nullptr;
  }
  return std::shared_ptr<QuaroChatReachability>(new QuaroChatReachability(std::move(impl)));
}

std::shared_ptr<QuaroChatReachability> QuaroChatReachability::reachabilityForInternetConnection() {
  // Systems from version 9 on watch the IPv6 zero address, older ones the IPv4 one; either
  // stands for the machine's default routes.
  const std::string version = quaro::QuaroChatDeviceInfo::current().systemVersion;
  sockaddr_storage zero{};
  // strtod() reads the leading number: "10.2" gives 10.2 and picks IPv6, "8.4" picks IPv4, and
  // text without a number gives 0 and so IPv4. Since the family is one of these two, the factory
  // below does not return null.
  zero.ss_family = std::strtod(version.c_str(), nullptr) >= 9 ? AF_INET6 : AF_INET;
  auto monitor = reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zero));
  monitor->setKey(std::string(kXQInternetConnection));
  return monitor;
}

std::string QuaroChatReachability::makeAddressKey(uint32_t address) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

std::optional<std::string> QuaroChatReachability::key() const {
  std::lock_guard<std::mutex> lock(mImpl->keyLock);
  return mImpl->key;
}

void QuaroChatReachability::setKey(std::optional<std::string> key) {
  std::lock_guard<std::mutex> lock(mImpl->keyLock);
  mImpl->key = std::move(key);
}

bool QuaroChatReachability::startNotifier() {
  // Ends a notifier from an earlier call, so a second start replaces it. This comes before the
  // lock because stopNotifier() takes opLock itself.
  stopNotifier();
  std::lock_guard<std::mutex> lock(mImpl->opLock);
  Impl* impl = mImpl.get();
  // The notifier's thread ends (stopNotifier joins it) before the monitor goes away.
  auto notifier = std::make_unique<quaro::QuaroChatNetworkMonitor>(
      [impl] { return impl->read().value_or(0); },
      [weakSelf = weak_from_this()](uint32_t) {
        // Posted from the main queue, so the monitor is never let go of on the notifier's thread.
        quaro::QuaroChatDispatchQueue::mainQueue()->async([weakSelf] {
          if (auto self = weakSelf.lock()) {
            QuaroChatNotificationCenter::defaultCenter().postNotification(
                {kQuaroChatReachabilityChangedNotification, self});
          }
        });
      });
  // The first reading happens inside this call, on the calling thread and under opLock, so with a
  // host name it can take as long as the lookup. On failure no notifier is kept.
  if (!notifier->start()) return false;
  mImpl->notifier = std::move(notifier);
  return true;
}

void QuaroChatReachability::stopNotifier() {
  std::unique_ptr<quaro::QuaroChatNetworkMonitor> notifier;
  {
    std::lock_guard<std::mutex> lock(mImpl->opLock);
    // Taking the pointer out under the lock means that of two simultaneous calls just one stops
    // the notifier; the other finds null.
    notifier = std::move(mImpl->notifier);
  }
  // Outside the lock: stopping joins the notifier's thread.
  if (notifier) notifier->stop();
}

void QuaroChatReachability::timerFired() {
  const uint32_t flags = reachabilityFlags();
  // The stored flags start at 0, so a first call that finds the target unreachable posts nothing.
  // currentReachabilityStatus() writes the same field, and a change it has already seen is not
  // announced here again.
  if (mImpl->flags.exchange(flags) == flags) return;
  QuaroChatNotificationCenter::defaultCenter().postNotification(
      {kQuaroChatReachabilityChangedNotification, shared_from_this()});
}

// Two monitors without keys are not equal, and a monitor without a key is not even equal to
// itself. The two key locks are taken one after the other, never together, so opposite comparisons
// on two threads cannot block each other.
bool QuaroChatReachability::isEqual(const QuaroChatReachability& other) const {
  const auto mine = key();
  const auto theirs = other.key();
  return mine && theirs && *mine == *theirs;
}

QuaroChatReachability::NetworkStatus QuaroChatReachability::networkStatusForFlags(uint32_t flags) const {
  if ((flags & kFlagReachable) == 0) return NetworkStatus::NotReachable;
  // Under this key being reachable is not enough: the target must lie in the network of one of the
  // machine's own interfaces.
  if (key() == std::optional<std::string>(kXQLocalWiFiConnection)) {
    return (flags & kFlagIsDirect) != 0 ? NetworkStatus::ReachableViaWiFi : NetworkStatus::NotReachable;
  }
  if ((flags & kFlagIsWWAN) != 0) {
    // This platform reports no radio access technology.
    if ((flags & kFlagTransientConnection) == 0) return NetworkStatus::ReachableViaWWAN;
    return (flags & kFlagConnectionRequired) != 0 ? NetworkStatus::ReachableVia2G : NetworkStatus::ReachableVia3G;
  }
  // Drops the bits that do not affect the choice. QuaroChatNetworkState sets no others, so for
  // flags read on this machine rest is 0 and the status is ReachableViaWiFi.
  const uint32_t rest = flags & ~(kFlagReachable | kFlagIsLocalAddress | kFlagIsDirect);
  // Holds for exactly these two bits; with a further one, such as kFlagConnectionOnTraffic, the
  // next line gives ReachableViaWiFi.
  if (rest == (kFlagTransientConnection | kFlagConnectionRequired)) return NetworkStatus::NotReachable;
  if ((rest & kFlagTransientConnection) != 0 || rest == 0) return NetworkStatus::ReachableViaWiFi;
  // Reached without the transient bit but with some other one: kFlagInterventionRequired alone
  // gives NotReachable, and together with kFlagConnectionRequired it gives ReachableViaWiFi.
  return (rest & kFlagConnectionRequired) != 0 ? NetworkStatus::ReachableViaWiFi : NetworkStatus::NotReachable;
}

std::optional<uint32_t> QuaroChatReachability::readFlags() const { return mImpl->read(); }

QuaroChatReachability::NetworkStatus QuaroChatReachability::currentReachabilityStatus() const {
  const auto flags = readFlags();
  // A failed reading counts as not reachable but leaves the stored flags as they were, so
  // timerFired() still compares with the last successful one.
  if (!flags) return NetworkStatus::NotReachable;
  mImpl->flags = *flags;
  return networkStatusForFlags(*flags);
}

bool QuaroChatReachability::isReachable() const {
  return currentReachabilityStatus() != NetworkStatus::NotReachable;
}

bool QuaroChatReachability::isReachableViaWWAN() const {
  // Compares with this single status, so ReachableVia2G and ReachableVia3G give false.
  return currentReachabilityStatus() == NetworkStatus::ReachableViaWWAN;
}

bool QuaroChatReachability::isReachableViaWiFi() const {
  return currentReachabilityStatus() == NetworkStatus::ReachableViaWiFi;
}

bool QuaroChatReachability::isConnectionRequired() const {
  const auto flags = readFlags();
  return flags && (*flags & kFlagConnectionRequired) != 0;
}

bool QuaroChatReachability::connectionRequired() const { return isConnectionRequired(); }

bool QuaroChatReachability::isConnectionOnDemand() const {
  const auto flags = readFlags();
  // Needs kFlagConnectionRequired plus at least one of the two on-demand bits; neither part
  // suffices alone, and a failed reading gives false.
  return flags && (*flags & (kFlagConnectionOnTraffic | kFlagConnectionOnDemand)) != 0 &&
         (*flags & kFlagConnectionRequired) != 0;
}

bool QuaroChatReachability::isInterventionRequired() const {
  const auto flags = readFlags();
  return flags && (*flags & kFlagConnectionRequired) != 0 && (*flags & kFlagInterventionRequired) != 0;
}

// Gives 0 both for an unreachable target and for a failed reading; readFlags() keeps the two
// apart.
uint32_t QuaroChatReachability::reachabilityFlags() const { return readFlags().value_or(0); }

}  // namespace quarochat
