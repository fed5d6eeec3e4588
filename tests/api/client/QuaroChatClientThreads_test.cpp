// The client's threads at their edges: a process that returns from main with the shared client
// (destroyed by the host or not) ends cleanly, and the callback thread never waits for itself (a
// friend request handled while the connection is down is accepted once it is back, and later
// callbacks still arrive).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarochat/QuaroChat.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"

namespace quarochat::test::client_threads {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QuaroChatMessage>;

constexpr auto kPeerWait = 30s;

std::string peerEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void peerEvent(const char* text) {
  std::printf("PEER-EVENT %s\n", text);
  std::fflush(stdout);
}

// A text from |from| to |to|, awaited; the error's text, empty when it was sent.
std::string sendText(IQuaroChatManager& chat, const std::string& from, const std::string& to, const std::string& text) {
  auto sent = std::make_shared<std::promise<std::string>>();
  chat.sendMessage(QuaroChatMessage::initWithConversationID(to, from, to, QuaroChatTextMessageBody::initWithText(text), {}),
                   nullptr, [sent](QuaroChatResult<MessagePtr> result) {
                     sent->set_value(result.hasValue() ? "" : errorText(result.error()));
                   });
  auto done = sent->get_future();
  if (done.wait_for(kPeerWait) != std::future_status::ready) return "no completion";
  return done.get();
}

// ---- The shared client at the end of the process ---------------------------------------------------

struct ExitCase {
  const char* name;
  bool destroyedByHost;
};

class QuaroChatSharedClientExitTest : public ::testing::TestWithParam<ExitCase> {};

// Alice, in a process of her own: the shared client logs in and sends a text; then the process
// returns from main, with the shared client still alive unless the host destroys it.
TEST(QuaroChatSharedClientExitPeer, DISABLED_ReturnsFromMain) {
  QuaroChatClient& client = QuaroChatClient::sharedClient();
  const auto refused = client.initializeSDKWithOptions(loopbackClientOptions(
      peerEnv("QC_EXIT_WORK"), static_cast<uint16_t>(std::stoi(peerEnv("QC_EXIT_CHAT_PORT"))), peerEnv("QC_EXIT_REST_URL")));
  ASSERT_FALSE(refused) << refused->errorDescription();
  const auto login = client.loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  auto chat = client.chatManager();
  ASSERT_TRUE(chat.hasValue());
  ASSERT_EQ(sendText(*chat.value(), "alice", "bob", "before the end"), "");
  if (peerEnv("QC_EXIT_DESTROY") == "1") QuaroChatClient::destroySharedClient();
  peerEvent("returning");
}

TEST_P(QuaroChatSharedClientExitTest, ProcessEndsWithExitCodeZero) {
  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  service.addUser("bob", "bob-password");
  ASSERT_TRUE(service.start());
  xqtest::TempDir work;
  xqtest::TestPeerProcess alice(xqtest::TestPeerProcess::selfPath(),
                                {"--gtest_filter=QuaroChatSharedClientExitPeer.DISABLED_ReturnsFromMain",
                                 "--gtest_also_run_disabled_tests"},
                                {{"QC_EXIT_WORK", work.path().string()},
                                 {"QC_EXIT_CHAT_PORT", std::to_string(service.chatPort())},
                                 {"QC_EXIT_REST_URL", service.restUrl()},
                                 {"QC_EXIT_DESTROY", GetParam().destroyedByHost ? "1" : "0"}});
  ASSERT_TRUE(alice.waitForLine("PEER-EVENT returning", kPeerWait).has_value()) << alice.output();
  EXPECT_EQ(alice.wait(kPeerWait), std::optional<int>(0)) << alice.output();
}

INSTANTIATE_TEST_SUITE_P(Hosts, QuaroChatSharedClientExitTest,
                         ::testing::Values(ExitCase{"LeavesItToTheLibrary", false}, ExitCase{"DestroysIt", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// ---- The callback thread -----------------------------------------------------------------------------

// Connection states and arrived texts of bob's client, awaitable; the first text's callback holds
// its thread until released.
class BobEvents : public QuaroChatClientDelegate, public QuaroChatManagerDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mStates.push_back(state);
    mChanged.notify_all();
  }

  void messagesDidReceive(const std::vector<MessagePtr>& messages) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mTexts += messages.size();
    mChanged.notify_all();
    if (mHeld) return;
    mHeld = true;
    mChanged.wait_for(lock, kPeerWait, [this] { return mReleased; });
  }

  // Waits until |condition| holds under the lock; false after |wait|.
  template <typename Condition>
  bool waitUntil(Condition condition, std::chrono::seconds wait = kPeerWait) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, wait, [&] { return condition(); });
  }

  bool held() const { return mHeld; }
  size_t texts() const { return mTexts; }
  size_t statesSeen(QuaroChatConnectionState state) const {
    size_t count = 0;
    for (const auto seen : mStates) count += seen == state ? 1 : 0;
    return count;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<QuaroChatConnectionState> mStates;
  size_t mTexts = 0;
  bool mHeld = false;
  bool mReleased = false;
};

class QuaroChatCallbackThreadTest : public LoopbackServiceTest {
 protected:
  QuaroChatCallbackThreadTest() : LoopbackServiceTest({"alice", "bob"}) {}
};

TEST_F(QuaroChatCallbackThreadTest, FriendRequestDuringDroppedConnectionIsAcceptedOnceBackAndCallbacksGoOn) {
  auto events = std::make_shared<BobEvents>();
  // Bob's delegates run at once where the library tells them, on its callback thread, so the
  // first text's callback holds that thread while the request arrives and the connection drops.
  const QuaroChatExecutor inPlace = [](std::function<void()> task) { task(); };
  auto bob = loggedIn("bob", clientOptions("bob").setAutoAcceptFriendInvitation(true), [&](QuaroChatClient& client) {
    client.addDelegate(events, inPlace);
    client.chatManager().value()->addDelegate(events, inPlace);
  });
  auto alice = loggedIn("alice");
  auto aliceChat = alice->chatManager();
  ASSERT_TRUE(aliceChat.hasValue());

  ASSERT_EQ(sendText(*aliceChat.value(), "alice", "bob", "hold on"), "");
  ASSERT_TRUE(events->waitUntil([&] { return events->held(); }));
  const int pulled = service.chat().pulledMetas("bob");
  const auto invited = alice->contactManager().value()->addContact("bob", "be my friend");
  ASSERT_FALSE(invited) << errorText(invited);
  // Bob pulls the request; its frame goes out before the drop, so he reads it, then the end of
  // the stream.
  ASSERT_TRUE(service.chat().waitUntil([&] { return service.chat().pulledMetas("bob") > pulled; }, kPeerWait));
  service.chat().setRefuseConnections(true);
  service.chat().dropConnections("bob");
  for (int i = 0; i < 3000 && bob->isConnected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(bob->isConnected());
  events->release();

  // The callback thread goes on: the disconnect, told after the request, reaches the host.
  EXPECT_TRUE(events->waitUntil([&] { return events->statesSeen(QuaroChatConnectionState::Disconnected) > 0; }));
  EXPECT_FALSE(service.account().areFriends("alice", "bob"));

  service.chat().setRefuseConnections(false);
  // The acceptance goes through the REST service, which the chat server's events do not mark.
  bool friends = false;
  for (int i = 0; i < 3000 && !friends; ++i) {
    friends = service.account().areFriends("alice", "bob");
    if (!friends) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(friends);
  EXPECT_TRUE(events->waitUntil([&] { return events->statesSeen(QuaroChatConnectionState::Connected) > 0; }));
  ASSERT_EQ(sendText(*aliceChat.value(), "alice", "bob", "still there?"), "");
  EXPECT_TRUE(events->waitUntil([&] { return events->texts() >= 2; }));
}

}  // namespace
}  // namespace quarochat::test::client_threads
