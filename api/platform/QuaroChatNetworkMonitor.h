#pragma once
// Watches the machine's network over netlink: link, address and route changes arrive on a thread
// of the monitor's own, which then reads a value again (the reachability flags of a public
// monitor, QuaroChatReachability) and reports it when it differs from the last one. The thread
// works in the network namespace of the thread that called start().
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>


namespace quaro {

class QuaroChatNetworkMonitor {
 public:
  using Read = std::function<uint32_t()>;
  using Callback = std::function<void(uint32_t value)>;

  // A monitor reading |read| after each burst of network changes and reporting each new value to
  // |callback|, both on the monitor's thread; the callback must not stop the monitor (stop()
  // joins that thread).
  QuaroChatNetworkMonitor(Read read, Callback callback);
  // stop().
  ~QuaroChatNetworkMonitor();
  QuaroChatNetworkMonitor(const QuaroChatNetworkMonitor&) = delete;
  QuaroChatNetworkMonitor& operator=(const QuaroChatNetworkMonitor&) = delete;

  // Reads the value and starts watching; false (and no thread) when netlink cannot be opened.
  bool start();
  // Stops watching and joins the thread; the callback is not called afterwards.
  void stop();
  // The last value read.
  uint32_t currentValue() const { return mValue.load(); }

 private:
  void run();

  Read mRead;
  Callback mCallback;
  int mSocket = -1;
  int mWake = -1;  // an eventfd that ends the thread's wait
  std::atomic<uint32_t> mValue{0};
  std::thread mThread;
};

}  // namespace quaro
