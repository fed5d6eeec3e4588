// The network monitor over netlink, in a network namespace of its own with a veth interface that
// goes down and up, and the reading of the routing tables behind the internet connection's status.
#include "api/platform/QuaroChatNetworkMonitor.h"

#include "api/platform/QuaroChatNetworkState.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quaro {
namespace {

// The monitor watches the internet connection's status here: 0 not reachable, 2 reachable.
enum Status : uint32_t { NotReachable = 0, ReachableViaWiFi = 2 };

TEST(QuaroChatNetworkStateTest, ADefaultRouteCountsOnlyThroughAnInterfaceOtherThanLoopback) {
  const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string table;
    bool expected;
  };
  const Case ipv4[] = {
      {header + "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true},
      {header + "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
      {header + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {header, false},
      {"", false},
  };
  for (const Case& c : ipv4) EXPECT_EQ(QuaroChatNetworkState::hasDefaultRouteIPv4(c.table), c.expected) << c.table;
  const std::string zero(32, '0');
  const Case ipv6[] = {
      {zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n", true},
      {"fe800000000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000001 00000000 00000001 eth0\n",
       false},
      {zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n", false},
  };
  for (const Case& c : ipv6) EXPECT_EQ(QuaroChatNetworkState::hasDefaultRouteIPv6(c.table), c.expected) << c.table;
  EXPECT_EQ(QuaroChatNetworkState::translateNetworkType(0), 0);
  EXPECT_EQ(QuaroChatNetworkState::translateNetworkType(2), 2);
  EXPECT_EQ(QuaroChatNetworkState::translateNetworkType(5), 3);
}

// Runs |command| with the shell of the calling thread's network namespace; true when it succeeded.
bool runInNamespace(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST(QuaroChatNetworkMonitorTest, ReportsAnInterfaceOfItsNamespaceGoingDownAndComingBack) {
  std::string skipped;
  std::vector<Status> reported;
  Status atStart = Status::NotReachable;
  bool sawDown = false;
  bool sawUp = false;
  // A thread of the test moves into a new network namespace; the monitor's thread and the ip
  // commands it runs inherit it, so the machine's own network stays out of the picture.
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = "network namespaces are not allowed here (unshare(CLONE_NEWNET) failed)";
      return;
    }
    if (!runInNamespace("ip link add qcmon0 type veth peer name qcmon1") ||
        !runInNamespace("ip addr add 10.77.0.1/24 dev qcmon0") || !runInNamespace("ip link set qcmon1 up") ||
        !runInNamespace("ip link set qcmon0 up") || !runInNamespace("ip route add default via 10.77.0.2")) {
      skipped = "veth interfaces cannot be made in a network namespace here";
      return;
    }
    std::mutex mutex;
    std::condition_variable changed;
    QuaroChatNetworkMonitor monitor(
        [] { return QuaroChatNetworkState::hasInternetRoute() ? Status::ReachableViaWiFi : Status::NotReachable; },
        [&](uint32_t status) {
          std::lock_guard<std::mutex> lock(mutex);
          reported.push_back(static_cast<Status>(status));
          changed.notify_all();
        });
    if (!monitor.start()) {
      skipped = "netlink cannot be opened here";
      return;
    }
    atStart = static_cast<Status>(monitor.currentValue());
    const auto waitFor = [&](Status status) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return !reported.empty() && reported.back() == status; });
    };
    runInNamespace("ip link set qcmon0 down");
    sawDown = waitFor(Status::NotReachable);
    // Taking the link down dropped its default route; coming back needs both.
    runInNamespace("ip link set qcmon0 up");
    runInNamespace("ip route add default via 10.77.0.2");
    sawUp = waitFor(Status::ReachableViaWiFi);
    monitor.stop();
  });
  inside.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(atStart, Status::ReachableViaWiFi);
  EXPECT_TRUE(sawDown);
  EXPECT_TRUE(sawUp);
  EXPECT_EQ(reported, (std::vector<Status>{Status::NotReachable, Status::ReachableViaWiFi}));
}

}  // namespace
}  // namespace quaro
