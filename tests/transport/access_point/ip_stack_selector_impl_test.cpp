// IP-stack detection on a virtual clock: the preferred stack settles at once when it answers,
// silence widens to both stacks, the other stack is taken after a grace period, and an IPv6
// server that sees an IPv4 public address gives the NAT64 prefix.
#include "transport/access_point/ip_stack_selector_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/QuaroLogCapture.h"
#include "tests/transport/access_point/access_point_fakes.h"

namespace quaro::access_point::test {
namespace {

// Runs the stack selector with a scheduler that moves when a test advances it, and records each
// result the selector announces. Tests report a reached server together with the public address
// that server saw, then check the state, the timers and the stack mask, where 1 is IPv4, 2 is IPv6
// and 3 is both. GetAvailableStacks is more than a getter: during IPv4 detection it starts the
// timer, so a test has to call it before advancing time.
class ResultRecorder : public IIpStackObserver {
 public:
  void OnIpStackResult(const IpStackResult& result) override { results.push_back(result); }
  std::vector<IpStackResult> results;
};

class IpStackSelectorTest : public ::testing::Test {
 protected:
  // The flag is captured by value because the selector keeps using the lambda after Make returns.
  std::unique_ptr<IpStackSelectorImpl> Make(bool dual_stack = false) {
    return std::make_unique<IpStackSelectorImpl>(
        [this](std::function<void()> fn, uint64_t ms) { return scheduler_.Create(std::move(fn), ms); },
        [dual_stack] { return dual_stack; }, &observer_);
  }

  const commons::ip::sockaddr_t v4_ = commons::ip::to_address("198.51.100.7", 443);
  const commons::ip::sockaddr_t v6_ = commons::ip::to_address("64:ff9b:1:2:3:4:5:6", 443);
  // Differs from v6_ in its first twelve bytes, so the two servers would give different NAT64
  // prefixes.
  const commons::ip::sockaddr_t other_v6_ = commons::ip::to_address("2001:db8:9:9:9:9:5:6", 443);
  VirtualClock clock_;
  ManualScheduler scheduler_;
  ResultRecorder observer_;
};

TEST_F(IpStackSelectorTest, PreferredIpv4AnswerSettlesAtOnce) {
  auto selector = Make();
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kIpv4Detecting);
  EXPECT_EQ(selector->GetAvailableStacks(), 1u);
  EXPECT_EQ(scheduler_.live(), 1u);
  selector->OnServerReachable(v4_, "203.0.113.9");
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDetected);
  // The answer also cancels the pending IPv4 timer, which could otherwise fire after the selector
  // has settled.
  EXPECT_EQ(scheduler_.live(), 0u);
  EXPECT_EQ(selector->GetAvailableStacks(), 1u);
  ASSERT_EQ(observer_.results.size(), 1u);
  EXPECT_EQ(observer_.results[0].availableStacks, 1u);
  EXPECT_EQ(observer_.results[0].preference, 1u);
  EXPECT_TRUE(observer_.results[0].nat64PrefixAddress.empty());
  IpStackResult copy;
  EXPECT_TRUE(selector->GetIpStackResult(&copy));
  // Once settled, even the preferred stack's own address needs no further detecting.
  EXPECT_FALSE(selector->KeepDetecting(v4_));
}

TEST_F(IpStackSelectorTest, SilentIpv4WidensToBothStacksThenSettlesOnIpv6) {
  xq::test::QuaroLogCapture log;
  auto selector = Make();
  EXPECT_EQ(selector->GetAvailableStacks(), 1u);  // starts the IPv4 timer
  EXPECT_TRUE(selector->KeepDetecting(v4_));
  EXPECT_FALSE(selector->KeepDetecting(v6_));
  // One millisecond short of the default IPv4 timeout of 10000, to pin the exact moment of the
  // change.
  scheduler_.AdvanceBy(9999);
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kIpv4Detecting);
  scheduler_.AdvanceBy(1);
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDualStackDetecting);
  EXPECT_EQ(selector->GetAvailableStacks(), 3u);
  EXPECT_EQ(scheduler_.live(), 0u);  // nothing reached yet: no timer
  // IPv6 is not the preferred stack, so its answer starts a grace period instead of settling;
  // until that ends GetIpStackResult returns false.
  selector->OnServerReachable(v6_, "2001:db8::77");
  EXPECT_EQ(scheduler_.live(), 1u);
  IpStackResult result;
  EXPECT_FALSE(selector->GetIpStackResult(&result));
  scheduler_.AdvanceBy(10000);
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDetected);
  EXPECT_EQ(selector->GetAvailableStacks(), 2u);
  ASSERT_EQ(observer_.results.size(), 1u);
  // The result names the stack taken, 2, beside the unchanged preference, 1, so an observer can
  // tell that the preferred stack was not reached.
  EXPECT_EQ(observer_.results[0].availableStacks, 2u);
  EXPECT_EQ(observer_.results[0].preference, 1u);
  EXPECT_TRUE(log.Contains(1, "[ipstack]: apply stack ipv6 with preference ipv4"));
  EXPECT_EQ(scheduler_.live(), 0u);
}

TEST_F(IpStackSelectorTest, FirstNat64PrefixIsKept) {
  auto selector = Make(true);
  selector->OnServerReachable(v6_, "203.0.113.9");
  selector->OnServerReachable(other_v6_, "203.0.113.9");
  // The prefix is the first twelve bytes of the first IPv6 server's address, 64:ff9b:1:2:3:4. The
  // second server would have given 2001:db8:9:9:9:9. The observer gets the same prefix as address
  // text with the last four bytes zero.
  EXPECT_EQ(selector->nat64Prefix(), std::string("\x00\x64\xff\x9b\x00\x01\x00\x02\x00\x03\x00\x04", 12));
  scheduler_.AdvanceBy(10000);
  ASSERT_EQ(observer_.results.size(), 1u);
  EXPECT_EQ(observer_.results[0].nat64PrefixAddress, "64:ff9b:1:2:3:4::");
  EXPECT_TRUE(observer_.results[0].dualStackHint);
}

TEST_F(IpStackSelectorTest, ServerReachedAfterSettlingChangesNothing) {
  auto selector = Make();
  selector->OnServerReachable(v4_, "");
  // Before settling, this pair of an IPv6 server and an IPv4 public address would have set a NAT64
  // prefix.
  selector->OnServerReachable(v6_, "203.0.113.9");
  EXPECT_TRUE(selector->nat64Prefix().empty());
  EXPECT_EQ(selector->GetAvailableStacks(), 1u);
  EXPECT_EQ(observer_.results.size(), 1u);
  EXPECT_EQ(observer_.results[0].availableStacks, 1u);
}

TEST_F(IpStackSelectorTest, IgnoredPreferencesLogNothing) {
  xq::test::QuaroLogCapture log;
  auto selector = Make();
  // Drops anything logged during construction, so the check below covers just the setters.
  log.Clear();
  // Values 0 and 3 do not name a single stack, IPv4 is already preferred, a negative timeout is
  // refused, and 10000 is already in force. None of these calls may log or change the state.
  selector->SetPreference(static_cast<IpStackType>(0));
  selector->SetPreference(static_cast<IpStackType>(3));
  selector->SetPreference(kIpStackV4);
  selector->SetIpv4DetectingTimeout(-5);
  selector->SetIpv4DetectingTimeout(10000);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kIpv4Detecting);
}

TEST_F(IpStackSelectorTest, PreferringIpv6SettlesOnReachedIpv6OrDetectsBoth) {
  auto selector = Make();
  selector->SetPreference(kIpStackV6);
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDualStackDetecting);
  EXPECT_TRUE(selector->IsPreferredIpStack("2001:db8::1"));
  EXPECT_FALSE(selector->IsPreferredIpStack("203.0.113.9"));
  // IPv4 is no longer preferred, so its answer is remembered but does not settle anything.
  selector->OnServerReachable(v4_, "203.0.113.9");
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDualStackDetecting);
  selector->OnServerReachable(v6_, "2001:db8::1");
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDetected);
  // The stack in use is IPv6, 2, while the recorded result is 3 because both stacks have answered.
  EXPECT_EQ(selector->GetAvailableStacks(), 2u);
  ASSERT_EQ(observer_.results.size(), 1u);
  EXPECT_EQ(observer_.results[0].availableStacks, 3u);

  selector->SetPreference(kIpStackV4);  // IPv4 answered too: applied again at once
  EXPECT_EQ(selector->GetAvailableStacks(), 1u);
  EXPECT_EQ(observer_.results.size(), 2u);
}

TEST_F(IpStackSelectorTest, ShorterTimeoutsApplyToLaterTimersAndRestartStartsOver) {
  auto selector = Make();
  selector->SetIpv4DetectingTimeout(300);
  selector->SetPreferDetectingTimeout(200);
  // Called for its side effect: it starts the IPv4 timer, which picks up the 300 ms set above.
  selector->GetAvailableStacks();
  scheduler_.AdvanceBy(300);
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDualStackDetecting);
  selector->OnServerReachable(v6_, "2001:db8::1");
  scheduler_.AdvanceBy(200);
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kDetected);

  // A network change throws away the settled IPv6 outcome, so the stack mask is back to IPv4
  // alone.
  selector->OnNetworkPreChange();
  EXPECT_EQ(selector->state(), IpStackSelectorImpl::kIpv4Detecting);
  EXPECT_EQ(selector->GetAvailableStacks(), 1u);
  EXPECT_TRUE(selector->nat64Prefix().empty());
}

}  // namespace
}  // namespace quaro::access_point::test
