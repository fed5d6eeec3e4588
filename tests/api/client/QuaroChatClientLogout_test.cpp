// Logouts and the sends they meet, against the loopback chat service: a service that restarted
// and refuses the login's token on reconnect ends the whole login (the pending sends fail, the
// client is logged out before the host hears why), and so does one that came back with another
// key that nothing confirms (the queued sends fail at once with that reason); a logout during a
// send storm from several threads completes every send within seconds, each once; and a
// shut-down leaves no unsent message pending in the store for the next start.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QuaroChatMessage>;

// How long every completion and event may take once its cause happened.
constexpr auto kBound = 20s;

// The first forced logout the host hears, with whether the client still said it was logged in.
class ForcedLogoutProbe : public QuaroChatClientDelegate {
 public:
  explicit ForcedLogoutProbe(QuaroChatClient& client) : mClient(client) {}
  void userAccountDidForcedToLogout(const QuaroChatError& error) override {
    if (mHeard.exchange(true)) return;
    mEvent.set_value("forced " + std::to_string(error.rawCode()) + (mClient.isLoggedIn() ? " logged in" : ""));
  }
  void tokenDidExpire(QuaroChatErrorCode code) override { (void)code; }
  std::future<std::string> event() { return mEvent.get_future(); }

 private:
  QuaroChatClient& mClient;
  std::atomic<bool> mHeard{false};
  std::promise<std::string> mEvent;
};

// The completions of many sends: each counted, the last one awaitable.
class SendLedger {
 public:
  explicit SendLedger(size_t sends) : mCalls(sends), mErrors(sends) {}

  IQuaroChatManager::MessageCompletion completionOf(size_t index) {
    return [this, index](QuaroChatResult<MessagePtr> result) {
      std::lock_guard<std::mutex> lock(mMutex);
      if (++mCalls[index] == 1) ++mDone;
      if (!result.hasValue()) {
        ++mErrors[index];
        ++mFailuresByCode[result.error().rawCode()];
      }
      mChanged.notify_all();
    };
  }
  // Whether every send completed within |wait|.
  bool allDoneWithin(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, wait, [&] { return mDone == mCalls.size(); });
  }
  // "<n> completed more than once, <m> failed" of the sends so far.
  std::string summary() {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t twice = 0;
    size_t failed = 0;
    for (size_t i = 0; i < mCalls.size(); ++i) {
      twice += mCalls[i] > 1 ? 1 : 0;
      failed += mErrors[i] > 0 ? 1 : 0;
    }
    return std::to_string(twice) + " completed more than once, " + std::to_string(failed) + " failed";
  }
  // How many completions failed with |code|.
  size_t failedWith(int32_t code) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailuresByCode[code];
  }
  // "<code> x<count>" of every failure code so far.
  std::string failureCodes() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string text;
    for (const auto& [code, count] : mFailuresByCode) text += std::to_string(code) + " x" + std::to_string(count) + " ";
    return text;
  }
  // How many sends completed more than once.
  size_t completedTwice() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<size_t>(std::count_if(mCalls.begin(), mCalls.end(), [](int calls) { return calls > 1; }));
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<int> mCalls;
  std::vector<int> mErrors;
  std::map<int32_t, size_t> mFailuresByCode;
  size_t mDone = 0;
};

// Holds the service's login answers until opened; the first login it holds can be awaited. Shared
// with the service's login script, so a test that ends early leaves nothing dangling, and opened
// when the test ends whatever happened.
class LoginGate {
 public:
  std::optional<tenvik::test::ChatTestServer::LoginReply> hold() {
    if (!mSeen.exchange(true)) mAttempted.set_value();
    mOpened.wait_for(kBound);
    return std::nullopt;  // the service's own answer
  }
  bool attempted() { return mAttemptedFuture.wait_for(kBound) == std::future_status::ready; }
  void open() {
    std::call_once(mOpenOnce, [this] { mOpen.set_value(); });
  }

 private:
  std::atomic<bool> mSeen{false};
  std::promise<void> mAttempted;
  std::future<void> mAttemptedFuture = mAttempted.get_future();
  std::once_flag mOpenOnce;
  std::promise<void> mOpen;
  std::shared_future<void> mOpened = mOpen.get_future().share();
};

class QuaroChatClientLogoutTest : public LoopbackServiceTest {
 protected:
  QuaroChatClientLogoutTest() : LoopbackServiceTest({"alice", "bob"}) {}

  static std::shared_ptr<IQuaroChatManager> chat(QuaroChatClient& client) {
    auto manager = client.chatManager();
    EXPECT_TRUE(manager.hasValue());
    return manager.value();
  }

  static MessagePtr text(const std::string& body) {
    return QuaroChatMessage::initWithConversationID("bob", "alice", "bob", QuaroChatTextMessageBody::initWithText(body),
                                                   {});
  }

  // The statuses of alice's stored messages to bob, as "<pending> pending, <delivering>
  // delivering" (the two that only a send in progress may have).
  static std::string unfinishedInStore(QuaroChatClient& client) {
    auto conversation = chat(client)->getConversation("bob", QuaroChatConversationType::Chat, false);
    int pending = 0;
    int delivering = 0;
    if (conversation) {
      for (const auto& message :
           conversation->loadMessagesStartFromId("", 1000, QuaroChatMessageSearchDirection::Up)) {
        pending += message->status() == QuaroChatMessageStatus::Pending ? 1 : 0;
        delivering += message->status() == QuaroChatMessageStatus::Delivering ? 1 : 0;
      }
    }
    return std::to_string(pending) + " pending, " + std::to_string(delivering) + " delivering";
  }

  // Sends |count| texts from alice on each of |threads| threads into |ledger| (send t * count + i).
  static void sendFromThreads(QuaroChatClient& client, SendLedger& ledger, size_t threads, size_t count) {
    std::vector<std::thread> senders;
    for (size_t t = 0; t < threads; ++t) {
      senders.emplace_back([&client, &ledger, t, count] {
        auto manager = chat(client);
        for (size_t i = 0; i < count; ++i) {
          const size_t index = t * count + i;
          manager->sendMessage(text("storm " + std::to_string(index)), nullptr, ledger.completionOf(index));
        }
      });
    }
    for (auto& sender : senders) sender.join();
  }
};

TEST_F(QuaroChatClientLogoutTest, ATokenTheRestartedServiceRefusesEndsTheWholeLogin) {
  // The reconnect's login is held until the sends below are on their way.
  std::promise<void> attempted;
  std::atomic<bool> attemptSeen{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The ledger outlives the client, which completes every send still open when it is gone.
  constexpr size_t kSends = 12;
  SendLedger ledger(kSends);
  auto alice = loggedIn("alice");
  auto probe = std::make_shared<ForcedLogoutProbe>(*alice);
  alice->addDelegate(probe);
  auto heard = probe->event();

  service.chat().setLoginScript([&](const tenvik::test::ChatTestServer::LoginRequest&) {
    if (!attemptSeen.exchange(true)) attempted.set_value();
    released.wait_for(kBound);
    return std::optional<tenvik::test::ChatTestServer::LoginReply>();  // the service's own check
  });
  service.forgetTokens();
  auto attempt = attempted.get_future();
  ASSERT_EQ(attempt.wait_for(kBound), std::future_status::ready) << "no reconnect";

  sendFromThreads(*alice, ledger, 3, kSends / 3);
  release.set_value();

  EXPECT_EQ(valueWithin(heard, 20s), "forced " + std::to_string(static_cast<int>(QuaroChatErrorCode::InvalidToken)));
  EXPECT_FALSE(alice->isLoggedIn());
  EXPECT_TRUE(ledger.allDoneWithin(kBound)) << ledger.summary();
  EXPECT_EQ(ledger.summary(), "0 completed more than once, 12 failed");

  // A new login (the password gets a new token) finds the refused login's messages failed.
  service.chat().setLoginScript(nullptr);
  const auto again = alice->loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(again.hasValue()) << again.error().errorDescription();
  EXPECT_EQ(unfinishedInStore(*alice), "0 pending, 0 delivering");
}

TEST_F(QuaroChatClientLogoutTest, AServiceBackWithAnotherKeyEndsTheLoginAndFailsTheQueuedSendsWithTheReason) {
  // The reconnect's login is held until the sends below are queued behind it.
  auto gate = std::make_shared<LoginGate>();
  std::unique_ptr<LoginGate, std::function<void(LoginGate*)>> openAtEnd(gate.get(), [](LoginGate* g) { g->open(); });
  // The ledger outlives the client, which completes every send by the time it is gone.
  constexpr size_t kSends = 60;
  SendLedger ledger(kSends);
  auto alice = loggedIn("alice");
  auto probe = std::make_shared<ForcedLogoutProbe>(*alice);
  alice->addDelegate(probe);
  auto heard = probe->event();

  service.chat().setLoginScript([gate](const tenvik::test::ChatTestServer::LoginRequest&) { return gate->hold(); });
  // Plain HTTP confirms no key: the client refuses the one the service now asks for.
  service.restartWithAnotherKey();
  ASSERT_TRUE(gate->attempted()) << "no reconnect";

  sendFromThreads(*alice, ledger, 3, kSends / 3);
  // Every send is queued inside the client (stored as delivering) before the answer comes.
  const std::string queued = "0 pending, " + std::to_string(kSends) + " delivering";
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (unfinishedInStore(*alice) != queued && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(unfinishedInStore(*alice), queued);
  gate->open();

  const int32_t refused = static_cast<int32_t>(QuaroChatErrorCode::ServerDecryptionFailed);
  ASSERT_EQ(heard.wait_for(kBound), std::future_status::ready) << "the host heard no reason";
  EXPECT_EQ(heard.get(), "forced " + std::to_string(refused));
  EXPECT_FALSE(alice->isLoggedIn());
  EXPECT_TRUE(ledger.allDoneWithin(kBound)) << ledger.summary();
  EXPECT_EQ(ledger.failedWith(refused), kSends) << ledger.failureCodes();

  // A new login asks the service for its key again and gets in.
  service.chat().setLoginScript(nullptr);
  const auto again = alice->loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(again.hasValue()) << again.error().errorDescription();
  EXPECT_EQ(unfinishedInStore(*alice), "0 pending, 0 delivering");
}

TEST_F(QuaroChatClientLogoutTest, LogoutsDuringASendStormCompleteEverySendOnceWithinSeconds) {
  auto alice = loggedIn("alice");
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 60;
  SendLedger ledger(kThreads * kPerThread);
  std::thread storm([&] { sendFromThreads(*alice, ledger, kThreads, kPerThread); });
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(alice->logout(false));
    const auto login = alice->loginWithUsername("alice", "alice-password");
    EXPECT_TRUE(login.hasValue()) << login.error().errorDescription();
  }
  storm.join();
  EXPECT_TRUE(ledger.allDoneWithin(kBound)) << ledger.summary();

  // The next start finds no message of the storm still unsent.
  alice.reset();
  auto next = loggedIn("alice");
  EXPECT_EQ(unfinishedInStore(*next), "0 pending, 0 delivering");
  next.reset();
  EXPECT_EQ(ledger.completedTwice(), 0u) << ledger.summary();
}

TEST_F(QuaroChatClientLogoutTest, AShutDownLeavesNoUnsentMessagePendingForTheNextStart) {
  // The service takes the messages and never acknowledges them: every send stays open.
  std::atomic<int> uploads{0};
  service.chat().setAnswerScript([&](const std::string&, const auto&, auto&) {
    ++uploads;
    return false;
  });
  // The ledger outlives the client, which completes every send still open when it is gone.
  constexpr size_t kSends = 5;
  SendLedger ledger(kSends);
  auto alice = loggedIn("alice");
  sendFromThreads(*alice, ledger, 1, kSends);
  ASSERT_TRUE(service.chat().waitUntil([&] { return uploads.load() > 0; }, kBound)) << "nothing was sent";
  // Every send is stored before it goes out, so all of them are in the store by now or soon.
  const auto stored = [&] {
    auto conversation = chat(*alice)->getConversation("bob", QuaroChatConversationType::Chat, false);
    return conversation && conversation->loadMessagesStartFromId("", 100, QuaroChatMessageSearchDirection::Up).size() ==
                               kSends;
  };
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!stored() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stored());

  alice.reset();  // shut down with every send open
  EXPECT_TRUE(ledger.allDoneWithin(kBound)) << ledger.summary();
  service.chat().setAnswerScript(nullptr);
  auto next = loggedIn("alice");
  EXPECT_EQ(unfinishedInStore(*next), "0 pending, 0 delivering");
}

}  // namespace
}  // namespace quarochat::test
