// Reachability monitors over this machine's own interfaces, the mapping of flags to statuses, and
// the notification a monitor posts, with itself as its object, when its flags change.
#include "quarochat/QuaroChatReachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/platform/QuaroChatNetworkState.h"
#include "quarochat/QuaroChatNotificationCenter.h"

namespace quarochat {
namespace {

using Status = QuaroChatReachability::NetworkStatus;
using R = QuaroChatReachability;

std::shared_ptr<QuaroChatReachability> monitorOfAddress(const std::string& text) {
  sockaddr_storage address{};
  if (text.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  }
  return QuaroChatReachability::reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&address));
}

TEST(QuaroChatReachabilityTest, MonitorsReadTheMachinesOwnInterfacesAndRoutes) {
  struct Case {
    std::string name;
    std::shared_ptr<QuaroChatReachability> monitor;
    std::optional<std::string> key;
    bool reachable;
    uint32_t flags;  // the flags read, where they are known on every machine
  };
  const bool internet = quaro::QuaroChatNetworkState::hasInternetRoute();
  const Case cases[] = {
      {"IPv4 loopback", monitorOfAddress("127.0.0.1"), std::nullopt, true,
       R::kFlagReachable | R::kFlagIsLocalAddress | R::kFlagIsDirect},
      {"IPv6 loopback", monitorOfAddress("::1"), std::nullopt, true,
       R::kFlagReachable | R::kFlagIsLocalAddress | R::kFlagIsDirect},
      // A link-local address names no interface here, so no route leads to it.
      {"IPv6 link-local without interface", monitorOfAddress("fe80::1"), std::nullopt, false, 0},
      {"localhost", QuaroChatReachability::reachabilityWithHostName("localhost"), "localhost", true,
       R::kFlagReachable | R::kFlagIsLocalAddress | R::kFlagIsDirect},
      {"a name that never resolves", QuaroChatReachability::reachabilityWithHostName("no-such-host.invalid"),
       "no-such-host.invalid", false, 0},
      {"internet connection", QuaroChatReachability::reachabilityForInternetConnection(), kXQInternetConnection,
       internet, internet ? R::kFlagReachable : 0},
  };
  // A machine whose kernel runs without IPv6 has no ::1.
  const bool ipv6 = std::ifstream("/proc/net/if_inet6").peek() != std::char_traits<char>::eof();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!ipv6 && c.name == "IPv6 loopback") continue;
    ASSERT_NE(c.monitor, nullptr);
    EXPECT_EQ(c.monitor->key(), c.key);
    EXPECT_EQ(c.monitor->isReachable(), c.reachable);
    EXPECT_EQ(c.monitor->isReachableViaWiFi(), c.reachable);
    EXPECT_EQ(c.monitor->currentReachabilityStatus(), c.reachable ? Status::ReachableViaWiFi : Status::NotReachable);
    EXPECT_EQ(c.monitor->reachabilityFlags(), c.flags);
    EXPECT_FALSE(c.monitor->isReachableViaWWAN());
    EXPECT_FALSE(c.monitor->isConnectionRequired());
    EXPECT_FALSE(c.monitor->isConnectionOnDemand());
    EXPECT_FALSE(c.monitor->isInterventionRequired());
  }
  // No monitor is made for what names nothing.
  EXPECT_EQ(QuaroChatReachability::reachabilityWithHostName(""), nullptr);
  EXPECT_EQ(QuaroChatReachability::reachabilityWithAddress(nullptr), nullptr);
  sockaddr local{};
  local.sa_family = AF_UNIX;
  EXPECT_EQ(QuaroChatReachability::reachabilityWithAddress(&local), nullptr);
  // Equal keys make equal monitors; a monitor without a key equals none.
  EXPECT_TRUE(cases[3].monitor->isEqual(*QuaroChatReachability::reachabilityWithHostName("localhost")));
  EXPECT_FALSE(cases[3].monitor->isEqual(*cases[5].monitor));
  EXPECT_FALSE(cases[0].monitor->isEqual(*monitorOfAddress("127.0.0.1")));
  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.17", &address), 1);
  EXPECT_EQ(QuaroChatReachability::makeAddressKey(address.s_addr), "192.0.2.17");
}

TEST(QuaroChatReachabilityTest, FlagsMapToTheNetworkStatus) {
  struct Case {
    uint32_t flags;
    Status status;
  };
  const Case cases[] = {
      {0, Status::NotReachable},
      {R::kFlagReachable, Status::ReachableViaWiFi},
      {R::kFlagReachable | R::kFlagIsLocalAddress | R::kFlagIsDirect, Status::ReachableViaWiFi},
      {R::kFlagConnectionRequired | R::kFlagIsDirect, Status::NotReachable},
      {R::kFlagReachable | R::kFlagTransientConnection | R::kFlagConnectionRequired, Status::NotReachable},
      {R::kFlagReachable | R::kFlagTransientConnection, Status::ReachableViaWiFi},
      {R::kFlagReachable | R::kFlagConnectionRequired, Status::ReachableViaWiFi},
      {R::kFlagReachable | R::kFlagConnectionOnTraffic, Status::NotReachable},
      // Cellular: this platform reports no radio technology.
      {R::kFlagReachable | R::kFlagIsWWAN, Status::ReachableViaWWAN},
      {R::kFlagReachable | R::kFlagIsWWAN | R::kFlagTransientConnection | R::kFlagConnectionRequired,
       Status::ReachableVia2G},
      {R::kFlagReachable | R::kFlagIsWWAN | R::kFlagTransientConnection, Status::ReachableVia3G},
  };
  const auto internet = QuaroChatReachability::reachabilityForInternetConnection();
  for (const Case& c : cases) EXPECT_EQ(internet->networkStatusForFlags(c.flags), c.status) << std::hex << c.flags;
  // The local Wi-Fi monitor counts only a direct route.
  const auto wifi = monitorOfAddress("127.0.0.1");
  wifi->setKey(std::string(kXQLocalWiFiConnection));
  EXPECT_EQ(wifi->networkStatusForFlags(R::kFlagReachable), Status::NotReachable);
  EXPECT_EQ(wifi->networkStatusForFlags(R::kFlagReachable | R::kFlagIsDirect), Status::ReachableViaWiFi);
  EXPECT_EQ(quaro::QuaroChatNetworkState::translateNetworkType(static_cast<uint32_t>(Status::ReachableVia4G)), 3);
}

// A polling caller hears of a monitor only when its flags differ from the last flags read, by
// timerFired() or by a status read.
TEST(QuaroChatReachabilityTest, TimerFiredPostsOnlyFlagsThatDifferFromTheLastRead) {
  std::vector<const QuaroChatReachability*> posted;
  auto subscription = QuaroChatNotificationCenter::defaultCenter().addObserver(
      kQuaroChatReachabilityChangedNotification, [&](const QuaroChatNotification& notification) {
        const auto* monitor = std::any_cast<std::shared_ptr<QuaroChatReachability>>(&notification.object);
        if (monitor != nullptr && *monitor) posted.push_back(monitor->get());
      });
  enum class ReadFirst { kNothing, kStatus, kIsReachable };
  struct Case {
    std::string name;
    std::shared_ptr<QuaroChatReachability> monitor;
    ReadFirst readFirst;  // what is read before the timer fires
    size_t posts;         // after the timer fired twice
  };
  const Case cases[] = {
      {"loopback, nothing read before", monitorOfAddress("127.0.0.1"), ReadFirst::kNothing, 1},
      {"loopback after a status read", monitorOfAddress("127.0.0.1"), ReadFirst::kStatus, 0},
      {"loopback after isReachable", monitorOfAddress("127.0.0.1"), ReadFirst::kIsReachable, 0},
      // Unreachable: its flags are 0, as before any read.
      {"no route", monitorOfAddress("fe80::1"), ReadFirst::kNothing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.monitor, nullptr);
    posted.clear();
    if (c.readFirst == ReadFirst::kStatus) {
      EXPECT_EQ(c.monitor->currentReachabilityStatus(), Status::ReachableViaWiFi);
    } else if (c.readFirst == ReadFirst::kIsReachable) {
      EXPECT_TRUE(c.monitor->isReachable());
    }
    c.monitor->timerFired();
    c.monitor->timerFired();
    EXPECT_EQ(posted.size(), c.posts);
    for (const QuaroChatReachability* monitor : posted) EXPECT_EQ(monitor, c.monitor.get());
  }
}

bool runInNamespace(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A monitor whose notifier runs posts the change with itself as the object; a monitor whose
// notifier stopped posts nothing. The test runs in a network namespace of its own, whose veth
// interface goes down.
TEST(QuaroChatReachabilityTest, AStartedMonitorPostsItselfWhenItsFlagsChange) {
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<const QuaroChatReachability*> posted;
  auto subscription = QuaroChatNotificationCenter::defaultCenter().addObserver(
      kQuaroChatReachabilityChangedNotification, [&](const QuaroChatNotification& notification) {
        const auto* monitor = std::any_cast<std::shared_ptr<QuaroChatReachability>>(&notification.object);
        if (monitor == nullptr || !*monitor) return;
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(monitor->get());
        heard.notify_all();
      });
  std::string skipped;
  std::shared_ptr<QuaroChatReachability> watched;
  std::shared_ptr<QuaroChatReachability> stopped;
  bool wasReachable = false;
  bool sawChange = false;
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = "network namespaces are not allowed here (unshare(CLONE_NEWNET) failed)";
      return;
    }
    if (!runInNamespace("ip link add qcrch0 type veth peer name qcrch1") ||
        !runInNamespace("ip addr add 10.78.0.1/24 dev qcrch0") || !runInNamespace("ip link set qcrch1 up") ||
        !runInNamespace("ip link set qcrch0 up")) {
      skipped = "veth interfaces cannot be made in a network namespace here";
      return;
    }
    watched = monitorOfAddress("10.78.0.2");
    stopped = monitorOfAddress("10.78.0.3");
    wasReachable = watched->isReachable();
    if (!watched->startNotifier() || !stopped->startNotifier()) {
      skipped = "netlink cannot be opened here";
      return;
    }
    stopped->stopNotifier();
    // The notifier's thread reads in this namespace, where the address loses its route.
    runInNamespace("ip link set qcrch0 down");
    std::unique_lock<std::mutex> lock(mutex);
    sawChange = heard.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); });
    lock.unlock();
    watched->stopNotifier();
  });
  inside.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_TRUE(wasReachable);
  ASSERT_TRUE(sawChange);
  std::lock_guard<std::mutex> lock(mutex);
  // Each change the interface went through came from the monitor that watched it.
  for (const QuaroChatReachability* monitor : posted) EXPECT_EQ(monitor, watched.get());
}

}  // namespace
}  // namespace quarochat
