#pragma once
// Watches the machine's network over netlink: link, address and route changes arrive on a thread
// of the monitor's own, which then reads the reachability status again (QuaroChatReachability)
// and reports it when it differs from the last one. The public client feeds the reports to the
// core's network-change handling. The thread works in the network namespace of the thread that
// called start().
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "api/platform/QuaroChatReachability.h"

namespace quaro {

class QuaroChatNetworkMonitor {
 public:
  using Callback = std::function<void(QuaroChatReachability::NetworkStatus status)>;

  // A monitor reporting each new status to |callback|, on the monitor's thread; the callback
  // must not stop the monitor (stop() joins that thread).
  explicit QuaroChatNetworkMonitor(Callback callback);
  // stop().
  ~QuaroChatNetworkMonitor();
  QuaroChatNetworkMonitor(const QuaroChatNetworkMonitor&) = delete;
  QuaroChatNetworkMonitor& operator=(const QuaroChatNetworkMonitor&) = delete;

  // Reads the status and starts watching; false (and no thread) when netlink cannot be opened.
  bool start();
  // Stops watching and joins the thread; the callback is not called afterwards.
  void stop();
  // The last status read.
  QuaroChatReachability::NetworkStatus currentStatus() const {
    return static_cast<QuaroChatReachability::NetworkStatus>(mStatus.load());
  }

 private:
  void run();

  Callback mCallback;
  int mSocket = -1;
  int mWake = -1;  // an eventfd that ends the thread's wait
  std::atomic<uint32_t> mStatus{QuaroChatReachability::NotReachable};
  std::thread mThread;
};

}  // namespace quaro
