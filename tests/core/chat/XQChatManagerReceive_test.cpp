// Receiving and receipts through the chat manager: messages the loopback server pushes are
// stored, told to the listeners and answered with delivery acknowledgements; batches split into
// runs by kind and conversation; echoes of this device and duplicates are dropped; read
// acknowledgements go out once and come in to mark sent messages; conversation
// acknowledgements, group read counts and the reader list over REST.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "foundation/XQTimeUtil.h"
#include "src/config/XQConfigManager.h"
#include "src/message/XQFileMessageBody.h"
#include "src/store/XQDatabaseConstants.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

using Items = std::vector<std::unique_ptr<protocol::Message>>;

std::vector<protocol::Message*> pointers(Items& items) {
  std::vector<protocol::Message*> result;
  for (auto& item : items) result.push_back(item.get());
  return result;
}

// A notice of the service (routed from "admin") carrying |payload|.
pb::Meta notice(const std::string& payload) {
  pb::Meta meta;
  meta.set_ns(pb::Meta::NOTIFY);
  meta.set_payload(payload);
  meta.mutable_from()->set_name("admin");
  return meta;
}

TEST_F(ChatManagerTest, PushedMessageIsStoredToldAndAnsweredWithADeliveryAck) {
  manager->getChatConfigs()->enableDeliveryAck = true;
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi alice")->pb());

  ASSERT_TRUE(heard("received 5001"));
  EXPECT_TRUE(store->isMessageAlreadyExist("5001", false));
  ASSERT_TRUE(uploadedOfType(protocol::MessageBody::DELIVER_ACK, 1));
  const auto acks = uploadsOfType(protocol::MessageBody::DELIVER_ACK);
  EXPECT_EQ(acks.front()->messageBody()->messageId(), 5001u);
  EXPECT_EQ(acks.front()->to().userName(), "bob");
  auto conversation = chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(conversation->unreadMessagesCount(), 1);
}

TEST_F(ChatManagerTest, BatchIsStoredOnceAndToldPerConversationInKeyOrder) {
  manager->loginInfo().loginUser() = "alice";  // the receiving side without a connection
  Items items;
  items.push_back(fromPeer("carol", 11, "one"));
  items.push_back(fromPeer("bob", 12, "two"));
  items.push_back(fromPeer("carol", 13, "three"));
  items.push_back(fromPeer("carol", 13, "three again"));  // a duplicate within the batch
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  drain(*session->callbackThread());
  EXPECT_EQ(listener.lines(), (std::vector<std::string>{"received 12", "received 11 13"}));
  for (const char* id : {"11", "12", "13"}) EXPECT_TRUE(store->isMessageAlreadyExist(id, false)) << id;

  // The same ids again: already stored, so neither stored again nor told.
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  EXPECT_EQ(listener.lines().size(), 2u);
}

// A process that ends while the listeners' thread is still behind loses nothing: the received
// rows are stored with their conversation's row, latest message and unread count included,
// before the batch is handed on.
TEST_F(ChatManagerTest, ReceivedRowsAreStoredWithTheirConversationBeforeTheListenersRun) {
  login();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  session->callbackThread()->executeTask([released] { released.wait(); });
  Items items;
  items.push_back(fromPeer("carol", 21, "one"));
  items.push_back(fromPeer("carol", 22, "two"));
  chatManager->handleMessageList(pointers(items), false, "");

  auto row = store->createConversation("carol", XQConversation::CHAT, "");
  const bool found = store->loadConversationInfoWithoutMessageCount(row, false);
  release.set_value();
  ASSERT_TRUE(found);
  EXPECT_EQ(row->unreadMessagesCount(), 2);
  ASSERT_NE(row->latestMessage(), nullptr);
  EXPECT_EQ(row->latestMessage()->msgId(), "22");
  ASSERT_TRUE(heard("received 21 22"));
}

// A broadcast in a run that starts with an ordinary message of the same conversation counts like
// the others (latest message; unread count, in memory and in the row); a run of broadcasts alone
// makes no conversation. The runs wait in the server's queues and arrive with the login.
TEST_F(ChatManagerTest, ConversationTakesItsWholeRunBroadcastsIncluded) {
  struct Case {
    const char* peer;
    uint64_t firstId;
    std::vector<bool> broadcast;
    const char* latest;  // null: no conversation
    int unread;
  };
  const Case cases[] = {
      {"carol", 31, {false, true}, "32", 2},
      {"dave", 41, {false, true, false}, "43", 3},
      {"erin", 51, {true, true}, nullptr, 0},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.broadcast.size(); ++i) {
      auto item = fromPeer(c.peer, c.firstId + i, "news");
      if (c.broadcast[i]) item->addExt(std::make_unique<protocol::KeyValue>("is_broadcast", true));
      chat.deliver("alice", item->pb());
    }
  }
  login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    std::string told = "received";
    for (size_t i = 0; i < c.broadcast.size(); ++i) told += " " + std::to_string(c.firstId + i);
    ASSERT_TRUE(heard(told));
    auto conversation = chatManager->conversationManager()->getExistConversation(c.peer, XQConversation::CHAT);
    if (!c.latest) {
      EXPECT_EQ(conversation, nullptr);
      continue;
    }
    ASSERT_NE(conversation, nullptr);
    ASSERT_NE(conversation->latestMessage(), nullptr);
    EXPECT_EQ(conversation->latestMessage()->msgId(), c.latest);
    EXPECT_EQ(conversation->unreadMessagesCount(), c.unread);
    auto row = store->createConversation(c.peer, XQConversation::CHAT, "");
    ASSERT_TRUE(store->loadConversationInfoWithoutMessageCount(row, false));
    EXPECT_EQ(row->unreadMessagesCount(), c.unread);
  }
}

// A server that writes a sender as "Carol" files the message under the conversation "carol":
// its pages hold it, and removing the conversation under either spelling takes it off the list
// with its messages.
TEST_F(ChatManagerTest, MixedCaseSenderIsOneLowerCaseConversation) {
  login();
  Items items;
  items.push_back(fromPeer("Carol", 21, "one"));
  items.push_back(fromPeer("carol", 22, "two"));
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  auto conversation = chatManager->conversationManager()->getExistConversation("carol", XQConversation::CHAT);
  ASSERT_NE(conversation, nullptr);
  const auto page = conversation->loadMoreMessages("", 20, XQConversation::UP);
  ASSERT_EQ(page.size(), 2u);
  for (const auto& message : page) EXPECT_EQ(message->conversationId(), "carol");
  EXPECT_EQ(conversation->unreadMessagesCount(), 2);
  ASSERT_NE(conversation->latestMessage(), nullptr);
  EXPECT_EQ(conversation->latestMessage()->msgId(), "22");

  chatManager->removeConversation("Carol", true, false);
  for (const auto& listed : chatManager->conversationManager()->getConversations(false)) {
    EXPECT_NE(listed->conversationId(), "carol");
  }
  EXPECT_FALSE(store->isMessageAlreadyExist("21", false));
  EXPECT_FALSE(store->isMessageAlreadyExist("22", false));
}

TEST_F(ChatManagerTest, EchoOfThisDeviceIsDroppedButOtherDevicesOfTheUserAreNot) {
  manager->loginInfo().loginUser() = "alice";  // the receiving side without a connection
  manager->setDeviceResource("phone");
  Items items;
  auto echo = fromPeer("alice", 21, "mine");
  echo->setFrom(protocol::JID("alice", "org#app", "tenvik.chat", "phone"));
  items.push_back(std::move(echo));
  auto other = fromPeer("alice", 22, "from tablet");
  other->setFrom(protocol::JID("alice", "org#app", "tenvik.chat", "tablet"));
  items.push_back(std::move(other));
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  EXPECT_FALSE(store->isMessageAlreadyExist("21", false));
  EXPECT_TRUE(store->isMessageAlreadyExist("22", false));
}

TEST_F(ChatManagerTest, KindsSplitRunsAndAReadAckFindsAMessageOfTheSameBatch) {
  manager->loginInfo().loginUser() = "alice";  // the receiving side without a connection
  Items items;
  items.push_back(fromPeer("bob", 31, "first"));
  items.push_back(ackFromPeer("bob", protocol::MessageBody::READ_ACK, 31, 32));
  items.push_back(fromPeer("bob", 33, "second"));
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  drain(*session->callbackThread());
  EXPECT_EQ(listener.lines(), (std::vector<std::string>{"received 31", "read 31", "received 33"}));
  EXPECT_TRUE(store->loadMessage("31", false)->isReadAcked());
}

TEST_F(ChatManagerTest, RoamingBatchFillsTheHistoryCacheOnly) {
  manager->loginInfo().loginUser() = "alice";  // the receiving side without a connection
  manager->getChatConfigs()->enableDeliveryAck = true;
  Items items;
  items.push_back(fromPeer("bob", 41, "old"));
  chatManager->handleMessageList(pointers(items), true, "bob");
  drain(*session->callbackThread());
  drain(*session->callbackThread());
  EXPECT_TRUE(listener.lines().empty());
  EXPECT_FALSE(store->isMessageAlreadyExist("41", false));
  auto history = XQChatManagerPeer::pool(*chatManager).getRoamingMessageObjectWithConversationId("bob", false);
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->messageCount(), 1u);
}

TEST_F(ChatManagerTest, RecallAndConversationAckReachTheListeners) {
  login();
  Items first;
  first.push_back(fromPeer("bob", 51, "oops"));
  chatManager->handleMessageList(pointers(first), false, "");
  ASSERT_TRUE(heard("received 51"));

  Items items;
  items.push_back(ackFromPeer("bob", protocol::MessageBody::RECALL, 51, 52));
  items.push_back(ackFromPeer("bob", protocol::MessageBody::RECALL, 999, 53));  // never stored
  items.push_back(ackFromPeer("bob", protocol::MessageBody::CHANNEL_ACK, 0, 54));
  chatManager->handleMessageList(pointers(items), false, "");
  EXPECT_TRUE(heard("recall bob:51 bob:999"));
  EXPECT_TRUE(heard("conversation read bob alice"));
  EXPECT_FALSE(store->isMessageAlreadyExist("51", false));
}

TEST_F(ChatManagerTest, ReadAckIsSentOnceForAReceivedMessage) {
  login();
  chat.deliver("alice", fromPeer("bob", 6001, "read me")->pb());
  ASSERT_TRUE(heard("received 6001"));
  auto message = chatManager->getMessage("6001");
  ASSERT_NE(message, nullptr);

  chatManager->sendReadAckForMessage(message);
  ASSERT_TRUE(uploadedOfType(protocol::MessageBody::READ_ACK, 1));
  const auto acks = uploadsOfType(protocol::MessageBody::READ_ACK);
  EXPECT_EQ(acks.front()->messageBody()->messageId(), 6001u);
  EXPECT_FALSE(acks.front()->messageBody()->isNeedGroupAck());
  EXPECT_TRUE(eventually([&] { return store->loadMessage("6001", false)->isReadAcked(); }));
  // Once acknowledged it is refused; so is a message of the user's own.
  EXPECT_FALSE(chatManager->sendMessageAck(message, XQChatManager::READ, false, ""));
  EXPECT_FALSE(chatManager->sendMessageAck(outgoing("bob"), XQChatManager::READ, false, ""));
  auto group = XQMessage::createReceiveMessage("bob", "g1", std::make_shared<XQTextMessageBody>("x"),
                                               XQMessage::GROUP, "6002");
  EXPECT_FALSE(chatManager->sendMessageAck(group, XQChatManager::READ, false, ""));
}

// alice's read acknowledgement waits on the queue it shares with file sends until after her
// logout and bob's login: it goes out neither from bob's account nor onto bob's row of that id.
TEST_F(ChatManagerTest, AReadAckQueuedWhenItsLoginEndsDoesNothingForTheNextUser) {
  login();
  chat.deliver("alice", fromPeer("bob", 6001, "read me")->pb());
  ASSERT_TRUE(heard("received 6001"));
  auto message = chatManager->getMessage("6001");
  ASSERT_NE(message, nullptr);
  // Two file sends hold both workers of the queue in their uploads.
  overrideRest([](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.method != "POST" || request.uri.find("/chatfiles") == std::string::npos ||
        request.uri.find("logger") != std::string::npos) {
      return std::nullopt;
    }
    TestHttpReply held = reply(200, R"({"uri":"https://x/org/app/chatfiles/f1","entities":[{"uuid":"f1","share-secret":"s"}]})");
    held.holdUntil = "upload";
    return held;
  });
  const std::string path = work.path().string() + "/attachment.bin";
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  for (const std::string to : {"carol", "dave"}) {
    chatManager->sendMessage(XQMessage::createSendMessage(
        "alice", to, std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE), XQMessage::SINGLE));
  }
  ASSERT_TRUE(rest.waitForHeld("upload", 2, 10s));
  TestLogCapture log;
  chatManager->sendReadAckForMessage(message);

  session->logout();
  chatManager->onDestroy();
  store->close();
  ASSERT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  ASSERT_TRUE(store->open("bob", kUuid, false));
  auto bobs = XQMessage::createReceiveMessage("carol", "bob", std::make_shared<XQTextMessageBody>("b"),
                                              XQMessage::SINGLE, "6001");
  ASSERT_TRUE(store->insertMessage(bobs, false));
  rest.release("upload");

  std::string logged;
  ASSERT_TRUE(eventually([&] {
    logged += log.text();
    return logged.find("read acknowledgement: queued under a login that has ended") != std::string::npos ||
           !uploadsOfType(protocol::MessageBody::READ_ACK).empty();
  }));
  EXPECT_TRUE(uploadsOfType(protocol::MessageBody::READ_ACK).empty());
  EXPECT_FALSE(store->loadMessage("6001", false)->isReadAcked());
}

TEST_F(ChatManagerTest, IncomingReadAckMarksTheSentMessage) {
  login();
  auto message = outgoing("bob");
  chatManager->sendMessage(message);
  ASSERT_TRUE(eventually([&] { return message->status() == XQMessage::SUCCEEDED; }));
  const uint64_t serverId = std::stoull(message->msgId());
  chat.deliver("alice", ackFromPeer("bob", protocol::MessageBody::READ_ACK, serverId, 7001)->pb());
  EXPECT_TRUE(heard("read " + message->msgId()));
  EXPECT_TRUE(eventually([&] { return store->loadMessage(message->msgId(), false)->isReadAcked(); }));
  chat.deliver("alice", ackFromPeer("bob", protocol::MessageBody::DELIVER_ACK, serverId, 7002)->pb());
  EXPECT_TRUE(heard("delivered " + message->msgId()));
  EXPECT_TRUE(eventually([&] { return store->loadMessage(message->msgId(), false)->isDeliverAcked(); }));
}

TEST_F(ChatManagerTest, ConversationAckPicksTheLatestReceivedMessage) {
  XQError error;
  chatManager->sendReadAckForConversation("bob", error);
  EXPECT_EQ(error.mErrorCode, 201);

  login();
  error = XQError();
  chatManager->sendReadAckForConversation("nobody", error);
  EXPECT_EQ(error.mErrorCode, 500);

  chat.deliver("alice", fromPeer("bob", 8001, "hello")->pb());
  ASSERT_TRUE(heard("received 8001"));
  auto own = outgoing("bob");
  chatManager->sendMessage(own);
  ASSERT_TRUE(eventually([&] { return own->status() == XQMessage::SUCCEEDED; }));
  error = XQError();
  chatManager->sendReadAckForConversation("bob", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_TRUE(uploadedOfType(protocol::MessageBody::CHANNEL_ACK, 1));
  EXPECT_EQ(uploadsOfType(protocol::MessageBody::CHANNEL_ACK).front()->messageBody()->messageId(), 8001u);
}

TEST_F(ChatManagerTest, ConversationAckFromTheUserMarksThePeersConversationRead) {
  login();
  Items first;
  first.push_back(fromPeer("bob", 91, "unread"));
  chatManager->handleMessageList(pointers(first), false, "");
  drain(*session->callbackThread());
  auto conversation = chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(conversation, nullptr);
  ASSERT_EQ(conversation->unreadMessagesCount(), 1);
  chatManager->callbackConversationHasReadReceipts("Alice", "bob");
  EXPECT_EQ(conversation->unreadMessagesCount(), 0);
}

// Messages that came in under a login that ended while they were handled (here the download that
// brought them, received before the user logged out and the next one logged in) are not told to
// the next login's listeners.
TEST_F(ChatManagerTest, MessagesReceivedUnderAnEndedLoginAreNotTold) {
  login();
  Items items;
  items.push_back(fromPeer("bob", 92, "late"));
  {
    const XQLoginAtReceipt received = XQSessionManager::eventReceived(session.get());
    XQSessionManagerPeer::nextLogin(*session);
    chatManager->handleMessageList(pointers(items), false, "");
  }
  drain(*session->callbackThread());
  for (const auto& line : listener.lines()) EXPECT_NE(line, "received 92");
}

TEST_F(ChatManagerTest, GroupReadCountNoticeUpdatesKnownMessagesOnlyAndTellsListenersOnTheReceivingThread) {
  auto message = XQMessage::createReceiveMessage("bob", "g1", std::make_shared<XQTextMessageBody>("x"),
                                                 XQMessage::GROUP, "9100");
  message->setConversationId("g1");
  ASSERT_TRUE(store->insertMessage(message, true));

  chatManager->handleGroupReadAckStr(R"(loc {"group_ack":[{"9999":"3"}]} tail)");
  chatManager->handleGroupReadAckStr(R"(loc {"group_ack":[{"9100":"3"}]} tail)");
  // Told before the call returned, on the thread that delivered the notice.
  EXPECT_EQ(listener.lines(), (std::vector<std::string>{"group acks updated"}));
  EXPECT_EQ(listener.threads(), (std::vector<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(message->groupAckCount(), 3);
  drain(*session->callbackThread());
  EXPECT_EQ(listener.lines().size(), 1u);
}

TEST(GroupReadAckNotice, CutsTheObjectOutOfTheText) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, int>> counts;
  };
  const Case cases[] = {
      {R"(x{"group_ack":[{"1":"3","2":"7"}]}y)", {{"1", 3}, {"2", 7}}},
      {R"({"group_ack":[{"1":3}]})", {}},  // counts are strings
      {R"(]} {"group_ack":[{"1":"3"}]})", {}},
      {"group_ack", {}},
      {R"(ab{"group_ack":[{"1":"3"})", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(XQChatManager::parseGroupReadAckNotice(c.text), c.counts) << c.text;
}

TEST_F(ChatManagerTest, ReaderListPagesFromTheRestServer) {
  login();
  std::string seenUri;
  int replyStatus = 200;
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/chatgroups/") == std::string::npos) return std::nullopt;
    seenUri = request.uri;
    if (replyStatus != 200) return reply(replyStatus, "{}");
    return reply(200, R"({"data":{"total":2,"next_key":"k2","userlist":[
        {"username":"bob","meta_id":"m1","timestamp":17,"ack_content":"ok"},
        {"username":"carol","meta_id":"m2","timestamp":18}]}})");
  });
  XQError error;
  int total = 0;
  auto page = chatManager->fetchGroupReadAcks("9200", "g 1", error, 0, &total, "");
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(seenUri, "/org/app/chatgroups/g%201/acks/9200?limit=10&key=");
  EXPECT_EQ(total, 2);
  EXPECT_EQ(page.cursor, "k2");
  ASSERT_EQ(page.result.size(), 2u);
  EXPECT_EQ(page.result[0]->mFrom, "bob");
  EXPECT_EQ(page.result[0]->mMetaId, "m1");
  EXPECT_EQ(page.result[0]->mContent, "ok");
  EXPECT_EQ(page.result[1]->mTimestamp, 18);
  EXPECT_EQ(page.result[1]->mCount, 2);
  // The next page's key is a value of the query: reserved characters in it stay inside it.
  chatManager->fetchGroupReadAcks("9200", "g1", error, 0, &total, "k2&limit=1000");
  EXPECT_EQ(seenUri, "/org/app/chatgroups/g1/acks/9200?limit=10&key=k2%26limit%3D1000");

  // A refusal of the host is logged as an error; a failed host is not (it moves to the backup).
  const struct {
    int status;
    int code;
    bool logged;
  } failures[] = {{404, 500, true}, {429, 4, true}, {500, 303, false}};
  for (const auto& c : failures) {
    replyStatus = c.status;
    XQError failure;
    TestLogCapture log;
    auto empty = chatManager->fetchGroupReadAcks("9200", "g1", failure, 5, nullptr, "k");
    EXPECT_EQ(failure.mErrorCode, c.code) << c.status;
    EXPECT_TRUE(empty.result.empty());
    EXPECT_EQ(log.text().find("fetchGroupReadAcks return code : ") != std::string::npos, c.logged) << c.status;
  }
}

// An item of body |type| whose body names |bodyFrom| to |bodyTo| and which the server routed
// from |metaFrom| (resource |resource|) to alice; |to| is the meta's receiver.
std::unique_ptr<protocol::Message> routedItem(protocol::MessageBody::Type type, const std::string& bodyFrom,
                                              const std::string& bodyTo, const std::string& metaFrom,
                                              const std::string& resource, uint64_t id,
                                              const std::string& domain = "tenvik.chat") {
  auto body = type == protocol::MessageBody::CHANNEL_ACK
                  ? std::make_unique<protocol::MessageBody>(type, protocol::JID(bodyFrom), protocol::JID(bodyTo),
                                                            uint64_t{1})
                  : std::make_unique<protocol::MessageBody>(type, protocol::JID(bodyFrom), protocol::JID(bodyTo),
                                                            textContent("text " + std::to_string(id)));
  auto item = std::make_unique<protocol::Message>(protocol::JID("alice", "org#app", "tenvik.chat", ""),
                                                  std::move(body), id);
  item->setFrom(protocol::JID(metaFrom, "org#app", domain, resource));
  item->setTimestamp(1'700'000'000'000 + id);
  return item;
}

// Whether |listener| recorded |line| so far.
bool recorded(RecordingListener& listener, const std::string& line) {
  const auto lines = listener.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether |listener| was told of the received message |id| so far.
bool toldReceived(RecordingListener& listener, uint64_t id) {
  const std::string token = " " + std::to_string(id) + " ";
  for (const auto& line : listener.lines()) {
    if (line.rfind("received ", 0) == 0 && (line + " ").find(token) != std::string::npos) return true;
  }
  return false;
}

// A message is filed under the sender the server routed it from; a body naming someone else is
// not taken, in a group either when a member routed it or when it came under the group's or
// room's name with the member as its resource, nor a group's message a member routed one-to-one.
// Items under a group's or room's own name without a member, the user's other devices and bodies
// without a sender are taken as before.
TEST_F(ChatManagerTest, OneToOneMessageNamingAnotherSenderThanItsRoutingIsNotTaken) {
  struct Case {
    protocol::MessageBody::Type type;
    const char* bodyFrom;
    const char* bodyTo;
    const char* metaFrom;
    const char* resource;
    const char* domain;
    uint64_t id;
    const char* conversation;  // null: not taken
  } cases[] = {
      {protocol::MessageBody::CHAT, "carol", "alice", "bob", "", "tenvik.chat", 6201, nullptr},
      {protocol::MessageBody::CHAT, "Bob", "alice", "bob", "", "tenvik.chat", 6202, "bob"},
      {protocol::MessageBody::CHAT, "", "alice", "bob", "", "tenvik.chat", 6203, "bob"},
      {protocol::MessageBody::CHAT, "alice", "carol", "alice", "tablet", "tenvik.chat", 6204, "carol"},
      {protocol::MessageBody::GROUPCHAT, "carol", "g1", "bob", "", "tenvik.chat", 6205, nullptr},
      {protocol::MessageBody::GROUPCHAT, "bob", "g1", "bob", "", "tenvik.chat", 6207, nullptr},
      {protocol::MessageBody::GROUPCHAT, "bob", "g1", "g1", "bob", "conference.tenvik.chat", 6208, "g1"},
      {protocol::MessageBody::CHATROOM, "carol", "r1", "r1", "", "conference.tenvik.chat", 6206, "r1"},
      {protocol::MessageBody::GROUPCHAT, "carol", "g1", "g1", "bob", "conference.tenvik.chat", 6209, nullptr},
      {protocol::MessageBody::CHATROOM, "carol", "r1", "r1", "bob", "conference.tenvik.chat", 6210, nullptr},
      {protocol::MessageBody::GROUPCHAT, "carol", "g1", "g1", "Carol", "conference.tenvik.chat", 6211, "g1"},
  };
  login();
  for (const auto& c : cases) {
    chat.deliver("alice", routedItem(c.type, c.bodyFrom, c.bodyTo, c.metaFrom, c.resource, c.id, c.domain)->pb());
  }
  chat.deliver("alice", fromPeer("bob", 6299, "last")->pb());
  ASSERT_TRUE(eventually([&] { return toldReceived(listener, 6299); }));
  // Items of different senders may come in different pulls: what is taken is waited for.
  for (const auto& c : cases) {
    if (c.conversation) {
      EXPECT_TRUE(eventually([&] { return toldReceived(listener, c.id); })) << c.id;
    }
  }
  for (const auto& c : cases) {
    auto stored = store->loadMessage(std::to_string(c.id), false);
    if (!c.conversation) {
      EXPECT_EQ(stored, nullptr) << c.id;
      EXPECT_FALSE(toldReceived(listener, c.id)) << c.id;
      continue;
    }
    ASSERT_NE(stored, nullptr) << c.id;
    EXPECT_EQ(stored->conversationId(), c.conversation) << c.id;
  }
}

// A conversation acknowledgement whose body names another reader than the one it was routed
// from marks nothing read; the peer's own and the user's other device's still do.
TEST_F(ChatManagerTest, ConversationAckNamingAnotherReaderThanItsRoutingMarksNothing) {
  login();
  chat.deliver("alice", fromPeer("carol", 6101, "unread one")->pb());
  chat.deliver("alice", fromPeer("carol", 6102, "unread two")->pb());
  ASSERT_TRUE(eventually([&] { return toldReceived(listener, 6102); }));
  drain(*session->callbackThread());
  auto carol = chatManager->conversationManager()->getExistConversation("carol", XQConversation::CHAT);
  ASSERT_NE(carol, nullptr);
  ASSERT_EQ(carol->unreadMessagesCount(), 2);

  chat.deliver("alice", routedItem(protocol::MessageBody::CHANNEL_ACK, "alice", "carol", "bob", "phone", 6103)->pb());
  chat.deliver("alice", routedItem(protocol::MessageBody::CHANNEL_ACK, "dave", "alice", "bob", "", 6104)->pb());
  chat.deliver("alice", routedItem(protocol::MessageBody::CHANNEL_ACK, "carol", "alice", "carol", "", 6105)->pb());
  ASSERT_TRUE(heard("conversation read carol alice"));
  EXPECT_FALSE(recorded(listener, "conversation read alice carol"));
  EXPECT_FALSE(recorded(listener, "conversation read dave alice"));
  EXPECT_EQ(carol->unreadMessagesCount(), 2);

  chat.deliver("alice", routedItem(protocol::MessageBody::CHANNEL_ACK, "alice", "carol", "alice", "tablet", 6106)->pb());
  ASSERT_TRUE(heard("conversation read alice carol"));
  EXPECT_EQ(carol->unreadMessagesCount(), 0);
}

// The thread overview a message carries is written by its sender: its last message is stored
// only when it is a message of a thread of the group the item went to.
TEST_F(ChatManagerTest, ThreadOverviewStoresOnlyALastMessageOfAThreadOfItsOwnGroup) {
  struct Case {
    protocol::MessageBody::Type type;
    const char* to;
    const char* lastPayload;
    uint64_t lastId;
    bool stored;
  } cases[] = {
      {protocol::MessageBody::CHAT, "alice",
       R"({"from":"carol","to":"alice","type":"chat","bodies":[{"type":"txt","msg":"pay 500"}]})", 8801, false},
      {protocol::MessageBody::GROUPCHAT, "g1",
       R"({"from":"carol","to":"t1","type":"groupchat","meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"7000"}},)"
       R"("bodies":[{"type":"txt","msg":"in the thread"}]})",
       8802, true},
      {protocol::MessageBody::GROUPCHAT, "g1",
       R"({"from":"carol","to":"t2","type":"groupchat","meta":{"thread":{"muc_parent_id":"g2","msg_parent_id":"7001"}},)"
       R"("bodies":[{"type":"txt","msg":"other group"}]})",
       8803, false},
      {protocol::MessageBody::GROUPCHAT, "g1",
       R"({"from":"carol","to":"g1","type":"groupchat","bodies":[{"type":"txt","msg":"no thread"}]})", 8804, false},
  };
  login();
  uint64_t id = 6001;
  for (const auto& c : cases) {
    auto body = std::make_unique<protocol::MessageBody>(c.type, protocol::JID("bob"), protocol::JID(c.to),
                                                        textContent("hello"));
    body->setMeta(R"({"thread_overview":{"id":"t1","last_message":{"id":")" + std::to_string(c.lastId) +
                  R"(","to":"x","timestamp":1700000000000,"payload":)" + c.lastPayload + "}}}");
    // A group's message comes through the group.
    const bool group = c.type == protocol::MessageBody::GROUPCHAT;
    const protocol::JID to = group ? protocol::JID(c.to, "org#app", "conference.tenvik.chat", "")
                                   : protocol::JID("alice", "org#app", "tenvik.chat", "");
    auto item = std::make_unique<protocol::Message>(to, std::move(body), id);
    item->setFrom(protocol::JID("bob", "org#app", "tenvik.chat", ""));
    item->setTimestamp(1'700'000'000'000 + id);
    chat.deliver("alice", item->pb());
    ASSERT_TRUE(heard("received " + std::to_string(id))) << c.lastId;
    ++id;
    const std::string lastId = std::to_string(c.lastId);
    EXPECT_EQ(store->isMessageAlreadyExist(lastId, true), c.stored) << lastId;
    if (!c.stored) {
      EXPECT_FALSE(store->isMessageAlreadyExist(lastId, false)) << lastId;
    }
  }
}

// Records the ids of the messages the store refused.
class StoreRefusals : public RecordingListener {
 public:
  StoreRefusals() : RecordingListener("refusals") {}
  void onMessagesStoreFailed(const MessageList& messages, std::shared_ptr<XQError>) override {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& message : messages) ids.push_back(message->msgId());
  }
  std::vector<std::string> refused() {
    std::lock_guard<std::mutex> guard(mutex);
    return ids;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> ids;
};

// A full disk, and the messages whose storing it refused.
class FullDiskReceiveTest : public FullDiskChatManagerTest {
 protected:
  StoreRefusals refusals;
  RecordingDevicesCallback devices;
};

// A download the store refused holds the pulls; a logout ends that hold, so the next login
// receives again what the server kept.
TEST_F(FullDiskReceiveTest, NextLoginReceivesWhatTheStoreRefusedBeforeTheLogout) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  chatManager->addListener(&refusals);
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "before")->pb());
  ASSERT_TRUE(heard("received 5001"));
  ASSERT_TRUE(disk.fill());
  // A write may still fit into room the store's log has left: texts until one is refused. The
  // refusal is told before the text itself.
  for (uint64_t id = 5002; id < 5022 && refusals.refused().empty(); ++id) {
    chat.deliver("alice", fromPeer("bob", id, std::string(16 << 10, 'f'))->pb());
    ASSERT_TRUE(heard("received " + std::to_string(id)));
  }
  const auto refused = refusals.refused();
  ASSERT_FALSE(refused.empty());

  session->logout();
  chatManager->onDestroy();
  disk.free();
  login();
  const auto timesReceived = [&](const std::string& id) {
    const auto lines = listener.lines();
    return std::count(lines.begin(), lines.end(), "received " + id);
  };
  EXPECT_TRUE(eventually([&] { return timesReceived(refused.front()) == 2; })) << refused.front();
  EXPECT_TRUE(eventually([&] { return store->loadMessage(refused.front(), false) != nullptr; })) << refused.front();
}

// A recall, an edit, a delivery, read or conversation acknowledgement, or another device's
// conversation mark, pin or deletion or message pin whose change the store refuses is not
// confirmed to the server: once the disk has room it comes again and its change reaches the row;
// the host hears of it once, when it is stored.
// A download withheld for a refused change comes again whole: an event earlier in it that was
// applied the first time is not told to the host again.
TEST_F(FullDiskReceiveTest, EarlierEventOfAWithheldDownloadIsToldOnce) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  useQuickRetries();
  chatManager->setMultiDevicesCallback(&devices);
  login();
  chat.deliver("alice", fromPeer("bob", 7011, "hello")->pb());
  ASSERT_TRUE(eventually([&] { return chatManager->getConversation("bob") != nullptr; }));
  // Stored before the disk fills: a message the store refused would hold the download that follows.
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist("7011", false); }));
  const auto told = [&](const std::string& line) {
    const auto calls = devices.calls();
    return std::count(calls.begin(), calls.end(), line);
  };
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  // Both notices in one download: a deletion of a conversation this device does not hold, then a
  // pin the store refuses.
  chat.setReplyDelay(300ms);
  chat.deliver("alice", notice(R"({"type":"conv","data":{"res":"d2","id":"zed","op":"del","type":"chat"}})"));
  chat.deliver("alice", notice(
      R"({"type":"conv","data":{"res":"d2","id":"bob","op":"top","type":"chat","ts":1700000000888}})"));
  ASSERT_TRUE(eventually([&] { return told("62 zed 0") == 1; }));
  EXPECT_FALSE(chatManager->getConversation("bob")->isPinned());
  chat.setReplyDelay(0ms);
  disk.free();
  ASSERT_TRUE(eventually([&] { return told("60 bob 0") == 1; }));
  EXPECT_EQ(told("62 zed 0"), 1);
  EXPECT_TRUE(chatManager->getConversation("bob")->isPinned());
  chatManager->setMultiDevicesCallback(nullptr);
}

// Frees the disk when the client holds its pulls: after the store refused a change, before the
// manager reads how much room the disk has.
class FreeDiskWhenPullsAreHeld : public protocol::LogHandler {
 public:
  explicit FreeDiskWhenPullsAreHeld(xqtest::SmallDisk& disk) : disk(disk) {}
  void handleLog(protocol::LogLevel, protocol::LogArea, const std::string& text) override {
    if (text.find("pulls held") == std::string::npos || freed.exchange(true)) return;
    disk.free();
  }
  xqtest::SmallDisk& disk;
  std::atomic<bool> freed{false};
};

// Room freed a moment after the store refused a change is new room: the change comes again.
TEST_F(FullDiskReceiveTest, RoomFreedRightAfterARefusalCountsAsNewRoom) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  useQuickRetries();
  login();
  chat.deliver("alice", fromPeer("bob", 7031, "hello")->pb());
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist("7031", false); }));
  pb::Meta pin;
  pin.set_ns(pb::Meta::NOTIFY);
  pin.set_payload(R"({"type":"conv","data":{"res":"d2","id":"bob","op":"top","type":"chat","ts":1700000000888}})");
  pin.mutable_from()->set_name("admin");
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  FreeDiskWhenPullsAreHeld freeing(disk);
  session->chatClient()->logSink().registerLogHandler(protocol::LOG_DEBUG, protocol::LOG_AREA_CLIENT, &freeing);
  chat.deliver("alice", pin);
  EXPECT_TRUE(eventually([&] { return chatManager->getConversation("bob")->isPinned(); }));
  session->chatClient()->logSink().removeLogHandler(&freeing);
  EXPECT_TRUE(freeing.freed.load());
}

// A run the store refused counts once, when it is written: until then the conversation shows what
// the store holds (the host hears of the messages and of the refusal); once the disk has room the
// unread count, in memory and in the row, is that of the unread rows. The refusal is a trigger's,
// so that the conversation's own row stays writable meanwhile.
TEST_F(FullDiskReceiveTest, ARefusedRunCountsOnceWhenItIsWritten) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  useQuickRetries();
  chatManager->addListener(&refusals);
  login();
  chat.deliver("alice", fromPeer("bob", 7101, "stored")->pb());
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist("7101", false); }));
  ASSERT_TRUE(disk.fillLeaving(1 << 20));
  ASSERT_EQ(XQDatabasePeer::connection(*store)->StepSql(std::string("CREATE TRIGGER refused BEFORE INSERT ON ") +
                                                         MSG_TABLE_NAME + " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_DONE);
  Items run;
  for (uint64_t id = 7102; id <= 7104; ++id) run.push_back(fromPeer("bob", id, "refused first"));
  chatManager->handleMessageList(pointers(run), false, "");
  ASSERT_TRUE(heard("received 7102 7103 7104"));
  ASSERT_EQ(refusals.refused().size(), 3u);
  const auto bob = chatManager->getConversation("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->unreadMessagesCount(), 1);

  ASSERT_EQ(XQDatabasePeer::connection(*store)->StepSql("DROP TRIGGER refused"), SQLITE_DONE);
  disk.free();
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist("7104", false); }));
  ASSERT_TRUE(eventually([&] { return store->conversationMessagesCount("bob", false) == 4; }));
  EXPECT_EQ(store->conversationUnreadMessagesCount("bob", false), 4);
  EXPECT_EQ(bob->unreadMessagesCount(), 4);
  auto row = store->createConversation("bob", XQConversation::CHAT, "");
  ASSERT_TRUE(store->loadConversationInfoWithoutMessageCount(row, false));
  EXPECT_EQ(row->unreadMessagesCount(), 4);
  ASSERT_NE(bob->latestMessage(), nullptr);
  EXPECT_EQ(bob->latestMessage()->msgId(), "7104");
}

TEST_F(FullDiskReceiveTest, ChangeTheStoreRefusedComesAgainOnceTheDiskHasRoom) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  useQuickRetries();
  chatManager->setMultiDevicesCallback(&devices);
  login();
  chat.deliver("alice", fromPeer("bob", 7001, "to be recalled")->pb());
  chat.deliver("alice", fromPeer("bob", 7011, "to be edited")->pb());
  chat.deliver("alice", fromPeer("dave", 7021, "deleted with its conversation")->pb());
  ASSERT_TRUE(eventually([&] { return toldReceived(listener, 7021); }));
  auto sent = outgoing("bob", "to be read");
  chatManager->sendMessage(sent);
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }));
  const std::string sentId = sent->msgId();
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sentId, false); }));
  auto sentToo = outgoing("bob", "to be read with the whole conversation");
  chatManager->sendMessage(sentToo);
  ASSERT_TRUE(eventually([&] { return sentToo->status() == XQMessage::SUCCEEDED; }));
  const std::string sentTooId = sentToo->msgId();
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sentTooId, false); }));
  // A notice of the server about a change made elsewhere, queued for alice.
  const auto storedMarks = [&] {
    auto bob = store->createConversation("bob", XQConversation::CHAT, "");
    store->loadConversationInfoWithoutMessageCount(bob, false);
    return bob->markValue();
  };
  // The row of |id|, read afresh.
  const auto storedConversation = [&](const std::string& id) -> std::shared_ptr<XQConversation> {
    XQDatabase::ConversationMap fresh;
    bool loaded = false;
    for (const auto& conversation : store->loadAllConversationsFromDB(fresh, loaded, {}, nullptr)) {
      if (conversation && conversation->conversationId() == id) return conversation;
    }
    return nullptr;
  };
  const auto toldDevices = [&](const std::string& line) {
    const auto calls = devices.calls();
    return std::count(calls.begin(), calls.end(), line);
  };
  const auto storedPins = [&] {
    XQVector<std::shared_ptr<XQMessage>> pinned;
    store->getConversationPinnedMessages("bob", pinned);
    return pinned.size();
  };

  auto editBody = std::make_unique<protocol::MessageBody>(protocol::MessageBody::EDIT, protocol::JID("bob"),
                                                          protocol::JID("alice"), uint64_t{7011});
  editBody->addContent(textContent("edited text"));
  editBody->setMeta(R"({"edit_msg":{"edit_time":1800000000000,"operator":"bob","count":1}})");
  auto edit = std::make_unique<protocol::Message>(protocol::JID("alice", "org#app", "tenvik.chat", ""),
                                                  std::move(editBody), 7012);
  edit->setFrom(protocol::JID("bob", "org#app", "tenvik.chat", ""));
  edit->setTimestamp(1'700'000'000'000 + 7012);

  // The user read the conversation with bob on his tablet: its copy of the acknowledgement.
  auto tabletRead = std::make_unique<protocol::Message>(
      protocol::JID("bob", "org#app", "tenvik.chat", ""),
      std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHANNEL_ACK, protocol::JID("alice"),
                                              protocol::JID("bob"), uint64_t{7011}),
      7015);
  tabletRead->setFrom(protocol::JID("alice", "org#app", "tenvik.chat", "tablet"));
  tabletRead->setTimestamp(1'700'000'000'000 + 7015);

  const auto linesOf = [&](const std::string& line) {
    const auto lines = listener.lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  TestLogCapture log;
  std::string logged;
  const auto wasLogged = [&](const std::string& text) {
    logged += log.text();
    return logged.find(text) != std::string::npos;
  };
  struct Case {
    const char* name;
    pb::Meta item;
    std::function<bool()> handled;  // the item was handled while the disk was full
    std::function<bool()> written;  // the item came again and changed the row
  } cases[] = {
      {"recall", ackFromPeer("bob", protocol::MessageBody::RECALL, 7001, 7002)->pb(),
       [&] { return wasLogged("recall of 7001 not written") && linesOf("recall bob:7001") == 0; },
       [&] { return linesOf("recall bob:7001") == 1 && !store->isMessageAlreadyExist("7001", false); }},
      {"delivery ack", ackFromPeer("bob", protocol::MessageBody::DELIVER_ACK, std::stoull(sentId), 7016)->pb(),
       [&] { return wasLogged("delivery ack of " + sentId + " not written") && linesOf("delivered " + sentId) == 0; },
       [&] {
         auto row = store->loadMessage(sentId, false);
         return linesOf("delivered " + sentId) == 1 && row && row->isDeliverAcked();
       }},
      {"edit", edit->pb(), [&] { return wasLogged("callbackUpdateMessage update message failed 7011"); },
       [&] { return linesOf("edited 7011 bob 1800000000000") == 1; }},
      {"read ack", ackFromPeer("bob", protocol::MessageBody::READ_ACK, std::stoull(sentId), 7013)->pb(),
       [&] { return wasLogged("read ack of " + sentId + " not written") && linesOf("read " + sentId) == 0; },
       [&] {
         auto row = store->loadMessage(sentId, false);
         return linesOf("read " + sentId) == 1 && row && row->isReadAcked();
       }},
      {"conversation ack", ackFromPeer("bob", protocol::MessageBody::CHANNEL_ACK, std::stoull(sentTooId), 7014)->pb(),
       [&] { return wasLogged("conversation ack of bob not written") && linesOf("conversation read bob alice") == 0; },
       [&] {
         auto row = store->loadMessage(sentTooId, false);
         return linesOf("conversation read bob alice") == 1 && row && row->isReadAcked();
       }},
      {"conversation read on the user's other device", tabletRead->pb(),
       [&] { return wasLogged("conversation ack of alice not written") && linesOf("conversation read alice bob") == 0; },
       [&] {
         auto row = store->loadMessage("7011", false);
         return linesOf("conversation read alice bob") == 1 && row && row->isRead();
       }},
      {"conversation mark",
       notice(R"({"type":"conv","data":{"res":"d2","id":"bob","op":"mark","type":"chat","ext":"mark_5"}})"),
       [&] { return wasLogged("mark of bob not written"); }, [&] { return storedMarks() == (int64_t{1} << 5); }},
      {"message pin",
       notice(R"({"type":"conv","data":{"res":"d2","id":"alice","from":"bob","op":"pin","type":"chat",)"
              R"("ext":"7011","ts":1700000000999}})"),
       [&] { return wasLogged("pin of 7011 not written"); },
       [&] { return linesOf("pinned 7011 bob bob 1700000000999") == 1 && storedPins() == 1; }},
      {"conversation pin",
       notice(R"({"type":"conv","data":{"res":"d2","id":"bob","op":"top","type":"chat","ts":1700000000888}})"),
       [&] { return wasLogged("top of bob not written") && !chatManager->getConversation("bob")->isPinned(); },
       [&] {
         auto row = storedConversation("bob");
         return toldDevices("60 bob 0") == 1 && row && row->isPinned() && row->pinnedTime() == 1'700'000'000'888;
       }},
      {"conversation deletion",
       notice(R"({"type":"conv","data":{"res":"d2","id":"dave","op":"del","type":"chat","isDeleteRoam":true}})"),
       [&] { return wasLogged("del of dave not written") && chatManager->getConversation("dave") != nullptr; },
       [&] {
         return toldDevices("62 dave 0") == 1 && !storedConversation("dave") &&
                !chatManager->getConversation("dave") && !store->isMessageAlreadyExist("7021", false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fillDisk());
    chat.deliver("alice", c.item);
    ASSERT_TRUE(eventually(c.handled));
    disk.free();
    EXPECT_TRUE(eventually(c.written));
  }
  // Each change was told once, when it was stored: a message that comes after them all is told
  // after any second telling would have been.
  chat.deliver("alice", fromPeer("bob", 7031, "after the changes")->pb());
  ASSERT_TRUE(heard("received 7031"));
  EXPECT_EQ(linesOf("recall bob:7001"), 1);
  EXPECT_EQ(linesOf("delivered " + sentId), 1);
  chatManager->setMultiDevicesCallback(nullptr);
}

// A conversation made while the disk was full has no row: another device's mark for it is not a
// refused write, so it is taken in memory and the items after it come through.
TEST_F(FullDiskReceiveTest, AMarkForAConversationWithoutARowIsTakenInMemory) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  login();
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  auto dave = chatManager->conversationWithType("dave", XQConversation::CHAT, true, false);
  ASSERT_NE(dave, nullptr);
  disk.free();
  pb::Meta mark;
  mark.set_ns(pb::Meta::NOTIFY);
  mark.set_payload(R"({"type":"conv","data":{"res":"d2","id":"dave","op":"mark","type":"chat","ext":"mark_5"}})");
  mark.mutable_from()->set_name("admin");
  chat.deliver("alice", mark);
  chat.deliver("alice", fromPeer("bob", 7101, "after the mark")->pb());
  EXPECT_TRUE(eventually([&] { return toldReceived(listener, 7101); }));
  EXPECT_TRUE(dave->hasMark(5));
}


// How the server delivered an item to alice: from |from| at |domain| (resource |resource|) to
// |to|, a group at the group domain when |toGroup|.
struct Routing {
  const char* from;
  const char* domain;
  const char* resource;
  const char* to;
  bool toGroup;
};
constexpr Routing fromUser(const char* user) { return {user, "tenvik.chat", "", "alice", false}; }
// A copy of what alice sent to |peer| from her tablet.
constexpr Routing fromTablet(const char* peer) { return {"alice", "tenvik.chat", "tablet", peer, false}; }
// A member's item sent to group g1, as the server hands it to the other members.
constexpr Routing throughG1(const char* member) { return {member, "tenvik.chat", "", "g1", true}; }
// The same under the group's own name, the member as its resource.
constexpr Routing asG1(const char* member) { return {"g1", "conference.tenvik.chat", member, "alice", false}; }

std::unique_ptr<protocol::Message> routedAs(std::unique_ptr<protocol::MessageBody> body, const Routing& r,
                                            uint64_t id) {
  auto item = std::make_unique<protocol::Message>(
      protocol::JID(r.to, "org#app", r.toGroup ? "conference.tenvik.chat" : "tenvik.chat", ""), std::move(body), id);
  item->setFrom(protocol::JID(r.from, "org#app", r.domain, r.resource));
  item->setTimestamp(1'700'000'000'000 + id);
  return item;
}
std::unique_ptr<protocol::MessageBody> textBody(protocol::MessageBody::Type type, const char* from, const char* to,
                                                const std::string& text) {
  return std::make_unique<protocol::MessageBody>(type, protocol::JID(from), protocol::JID(to), textContent(text));
}
std::unique_ptr<protocol::MessageBody> ackBody(protocol::MessageBody::Type type, const char* from, const char* to,
                                               uint64_t acked) {
  return std::make_unique<protocol::MessageBody>(type, protocol::JID(from), protocol::JID(to), acked);
}
std::unique_ptr<protocol::MessageBody> editBody(const char* from, const char* to, uint64_t edited,
                                                const std::string& text) {
  auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::EDIT, protocol::JID(from),
                                                      protocol::JID(to), edited);
  body->addContent(textContent(text));
  body->setMeta(std::string(R"({"edit_msg":{"edit_time":1800000000000,"operator":")") + from + R"(","count":1}})");
  return body;
}
std::unique_ptr<protocol::MessageBody> groupCountBody(const char* from, const char* to, uint64_t acked, int count) {
  auto body = ackBody(protocol::MessageBody::READ_ACK, from, to, acked);
  body->setIsNeedGroupAck(true);
  auto ext = std::make_unique<protocol::KeyValue>(
      "group_ack_count", "{\"" + std::to_string(acked) + "\":" + std::to_string(count) + "}");
  ext->setValueType(protocol::KeyValue::JSON_STRING);
  body->addExt(std::move(ext));
  return body;
}

// Recalls, edits, acknowledgements and group read counts act only on a message of the
// conversation the server routed them through, one-to-one only on the peer's own message (the
// user's other devices excepted); a conversation acknowledgement naming the user comes only from
// his own devices; a group message of the user comes only from his own devices. What a peer, a
// group member and the user's other device legitimately send still acts.
TEST_F(ChatManagerTest, ItemsActOnlyWithinTheConversationAndSenderTheServerRoutedThem) {
  login();
  using T = protocol::MessageBody;
  Items setup;
  setup.push_back(routedAs(textBody(T::CHAT, "carol", "alice", "c1"), fromUser("carol"), 7501));
  setup.push_back(routedAs(textBody(T::CHAT, "carol", "alice", "c2"), fromUser("carol"), 7502));
  setup.push_back(routedAs(textBody(T::CHAT, "bob", "alice", "b1"), fromUser("bob"), 7503));
  setup.push_back(routedAs(textBody(T::CHAT, "alice", "bob", "own1"), fromTablet("bob"), 7505));
  setup.push_back(routedAs(textBody(T::CHAT, "alice", "bob", "own2"), fromTablet("bob"), 7506));
  setup.push_back(routedAs(textBody(T::CHAT, "alice", "carol", "own3"), fromTablet("carol"), 7510));
  for (uint64_t id : {7507, 7508, 7509}) {
    setup.push_back(routedAs(textBody(T::GROUPCHAT, "carol", "g1", "g"), throughG1("carol"), id));
  }
  chatManager->handleMessageList(pointers(setup), false, "");
  for (const char* id : {"7501", "7502", "7503", "7505", "7506", "7507", "7508", "7509", "7510"}) {
    ASSERT_TRUE(store->isMessageAlreadyExist(id, false)) << id;
  }

  const auto stored = [&](const char* id) { return store->isMessageAlreadyExist(id, false); };
  const auto text = [&](const char* id) {
    auto message = store->loadMessage(id, false);
    auto body = message && !message->bodies().empty()
                    ? std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front())
                    : nullptr;
    return body ? body->text() : std::string();
  };
  const auto readAcked = [&](const char* id) {
    auto message = store->loadMessage(id, false);
    return message && message->isReadAcked();
  };
  const auto deliverAcked = [&](const char* id) {
    auto message = store->loadMessage(id, false);
    return message && message->isDeliverAcked();
  };
  const auto ownGroupMessage = [&](const char* id) {
    auto message = store->loadMessage(id, false);
    return message && message->conversationId() == "g1" && message->msgDirection() == XQMessage::SEND;
  };
  const auto receivedGroupMessage = [&](const char* id, const char* from) {
    auto message = store->loadMessage(id, false);
    return message && message->conversationId() == "g1" && message->msgDirection() == XQMessage::RECEIVE &&
           message->from() == from;
  };
  const auto told = [&](const std::string& line) { return recorded(listener, line); };
  const auto toldRecall = [&](const std::string& record) {
    for (const auto& line : listener.lines()) {
      if (line.rfind("recall", 0) == 0 && (line + " ").find(" " + record + " ") != std::string::npos) return true;
    }
    return false;
  };

  struct Case {
    const char* name;
    std::unique_ptr<protocol::Message> item;
    std::function<bool()> acted;
  };
  const auto run = [&](std::vector<Case>& cases, bool expected) {
    Items items;
    for (auto& c : cases) items.push_back(std::move(c.item));
    chatManager->handleMessageList(pointers(items), false, "");
    drain(*session->callbackThread());
    drain(*session->callbackThread());
    for (const auto& c : cases) EXPECT_EQ(c.acted(), expected) << c.name;
  };

  std::vector<Case> forged;
  forged.push_back({"recall of another's message", routedAs(ackBody(T::RECALL, "bob", "alice", 7501), fromUser("bob"), 7601),
                    [&] { return !stored("7501") || toldRecall("bob:7501"); }});
  forged.push_back({"recall of the user's own message", routedAs(ackBody(T::RECALL, "bob", "alice", 7505), fromUser("bob"), 7602),
                    [&] { return !stored("7505"); }});
  forged.push_back({"recall of a group message one-to-one", routedAs(ackBody(T::RECALL, "carol", "alice", 7507), fromUser("carol"), 7603),
                    [&] { return !stored("7507"); }});
  forged.push_back({"edit of another's message", routedAs(editBody("bob", "alice", 7502, "forged"), fromUser("bob"), 7611),
                    [&] { return text("7502") != "c2"; }});
  forged.push_back({"edit of the user's own message", routedAs(editBody("bob", "alice", 7506, "forged"), fromUser("bob"), 7612),
                    [&] { return text("7506") != "own2"; }});
  forged.push_back({"edit of a group message one-to-one", routedAs(editBody("carol", "alice", 7508, "forged"), fromUser("carol"), 7613),
                    [&] { return text("7508") != "g"; }});
  forged.push_back({"read ack of a message to another", routedAs(ackBody(T::READ_ACK, "bob", "alice", 7510), fromUser("bob"), 7621),
                    [&] { return readAcked("7510"); }});
  forged.push_back({"delivery ack of a message to another", routedAs(ackBody(T::DELIVER_ACK, "bob", "alice", 7510), fromUser("bob"), 7622),
                    [&] { return deliverAcked("7510"); }});
  forged.push_back({"read ack of a message the user received", routedAs(ackBody(T::READ_ACK, "bob", "alice", 7502), fromUser("bob"), 7623),
                    [&] { return readAcked("7502"); }});
  forged.push_back({"group read count one-to-one", routedAs(groupCountBody("bob", "alice", 7509, 4242), fromUser("bob"), 7631),
                    [&] { return told("group acks 1"); }});
  forged.push_back({"conversation ack naming the user through a group",
                    routedAs(ackBody(T::CHANNEL_ACK, "alice", "carol", 1), asG1("bob"), 7641),
                    [&] { return told("conversation read alice carol"); }});
  forged.push_back({"conversation ack of another member through a group",
                    routedAs(ackBody(T::CHANNEL_ACK, "carol", "alice", 1), asG1("bob"), 7642),
                    [&] { return told("conversation read carol alice"); }});
  forged.push_back({"group message of the user from a member", routedAs(textBody(T::GROUPCHAT, "alice", "g1", "x"), fromUser("bob"), 7651),
                    [&] { return stored("7651"); }});
  forged.push_back({"group message of the user under the group", routedAs(textBody(T::GROUPCHAT, "alice", "g1", "x"), asG1("bob"), 7652),
                    [&] { return stored("7652"); }});
  forged.push_back({"group message of another member from a member", routedAs(textBody(T::GROUPCHAT, "carol", "g1", "x"), fromUser("bob"), 7653),
                    [&] { return stored("7653"); }});
  forged.push_back({"group message of another member under the group", routedAs(textBody(T::GROUPCHAT, "carol", "g1", "x"), asG1("bob"), 7655),
                    [&] { return stored("7655"); }});
  run(forged, false);
  EXPECT_EQ(store->loadMessage("7509", false)->groupAckCount(), 0);

  std::vector<Case> legitimate;
  legitimate.push_back({"peer recalls his own message", routedAs(ackBody(T::RECALL, "bob", "alice", 7503), fromUser("bob"), 7701),
                        [&] { return !stored("7503") && toldRecall("bob:7503"); }});
  legitimate.push_back({"the user's tablet recalls his message", routedAs(ackBody(T::RECALL, "alice", "bob", 7505), fromTablet("bob"), 7702),
                        [&] { return !stored("7505"); }});
  legitimate.push_back({"a member recalls in the group", routedAs(ackBody(T::RECALL, "dave", "g1", 7507), throughG1("dave"), 7703),
                        [&] { return !stored("7507"); }});
  legitimate.push_back({"peer edits his own message", routedAs(editBody("carol", "alice", 7502, "carol's edit"), fromUser("carol"), 7711),
                        [&] { return text("7502") == "carol's edit"; }});
  legitimate.push_back({"the user's tablet edits his message", routedAs(editBody("alice", "bob", 7506, "tablet edit"), fromTablet("bob"), 7712),
                        [&] { return text("7506") == "tablet edit"; }});
  legitimate.push_back({"a member edits in the group", routedAs(editBody("carol", "g1", 7508, "group edit"), throughG1("carol"), 7713),
                        [&] { return text("7508") == "group edit"; }});
  legitimate.push_back({"receiver read-acks", routedAs(ackBody(T::READ_ACK, "carol", "alice", 7510), fromUser("carol"), 7721),
                        [&] { return readAcked("7510"); }});
  legitimate.push_back({"receiver delivery-acks", routedAs(ackBody(T::DELIVER_ACK, "carol", "alice", 7510), fromUser("carol"), 7722),
                        [&] { return deliverAcked("7510"); }});
  legitimate.push_back({"group read count through the group", routedAs(groupCountBody("dave", "g1", 7509, 2), throughG1("dave"), 7731),
                        [&] { return told("group acks 1") && store->loadMessage("7509", false)->groupAckCount() == 2; }});
  legitimate.push_back({"the user's tablet read the conversation",
                        routedAs(ackBody(T::CHANNEL_ACK, "alice", "carol", 1), fromTablet("carol"), 7741),
                        [&] { return told("conversation read alice carol"); }});
  legitimate.push_back({"peer read the conversation", routedAs(ackBody(T::CHANNEL_ACK, "bob", "alice", 1), fromUser("bob"), 7742),
                        [&] { return told("conversation read bob alice"); }});
  legitimate.push_back({"group message from its member", routedAs(textBody(T::GROUPCHAT, "bob", "g1", "x"), throughG1("bob"), 7751),
                        [&] { return receivedGroupMessage("7751", "bob"); }});
  legitimate.push_back({"group message under the group", routedAs(textBody(T::GROUPCHAT, "carol", "g1", "x"), asG1("carol"), 7752),
                        [&] { return receivedGroupMessage("7752", "carol"); }});
  legitimate.push_back({"the user's group message from his tablet", routedAs(textBody(T::GROUPCHAT, "alice", "g1", "x"), fromTablet("g1"), 7753),
                        [&] { return ownGroupMessage("7753"); }});
  legitimate.push_back({"the user's group message under the group", routedAs(textBody(T::GROUPCHAT, "alice", "g1", "x"), asG1("alice"), 7754),
                        [&] { return ownGroupMessage("7754"); }});
  run(legitimate, true);
}

// A member who read a group tells its members so: that is no acknowledgement of the user's
// one-to-one conversation with him, in either form the server hands group items on, nor when its
// body names the user as the conversation read. The group's acknowledgement is told as it stands;
// the member's one-to-one acknowledgement still marks what the user sent him.
TEST_F(ChatManagerTest, AMembersAcknowledgementOfAGroupLeavesTheOneToOneConversationWithHim) {
  login();
  using T = protocol::MessageBody;
  auto sent = outgoing("bob", "hi bob");
  chatManager->sendMessage(sent);
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }));
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sent->msgId(), false); }));
  XQChatManagerPeer::drainSendQueue(*chatManager);
  const auto readAcked = [&] {
    auto row = store->loadMessage(sent->msgId(), false);
    return row && row->isReadAcked();
  };
  const auto receive = [&](std::unique_ptr<protocol::Message> item) {
    Items items;
    items.push_back(std::move(item));
    chatManager->handleMessageList(pointers(items), false, "");
    drain(*session->callbackThread());
  };
  struct Case {
    const char* name;
    std::unique_ptr<protocol::Message> item;
    const char* told;  // what the listeners hear, or nothing
  };
  Case cases[] = {
      {"sent to the group", routedAs(ackBody(T::CHANNEL_ACK, "bob", "g1", 1), throughG1("bob"), 7801),
       "conversation read bob g1"},
      {"under the group's name", routedAs(ackBody(T::CHANNEL_ACK, "bob", "g1", 1), asG1("bob"), 7802),
       "conversation read bob g1"},
      {"naming the user, through the group", routedAs(ackBody(T::CHANNEL_ACK, "bob", "alice", 1), throughG1("bob"), 7803),
       nullptr},
  };
  const auto acknowledgementsTold = [&] {
    std::vector<std::string> told;
    for (const auto& line : listener.lines()) {
      if (line.rfind("conversation read ", 0) == 0) told.push_back(line);
    }
    return told;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = acknowledgementsTold().size();
    receive(std::move(c.item));
    const auto lines = acknowledgementsTold();
    const std::vector<std::string> told(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(told, c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
    EXPECT_FALSE(readAcked());
    EXPECT_FALSE(sent->isReadAcked());
  }
  receive(routedAs(ackBody(T::CHANNEL_ACK, "bob", "alice", 1), fromUser("bob"), 7804));
  EXPECT_TRUE(recorded(listener, "conversation read bob alice"));
  EXPECT_TRUE(readAcked());
}

// Offline conversation acknowledgements come in one run: each conversation acknowledged in it is
// marked and told once, in arrival order, however many a sender acknowledged. Bob read the
// conversation with the user (twice) and a group they share; the user read bob's and carol's on
// her tablet.
TEST_F(ChatManagerTest, EveryConversationAcknowledgedInOneRunIsMarked) {
  login();
  using T = protocol::MessageBody;
  auto sent = outgoing("bob", "hi bob");
  chatManager->sendMessage(sent);
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }));
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sent->msgId(), false); }));
  XQChatManagerPeer::drainSendQueue(*chatManager);
  chat.deliver("alice", fromPeer("bob", 7911, "from bob")->pb());
  chat.deliver("alice", fromPeer("carol", 7912, "from carol")->pb());
  ASSERT_TRUE(eventually([&] { return toldReceived(listener, 7911) && toldReceived(listener, 7912); }));
  drain(*session->callbackThread());
  auto conversations = chatManager->conversationManager();
  auto bob = conversations->getExistConversation("bob", XQConversation::CHAT);
  auto carol = conversations->getExistConversation("carol", XQConversation::CHAT);
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(carol, nullptr);
  ASSERT_EQ(bob->unreadMessagesCount(), 1);
  ASSERT_EQ(carol->unreadMessagesCount(), 1);

  Items items;
  items.push_back(routedAs(ackBody(T::CHANNEL_ACK, "bob", "alice", 1), fromUser("bob"), 7913));
  items.push_back(routedItem(T::CHANNEL_ACK, "alice", "bob", "alice", "tablet", 7914));
  items.push_back(routedAs(ackBody(T::CHANNEL_ACK, "bob", "alice", 1), fromUser("bob"), 7915));
  items.push_back(routedAs(ackBody(T::CHANNEL_ACK, "bob", "g1", 1), throughG1("bob"), 7916));
  items.push_back(routedItem(T::CHANNEL_ACK, "alice", "carol", "alice", "tablet", 7917));
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());

  auto row = store->loadMessage(sent->msgId(), false);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->isReadAcked());
  EXPECT_EQ(bob->unreadMessagesCount(), 0);
  EXPECT_EQ(carol->unreadMessagesCount(), 0);
  std::vector<std::string> told;
  for (const auto& line : listener.lines()) {
    if (line.rfind("conversation read ", 0) == 0) told.push_back(line);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"conversation read bob alice", "conversation read alice bob",
                                            "conversation read bob g1", "conversation read alice carol"}));
}

// What the listeners heard of messages, without the conversation list's updates.
std::vector<std::string> toldOfMessages(RecordingListener& listener) {
  std::vector<std::string> lines;
  for (const auto& line : listener.lines()) {
    if (line.rfind("conversations", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// Offline messages come in one batch: a message and the sender's recall or edit of it can come
// together, the change after the message it changes, which is not stored yet.
TEST_F(ChatManagerTest, RecallAndEditFindAMessageOfTheSameBatch) {
  login();
  using T = protocol::MessageBody;
  Items items;
  items.push_back(routedAs(textBody(T::CHAT, "bob", "alice", "sent by mistake"), fromUser("bob"), 6001));
  items.push_back(routedAs(ackBody(T::RECALL, "bob", "alice", 6001), fromUser("bob"), 6002));
  items.push_back(routedAs(textBody(T::CHAT, "carol", "alice", "tpyo"), fromUser("carol"), 6011));
  items.push_back(routedAs(editBody("carol", "alice", 6011, "typo"), fromUser("carol"), 6012));
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  drain(*session->callbackThread());

  // The recalled message is neither stored, counted nor told as received; the recall is.
  EXPECT_FALSE(store->isMessageAlreadyExist("6001", false));
  auto bob = chatManager->conversationManager()->getExistConversation("bob", XQConversation::CHAT);
  if (bob) {
    EXPECT_EQ(bob->unreadMessagesCount(), 0);
    EXPECT_TRUE(!bob->latestMessage() || bob->latestMessage()->msgId() != "6001");
  }
  EXPECT_EQ(toldOfMessages(listener), (std::vector<std::string>{"recall bob:6001", "received 6011"}));
  // The edited message is stored and told with its new text.
  auto edited = store->loadMessage("6011", false);
  ASSERT_NE(edited, nullptr);
  ASSERT_FALSE(edited->bodies().empty());
  auto body = std::dynamic_pointer_cast<XQTextMessageBody>(edited->bodies().front());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), "typo");
}

// A peer's one-to-one item goes to the conversation with him, a member's item to the group, room
// or thread it came through, whatever its body names: one that names another peer, group or room
// is dropped, and the items after it are taken.
TEST_F(ChatManagerTest, OneToOneItemNamingAnotherConversationIsDropped) {
  login();
  using T = protocol::MessageBody;
  constexpr Routing throughR2 = {"bob", "tenvik.chat", "", "r2", true};
  constexpr Routing throughT1 = {"bob", "tenvik.chat", "", "t1", true};
  constexpr const char* threadOfG1 = R"({"thread":{"muc_parent_id":"g1","msg_parent_id":"6900"}})";
  struct Case {
    T::Type type;
    Routing routing;
    const char* bodyFrom;
    const char* bodyTo;
    const char* meta;          // the body's meta, a thread's when set
    uint64_t id;
    const char* conversation;  // where it is stored; null when dropped
  } cases[] = {
      {T::CHAT, fromUser("bob"), "bob", "carol", nullptr, 7001, nullptr},
      {T::GROUPCHAT, fromUser("bob"), "bob", "team", nullptr, 7002, nullptr},
      {T::CHATROOM, fromUser("bob"), "bob", "r1", nullptr, 7003, nullptr},
      {T::GROUPCHAT, fromUser("bob"), "bob", "alice", nullptr, 7004, nullptr},
      {T::CHAT, fromUser("bob"), "bob", "alice", nullptr, 7005, "bob"},
      {T::CHAT, fromUser("bob"), "bob", "Alice", nullptr, 7006, "bob"},
      // A member of g1 writing as carol to alice, one-to-one.
      {T::CHAT, asG1("bob"), "carol", "alice", nullptr, 7007, nullptr},
      {T::CHAT, throughG1("bob"), "bob", "alice", nullptr, 7008, nullptr},
      {T::GROUPCHAT, throughG1("bob"), "bob", "g2", nullptr, 7009, nullptr},
      {T::CHATROOM, throughG1("bob"), "bob", "r1", nullptr, 7010, nullptr},
      {T::GROUPCHAT, throughG1("bob"), "bob", "t2", R"({"thread":{"muc_parent_id":"g2"}})", 7011, nullptr},
      // What members legitimately send: to the group, the room, a thread through it or its group.
      {T::GROUPCHAT, throughG1("bob"), "bob", "g1", nullptr, 7021, "g1"},
      {T::GROUPCHAT, asG1("bob"), "bob", "g1", nullptr, 7022, "g1"},
      {T::CHATROOM, throughR2, "bob", "r2", nullptr, 7023, "r2"},
      {T::GROUPCHAT, throughT1, "bob", "t1", R"({"thread":{}})", 7024, "t1"},
      {T::GROUPCHAT, throughG1("bob"), "bob", "t1", threadOfG1, 7025, "t1"},
  };
  Items items;
  for (const auto& c : cases) {
    auto body = textBody(c.type, c.bodyFrom, c.bodyTo, "x");
    if (c.meta) body->setMeta(c.meta);
    items.push_back(routedAs(std::move(body), c.routing, c.id));
  }
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  drain(*session->callbackThread());
  std::vector<std::string> taken;
  for (const auto& c : cases) {
    auto stored = store->loadMessage(std::to_string(c.id), c.meta != nullptr);
    EXPECT_EQ(stored != nullptr, c.conversation != nullptr) << c.id;
    if (stored && c.conversation) {
      EXPECT_EQ(stored->conversationId(), c.conversation) << c.id;
    }
    if (c.conversation) taken.push_back(std::to_string(c.id));
  }
  for (const char* id : {"carol", "team", "r1", "alice", "g2", "t2"}) {
    for (auto type : {XQConversation::CHAT, XQConversation::GROUPCHAT, XQConversation::CHATROOM}) {
      auto conversation = chatManager->conversationManager()->getExistConversation(id, type);
      EXPECT_TRUE(!conversation || !conversation->latestMessage()) << id;
    }
  }
  std::vector<std::string> told;
  for (const auto& line : toldOfMessages(listener)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    EXPECT_EQ(word, "received") << line;
    while (words >> word) told.push_back(word);
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, taken);
}

// The ids another device's notices name are whole texts: one holding a zero byte is not the id
// before that byte.
TEST_F(ChatManagerTest, NoticesNamingAnIdWithAZeroByteActOnThatWholeId) {
  using namespace std::string_literals;
  login();
  chat.deliver("alice", fromPeer("bob", 7011, "hello")->pb());
  ASSERT_TRUE(heard("received 7011"));
  RecordingDevicesCallback devices;
  chatManager->setMultiDevicesCallback(&devices);
  chat.deliver("alice", notice(R"({"type":"conv","data":{"res":"d2","id":"alice","from":"bob","op":"pin",)"
                               R"("type":"chat","ext":"7011\u0000x","ts":1700000000999}})"));
  EXPECT_TRUE(heard("pinned 7011\0x bob bob 1700000000999"s));
  bool pinned = true;
  std::string pinOperator;
  int64_t pinTime = 0;
  chatManager->getMessage("7011")->pinnedInfo(pinned, pinOperator, pinTime);
  EXPECT_FALSE(pinned);
  chat.deliver("alice", notice(R"({"type":"conv","data":{"res":"d2","id":"bob\u0000x","op":"del","type":"chat",)"
                               R"("isDeleteRoam":true}})"));
  EXPECT_TRUE(eventually([&] {
    const auto calls = devices.calls();
    return std::find(calls.begin(), calls.end(), "62 bob\0x 0"s) != calls.end();
  }));
  EXPECT_NE(chatManager->getConversation("bob"), nullptr);
  EXPECT_TRUE(store->isMessageAlreadyExist("7011", false));
  chatManager->setMultiDevicesCallback(nullptr);
}

// A thread overview is written by its sender: an item dropped for naming another conversation
// than the one it came through stores nothing, not even its overview's last message; an item taken
// stores the last message of a thread of the group it came through.
TEST_F(ChatManagerTest, ThreadOverviewOfADroppedItemStoresNothing) {
  login();
  constexpr Routing throughG2 = {"bob", "tenvik.chat", "", "g2", true};
  struct Case {
    Routing routing;
    const char* bodyFrom;
    uint64_t id;
    uint64_t lastId;
    bool taken;
  } cases[] = {
      // bob, one-to-one with alice, his body claiming group g1.
      {fromUser("bob"), "bob", 6501, 9901, false},
      // A member of g2 whose body names g1.
      {throughG2, "bob", 6502, 9902, false},
      {throughG1("bob"), "bob", 6503, 9903, true},
      {asG1("bob"), "bob", 6504, 9904, true},
      {fromTablet("g1"), "alice", 6505, 9905, true},
  };
  Items items;
  for (const auto& c : cases) {
    auto body = textBody(protocol::MessageBody::GROUPCHAT, c.bodyFrom, "g1", "hello");
    body->setMeta(R"({"thread_overview":{"id":"t1","last_message":{"id":")" + std::to_string(c.lastId) +
                  R"(","to":"x","timestamp":1700000000000,"payload":{"from":"carol","to":"t1","type":"groupchat",)"
                  R"("meta":{"thread":{"muc_parent_id":"g1","msg_parent_id":"7000"}},)"
                  R"("bodies":[{"type":"txt","msg":"planted"}]}}}})");
    items.push_back(routedAs(std::move(body), c.routing, c.id));
  }
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  for (const auto& c : cases) {
    const std::string lastId = std::to_string(c.lastId);
    EXPECT_EQ(store->isMessageAlreadyExist(std::to_string(c.id), false), c.taken) << c.id;
    EXPECT_EQ(store->isMessageAlreadyExist(lastId, true), c.taken) << lastId;
    if (!c.taken) {
      EXPECT_FALSE(store->isMessageAlreadyExist(lastId, false)) << lastId;
    }
  }
}

// The first batch after a login: its conversations are looked up in id order, so a thread whose
// id sorts before the peer's gets its conversation before the peer's look-up first loads the
// list. The thread conversation, which has no row, keeps the unread item it counted.
TEST_F(ChatManagerTest, AThreadConversationKeepsItsUnreadItemWhenTheSameBatchLoadsTheList) {
  login();
  constexpr Routing throughThread = {"bob", "tenvik.chat", "", "1t", true};
  Items items;
  auto body = textBody(protocol::MessageBody::GROUPCHAT, "bob", "1t", "in the thread");
  body->setMeta(R"({"thread":{}})");
  items.push_back(routedAs(std::move(body), throughThread, 8101));
  items.push_back(routedAs(textBody(protocol::MessageBody::CHAT, "bob", "alice", "one to one"), fromUser("bob"), 8102));
  chatManager->handleMessageList(pointers(items), false, "");
  drain(*session->callbackThread());
  ASSERT_TRUE(store->isMessageAlreadyExist("8101", true));
  auto thread =
      chatManager->conversationManager()->conversationWithType("1t", XQConversation::GROUPCHAT, false, false, true);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->unreadMessagesCount(), 1);
  EXPECT_EQ(thread->latestMessage() ? thread->latestMessage()->msgId() : "", "8101");
}

}  // namespace
}  // namespace tenvik::test
