// The in-process notification centre: observers hear the notifications of their name, in the
// order they were added, until their subscription ends.
#include "quarochat/QuaroChatNotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarochat/QuaroChatReachability.h"

namespace quarochat {
namespace {

TEST(QuaroChatNotificationCenterTest, ObserversHearTheirNameInOrderUntilTheirSubscriptionEnds) {
  QuaroChatNotificationCenter center;
  std::vector<std::string> heard;
  auto statusOf = [](const QuaroChatNotification& n) {
    const auto* change = std::any_cast<std::string>(&n.object);
    return change ? *change : std::string("no change");
  };
  auto first = center.addObserver(kQuaroChatReachabilityChangedNotification,
                                  [&](const QuaroChatNotification& n) { heard.push_back("first " + statusOf(n)); });
  auto second = center.addObserver(kQuaroChatReachabilityChangedNotification,
                                   [&](const QuaroChatNotification& n) { heard.push_back("second " + statusOf(n)); });
  auto other = center.addObserver("another", [&](const QuaroChatNotification&) { heard.push_back("other"); });

  center.postNotification({kQuaroChatReachabilityChangedNotification, std::string("XQInternetConnection 2")});
  first.reset();
  center.postNotification({kQuaroChatReachabilityChangedNotification, std::string("XQInternetConnection 0")});
  {
    // A subscription moved away still ends once, with its new owner.
    QuaroChatNotificationCenter::Subscription moved = std::move(second);
  }
  center.postNotification({kQuaroChatReachabilityChangedNotification, {}});
  EXPECT_EQ(heard, (std::vector<std::string>{"first XQInternetConnection 2", "second XQInternetConnection 2",
                                             "second XQInternetConnection 0"}));
}

}  // namespace
}  // namespace quarochat
