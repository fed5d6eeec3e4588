// The messaging manager's queued tasks: the queue a send takes, the acknowledgement tasks and
// their store writes, the download tasks and their progress flag, the delayed reconnect and its
// cancellation, and the log line of a dropped task.
#include "src/chat/XQChatManagerTaskQueues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "foundation/XQTaskQueue.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQLocationMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "tests/core/chat/MessagingTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"
#include "tests/support/ThreadStarvation.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class TaskQueuesTest : public StoreTest {
 protected:
  void SetUp() override {
    openPlain();
    queues = std::make_unique<XQChatManagerTaskQueues>(XQChatManagerTaskQueues::Services{&chat, &session, store});
  }
  void TearDown() override { queues.reset(); }

  RecordingChatManager chat;
  RecordingSession session;
  std::unique_ptr<XQChatManagerTaskQueues> queues;
};

TEST(MessageQueueRuleTest, AttachmentBodiesChooseTheSlowQueue) {
  auto with = [](std::vector<std::shared_ptr<XQMessageBody>> bodies) {
    auto message = std::make_shared<XQMessage>("m", XQMessage::SINGLE);
    for (auto& body : bodies) message->addBody(body);
    return message;
  };
  auto text = [] { return std::make_shared<XQTextMessageBody>("hi"); };
  EXPECT_TRUE(XQChatManagerTaskQueues::isSlowMessage(
      with({text(), std::make_shared<XQFileMessageBody>("/f", XQMessageBody::FILE)})));
  EXPECT_FALSE(XQChatManagerTaskQueues::isSlowMessage(with({text(), std::make_shared<XQLocationMessageBody>()})));
  EXPECT_FALSE(XQChatManagerTaskQueues::isSlowMessage(with({std::make_shared<XQCmdMessageBody>("a")})));
  EXPECT_FALSE(XQChatManagerTaskQueues::isSlowMessage(with({std::make_shared<XQCustomMessageBody>("e")})));
  EXPECT_FALSE(XQChatManagerTaskQueues::isSlowMessage(nullptr));
}

TEST_F(TaskQueuesTest, SendsRunOnTheQueueTheirBodiesChoose) {
  auto file = sentMessage("f1", "bob", 1, std::make_shared<XQFileMessageBody>("/f", XQMessageBody::FILE));
  auto text = sentMessage("t1", "bob", 2);
  std::vector<std::string> names;
  std::mutex mutex;
  // The recorder sees the thread, the test reads its name from inside the task.
  struct NamingChat : RecordingChatManager {
    std::function<void()> onSend;
    void asyncSendMessage(std::shared_ptr<XQMessage> message) override {
      onSend();
      RecordingChatManager::asyncSendMessage(message);
    }
  } naming;
  naming.onSend = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    names.push_back(threadName());
  };
  XQChatManagerTaskQueues own(XQChatManagerTaskQueues::Services{&naming, &session, store});
  ASSERT_TRUE(own.queueSendMessage(file));
  ASSERT_TRUE(naming.waitForCalls(1));
  ASSERT_TRUE(own.queueSendMessage(text));
  ASSERT_TRUE(naming.waitForCalls(2));
  EXPECT_EQ(naming.calls(), (std::vector<std::string>{"send f1", "send t1"}));
  EXPECT_EQ(names, (std::vector<std::string>{"SlowMessageQueu", "FastMessageQueu"}));  // cut to 15 bytes
}

TEST_F(TaskQueuesTest, AttachmentSendsOfOneConversationGoOneAfterAnotherInOrder) {
  // The first file to bob is held in its send until released.
  struct GatedChat : RecordingChatManager {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    void asyncSendMessage(std::shared_ptr<XQMessage> message) override {
      RecordingChatManager::asyncSendMessage(message);
      if (message->msgId() == "b1") gate.wait();
    }
  } gated;
  XQChatManagerTaskQueues own(XQChatManagerTaskQueues::Services{&gated, &session, store});
  const auto file = [](const std::string& id, const std::string& to) {
    return sentMessage(id, to, 1, std::make_shared<XQFileMessageBody>("/f", XQMessageBody::FILE));
  };
  for (const auto& [id, to] : std::vector<std::pair<std::string, std::string>>{
           {"b1", "bob"}, {"b2", "bob"}, {"b3", "bob"}, {"c1", "carol"}}) {
    EXPECT_TRUE(own.queueSendMessage(file(id, to)));
  }
  // The pool's second worker serves carol while bob's first file is on its way, not bob's second.
  EXPECT_TRUE(gated.waitForCalls(2));
  auto calls = gated.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"send b1", "send c1"}));
  gated.release.set_value();
  ASSERT_TRUE(gated.waitForCalls(4));
  calls = gated.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), (std::vector<std::string>{"send b2", "send b3"}));
}

// In a child process: a send with attachments whose worker thread cannot start is refused, and
// the next send of the same conversation still goes out once threads start again. Exits 0 when
// it went so, 1 when it did not, 2 when thread starts could not be made to fail.
[[noreturn]] void refuseASendNoWorkerCanTake(XQChatManagerTaskQueues& queues, RecordingChatManager& chat) {
  const auto file = [](const std::string& id) {
    return sentMessage(id, "bob", 1, std::make_shared<XQFileMessageBody>("/f", XQMessageBody::FILE));
  };
  const auto first = file("b1");
  const auto second = file("b2");
  if (!xqtest::starveThreadStarts()) _exit(2);
  bool refused = false;
  try {
    refused = !queues.queueSendMessage(first);
  } catch (...) {
  }
  xqtest::endThreadStarvation();
  const bool queued = queues.queueSendMessage(second);
  const bool sent = queued && chat.waitForCalls(1);
  _exit(refused && sent && chat.calls() == std::vector<std::string>{"send b2"} ? 0 : 1);
}

TEST_F(TaskQueuesTest, ASendNoWorkerCanTakeIsRefusedAndLeavesItsConversationFree) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refuseASendNoWorkerCanTake(*queues, chat), testing::ExitedWithCode(0), "");
}

// In a child process: two files wait behind a first one to the same peer; when the first has
// gone, no worker can take the next. Both waiting sends are failed through the manager, in order,
// and once threads start again a later file to that peer goes out. Exits 0 when it went so, 1
// when not, 2 when thread starts could not be made to fail.
[[noreturn]] void failWaitingSendsNoWorkerCanTake(XQChatManagerTaskQueues::Services services) {
  struct GatedChat : RecordingChatManager {
    std::promise<void> started;
    std::promise<void> release;
    void asyncSendMessage(std::shared_ptr<XQMessage> message) override {
      RecordingChatManager::asyncSendMessage(message);
      if (message->msgId() != "b1") return;
      started.set_value();
      release.get_future().wait();
    }
  } gated;
  services.manager = &gated;
  XQChatManagerTaskQueues queues(services);
  const auto file = [](const std::string& id) {
    return sentMessage(id, "bob", 1, std::make_shared<XQFileMessageBody>("/f", XQMessageBody::FILE));
  };
  if (!queues.queueSendMessage(file("b1"))) _exit(1);
  gated.started.get_future().wait();
  const bool waiting = queues.queueSendMessage(file("b2")) && queues.queueSendMessage(file("b3"));
  if (!xqtest::starveThreadStarts()) _exit(2);
  gated.release.set_value();  // b1 ends on the pool's one worker; b2 needs a second one
  const bool failed = gated.waitForCalls(3);
  xqtest::endThreadStarvation();
  const bool later = queues.queueSendMessage(file("b4")) && gated.waitForCalls(4);
  _exit(waiting && failed && later &&
                gated.calls() == std::vector<std::string>{"send b1", "fail b2", "fail b3", "send b4"}
            ? 0
            : 1);
}

TEST_F(TaskQueuesTest, WaitingSendsNoWorkerCanTakeFailAndTheConversationGoesOn) {
  if (!xqtest::kThreadStartsCanBeStarved) GTEST_SKIP() << "thread starts cannot be starved under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failWaitingSendsNoWorkerCanTake({&chat, &session, store}), testing::ExitedWithCode(0), "");
}

TEST_F(TaskQueuesTest, AcknowledgementsWriteTheirRowOnlyWhenSent) {
  auto single = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("a"),
                                                XQMessage::SINGLE, "s1");
  auto group = XQMessage::createReceiveMessage("bob", "g1", std::make_shared<XQTextMessageBody>("b"),
                                               XQMessage::GROUP, "g1m");
  ASSERT_TRUE(store->insertMessage(single, false));
  ASSERT_TRUE(store->insertMessage(group, false));
  // A change that only a whole-row write stores: it shows which write the task made.
  single->setIsListened(true);
  group->setIsListened(true);

  ASSERT_TRUE(queues->queueReadAckForMessage(single));
  ASSERT_TRUE(queues->queueReadAckForGroupMessage(group, "seen"));
  ASSERT_TRUE(chat.waitForCalls(2));
  queues.reset();  // joins the workers: their writes are done
  EXPECT_TRUE(single->isReadAcked());
  EXPECT_TRUE(store->loadMessage("s1", false)->isReadAcked());
  EXPECT_FALSE(store->loadMessage("s1", false)->isListened());  // only the acknowledged column
  EXPECT_TRUE(store->loadMessage("g1m", false)->isReadAcked());
  EXPECT_TRUE(store->loadMessage("g1m", false)->isListened());  // the whole row
  auto calls = chat.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"ack g1m 0 group seen", "ack s1 0 single "}));
}

TEST_F(TaskQueuesTest, RefusedAcknowledgementChangesNothing) {
  chat.ackResult = false;
  auto single = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("a"),
                                                XQMessage::SINGLE, "s1");
  ASSERT_TRUE(store->insertMessage(single, false));
  ASSERT_TRUE(queues->queueReadAckForMessage(single));
  ASSERT_TRUE(chat.waitForCalls(1));
  queues.reset();
  EXPECT_FALSE(single->isReadAcked());
  EXPECT_FALSE(store->loadMessage("s1", false)->isReadAcked());
}

TEST_F(TaskQueuesTest, AcknowledgementsStillQueuedWhenTheirLoginEndsDoNothing) {
  // Files to bob and carol hold both workers of the queue until released.
  struct GatedChat : RecordingChatManager {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    void asyncSendMessage(std::shared_ptr<XQMessage> message) override {
      RecordingChatManager::asyncSendMessage(message);
      if (message->msgId() != "d1") gate.wait();
    }
  } gated;
  auto own = std::make_unique<XQChatManagerTaskQueues>(XQChatManagerTaskQueues::Services{&gated, &session, store});
  const auto file = [](const std::string& id, const std::string& to) {
    return sentMessage(id, to, 1, std::make_shared<XQFileMessageBody>("/f", XQMessageBody::FILE));
  };
  ASSERT_TRUE(own->queueSendMessage(file("b1", "bob")));
  ASSERT_TRUE(own->queueSendMessage(file("c1", "carol")));
  ASSERT_TRUE(gated.waitForCalls(2));
  auto single = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("a"),
                                                XQMessage::SINGLE, "s1");
  auto group = XQMessage::createReceiveMessage("bob", "g1", std::make_shared<XQTextMessageBody>("b"),
                                               XQMessage::GROUP, "g1m");
  ASSERT_TRUE(store->insertMessage(single, false));
  ASSERT_TRUE(store->insertMessage(group, false));
  ASSERT_TRUE(own->queueReadAckForMessage(single));
  ASSERT_TRUE(own->queueReadAckForGroupMessage(group, "seen"));
  ASSERT_TRUE(own->queueReadAckForConversation(single));
  ++session.generation;  // the logout
  // A send queued after the acknowledgements: once it ran, the workers have taken them all.
  ASSERT_TRUE(own->queueSendMessage(file("d1", "dave")));
  gated.release.set_value();
  ASSERT_TRUE(gated.waitForCalls(3));
  own.reset();  // joins the workers: whatever they took is done
  auto calls = gated.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"send b1", "send c1", "send d1"}));
  EXPECT_FALSE(store->loadMessage("s1", false)->isReadAcked());
  EXPECT_FALSE(store->loadMessage("g1m", false)->isReadAcked());
}

TEST_F(TaskQueuesTest, DownloadsCarryTheirKindAndProgressFlag) {
  auto message = sentMessage("d1", "bob", 1);
  ASSERT_TRUE(queues->queueDownloadMessageThumbnail(message));
  ASSERT_TRUE(chat.waitForCalls(1));
  ASSERT_TRUE(queues->queueDownloadMessageAttachments(message));
  ASSERT_TRUE(chat.waitForCalls(2));
  ASSERT_TRUE(queues->queueHistoryThumbnailDownload(message));
  ASSERT_TRUE(chat.waitForCalls(3));
  ASSERT_TRUE(queues->queueReadAckForConversation(message));
  ASSERT_TRUE(chat.waitForCalls(4));
  EXPECT_EQ(chat.calls(), (std::vector<std::string>{"thumbnail d1 progress", "attachment d1 progress",
                                                    "thumbnail d1 silent", "conversation ack d1"}));
}

TEST_F(TaskQueuesTest, DelayedReconnectUsesTheHostItWasGivenAndALaterCallReplacesIt) {
  queues->setReconnectDelay(50ms);
  XQDNSManager::Host first;
  first.ip = "10.0.0.1";
  XQDNSManager::Host second;
  second.ip = "10.0.0.2";
  auto done = std::make_shared<std::promise<void>>();
  auto reconnected = done->get_future();
  {
    std::lock_guard<std::mutex> guard(session.mutex);
    session.reconnected = done;
  }
  TestLogCapture capture;
  queues->setReconnectDelay(10s);
  queues->scheduleReconnect(first);
  queues->setReconnectDelay(50ms);
  queues->scheduleReconnect(second);  // cancels the pending one
  ASSERT_EQ(reconnected.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard<std::mutex> guard(session.mutex);
    EXPECT_EQ(session.reconnects, std::vector<std::string>{"10.0.0.2"});
  }
  EXPECT_NE(capture.text().find("delay to reconnect"), std::string::npos);
}

TEST_F(TaskQueuesTest, CancelledReconnectNeitherReconnectsNorLogs) {
  XQDNSManager::Host host;
  host.ip = "10.0.0.1";
  TestLogCapture capture;
  queues->setReconnectDelay(10s);
  queues->scheduleReconnect(host);
  queues.reset();  // the pending reconnect is cancelled
  std::lock_guard<std::mutex> guard(session.mutex);
  EXPECT_TRUE(session.reconnects.empty());
  EXPECT_EQ(capture.text().find("delay to reconnect"), std::string::npos);
}

}  // namespace
}  // namespace tenvik::test
