// The public presence manager against the loopback chat service: a subscription, a presence
// published by the other user and the change that reaches the subscriber, the subscription list,
// the member check and the login check.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/user/QuaroChatPresenceManager.h"
#include "src/presence/XQPresence.h"
#include "tests/api/client/QuaroChatClientPeer.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/api/utils/LoneSurrogateAnswers.h"

namespace quaro::test {

class QuaroChatPresenceManagerPeer {
 public:
  static void setWorkQueue(QuaroChatPresenceManager& manager, std::shared_ptr<QuaroChatDispatchQueue> queue) {
    manager.mQueue = std::move(queue);
  }
};

}  // namespace quaro::test

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

class RecordingPresenceDelegate : public QuaroChatPresenceManagerDelegate {
 public:
  void presenceStatusDidChanged(const std::vector<QuaroChatPresence>& presences) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.insert(received.end(), presences.begin(), presences.end());
    changed.notify_all();
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return received.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QuaroChatPresence> received;
};

class QuaroChatPresenceManagerTest : public LoopbackServiceTest {
 protected:
  QuaroChatPresenceManagerTest() : LoopbackServiceTest({"alice", "bob"}) {}

  using Done = std::optional<QuaroChatError>;
  using Presences = QuaroChatResult<std::vector<QuaroChatPresence>>;
  using Members = QuaroChatResult<std::vector<std::string>>;

  static void logIn(QuaroChatClient& client, const std::string& user) {
    ASSERT_TRUE(client.loginWithUsername(user, user + "-password").hasValue());
  }
};

// A peer's publisher name or description that is not valid UTF-8 reads as the empty text, as
// every text the public API hands out does; valid texts pass unchanged.
TEST(QuaroChatPresenceConversionTest, TextsThatAreNotValidUtf8ReadEmpty) {
  const std::string broken = "caf\xC3";  // a two-byte sequence cut short

  tenvik::XQPresence brokenPresence(broken);
  brokenPresence.setExt("away \xFF now");
  const QuaroChatPresence fromBroken = quaro::QuaroChatPresenceManager::presenceOf(brokenPresence);
  EXPECT_EQ(fromBroken.publisher, "");
  EXPECT_EQ(fromBroken.statusDescription, "");

  tenvik::XQPresence validPresence("b\xC3\xB6" "b");
  validPresence.setExt("in a meeting \xE2\x9C\x93");
  const QuaroChatPresence fromValid = quaro::QuaroChatPresenceManager::presenceOf(validPresence);
  EXPECT_EQ(fromValid.publisher, "b\xC3\xB6" "b");
  EXPECT_EQ(fromValid.statusDescription, "in a meeting \xE2\x9C\x93");
}

// A device name that is not valid UTF-8 reads as the empty text, as the publisher and the
// description do; its status stays.
TEST(QuaroChatPresenceConversionTest, DeviceNamesThatAreNotValidUtf8ReadEmpty) {
  tenvik::XQPresence presence("bob");
  presence.setStatusList({{"pc", 2}, {"ph\xFFone", 1}});
  const QuaroChatPresence converted = quaro::QuaroChatPresenceManager::presenceOf(presence);
  ASSERT_EQ(converted.statusDetails.size(), 2u);
  EXPECT_EQ(converted.statusDetails[0].device, "pc");
  EXPECT_EQ(converted.statusDetails[0].status, 2);
  EXPECT_EQ(converted.statusDetails[1].device, "");
  EXPECT_EQ(converted.statusDetails[1].status, 1);
}

// The server's list of the users one subscribed to: a name that is not UTF-8 reads as the empty
// text, as every list of names the public API hands out does.
TEST_F(QuaroChatPresenceManagerTest, SubscribedNamesThatAreNotUtf8ReadEmpty) {
  answerMarksAsLoneSurrogates(service);
  auto alice = started("alice");
  logIn(*alice, "alice");
  auto presence = alice->presenceManager().value();
  const Presences subscribed = awaitCompletion<Presences>(
      [&](auto done) { presence->subscribe({"bob", "b" + std::string(kLoneSurrogateMark)}, 3600, done); });
  ASSERT_TRUE(subscribed.hasValue()) << subscribed.error().errorDescription();
  const Members members =
      awaitCompletion<Members>([&](auto done) { presence->fetchSubscribedMembersWithPageNum(1, 20, done); });
  ASSERT_TRUE(members.hasValue()) << members.error().errorDescription();
  std::vector<std::string> names = members.value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "bob"}));
}

TEST_F(QuaroChatPresenceManagerTest, APublishedPresenceReachesTheSubscriber) {
  {
    auto alice = started("alice");
    auto presence = alice->presenceManager().value();
    const Done refused = awaitCompletion<Done>([&](auto done) { presence->publishPresenceWithDescription("x", done); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), QuaroChatErrorCode::UserNotLogin);
    logIn(*alice, "alice");

    for (const auto& empty : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
      const Presences none = awaitCompletion<Presences>([&](auto done) { presence->subscribe(empty, 60, done); });
      ASSERT_FALSE(none.hasValue());
      EXPECT_EQ(none.error().rawCode(), 1);
      EXPECT_EQ(none.error().errorDescription(), "param is nil");
    }
    const Presences subscribed =
        awaitCompletion<Presences>([&](auto done) { presence->subscribe({"bob"}, 3600, done); });
    ASSERT_TRUE(subscribed.hasValue()) << subscribed.error().errorDescription();
    ASSERT_EQ(subscribed.value().size(), 1u);
    EXPECT_EQ(subscribed.value()[0].publisher, "bob");
    EXPECT_GT(subscribed.value()[0].expirytime, 0);
    const Members members =
        awaitCompletion<Members>([&](auto done) { presence->fetchSubscribedMembersWithPageNum(1, 20, done); });
    ASSERT_TRUE(members.hasValue()) << members.error().errorDescription();
    EXPECT_EQ(members.value(), std::vector<std::string>{"bob"});
  }
  {
    auto bob = started("bob");
    logIn(*bob, "bob");
    const Done published = awaitCompletion<Done>(
        [&](auto done) { bob->presenceManager().value()->publishPresenceWithDescription("in a meeting", done); });
    ASSERT_FALSE(published) << published->errorDescription();
  }
  auto changes = std::make_shared<RecordingPresenceDelegate>();
  auto alice = started("alice");
  auto presence = alice->presenceManager().value();
  presence->addDelegate(changes);
  logIn(*alice, "alice");
  ASSERT_TRUE(changes->waitForCount(1));
  {
    std::lock_guard<std::mutex> lock(changes->mutex);
    EXPECT_EQ(changes->received[0].publisher, "bob");
    EXPECT_EQ(changes->received[0].statusDescription, "in a meeting");
    ASSERT_EQ(changes->received[0].statusDetails.size(), 1u);
    EXPECT_EQ(changes->received[0].statusDetails[0].status, 1);
  }
  const Presences fetched = awaitCompletion<Presences>([&](auto done) { presence->fetchPresenceStatus({"bob"}, done); });
  ASSERT_TRUE(fetched.hasValue()) << fetched.error().errorDescription();
  ASSERT_EQ(fetched.value().size(), 1u);
  EXPECT_EQ(fetched.value()[0].statusDescription, "in a meeting");

  const Done unsubscribed = awaitCompletion<Done>([&](auto done) { presence->unsubscribe({"bob"}, done); });
  ASSERT_FALSE(unsubscribed) << unsubscribed->errorDescription();
  const Members none =
      awaitCompletion<Members>([&](auto done) { presence->fetchSubscribedMembersWithPageNum(1, 20, done); });
  ASSERT_TRUE(none.hasValue());
  EXPECT_TRUE(none.value().empty());
}

// The presence requests ask the public client whether it is logged in (the client says so from
// the start of an automatic login, before the core has logged in): with the core logged in they
// still refuse while the client says no, and go through while it says yes.
TEST_F(QuaroChatPresenceManagerTest, RequestsAskThePublicClientsLoginState) {
  auto alice = started("alice");
  logIn(*alice, "alice");
  for (const bool clientLoggedIn : {false, true}) {
    SCOPED_TRACE(clientLoggedIn ? "client logged in" : "client logged out");
    auto manager = std::make_shared<quaro::QuaroChatPresenceManager>(
        QuaroChatClientPeer::coreReach(*alice), [] { return std::string("alice"); },
        [clientLoggedIn] { return clientLoggedIn; });
    const Done published =
        awaitCompletion<Done>([&](auto done) { manager->publishPresenceWithDescription("away", done); });
    const Presences fetched =
        awaitCompletion<Presences>([&](auto done) { manager->fetchPresenceStatus({"bob"}, done); });
    if (clientLoggedIn) {
      EXPECT_FALSE(published) << published->errorDescription();
      EXPECT_TRUE(fetched.hasValue()) << fetched.error().errorDescription();
    } else {
      ASSERT_TRUE(published);
      EXPECT_EQ(published->code(), QuaroChatErrorCode::UserNotLogin);
      ASSERT_FALSE(fetched.hasValue());
      EXPECT_EQ(fetched.error().code(), QuaroChatErrorCode::UserNotLogin);
      EXPECT_EQ(fetched.error().errorDescription(), "Not login");
    }
    manager->close();
  }
}

// Work queued before the host let go of the manager keeps it until the work has run, and
// completes with what the work found, not with the manager-gone error.
TEST_F(QuaroChatPresenceManagerTest, AManagerReleasedWhileItsWorkWaitsStaysUntilTheWorkHasRun) {
  auto alice = started("alice");
  logIn(*alice, "alice");
  HeldQueue held;
  auto manager = std::make_shared<quaro::QuaroChatPresenceManager>(
      QuaroChatClientPeer::coreReach(*alice), [] { return std::string("alice"); }, [] { return true; });
  quaro::test::QuaroChatPresenceManagerPeer::setWorkQueue(*manager, held.queue());
  const std::weak_ptr<quaro::QuaroChatPresenceManager> watched = manager;
  std::promise<Done> published;
  manager->publishPresenceWithDescription("away", [&published](Done error) { published.set_value(error); });
  manager.reset();
  EXPECT_FALSE(watched.expired());
  held.runAll();
  EXPECT_TRUE(watched.expired());
  auto outcome = published.get_future();
  const Done error = valueWithin(outcome, kCompletionWait);
  EXPECT_FALSE(error) << error->errorDescription();
}

}  // namespace
}  // namespace quarochat::test
