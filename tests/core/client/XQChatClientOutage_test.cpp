// Two core clients, alice and bob, through a relay to the loopback chat server: a burst of 500
// messages from alice to bob survives an outage in its middle (a dropped connection that loses
// an acknowledgement, or a dropped connection and refused reconnects for 3 s). Every message
// arrives exactly once and in order, and ends succeeded or failed with exactly one outcome.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "src/chat/XQChatManager.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQTextMessageBody.h"
#include "tests/core/chat/MessagingTestSupport.h"
#include "tests/core/client/ClientTestSupport.h"
#include "tests/support/ChatRelay.h"

namespace tenvik::test::clienttest {
namespace {

using namespace std::chrono_literals;

constexpr int kBurst = 500;

// The texts bob's client hands to its listeners, in order.
class ReceivedTexts : public RecordingListener {
 public:
  ReceivedTexts() : RecordingListener("bob") {}
  void onReceiveMessages(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& message : messages) {
      const auto bodies = message->bodies();
      auto text = bodies.empty() ? nullptr : std::dynamic_pointer_cast<XQTextMessageBody>(bodies[0]);
      mTexts.push_back(text ? text->text() : std::string("?"));
    }
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTexts;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mTexts;
};

// A scratch folder in memory when the machine has one: the two stores write every message, and
// their syncs on a busy disk would make the burst take minutes.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/xq-outage-XXXXXX"
                                                                     : "/tmp/xq-outage-XXXXXX";
    if (::mkdtemp(pattern.data())) mPath = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

class OutageTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    relay = std::make_unique<ChatRelay>("127.0.0.1", chat.port());
    ASSERT_TRUE(relay->start());
    timings.backoffSecond = 20ms;  // back-off delays of 100 to 200 ms at first
    timings.receiveRound = std::chrono::microseconds(5000);
    auto aliceOptions = throughRelay(makeOptionsIn(aliceWork));
    aliceOptions->enableCrashReport = false;
    aliceOptions->deviceUuid = "install-1";
    startClient(aliceOptions);
    ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
    ASSERT_TRUE(relay->waitUntil([&] { return relay->connectionCount() == 1; }, 5s));

    auto bobOptions = throughRelay(makeOptionsIn(bobWork));
    bobOptions->enableCrashReport = false;
    bobOptions->deviceUuid = "install-2";
    bob = std::make_unique<XQChatClient>();
    bob->init(bobOptions);
    XQConfigManager::RestTimeouts restTimeouts;
    restTimeouts.token = restTimeouts.encryptionInfo = restTimeouts.tokenExpiry = restTimeouts.devices = 5;
    bob->getConfigManager()->setRestTimeouts(restTimeouts);
    bob->getSessionManager()->setTimings(timings);
    ASSERT_EQ(bob->login("bob", "secret-b")->mErrorCode, 0);
    bob->getChatManager()->addListener(&received);

    XQChatManager::Timings chatTimings;
    chatTimings.ackWait = 1500ms;
    chatTimings.connectWaitSeconds = 8;
    chatTimings.restTimeoutSeconds = 3;
    client->getChatManager()->setTimings(chatTimings);
    bob->getChatManager()->setTimings(chatTimings);
  }

  void TearDown() override {
    if (bob) {
      bob->getChatManager()->removeListener(&received);
      bob.reset();
    }
    ClientTest::TearDown();
    if (relay) relay->stop();
  }

  std::shared_ptr<XQChatConfigs> throughRelay(std::shared_ptr<XQChatConfigs> options) {
    options->privateConfigs->enableDnsConfig = false;
    options->privateConfigs->chatServer = "127.0.0.1";
    options->privateConfigs->chatPort = relay->port();
    options->privateConfigs->restServer = "http://127.0.0.1:" + std::to_string(rest.port());
    return options;
  }
  std::shared_ptr<XQChatConfigs> makeOptionsIn(const ScratchFolder& folder) {
    return std::make_shared<XQChatConfigs>(resources.path().string(), folder.path(), "org#app", "", 0);
  }

  // Sends the burst; each message's outcomes are counted by its callback.
  void sendBurst() {
    for (int i = 0; i < kBurst; ++i) {
      auto message = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>("m" + std::to_string(i)),
                                                  XQMessage::SINGLE);
      message->setCallback(std::make_shared<XQCallback>(
          handle,
          [this, i] {
            outcome(i, true);
            return true;
          },
          [this, i](std::shared_ptr<XQError>) {
            outcome(i, false);
            return true;
          }));
      messages.push_back(message);
      client->getChatManager()->sendMessage(message);
    }
  }
  void outcome(int index, bool success) {
    std::lock_guard<std::mutex> lock(outcomeMutex);
    outcomes[index].push_back(success);
    ++outcomeCount;
  }
  bool allOutcomes(std::chrono::milliseconds timeout) {
    return eventually([&] { return outcomeCount.load() >= kBurst; }, timeout);
  }

  // Every message has exactly one outcome and a final status. Bob has every message the server
  // accepted exactly once, in the order sent: each succeeded one, and a failed one at most once
  // (a failure reported after a lost acknowledgement may still have been delivered).
  void expectExactlyOnce(bool allSucceed) {
    ASSERT_TRUE(allOutcomes(60s)) << outcomeCount.load();
    std::vector<bool> succeeded(kBurst, false);
    {
      std::lock_guard<std::mutex> lock(outcomeMutex);
      for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(outcomes[i].size(), 1u) << "message " << i;
        succeeded[i] = outcomes[i][0];
      }
    }
    for (const auto& message : messages) {
      EXPECT_TRUE(message->status() == XQMessage::SUCCEEDED || message->status() == XQMessage::FAILED)
          << message->msgId() << " " << message->status();
    }
    const auto accepted = [&] { return chat.uploads().size() - static_cast<size_t>(chat.duplicateUploads()); };
    ASSERT_TRUE(eventually([&] { return received.texts().size() >= accepted(); }, 30s))
        << received.texts().size() << " of " << accepted();
    EXPECT_TRUE(chat.waitUntil([&] { return chat.queuedCount("bob") == 0; }, 10s));
    const std::vector<std::string> texts = received.texts();
    EXPECT_EQ(texts.size(), accepted());
    std::vector<int> order;
    for (const auto& text : texts) order.push_back(std::stoi(text.substr(1)));
    for (size_t k = 1; k < order.size(); ++k) {
      EXPECT_LT(order[k - 1], order[k]) << "at " << k;
    }
    std::set<int> arrived(order.begin(), order.end());
    int failures = 0;
    for (int i = 0; i < kBurst; ++i) {
      if (succeeded[i]) {
        EXPECT_TRUE(arrived.count(i)) << "message " << i << " succeeded but never arrived";
      } else {
        ++failures;
      }
    }
    if (allSucceed) {
      EXPECT_EQ(failures, 0);
    }
    std::cout << "[ outcome  ] " << kBurst - failures << " succeeded, " << failures << " failed, "
              << texts.size() << " arrived, " << chat.duplicateUploads() << " second transmissions\n";
  }

  std::unique_ptr<ChatRelay> relay;
  ScratchFolder aliceWork;
  ScratchFolder bobWork;
  std::unique_ptr<XQChatClient> bob;
  ReceivedTexts received;
  XQCallbackObserverHandle handle;
  std::vector<std::shared_ptr<XQMessage>> messages;
  std::mutex outcomeMutex;
  std::map<int, std::vector<bool>> outcomes;
  std::atomic<int> outcomeCount{0};
  std::atomic<bool> dropped{false};
};

TEST_F(OutageTest, BurstWithTheConnectionDroppedAtMessage100ArrivesExactlyOnce) {
  // Alice's link (the first) ends instead of carrying the first answer after the 100th upload:
  // the acknowledgement of that message is lost and it goes out a second time.
  relay->setFrameHook([this](int connection, ChatRelay::Direction direction, const std::string&) {
    if (connection == 1 && direction == ChatRelay::Direction::kToClient && !dropped &&
        chat.uploads().size() >= 100) {
      dropped = true;
      return ChatRelay::Action::kDrop;
    }
    return ChatRelay::Action::kForward;
  });
  sendBurst();
  expectExactlyOnce(true);
  EXPECT_TRUE(dropped);
  EXPECT_GE(chat.duplicateUploads(), 1);
}

TEST_F(OutageTest, BurstThroughAThreeSecondRefusalArrivesExactlyOnce) {
  std::atomic<bool> cut{false};
  std::thread outage([&] {
    ASSERT_TRUE(chat.waitUntil([&] { return chat.uploads().size() >= 100; }, 30s));
    relay->refuseFor(3s);
    relay->dropConnections();
    cut = true;
  });
  sendBurst();
  outage.join();
  expectExactlyOnce(false);
  EXPECT_TRUE(cut);
  EXPECT_GT(relay->refusedCount(), 0);
}

}  // namespace
}  // namespace tenvik::test::clienttest
