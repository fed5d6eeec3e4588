// The delegate fan-out every event-bearing manager exposes: present and empty from the manager's
// construction on, and holding each delegate the host adds through the manager.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "api/chat/QuaroChatManager.h"
#include "api/chatroom/QuaroChatroomManager.h"
#include "api/group/QuaroChatGroupManager.h"
#include "api/thread/QuaroChatThreadManager.h"

namespace quarochat::test {
namespace {

// A manager type and the delegate interface it fans out to.
template <typename ManagerT, typename DelegateT>
struct Kind {
  using Manager = ManagerT;
  using Delegate = DelegateT;
};

template <typename K>
class QuaroChatManagerDelegatesTest : public ::testing::Test {};

using Kinds = ::testing::Types<Kind<quaro::QuaroChatManager, QuaroChatManagerDelegate>,
                               Kind<quaro::QuaroChatroomManager, QuaroChatroomManagerDelegate>,
                               Kind<quaro::QuaroChatThreadManager, QuaroChatThreadManagerDelegate>,
                               Kind<quaro::QuaroChatGroupManager, QuaroChatGroupManagerDelegate>>;
TYPED_TEST_SUITE(QuaroChatManagerDelegatesTest, Kinds);

TYPED_TEST(QuaroChatManagerDelegatesTest, FanOutIsEmptyBeforeTheFirstDelegateAndHoldsItAfter) {
  using Manager = typename TypeParam::Manager;
  struct Listening : TypeParam::Delegate {};
  // A manager without a core: the fan-out belongs to the manager, not to a login.
  auto manager = std::make_shared<Manager>([](const std::function<void(tenvik::XQChatClient&)>&) { return false; },
                                           [] { return std::string(); });
  EXPECT_EQ(manager->delegates().count(), 0u);
  auto delegate = std::make_shared<Listening>();
  manager->addDelegate(delegate, {});
  EXPECT_EQ(manager->delegates().count(), 1u);
  manager->removeDelegate(delegate.get());
  EXPECT_EQ(manager->delegates().count(), 0u);
}

}  // namespace
}  // namespace quarochat::test
