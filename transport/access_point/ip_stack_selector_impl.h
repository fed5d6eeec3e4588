// Decides which IP stacks the access-point connection layer uses: tries the preferred stack
// first, widens to both when it stays silent, watches which servers answer with which public
// address, and settles on the stacks to use and, on NAT64 networks, the IPv6 prefix. Made by the
// network runtime and restarted before every network change; runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/access_point/access_point_timer.h"
#include "transport/access_point/access_point_types.h"
#include "transport/access_point/ip_stack_detector.h"

namespace quaro::access_point {

class IpStackSelectorImpl : public IIpStackDetector {
 public:
  // Makes a repeating timer that calls the function every given milliseconds until destroyed.
  using TimerFactory = std::function<std::unique_ptr<interfaces::ITimer>(std::function<void()>, uint64_t)>;
  // True makes detection start with both stacks.
  using DualStackTest = std::function<bool()>;

  // Detection states.
  static constexpr int kIdle = 0;
  static constexpr int kIpv4Detecting = 1;
  static constexpr int kDualStackDetecting = 2;
  static constexpr int kDetected = 3;

  // A selector whose timers come from |timer_factory|, asking |dual_stack_test| at every start and
  // telling |observer| (may be null) the result; detection starts at once.
  IpStackSelectorImpl(TimerFactory timer_factory, DualStackTest dual_stack_test, IIpStackObserver* observer);
  ~IpStackSelectorImpl() override;
  IpStackSelectorImpl(const IpStackSelectorImpl&) = delete;
  IpStackSelectorImpl& operator=(const IpStackSelectorImpl&) = delete;

  uint32_t GetAvailableStacks() override;
  void OnServerReachable(const commons::ip::sockaddr_t& server, const std::string& wan_ip) override;
  bool KeepDetecting(const commons::ip::sockaddr_t& server) override;
  bool IsPreferredIpStack(const std::string& wan_ip) override;

  // Prefers |stack| (1 or 2; other values and the current one are ignored).
  void SetPreference(IpStackType stack);
  // Waits |ms| for the preferred IPv4 stack before widening (negative or unchanged: ignored).
  void SetIpv4DetectingTimeout(int ms);
  // Waits |ms| for the preferred stack once another one answered (negative or unchanged: ignored).
  void SetPreferDetectingTimeout(int ms);
  // Copies the settled result to |result| and returns true; false while detection goes on.
  bool GetIpStackResult(IpStackResult* result) const;
  // Starts detection over (before a network change).
  void OnNetworkPreChange() { Reinitialize(); }

  int state() const { return state_; }
  const std::string& nat64Prefix() const { return nat64_prefix_; }

 private:
  void Reinitialize();
  void StartIpv4Detecting();
  void StartDualStackDetecting();
  // Settles on the preferred stack when it answered; returns whether it did.
  bool ApplyResultIfPossible();
  void StartDualStackTimer();
  void OnIpv4Timer();
  void OnDualStackTimer();
  void PublishResult();

  IpStackType preference_ = kIpStackV4;
  int state_ = kIdle;
  bool ipv4_reached_ = false;
  bool ipv6_reached_ = false;
  std::string nat64_prefix_;
  std::unique_ptr<interfaces::ITimer> ipv4_timer_;
  std::unique_ptr<interfaces::ITimer> dual_stack_timer_;
  int ipv4_detecting_timeout_ = 10000;
  int prefer_detecting_timeout_ = 10000;
  TimerFactory timer_factory_;
  DualStackTest dual_stack_test_;
  IIpStackObserver* observer_;
  IpStackResult result_;
};

}  // namespace quaro::access_point
