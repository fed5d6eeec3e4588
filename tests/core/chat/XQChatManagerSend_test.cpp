// Sending through the chat manager against the loopback chat server: the server's
// acknowledgement gives the message its server id and status, refusals map to the core's codes
// (with the server's text where one is kept), the checks before a send, an unanswered send that
// ends with 300 after two waits, and the logout handling of messages still in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/XQSemaphoreTracker.h"
#include "foundation/XQTaskQueue.h"
#include "protocol/SyncDL.h"
#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQCmdMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQTextMessageBody.h"
#include "src/store/XQStatisticsManagerInterface.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// The store folder of the child that sends and is then killed; set only in that child.
constexpr char kKilledSenderFolder[] = "XQ_KILLED_SENDER_FOLDER";

// An answer script under which the server stores and routes every upload but never answers.
bool keepSilent(const std::string&, const pb::Meta&, pb::CommSyncDL&) { return false; }

// The outcome a message's callback received.
struct Outcome {
  std::promise<std::shared_ptr<XQError>> promise;
  std::future<std::shared_ptr<XQError>> future = promise.get_future();
};

std::shared_ptr<XQCallback> recordingCallback(XQCallbackObserverHandle& handle, std::shared_ptr<Outcome> outcome) {
  return std::make_shared<XQCallback>(
      handle,
      [outcome] {
        outcome->promise.set_value(std::make_shared<XQError>(0));
        return true;
      },
      [outcome](std::shared_ptr<XQError> error) {
        outcome->promise.set_value(error);
        return true;
      },
      [](int) {});
}

TEST_F(ChatManagerTest, AcknowledgedSendTakesTheServerIdAndReachesThePeer) {
  login();
  auto message = outgoing("bob", "hello bob");
  const std::string localId = message->msgId();
  chatManager->sendMessage(message);

  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  const std::string serverId = message->msgId();
  EXPECT_NE(serverId, localId);
  EXPECT_TRUE(heard("status " + serverId + " 0"));
  EXPECT_TRUE(heard("id bob " + localId + " " + serverId));
  // The transmitted meta carried the local id; the store keeps the message under the server's.
  const auto uploads = chat.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(std::to_string(uploads.front().id()), localId);
  EXPECT_TRUE(eventually([&] { return store->isMessageAlreadyExist(serverId, false); }));
  EXPECT_FALSE(store->isMessageAlreadyExist(localId, false));
  EXPECT_EQ(chat.queuedCount("bob"), 1u);
  EXPECT_EQ(XQChatManagerPeer::pool(*chatManager).poolSize(), 0u);
  // The conversation holds the sent message as its latest.
  EXPECT_TRUE(eventually([&]() -> bool {
    auto conversation = chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT);
    return conversation && conversation->latestMessage() && conversation->latestMessage()->msgId() == serverId;
  }));
}

struct RefusalCase {
  const char* name;
  int status;
  const char* reason;
  int code;
  const char* description;  // null: the code's default text
};

TEST_F(ChatManagerTest, ServerRefusalsFailTheMessageWithTheMappedCode) {
  login();
  const RefusalCase cases[] = {
      {"nonroster", 1, "nonroster", 221, nullptr},
      {"blocked single chat", 1, "blocked", 210, nullptr},
      {"not in chatroom, single chat found", 1, "not in group or chatroom", 702, nullptr},
      {"moderation", 1, R"({"error_type":"moderation","error_code":"X1"})", 1200, "X1"},
      {"other refusal type", 1, R"({"error_type":"other"})", 1299, nullptr},
      {"unlisted text", 1, "what is this", 303, nullptr},
      {"edit refusal keeps text", 1, "Sorry, edit fail", 511, "Sorry, edit fail"},
      {"directed users", 1, "over limit directed users now", 4, nullptr},
      {"anti-spam", 7, "blocked by mod_antispam", 501, nullptr},
      {"muted", 7, "user is mute", 219, nullptr},
      {"other permission text", 7, "nope", 303, nullptr},
      {"user muted status", 15, "", 215, nullptr},
      {"external refusal", 19, "hook said no", 508, "hook said no"},
      {"unknown status", 8, "no route", 303, nullptr},
  };
  XQCallbackObserverHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat.setUploadScript([c](const std::string&, const pb::Meta&) {
      pb::Status status;
      status.set_error_code(static_cast<pb::Status::ErrorCode>(c.status));
      status.set_reason(c.reason);
      return std::optional<pb::Status>(status);
    });
    auto outcome = std::make_shared<Outcome>();
    auto message = outgoing("bob");
    message->setCallback(recordingCallback(handle, outcome));
    chatManager->sendMessage(message);
    ASSERT_EQ(outcome->future.wait_for(10s), std::future_status::ready);
    const auto error = outcome->future.get();
    EXPECT_EQ(error->mErrorCode, c.code);
    EXPECT_EQ(error->mDescription, c.description ? c.description : XQError(c.code).mDescription);
    EXPECT_EQ(message->status(), XQMessage::FAILED);
    EXPECT_TRUE(eventually([&] {
      auto stored = store->loadMessage(message->msgId(), false);
      return stored && stored->status() == XQMessage::FAILED;
    }));
  }
}

TEST_F(ChatManagerTest, AcceptedAntiSpamAnswerIsASuccess) {
  login();
  chat.setUploadScript([](const std::string&, const pb::Meta&) {
    pb::Status status;
    status.set_error_code(pb::Status::OK);
    status.set_reason("blocked by mod_antispam");
    return std::optional<pb::Status>(status);
  });
  auto message = outgoing("bob");
  chatManager->sendMessage(message);
  EXPECT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
}

TEST_F(ChatManagerTest, ChecksBeforeSendingFailWithoutChangingTheStatus) {
  XQCallbackObserverHandle handle;
  struct CheckCase {
    const char* name;
    bool loggedIn;
    std::function<void(XQMessage&)> spoil;
    int code;
  };
  const CheckCase cases[] = {
      {"not logged in", false, [](XQMessage&) {}, 201},
      {"empty id", true, [](XQMessage& m) { m.setMsgId(""); }, 500},
      // The id is also the transmission's numeric id, which the server's answer names.
      {"id with a leading zero", true, [](XQMessage& m) { m.setMsgId("0042"); }, 500},
      {"id not a number", true, [](XQMessage& m) { m.setMsgId("order-7"); }, 500},
      {"signed id", true, [](XQMessage& m) { m.setMsgId("-42"); }, 500},
      {"zero id", true, [](XQMessage& m) { m.setMsgId("0"); }, 500},
      {"id out of range", true, [](XQMessage& m) { m.setMsgId("99999999999999999999"); }, 500},
      {"no body", true, [](XQMessage& m) { m.clearBodies(); }, 500},
      {"foreign sender", true, [](XQMessage& m) { m.setFrom("mallory"); }, 500},
      {"no receiver", true, [](XQMessage& m) { m.setTo(""); }, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loggedIn && session->loginState() != 2) login();
    auto outcome = std::make_shared<Outcome>();
    auto message = outgoing("bob");
    c.spoil(*message);
    message->setCallback(recordingCallback(handle, outcome));
    chatManager->sendMessage(message);
    ASSERT_EQ(outcome->future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome->future.get()->mErrorCode, c.code);
    EXPECT_EQ(message->status(), XQMessage::NEW);
  }
  EXPECT_TRUE(chat.uploads().empty());
}

TEST_F(ChatManagerTest, UnansweredSendFailsWith300AfterTwoTransmissions) {
  login();
  XQChatManager::Timings t;
  t.ackWait = 300ms;
  t.connectWaitSeconds = 5;
  chatManager->setTimings(t);
  // The server stays silent on this message (its answer comes long after both waits).
  chat.setReplyDelay(3s);
  XQCallbackObserverHandle handle;
  auto outcome = std::make_shared<Outcome>();
  auto message = outgoing("bob");
  message->setCallback(recordingCallback(handle, outcome));
  chatManager->sendMessage(message);
  ASSERT_EQ(outcome->future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome->future.get()->mErrorCode, 300);
  EXPECT_EQ(message->status(), XQMessage::FAILED);
  chat.setReplyDelay(0ms);
  EXPECT_TRUE(chat.waitUntil([&] { return chat.uploads().size() >= 2; }, 10s));
}

// The manager's end wakes a send that waits for its answer before its pools stop, so it does not
// last as long as the answer wait.
TEST_F(ChatManagerTest, DestroyingTheManagerDoesNotWaitOutASendsAnswerWait) {
  login();
  XQChatManager::Timings t;
  t.ackWait = 60s;
  chatManager->setTimings(t);
  chat.setAnswerScript(keepSilent);
  chatManager->sendMessage(outgoing("bob"));
  ASSERT_TRUE(chat.waitUntil([&] { return chat.uploads().size() == 1; }, 10s));
  session->removeConnectionListener(chatManager.get());
  auto ended = std::async(std::launch::async, [this] { chatManager.reset(); });
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

TEST_F(ChatManagerTest, CommandMessageStaysOutOfConversationsAndReachesCommandListeners) {
  login();
  auto configs = manager->getChatConfigs();
  configs->includeSendMessageInMessageListener = true;
  auto message =
      XQMessage::createSendMessage("alice", "bob", std::make_shared<XQCmdMessageBody>("ping"), XQMessage::SINGLE);
  chatManager->sendMessage(message);
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  EXPECT_TRUE(heard("cmd " + message->msgId()));
  EXPECT_EQ(chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT), nullptr);
  EXPECT_FALSE(store->isMessageAlreadyExist(message->msgId(), false));
}

TEST_F(ChatManagerTest, ResentFailedMessageIsDeliveringAgainBeforeItSucceeds) {
  login();
  auto message = outgoing("bob");
  message->setStatus(XQMessage::FAILED);
  chatManager->resendMessage(message);
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  // The listener hears on the callback thread, possibly after the status changed.
  ASSERT_TRUE(eventually([&] { return !listener.lines().empty(); }));
  const auto lines = listener.lines();
  // The flip to delivering is told (code 0) before the outcome.
  EXPECT_EQ(lines.front().rfind("status ", 0), 0u);
}

TEST_F(ChatManagerTest, LogoutFailsMessagesStillInFlight) {
  auto delivering = outgoing("bob");
  delivering->setStatus(XQMessage::DELIVERING);
  store->insertMessage(delivering, false);
  auto done = outgoing("bob");
  done->setStatus(XQMessage::SUCCEEDED);
  XQChatManagerPeer::pool(*chatManager).insertMessageToPool(delivering);
  XQChatManagerPeer::pool(*chatManager).insertMessageToPool(done);
  chatManager->onDestroy();
  EXPECT_EQ(delivering->status(), XQMessage::FAILED);
  EXPECT_EQ(done->status(), XQMessage::SUCCEEDED);
  EXPECT_EQ(store->loadMessage(delivering->msgId(), false)->status(), XQMessage::FAILED);
  EXPECT_EQ(XQChatManagerPeer::pool(*chatManager).poolSize(), 0u);
}

// The server answered these two sends, but their endings came after the login had ended and
// store nothing: the logout stores the outcome, or the acknowledged message would read as unsent
// at the next login.
TEST_F(ChatManagerTest, LogoutStoresTheOutcomeOfSendsThatEndedAfterTheLogin) {
  auto acknowledged = outgoing("bob");
  auto refused = outgoing("bob");
  const std::pair<std::shared_ptr<XQMessage>, XQMessage::XQMessageStatus> sends[] = {
      {acknowledged, XQMessage::SUCCEEDED}, {refused, XQMessage::FAILED}};
  for (const auto& [message, outcome] : sends) {
    message->setStatus(XQMessage::DELIVERING);
    ASSERT_TRUE(store->insertMessage(message, false));
    XQChatManagerPeer::pool(*chatManager).insertMessageToPool(message);
    message->setStatus(outcome);
    XQChatManagerPeer::finishSend(*chatManager, message, "alice");  // nobody is logged in
    EXPECT_EQ(store->loadMessage(message->msgId(), false)->status(), XQMessage::NEW);
  }
  chatManager->onDestroy();
  for (const auto& [message, outcome] : sends) {
    EXPECT_EQ(message->status(), outcome);
    EXPECT_EQ(store->loadMessage(message->msgId(), false)->status(), outcome);
  }
  EXPECT_EQ(XQChatManagerPeer::pool(*chatManager).poolSize(), 0u);
}

TEST_F(ChatManagerTest, DisconnectWakesWaitsWithRetryCodeButNotOnLogout) {
  auto tracker = XQChatManagerPeer::tracker(*chatManager);
  for (const auto& [error, expected] :
       std::vector<std::pair<std::shared_ptr<XQError>, int>>{{std::make_shared<XQError>(300), -3},
                                                              {nullptr, -3},
                                                              {std::make_shared<XQError>(201), 1}}) {
    int code = 0;
    const int status = tracker->wait("42", code, 300ms, [&] { chatManager->onDisconnect(error, "", ""); });
    if (expected == 1) {
      EXPECT_EQ(status, XQSemaphoreTracker::kTimedOut);
    } else {
      EXPECT_EQ(status, XQSemaphoreTracker::kCancelled);
      EXPECT_EQ(code, expected);
    }
  }
}

TEST_F(ChatManagerTest, AnswerWithoutStatusWakesNobodyAndServerTimeZeroKeepsTheId) {
  auto tracker = XQChatManagerPeer::tracker(*chatManager);
  auto message = outgoing("bob");
  message->setMsgId("7001");
  XQChatManagerPeer::pool(*chatManager).insertMessageToPool(message);

  pb::CommSyncDL silent;
  silent.set_meta_id(7001);
  int code = -100;
  EXPECT_EQ(tracker->wait("7001", code, 200ms,
                          [&] { chatManager->handleSync(protocol::SyncDL(silent.SerializeAsString())); }),
            XQSemaphoreTracker::kTimedOut);

  pb::CommSyncDL accepted;
  accepted.set_meta_id(7001);
  accepted.set_server_id(9001);
  accepted.mutable_status()->set_error_code(pb::Status::OK);
  EXPECT_EQ(tracker->wait("7001", code, 5s,
                          [&] { chatManager->handleSync(protocol::SyncDL(accepted.SerializeAsString())); }),
            XQSemaphoreTracker::kNotified);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message->msgId(), "7001");
}

// The server's copy of a sent group message, whose content it replaced, is read as the user's own
// item: the last message of its thread overview is stored when it is a message of a thread of the
// message's group, and only then.
TEST_F(ChatManagerTest, ReplacedContentStoresTheLastMessageOfAThreadOfItsGroup) {
  login();
  manager->getChatConfigs()->useReplacedMessageContents = true;
  auto tracker = XQChatManagerPeer::tracker(*chatManager);
  struct Case {
    const char* group;
    uint64_t id;
    uint64_t lastId;
    bool stored;
  } cases[] = {{"g1", 7101, 9911, true}, {"g2", 7102, 9912, false}};
  for (const auto& c : cases) {
    const std::string key = std::to_string(c.id);
    auto message = XQMessage::createSendMessage("alice", c.group, std::make_shared<XQTextMessageBody>("hi"),
                                                XQMessage::GROUP);
    message->setMsgId(key);
    XQChatManagerPeer::pool(*chatManager).insertMessageToPool(message);
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::GROUPCHAT, protocol::JID("alice"),
                                                        protocol::JID(c.group), textContent("replaced"));
    body->setMeta(R"({"thread_overview":{"id":"t1","last_message":{"id":")" + std::to_string(c.lastId) +
                  R"(","to":"x","timestamp":1700000000000,"payload":{"from":"carol","to":"t1","type":"groupchat",)"
                  R"("meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"7000"}},)"
                  R"("bodies":[{"type":"txt","msg":"in the thread"}]}}}})");
    protocol::Message carried(protocol::JID(c.group, "org#app", manager->groupDomain(), ""), std::move(body), c.id);
    carried.setFrom(protocol::JID("alice", "org#app", "tenvik.chat", "pc"));
    pb::CommSyncDL accepted;
    accepted.set_meta_id(c.id);
    accepted.set_server_id(c.id + 1000);
    accepted.set_timestamp(1'700'000'000'000);
    accepted.mutable_status()->set_error_code(pb::Status::OK);
    pb::Meta* meta = accepted.add_metas();
    *meta = carried.pb();
    meta->set_meta(R"({"callback_replace":1})");
    int code = -1;
    EXPECT_EQ(tracker->wait(key, code, 5s,
                            [&] { chatManager->handleSync(protocol::SyncDL(accepted.SerializeAsString())); }),
              XQSemaphoreTracker::kNotified);
    EXPECT_TRUE(message->isContentReplaced()) << key;
    EXPECT_EQ(store->isMessageAlreadyExist(std::to_string(c.lastId), true), c.stored) << c.lastId;
  }
}

// An accepted answer that carries no server id leaves each message its own id and row, and still
// gives it the server's time and the content the server replaced.
TEST_F(ChatManagerTest, AcceptedAnswerWithoutAServerIdKeepsTheLocalId) {
  constexpr int64_t kServerTime = 1234567890123;
  chat.setAnswerScript([](const std::string&, const pb::Meta& meta, pb::CommSyncDL& answer) {
    if (meta.ns() == pb::Meta::CHAT) {
      answer.clear_server_id();
      answer.set_timestamp(kServerTime);
      // The server replaced the text it stored.
      pb::MessageBody body;
      if (body.ParseFromString(meta.payload()) && body.contents_size() > 0) {
        body.mutable_contents(0)->set_text("replaced by the server");
        pb::Meta* carried = answer.add_metas();
        *carried = meta;
        carried->set_payload(body.SerializeAsString());
        carried->set_meta(R"({"callback_replace":1})");
      }
    }
    return true;
  });
  login();
  manager->getChatConfigs()->useReplacedMessageContents = true;
  auto first = outgoing("bob", "first text");
  auto second = outgoing("carol", "second text");
  const std::string firstId = first->msgId();
  const std::string secondId = second->msgId();
  for (const auto& message : {first, second}) {
    chatManager->sendMessage(message);
    ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  }
  XQChatManagerPeer::drainSendQueue(*chatManager);
  EXPECT_EQ(first->msgId(), firstId);
  EXPECT_EQ(second->msgId(), secondId);
  for (const auto& message : {first, second}) {
    EXPECT_EQ(message->timestamp(), kServerTime);
    EXPECT_TRUE(message->isContentReplaced());
    auto text = std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "replaced by the server");
  }
  EXPECT_FALSE(store->isMessageAlreadyExist("0", false));
  for (const auto& [id, to] : {std::pair{firstId, "bob"}, std::pair{secondId, "carol"}}) {
    auto row = store->loadMessage(id, false);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->to(), to);
    auto conversation = chatManager->conversationManager()->getExistConversation(to, XQConversation::CHAT);
    ASSERT_NE(conversation, nullptr) << to;
    ASSERT_NE(conversation->latestMessage(), nullptr) << to;
    EXPECT_EQ(conversation->latestMessage()->msgId(), id);
  }
}

// The rows of |conversationId| in the store, read by their conversation column: "id:text" each.
std::vector<std::string> storedRowsOf(XQDatabase& store, const std::string& conversationId) {
  std::vector<std::string> rows;
  for (const auto& message : store.loadMoreConversationMessages(conversationId, "", 20, XQConversation::UP, false)) {
    auto text = std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front());
    rows.push_back(message->msgId() + ":" + (text ? text->text() : ""));
  }
  return rows;
}

// An answer whose server id is the id of another stored message leaves that message as it is: one
// of another conversation, or the user's own earlier message to the same peer. The sent message
// succeeds under its local id, stored sent, as after an answer without a server id, and no id
// change is told.
TEST_F(ChatManagerTest, AServerIdAnotherStoredMessageHoldsLeavesThatMessageAlone) {
  login();
  auto fromBob = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("from bob"),
                                                 XQMessage::SINGLE, "1002");
  auto earlier =
      XQMessage::createSendMessage("alice", "dave", std::make_shared<XQTextMessageBody>("earlier"), XQMessage::SINGLE);
  earlier->setMsgId("1003");
  earlier->setTimestamp(1'600'000'000'000);
  earlier->setStatus(XQMessage::SUCCEEDED);
  struct Case {
    std::shared_ptr<XQMessage> stored;
    const char* text;
    const char* peer;
  } cases[] = {{fromBob, "from bob", "carol"}, {earlier, "earlier", "dave"}};
  std::atomic<uint64_t> serverId{0};
  chat.setAnswerScript([&serverId](const std::string&, const pb::Meta& meta, pb::CommSyncDL& answer) {
    if (meta.ns() == pb::Meta::CHAT) answer.set_server_id(serverId);
    return true;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(store->insertMessage(c.stored, false));
    const std::string storedId = c.stored->msgId();
    const std::string storedIn = c.stored->conversationId();
    serverId = std::stoull(storedId);
    XQCallbackObserverHandle handle;
    auto outcome = std::make_shared<Outcome>();
    auto message = outgoing(c.peer, std::string("to ") + c.peer);
    const std::string localId = message->msgId();
    message->setCallback(recordingCallback(handle, outcome));
    chatManager->sendMessage(message);
    ASSERT_EQ(outcome->future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome->future.get()->mErrorCode, 0);
    EXPECT_EQ(message->msgId(), localId);
    const std::string storedRow = storedId + ":" + c.text;
    const std::string sentRow = localId + ":to " + c.peer;
    if (storedIn == c.peer) {
      EXPECT_EQ(storedRowsOf(*store, c.peer), (std::vector<std::string>{storedRow, sentRow}));
    } else {
      EXPECT_EQ(storedRowsOf(*store, storedIn), std::vector<std::string>{storedRow});
      EXPECT_EQ(storedRowsOf(*store, c.peer), std::vector<std::string>{sentRow});
    }
    auto row = store->loadMessage(localId, false);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status(), XQMessage::SUCCEEDED);
  }
  session->callbackThread()->waitUntilQueuedRan();
  for (const auto& line : listener.lines()) EXPECT_NE(line.rfind("id ", 0), 0u) << line;
}

// ---- The store on the caller's thread ----------------------------------------------------------

TEST_F(ChatManagerTest, ASentMessageIsInTheStoreAndItsConversationWhenSendMessageReturns) {
  login();
  // The server never answers: no later step of the send can have stored anything.
  chat.setAnswerScript(keepSilent);
  for (const char* text : {"opens the conversation", "joins it"}) {
    SCOPED_TRACE(text);
    auto message = outgoing("bob", text);
    chatManager->sendMessage(message);
    EXPECT_TRUE(store->isMessageAlreadyExist(message->msgId(), false));
    auto conversation = chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT);
    ASSERT_NE(conversation, nullptr);
    ASSERT_NE(conversation->latestMessage(), nullptr);
    EXPECT_EQ(conversation->latestMessage()->msgId(), message->msgId());
    EXPECT_EQ(conversation->unreadMessagesCount(), 0);
    auto latest = store->conversationLatestMessage("bob", false);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->msgId(), message->msgId());
  }
}

class KilledSenderTest : public ChatManagerTest {
 protected:
  std::string storeFolder() override {
    const char* folder = std::getenv(kKilledSenderFolder);
    return folder != nullptr ? std::string(folder) : ChatManagerTest::storeFolder();
  }
  // Runs the child test |childTest| over |folder| until it prints |said| and a message id, kills
  // it, and returns that id (empty when the child said nothing). By default the child that sent
  // its second message.
  std::string sendAndKill(const xqtest::TempDir& folder, const std::string& childTest = "ChildSendsAndWaitsToBeKilled",
                          const std::string& said = "sent ") {
    xqtest::TestPeerProcess child(xqtest::TestPeerProcess::selfPath(),
                                  {"--gtest_filter=KilledSenderTest." + childTest},
                                  {{kKilledSenderFolder, folder.path().string()}});
    const auto line = child.waitForLine(said, 30s);
    EXPECT_TRUE(line.has_value()) << child.output();
    child.kill();
    if (!line) return std::string();
    const size_t at = line->find(said) + said.size();
    return std::to_string(std::strtoull(line->c_str() + at, nullptr, 10));
  }
};

// Statistics that stop the send whose answer they record: it prints the message's id and waits
// there to be killed, after the server's answer and before the send's own end.
class StopAtAnswerStatistics : public XQStatisticsManagerInterface {
 public:
  void saveSendMsgStatistics(std::shared_ptr<XQMessage> message) override {
    std::cout << "answered " << message->msgId() << std::endl;
    std::promise<void> never;
    never.get_future().wait_for(60s);
  }
  void updateMsgAttachmentLength(std::shared_ptr<XQMessage>, bool) override {}
  void removeSendFailedData(std::shared_ptr<XQMessage>) override {}
  std::shared_ptr<XQMessageStatistics> findMessageStatistics(const std::string&) override { return nullptr; }
  int searchMsgStatisticsNumber(long long, long long, int, int) override { return 0; }
  long long searchMsgStatisticsSize(long long, long long, int, int) override { return 0; }
  bool removeMessageStatisticsBeforeTimestamp(long long) override { return true; }
  void saveReceiveMsgStatisticsList(const MessageList&) override {}
  void saveReceiveMsgStatisticsMap(const std::map<std::string, MessageList>&) override {}
};

// The child of the test below: sends two messages while the server keeps silent, says which the
// second is, and waits to be killed. Skipped in an ordinary run.
TEST_F(KilledSenderTest, ChildSendsAndWaitsToBeKilled) {
  if (std::getenv(kKilledSenderFolder) == nullptr) GTEST_SKIP() << "runs only as a child process";
  login();
  chat.setAnswerScript(keepSilent);
  // The first send waits for its acknowledgement while the second is handed over.
  chatManager->sendMessage(outgoing("bob", "waits for its acknowledgement"));
  auto message = outgoing("bob", "kept across a kill");
  chatManager->sendMessage(message);
  std::cout << "sent " << message->msgId() << std::endl;
  std::promise<void> never;
  never.get_future().wait_for(60s);
}

TEST_F(KilledSenderTest, AMessageSentJustBeforeAKillIsInTheReopenedStoreWithItsConversation) {
  if (std::getenv(kKilledSenderFolder) != nullptr) GTEST_SKIP() << "the child runs the other test";
  xqtest::TempDir folder;
  const std::string id = sendAndKill(folder);
  ASSERT_FALSE(id.empty());

  auto reopened = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(folder.path().string(), "", ""));
  reopened->setConfigManager(manager);
  ASSERT_TRUE(reopened->open("alice", kUuid, false));
  auto stored = reopened->loadMessage(id, false);
  ASSERT_NE(stored, nullptr) << id;
  EXPECT_EQ(stored->conversationId(), "bob");
  auto latest = reopened->conversationLatestMessage("bob", false);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->msgId(), id);
  reopened->setConfigManager(nullptr);
}

// The sender of a message cut off by the kill hears that it failed once the next manager over the
// store starts: the server's answer never came (300).
TEST_F(KilledSenderTest, ASendCutOffByAKillIsReportedFailedWhenTheNextManagerStarts) {
  if (std::getenv(kKilledSenderFolder) != nullptr) GTEST_SKIP() << "the child runs the other test";
  xqtest::TempDir folder;
  const std::string id = sendAndKill(folder);
  ASSERT_FALSE(id.empty());
  auto reopened = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(folder.path().string(), "", ""));
  reopened->setConfigManager(manager);
  ASSERT_TRUE(reopened->open("alice", kUuid, false));
  {
    XQChatManager next(manager, session, reopened);
    next.addListener(&listener);
    next.onInit();
    EXPECT_TRUE(heard("status " + id + " 300"));
  }
  ASSERT_NE(reopened->loadMessage(id, false), nullptr);
  EXPECT_EQ(reopened->loadMessage(id, false)->status(), XQMessage::FAILED);
  reopened->setConfigManager(nullptr);
}

// The child of the test below: sends one message the server takes, and is killed once the answer
// came, before the send's own end. Skipped in an ordinary run.
TEST_F(KilledSenderTest, ChildIsKilledOnceItsSendIsAnswered) {
  if (std::getenv(kKilledSenderFolder) == nullptr) GTEST_SKIP() << "runs only as a child process";
  login();
  chatManager->setStatisticsManager(std::make_shared<StopAtAnswerStatistics>());
  chatManager->sendMessage(outgoing("bob", "answered before the kill"));
  std::promise<void> never;
  never.get_future().wait_for(60s);
}

// A send the server took is sent after a kill that came before the send's end: the next start
// neither finds it cut off nor tells its sender it failed (a resend would give the peer it twice).
TEST_F(KilledSenderTest, ASendAnsweredBeforeAKillIsSentWhenTheNextManagerStarts) {
  if (std::getenv(kKilledSenderFolder) != nullptr) GTEST_SKIP() << "the child runs the other test";
  xqtest::TempDir folder;
  const std::string id = sendAndKill(folder, "ChildIsKilledOnceItsSendIsAnswered", "answered ");
  ASSERT_FALSE(id.empty());
  auto reopened = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(folder.path().string(), "", ""));
  reopened->setConfigManager(manager);
  ASSERT_TRUE(reopened->open("alice", kUuid, false));
  EXPECT_TRUE(reopened->lastOpenReport().interruptedSends.empty());
  {
    XQChatManager next(manager, session, reopened);
    next.addListener(&listener);
    next.onInit();
    session->callbackThread()->waitUntilQueuedRan();
    for (const auto& line : listener.lines()) EXPECT_NE(line.rfind("status ", 0), 0u) << line;
  }
  auto stored = reopened->loadMessage(id, false);
  ASSERT_NE(stored, nullptr) << id;
  EXPECT_EQ(stored->status(), XQMessage::SUCCEEDED);
  reopened->setConfigManager(nullptr);
}

// ---- A resend made as soon as the failure is heard ----------------------------------------------

TEST_F(ChatManagerTest, AResendMadeInTheFailureCompletionSucceeds) {
  login();
  XQChatManager::Timings t;
  t.ackWait = 300ms;
  t.connectWaitSeconds = 2;
  chatManager->setTimings(t);
  const auto refuse = [this](pb::Status::ErrorCode code, const char* reason) {
    chat.setUploadScript([code, reason](const std::string&, const pb::Meta&) {
      pb::Status status;
      status.set_error_code(code);
      status.set_reason(reason);
      return std::optional<pb::Status>(status);
    });
  };
  struct FailureCase {
    const char* name;
    std::function<void()> fail;
    int code;
  };
  const FailureCase cases[] = {
      {"refused by the server", [&] { refuse(pb::Status::FAIL, "nonroster"); }, 221},
      {"refused for a mute", [&] { refuse(pb::Status::PERMISSION_DENIED, "user is mute"); }, 219},
      {"no acknowledgement", [&] { chat.setAnswerScript(keepSilent); }, 300},
  };
  XQCallbackObserverHandle handle;
  for (const auto& c : cases) {
    // The race showed in about one resend of three: a few rounds per kind.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      c.fail();
      auto first = std::make_shared<Outcome>();
      auto second = std::make_shared<Outcome>();
      auto message = outgoing("bob", std::string(c.name) + " " + std::to_string(round));
      message->setCallback(std::make_shared<XQCallback>(
          handle, [first] { return first->promise.set_value(std::make_shared<XQError>(0)), true; },
          [&, first, second, weak = std::weak_ptr<XQMessage>(message)](std::shared_ptr<XQError> error) {
            first->promise.set_value(error);
            auto message = weak.lock();
            if (!message) return true;
            // The server is willing again; the host resends at once, as the public API does:
            // delivering on its own thread, then the core's resend.
            chat.setUploadScript(nullptr);
            chat.setAnswerScript(nullptr);
            message->setCallback(recordingCallback(handle, second));
            message->setStatus(XQMessage::DELIVERING);
            chatManager->resendMessage(message);
            return true;
          }));
      chatManager->sendMessage(message);
      ASSERT_EQ(first->future.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(first->future.get()->mErrorCode, c.code);
      ASSERT_EQ(second->future.wait_for(20s), std::future_status::ready);
      const auto resent = second->future.get();
      EXPECT_EQ(resent->mErrorCode, 0) << resent->mDescription;
      EXPECT_EQ(message->status(), XQMessage::SUCCEEDED);
      EXPECT_TRUE(eventually([&] {
        auto stored = store->loadMessage(message->msgId(), false);
        return stored && stored->status() == XQMessage::SUCCEEDED;
      }));
    }
  }
}

// ---- Sends of a message id that another message holds, and sends a logout ended ----------------

TEST_F(ChatManagerTest, ACopyResentWhileTheOriginalIsOnItsWayIsSentAndCompletes) {
  login();
  XQChatManager::Timings t;
  t.ackWait = 300ms;
  t.connectWaitSeconds = 2;
  chatManager->setTimings(t);
  chat.setAnswerScript(keepSilent);
  XQCallbackObserverHandle handle;
  auto original = outgoing("bob", "original");
  auto originalOutcome = std::make_shared<Outcome>();
  original->setCallback(recordingCallback(handle, originalOutcome));
  chatManager->sendMessage(original);
  ASSERT_TRUE(chat.waitUntil([&] { return chat.uploads().size() == 1; }, 10s));

  // A second object with the same id: the pool keeps the original under it.
  auto copy = outgoing("bob", "copy");
  copy->setMsgId(original->msgId());
  auto copyOutcome = std::make_shared<Outcome>();
  copy->setCallback(recordingCallback(handle, copyOutcome));
  chatManager->resendMessage(copy);

  ASSERT_EQ(originalOutcome->future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(originalOutcome->future.get()->mErrorCode, 300);
  ASSERT_EQ(copyOutcome->future.wait_for(20s), std::future_status::ready) << "the copy's send never completed";
  EXPECT_EQ(copyOutcome->future.get()->mErrorCode, 300);
  EXPECT_EQ(copy->status(), XQMessage::FAILED);
  EXPECT_TRUE(chat.waitUntil([&] { return chat.uploads().size() >= 4; }, 10s)) << "the copy went out twice too";
}

// A send queued before a logout that failed its message (and told its sender) does not go out
// under the next login; the message's own resend afterwards does.
TEST_F(ChatManagerTest, ASendALogoutEndedBeforeItStartedStaysUnsentButALaterResendGoesOut) {
  login();
  XQCallbackObserverHandle handle;
  auto message = outgoing("bob");
  auto swept = std::make_shared<Outcome>();
  message->setCallback(recordingCallback(handle, swept));
  ASSERT_TRUE(store->insertMessage(message, false));
  XQChatManagerPeer::pool(*chatManager).insertMessageToPool(message);  // as a send queues it
  message->setStatus(XQMessage::DELIVERING);
  chatManager->onDestroy();
  ASSERT_EQ(swept->future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(swept->future.get()->mErrorCode, 201);

  // Logged in again (the session still is), the queued send's task runs.
  chatManager->asyncSendMessage(message);
  EXPECT_EQ(message->status(), XQMessage::FAILED);
  EXPECT_TRUE(chat.uploads().empty());

  auto resent = std::make_shared<Outcome>();
  message->setCallback(recordingCallback(handle, resent));
  chatManager->resendMessage(message);
  ASSERT_EQ(resent->future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(resent->future.get()->mErrorCode, 0);
  EXPECT_EQ(message->status(), XQMessage::SUCCEEDED);
}

// A logout's sweep that fails a message while its send is between waits (here in its translation
// request) ends that send too, even with the same user logged in again by its next step: the
// sender hears one outcome, the sweep's, and nothing goes out.
TEST_F(ChatManagerTest, ASendASweepEndedBetweenItsWaitsNeitherGoesOutNorCompletesAgain) {
  login();
  std::atomic<bool> inTranslation{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  overrideRest([&inTranslation, released](const TestHttpRequest&) -> std::optional<TestHttpReply> {
    inTranslation = true;
    released.wait();
    return reply(200, R"({"translations":[]})");
  });
  std::mutex mutex;
  std::vector<int> outcomes;
  XQCallbackObserverHandle handle;
  auto message = outgoing("bob", "bonjour");
  std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front())->setTargetLanguages({"en"});
  message->setCallback(std::make_shared<XQCallback>(
      handle,
      [&] {
        std::lock_guard<std::mutex> guard(mutex);
        outcomes.push_back(0);
        return true;
      },
      [&](std::shared_ptr<XQError> error) {
        std::lock_guard<std::mutex> guard(mutex);
        outcomes.push_back(error->mErrorCode);
        return true;
      },
      [](int) {}));
  chatManager->sendMessage(message);
  ASSERT_TRUE(eventually([&] { return inTranslation.load(); }));
  chatManager->onDestroy();  // the logout's part; the session stays logged in as after a new login
  release.set_value();
  XQChatManagerPeer::drainSendQueue(*chatManager);
  // Every completion of the send is on the callback thread by now.
  std::promise<void> delivered;
  session->callbackThread()->executeTask([&delivered] { delivered.set_value(); });
  ASSERT_EQ(delivered.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(chat.uploads().empty());
  EXPECT_EQ(message->status(), XQMessage::FAILED);
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(outcomes, std::vector<int>{201});
}

// A sweep that fails a message while its send waits for the answer leaves that send to end on
// its own; the host's resend of the message afterwards goes out.
TEST_F(ChatManagerTest, AMessageASweepFailedDuringItsSendCanBeResent) {
  login();
  XQChatManager::Timings t;
  t.ackWait = 1s;  // the sweep comes well within the two waits
  t.connectWaitSeconds = 2;
  chatManager->setTimings(t);
  chat.setAnswerScript(keepSilent);
  auto message = outgoing("bob");
  chatManager->sendMessage(message);
  ASSERT_TRUE(chat.waitUntil([&] { return chat.uploads().size() == 1; }, 10s));
  EXPECT_EQ(XQChatManagerPeer::pool(*chatManager).failPooledMessagesOnDestroy().size(), 1u);
  XQChatManagerPeer::drainSendQueue(*chatManager);  // the send ended unanswered
  EXPECT_EQ(message->status(), XQMessage::FAILED);

  chat.setAnswerScript(nullptr);
  XQCallbackObserverHandle handle;
  auto resent = std::make_shared<Outcome>();
  message->setCallback(recordingCallback(handle, resent));
  chatManager->resendMessage(message);
  ASSERT_EQ(resent->future.wait_for(20s), std::future_status::ready) << "the resend never completed";
  EXPECT_EQ(resent->future.get()->mErrorCode, 0);
  EXPECT_EQ(message->status(), XQMessage::SUCCEEDED);
}

class FullDiskSendTest : public FullDiskChatManagerTest {
 protected:
  // Sends |message| and fills the disk while the server holds the send's answer (the first answer;
  // with |serverId|, the first chat answer, each chat answer then carrying that id), then lets the
  // answer go and waits until the send has succeeded.
  void sendAnsweredOnAFullDisk(const std::shared_ptr<XQMessage>& message,
                               std::optional<uint64_t> serverId = std::nullopt) {
    auto uploaded = std::make_shared<std::promise<void>>();
    auto uploadedNow = uploaded->get_future();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto first = std::make_shared<std::atomic<bool>>(true);
    chat.setAnswerScript([uploaded, released, first, serverId](const std::string&, const pb::Meta& meta,
                                                                pb::CommSyncDL& answer) {
      if (serverId) {
        if (meta.ns() != pb::Meta::CHAT) return true;
        answer.set_server_id(*serverId);
      }
      if (first->exchange(false)) {
        uploaded->set_value();
        released.wait_for(std::chrono::seconds(30));
      }
      return true;
    });
    chatManager->sendMessage(message);
    ASSERT_EQ(uploadedNow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_NO_FATAL_FAILURE(fillDisk());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  }

  // Lets the manager go, and |message| with it, and opens alice's store afresh as the next start
  // does; null when it does not open.
  std::shared_ptr<XQDatabase> reopenStore(std::shared_ptr<XQMessage>& message) {
    session->removeConnectionListener(chatManager.get());
    chatManager.reset();
    message.reset();
    store->close();
    auto reopened = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(storeFolder(), "", ""));
    reopened->setConfigManager(manager);
    if (!reopened->open("alice", kUuid, false)) return nullptr;
    return reopened;
  }
};

// The server's id arrives while the store refuses writes: once the disk has room the row takes
// that id and the sent state, and a clean restart finds it so.
TEST_F(FullDiskSendTest, ServerIdTheStoreRefusedIsGivenToTheRowOnceTheDiskHasRoom) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  useQuickRetries(std::chrono::milliseconds(8000));
  login();
  auto message = outgoing("bob", "hello");
  const std::string localId = message->msgId();
  ASSERT_NO_FATAL_FAILURE(sendAnsweredOnAFullDisk(message));
  const std::string serverId = message->msgId();
  ASSERT_NE(serverId, localId);
  // The send ends on the full disk (its row's write is kept) before the disk has room and the
  // logout writes what was kept; a logout before the send's end would find nothing kept.
  XQChatManagerPeer::drainSendQueue(*chatManager);
  disk.free();

  chatManager->onDestroy();
  session->logout();
  auto reopened = reopenStore(message);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->loadMessage(localId, false), nullptr);
  auto stored = reopened->loadMessage(serverId, false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->status(), XQMessage::SUCCEEDED);
  reopened->setConfigManager(nullptr);
  reopened->close();
}

// The server's id arrives while the store refuses writes, and another message is stored under that
// id before the sent message's row could take it: that message keeps its row, and the sent message
// goes back to its local id (the host hears of the change) and is written sent under it.
TEST_F(FullDiskSendTest, AServerIdAnotherMessageTookMeanwhileIsNotGivenToTheRow) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  // No retry writes the kept row before the logout does.
  XQChatManager::Timings t;
  t.ackWait = std::chrono::milliseconds(3000);
  t.connectWaitSeconds = 2;
  t.restTimeoutSeconds = 3;
  t.storeRetryInterval = std::chrono::minutes(10);
  chatManager->setTimings(t);
  login();
  auto message = outgoing("carol", "to carol");
  const std::string localId = message->msgId();
  ASSERT_NO_FATAL_FAILURE(sendAnsweredOnAFullDisk(message, 1002));
  ASSERT_EQ(message->msgId(), "1002");
  XQChatManagerPeer::drainSendQueue(*chatManager);
  disk.free();
  auto fromBob = XQMessage::createReceiveMessage("bob", "alice", std::make_shared<XQTextMessageBody>("from bob"),
                                                 XQMessage::SINGLE, "1002");
  ASSERT_TRUE(store->insertMessage(fromBob, false));

  chatManager->onDestroy();
  EXPECT_EQ(message->msgId(), localId);
  EXPECT_TRUE(heard("id carol 1002 " + localId));
  session->logout();
  auto reopened = reopenStore(message);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(storedRowsOf(*reopened, "bob"), std::vector<std::string>{"1002:from bob"});
  EXPECT_EQ(storedRowsOf(*reopened, "carol"), std::vector<std::string>{localId + ":to carol"});
  auto stored = reopened->loadMessage(localId, false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->status(), XQMessage::SUCCEEDED);
  reopened->setConfigManager(nullptr);
  reopened->close();
}

// A logout on a full disk while a send waits for its answer: the store refuses to write the send
// failed, and the next open, after a clean close, writes it failed rather than leaving it new.
TEST_F(FullDiskSendTest, ASendTheLogoutCouldNotWriteFailedIsFailedAtTheNextOpen) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  login();
  std::promise<void> uploaded;
  auto uploadedNow = uploaded.get_future();
  std::atomic<bool> first{true};
  // The server never answers the send.
  chat.setAnswerScript([&](const std::string&, const pb::Meta& meta, pb::CommSyncDL&) {
    if (meta.ns() != pb::Meta::CHAT || !first.exchange(false)) return true;
    uploaded.set_value();
    return false;
  });
  // A message the host stored as new itself, never sent: the logout leaves it as it is.
  auto stored = outgoing("bob", "kept new");
  ASSERT_TRUE(store->insertMessage(stored, false));
  const std::string storedId = stored->msgId();
  auto message = outgoing("bob", "hello");
  const std::string id = message->msgId();
  chatManager->sendMessage(message);
  ASSERT_EQ(uploadedNow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  session->logout();
  chatManager->onDestroy();
  disk.free();
  XQChatManagerPeer::drainSendQueue(*chatManager);
  auto reopened = reopenStore(message);
  ASSERT_NE(reopened, nullptr);
  auto failed = reopened->loadMessage(id, false);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status(), XQMessage::FAILED);
  // Its sender heard of the failure at the logout: the open does not report it again.
  EXPECT_TRUE(reopened->lastOpenReport().interruptedSends.empty());
  reopened->setConfigManager(nullptr);
  reopened->close();
}

// Alice's file goes up whole; the file store answers its post 401 only after she has logged out
// and bob has logged in. Her file is not posted again, and never with bob's token.
TEST_F(ChatManagerTest, AWholeUploadAnsweredAfterTheNextLoginGoesNoFurther) {
  manager->getChatConfigs()->enableUploadInParts = false;
  login();
  const std::string file = (work.path() / "a.bin").string();
  { std::ofstream(file, std::ios::binary) << std::string(2048, 'x'); }
  auto body = std::make_shared<XQFileMessageBody>(XQMessageBody::FILE);
  body->setLocalPath(file);
  body->setDisplayName("a.bin");
  auto posts = std::make_shared<std::vector<std::string>>();
  auto postsMutex = std::make_shared<std::mutex>();
  overrideRest([posts, postsMutex](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/chatfiles") == std::string::npos) return std::nullopt;
    std::lock_guard<std::mutex> lock(*postsMutex);
    posts->push_back(request.header("Authorization").value_or(""));
    if (posts->size() == 1) {
      TestHttpReply refused = reply(401, R"({"error":"unauthorized"})");
      refused.holdUntil = "late";
      return refused;
    }
    return reply(200, R"({"uri":"http://files/chatfiles","entities":[{"uuid":"u1","share-secret":"s1"}]})");
  });
  chatManager->sendMessage(XQMessage::createSendMessage("alice", "carol", body, XQMessage::SINGLE));
  ASSERT_TRUE(rest.waitForHeld("late", 1, 15s));
  session->logout();
  chatManager->onDestroy();
  const auto error = session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  rest.release("late");
  // A second post would follow the refusal within moments.
  EXPECT_FALSE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(*postsMutex);
        return posts->size() > 1;
      },
      3s));
  std::lock_guard<std::mutex> lock(*postsMutex);
  for (const auto& authorization : *posts) EXPECT_EQ(authorization, posts->front());
}

// Downloads of alice's received image still queued when she logs out and bob logs in do nothing
// under bob's login: his listeners hear nothing of her message.
struct QueuedDownload {
  const char* name;
  bool asked;  // the host asked for the attachment; else the thumbnail's own download on receipt
};
class QueuedDownloadTest : public ChatManagerTest, public ::testing::WithParamInterface<QueuedDownload> {};

TEST_P(QueuedDownloadTest, OfAnEndedLoginDoesNothingUnderTheNext) {
  // The host's own download alone, without the automatic one of the thumbnail.
  if (GetParam().asked) manager->getChatConfigs()->autoDownloadThumbnail = false;
  login();
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  struct Opener {
    std::promise<void>& gate;
    bool opened = false;
    void operator()() {
      if (!opened) gate.set_value();
      opened = true;
    }
    ~Opener() { (*this)(); }
  } opener{gate};
  const std::vector<std::shared_ptr<XQTaskQueue>> queues{XQChatManagerPeer::thumbnailQueue(*chatManager),
                                                         XQChatManagerPeer::downloadQueue(*chatManager)};
  // Both workers of each download pool wait at the gate.
  for (const auto& queue : queues) {
    for (int worker = 0; worker < 2; ++worker) ASSERT_TRUE(queue->addTask([open] { (void)open.wait_for(60s); }));
  }
  auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::IMAGE);
  content->setDisplayName("p.png");
  content->setRemotePath(manager->fileHostBaseUrl(false) + "/chatfiles/abc");
  content->setSecretKey("s");
  auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("bob"),
                                                      protocol::JID("alice"), std::move(content));
  auto item = std::make_unique<protocol::Message>(protocol::JID("alice", "org#app", "tenvik.chat", ""),
                                                  std::move(body), 7001);
  item->setFrom(protocol::JID("bob", "org#app", "tenvik.chat", ""));
  item->setTimestamp(1'700'000'000'000 + 7001);
  chat.deliver("alice", item->pb());
  ASSERT_TRUE(heard("received 7001"));
  if (GetParam().asked) {
    auto message = store->loadMessage("7001", false);
    ASSERT_NE(message, nullptr);
    chatManager->downloadMessageAttachments(message);
  }
  session->logout();
  chatManager->onDestroy();
  const auto error = session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false);
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  const size_t before = listener.lines().size();
  opener();
  // Under the login that ended, each download told the listeners within moments.
  const auto heardSince = [&] {
    drain(*session->callbackThread());
    const auto lines = listener.lines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
  };
  EXPECT_FALSE(eventually([&] { return !heardSince().empty(); }, 3s));
  EXPECT_EQ(heardSince(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Downloads, QueuedDownloadTest,
                         ::testing::Values(QueuedDownload{"ThumbnailOnReceipt", false},
                                           QueuedDownload{"AskedAttachment", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same logout where the send, woken by it, fails the message itself before the logout's
// sweep comes: the sweep's write of that failure is refused too, and the next open still writes
// it failed.
TEST_F(FullDiskSendTest, ASendThatFailedItselfAtTheLogoutIsFailedAtTheNextOpen) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  login();
  std::promise<void> uploaded;
  auto uploadedNow = uploaded.get_future();
  std::atomic<bool> first{true};
  chat.setAnswerScript([&](const std::string&, const pb::Meta& meta, pb::CommSyncDL&) {
    if (meta.ns() != pb::Meta::CHAT || !first.exchange(false)) return true;
    uploaded.set_value();
    return false;
  });
  auto message = outgoing("bob", "hello");
  const std::string id = message->msgId();
  chatManager->sendMessage(message);
  ASSERT_EQ(uploadedNow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  session->logout();
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::FAILED; }));
  chatManager->onDestroy();
  disk.free();
  XQChatManagerPeer::drainSendQueue(*chatManager);
  auto reopened = reopenStore(message);
  ASSERT_NE(reopened, nullptr);
  auto failed = reopened->loadMessage(id, false);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status(), XQMessage::FAILED);
  reopened->setConfigManager(nullptr);
  reopened->close();
}

}  // namespace
}  // namespace tenvik::test
