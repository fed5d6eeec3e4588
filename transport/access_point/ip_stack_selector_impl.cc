/*
 * Settles which IP stacks to use through a small state machine fed by server answers and two
 * timers. A start enters IPv4 or dual-stack detecting; GetAvailableStacks gives the mask for the
 * state and starts timers on demand, while OnServerReachable records the stacks that answered. An
 * answer on the preferred stack settles at once, otherwise the dual-stack timer settles on what
 * was reached. Both ways publish the result to the observer. Reinitialize forgets the answers but
 * keeps the preference and timeouts.
 */
#include "transport/access_point/ip_stack_selector_impl.h"

#include <cstring>
#include <utility>

#include "transport/access_point/access_point_log.h"

namespace quaro::access_point {
namespace {

const char* StackName(IpStackType stack) { return stack == kIpStackV6 ? "ipv6" : "ipv4"; }

}  // namespace

IpStackSelectorImpl::IpStackSelectorImpl(TimerFactory timer_factory, DualStackTest dual_stack_test,
                                         IIpStackObserver* observer)
    : timer_factory_(std::move(timer_factory)), dual_stack_test_(std::move(dual_stack_test)), observer_(observer) {
  Reinitialize();
}

IpStackSelectorImpl::~IpStackSelectorImpl() {
  // The timer callbacks hold this, so the timers go before the members those callbacks use.
  ipv4_timer_.reset();
  dual_stack_timer_.reset();
}

void IpStackSelectorImpl::Reinitialize() {
  ipv4_timer_.reset();
  dual_stack_timer_.reset();
  ipv4_reached_ = false;
  ipv6_reached_ = false;
  state_ = kIdle;
  nat64_prefix_.clear();
  const bool dual_stack = dual_stack_test_ && dual_stack_test_();
  // IPv4 detecting offers only the IPv4 mask, so a preference for IPv6 has to start with both
  // stacks.
  if (dual_stack || preference_ == kIpStackV6) {
    StartDualStackDetecting();
  } else {
    StartIpv4Detecting();
  }
}

void IpStackSelectorImpl::StartIpv4Detecting() {
  state_ = kIpv4Detecting;
  QUARO_AP_LOG(kInfo) << "[ipstack]: start ipv4 detecting";
}

void IpStackSelectorImpl::StartDualStackDetecting() {
  ipv4_timer_.reset();
  state_ = kDualStackDetecting;
  QUARO_AP_LOG(kInfo) << "[ipstack]: start dual stack detecting";
}

uint32_t IpStackSelectorImpl::GetAvailableStacks() {
  switch (state_) {
    case kDetected:
      if ((preference_ == kIpStackV4 && ipv4_reached_) || (preference_ == kIpStackV6 && ipv6_reached_)) {
        return preference_;
      }
      // kDetected implies that at least one stack answered, so if the preferred one did not, the
      // other did.
      return ipv4_reached_ ? kIpStackV4 : kIpStackV6;
    case kDualStackDetecting:
      // An IPv6 answer during IPv4 detecting starts no timer; once the state has widened, the wait
      // for the preferred stack begins here.
      if ((ipv4_reached_ || ipv6_reached_) && !dual_stack_timer_) StartDualStackTimer();
      return kIpStackV4 | kIpStackV6;
    case kIpv4Detecting:
      // The IPv4 wait runs from the first query, not from Reinitialize, so time without requests
      // does not count.
      if (!ipv4_timer_ && timer_factory_) {
        ipv4_timer_ = timer_factory_([this] { OnIpv4Timer(); }, static_cast<uint64_t>(ipv4_detecting_timeout_));
      }
      return kIpStackV4;
    default:
      return kIpStackV4;
  }
}

void IpStackSelectorImpl::OnServerReachable(const commons::ip::sockaddr_t& server, const std::string& wan_ip) {
  if (state_ == kDetected) return;
  if (commons::ip::is_ipv6(server)) {
    ipv6_reached_ = true;
    // An IPv6 server that saw an IPv4 public address was reached through NAT64. The first 12 bytes
    // of its address are the prefix: 64:ff9b::c000:201 gives 64:ff9b::. The first prefix found is
    // kept.
    if (commons::ip::is_ipv4(wan_ip) && nat64_prefix_.empty()) {
      nat64_prefix_.assign(reinterpret_cast<const char*>(server.sin6.sin6_addr.s6_addr), 12);
    }
  } else if (commons::ip::is_ipv4(server)) {
    ipv4_reached_ = true;
  } else {
    return;
  }
  if (!ApplyResultIfPossible() && state_ == kDualStackDetecting && !dual_stack_timer_) StartDualStackTimer();
}

bool IpStackSelectorImpl::KeepDetecting(const commons::ip::sockaddr_t& server) {
  if (state_ == kDetected) return false;
  return (commons::ip::is_ipv4(server) && preference_ == kIpStackV4) ||
         (commons::ip::is_ipv6(server) && preference_ == kIpStackV6);
}

bool IpStackSelectorImpl::IsPreferredIpStack(const std::string& wan_ip) {
  return (commons::ip::is_ipv4(wan_ip) && preference_ == kIpStackV4) ||
         (commons::ip::is_ipv6(wan_ip) && preference_ == kIpStackV6);
}

void IpStackSelectorImpl::SetPreference(IpStackType stack) {
  if ((stack != kIpStackV4 && stack != kIpStackV6) || stack == preference_) return;
  preference_ = stack;
  QUARO_AP_LOG(kInfo) << "[ipstack]: set preference " << StackName(stack);
  // The reached flags outlive settling, so switching to a stack that has already answered
  // publishes a new result without detecting again.
  if (ApplyResultIfPossible()) return;
  if ((preference_ == kIpStackV4 && state_ == kIpv4Detecting) || state_ == kDualStackDetecting) return;
  StartDualStackDetecting();
}

void IpStackSelectorImpl::SetIpv4DetectingTimeout(int ms) {
  if (ms < 0 || ms == ipv4_detecting_timeout_) return;
  // Applies to the next timer made; one already running keeps its interval.
  ipv4_detecting_timeout_ = ms;
  QUARO_AP_LOG(kInfo) << "[ipstack]: set ipv4 detecting timeout " << ms;
}

void IpStackSelectorImpl::SetPreferDetectingTimeout(int ms) {
  if (ms < 0 || ms == prefer_detecting_timeout_) return;
  prefer_detecting_timeout_ = ms;
  QUARO_AP_LOG(kInfo) << "[ipstack]: set prefer detecting timeout " << ms;
}

bool IpStackSelectorImpl::GetIpStackResult(IpStackResult* result) const {
  if (state_ != kDetected || result == nullptr) return false;
  *result = result_;
  return true;
}

bool IpStackSelectorImpl::ApplyResultIfPossible() {
  const bool reached = preference_ == kIpStackV4 ? ipv4_reached_ : ipv6_reached_;
  if (!reached) return false;
  state_ = kDetected;
  ipv4_timer_.reset();
  dual_stack_timer_.reset();
  QUARO_AP_LOG(kInfo) << "[ipstack]: apply stack " << StackName(preference_) << " same as preference";
  PublishResult();
  return true;
}

void IpStackSelectorImpl::StartDualStackTimer() {
  if (!timer_factory_) return;
  dual_stack_timer_ = timer_factory_([this] { OnDualStackTimer(); }, static_cast<uint64_t>(prefer_detecting_timeout_));
}

void IpStackSelectorImpl::OnIpv4Timer() { StartDualStackDetecting(); }

void IpStackSelectorImpl::OnDualStackTimer() {
  // The timer repeats until destroyed, so it is dropped to fire only once.
  dual_stack_timer_.reset();
  state_ = kDetected;
  QUARO_AP_LOG(kInfo) << "[ipstack]: apply stack " << (ipv4_reached_ ? "ipv4" : "ipv6") << " with preference "
                      << StackName(preference_);
  PublishResult();
}

void IpStackSelectorImpl::PublishResult() {
  // Both stacks reached give 1 + 2 = 3, IPv6 alone gives 2.
  result_.availableStacks = (ipv4_reached_ ? 1u : 0u) + (ipv6_reached_ ? 2u : 0u);
  result_.preference = static_cast<uint32_t>(preference_);
  result_.dualStackHint = dual_stack_test_ && dual_stack_test_();
  result_.nat64PrefixAddress.clear();
  if (!nat64_prefix_.empty()) {
    const sockaddr_in any = commons::ipv4::to_address(0, 0);
    result_.nat64PrefixAddress =
        commons::ipv6::to_string(commons::ipv4::to_ipv6_address_with_prefix(any, nat64_prefix_));
  }
  // Called last, when state_ and result_ are already set, so GetIpStackResult succeeds from inside
  // the callback.
  if (observer_ != nullptr) observer_->OnIpStackResult(result_);
}

}  // namespace quaro::access_point
