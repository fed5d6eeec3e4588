// Changes the server accepts whose local write a full disk refuses: the caller hears of the
// refusal (DATABASE_ERROR) rather than of a success the store does not hold, and the local state
// stays what the store holds, so the change can be made again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "src/store/XQDatabaseConstants.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/ChatRestService.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using RefusedWritesTest = FullDiskChatManagerTest;

TEST_F(RefusedWritesTest, AChangeTheServerMadeButTheStoreRefusedIsReportedAsAStoreFailure) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/sdk/message/roaming/") != std::string::npos) {
      return reply(200, R"({"requestStatusCode":"ok"})");
    }
    return service.answer(request);
  });
  login();
  std::vector<std::unique_ptr<protocol::Message>> items;
  std::vector<protocol::Message*> pointers;
  for (uint64_t id : {8101, 8102}) {
    items.push_back(fromPeer("bob", id, "text"));
    pointers.push_back(items.back().get());
  }
  chatManager->handleMessageList(pointers, false, "");
  drain(*session->callbackThread());
  auto sent = outgoing("bob", "to be recalled");
  chatManager->sendMessage(sent);
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }));
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sent->msgId(), false); }));
  XQChatManagerPeer::drainSendQueue(*chatManager);
  {
    XQError error;
    chatManager->pinMessage(sent->msgId(), true, error);
    ASSERT_EQ(error.mErrorCode, 0);
  }
  const auto pinnedInMemory = [&](const std::string& id) {
    for (const auto& pinned : chatManager->getConversation("bob")->pinnedMessages()) {
      if (pinned && pinned->msgId() == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(pinnedInMemory(sent->msgId()));

  // How often the listeners heard of a changed conversation list.
  const auto listToldTimes = [&] {
    const auto lines = listener.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("conversations ", 0) == 0;
    });
  };
  std::ptrdiff_t listToldBefore = 0;
  // The first body of the message in memory: its text and how often it was edited.
  const auto firstText = [&](const std::string& id) {
    auto message = chatManager->getMessage(id);
    auto body = message && !message->bodies().empty()
                    ? std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front())
                    : nullptr;
    return body ? body->text() + " " + std::to_string(body->operationCount()) : std::string("<none>");
  };
  std::shared_ptr<XQMessage> modified;
  struct Case {
    const char* name;
    std::function<int()> change;       // made while the disk is full: the code the caller gets
    std::function<bool()> keptLocally;  // the local state is still the one before the change
  } cases[] = {
      {"recall",
       [&] {
         XQError error;
         chatManager->recallMessage(sent, "", error);
         return error.mErrorCode;
       },
       [&] { return store->isMessageAlreadyExist(sent->msgId(), false) && pinnedInMemory(sent->msgId()); }},
      {"deletion by ids",
       [&] { return chatManager->removeMessagesFromServer("bob", 0, std::vector<std::string>{"8101"})->mErrorCode; },
       [&] { return store->isMessageAlreadyExist("8101", false); }},
      {"deletion by time",
       [&] { return chatManager->removeMessagesFromServer("bob", 0, 1'700'000'000'000LL + 8102)->mErrorCode; },
       [&] { return store->isMessageAlreadyExist("8102", false); }},
      {"pin",
       [&] {
         XQError error;
         chatManager->pinMessage("8101", true, error);
         return error.mErrorCode;
       },
       [&] {
         auto message = chatManager->getMessage("8101");
         bool pinned = true;
         std::string pinOperator;
         int64_t time = 0;
         if (message) message->pinnedInfo(pinned, pinOperator, time);
         return message && !pinned;
       }},
      // The server now lists 8101 beside the message pinned before: neither the rows nor the
      // conversation take the list.
      {"pinned list",
       [&] {
         XQError error;
         chatManager->getPinnedMessagesFromServer("bob", error);
         EXPECT_NE(error.mDescription.find("the local store refused the write"), std::string::npos)
             << error.mDescription;
         return error.mErrorCode;
       },
       [&] {
         XQVector<std::shared_ptr<XQMessage>> stored;
         store->getConversationPinnedMessages("bob", stored);
         return stored.size() == 1 && stored[0]->msgId() == sent->msgId() && pinnedInMemory(sent->msgId()) &&
                !pinnedInMemory("8101");
       }},
      {"conversation mark",
       [&] {
         XQError error;
         chatManager->markConversation({"bob"}, 3, true, error);
         return error.mErrorCode;
       },
       [&] { return !chatManager->getConversation("bob")->hasMark(3); }},
      {"modification",
       [&] {
         XQError error;
         modified = chatManager->modifyMessage(sent->msgId(), std::make_shared<XQTextMessageBody>("edited"), error);
         return error.mErrorCode;
       },
       [&] { return !modified && firstText(sent->msgId()) == "to be recalled 0"; }},
      {"conversation pin",
       [&] {
         XQError error;
         chatManager->pinConversation("bob", true, error);
         return error.mErrorCode;
       },
       [&] { return !chatManager->getConversation("bob")->isPinned(); }},
      {"conversation deletion",
       [&] { return chatManager->deleteConversationFromServer("bob", XQConversation::CHAT, true)->mErrorCode; },
       [&] {
         const auto conversations = chatManager->getConversations(false);
         const bool cached = std::any_of(conversations.begin(), conversations.end(),
                                         [](const auto& c) { return c && c->conversationId() == "bob"; });
         return store->isMessageAlreadyExist("8101", false) && cached && listToldTimes() == listToldBefore;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fillDisk();
    drain(*session->callbackThread());
    listToldBefore = listToldTimes();
    EXPECT_EQ(c.change(), XQError::DATABASE_ERROR);
    drain(*session->callbackThread());
    EXPECT_TRUE(c.keptLocally());
    disk.free();
  }
}

// A conversation made while the disk was full has no row: marking it is no refused write, so the
// mark is taken in memory and the caller hears of success.
TEST_F(RefusedWritesTest, AMarkForAConversationWithoutARowIsTaken) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();
  fillDisk();
  auto dave = chatManager->conversationWithType("dave", XQConversation::CHAT, true, false);
  ASSERT_NE(dave, nullptr);
  disk.free();
  XQError error;
  chatManager->markConversation({"dave"}, 3, true, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(dave->hasMark(3));
}

// A group read count the store refuses is not taken: the count stays what the row holds, and the
// notice, not confirmed to the server, is taken when it comes again with room on the disk.
TEST_F(RefusedWritesTest, AGroupReadCountTheStoreRefusedIsTakenWhenItComesAgain) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  login();
  auto sent = outgoing("bob", "read by the group");
  chatManager->sendMessage(sent);
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }));
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sent->msgId(), false); }));
  XQChatManagerPeer::drainSendQueue(*chatManager);
  const std::string notice = R"(counts {"group_ack":[{")" + sent->msgId() + R"(":"3"}]} end)";
  const auto storedCount = [&] {
    auto rows = store->loadGroupAckInfo({store->loadMessage(sent->msgId(), false)});
    return rows.empty() || !rows.front() ? -1 : static_cast<int>(rows.front()->groupAckCount());
  };
  fillDisk();
  TestLogCapture log;
  chatManager->handleGroupReadAckStr(notice);
  EXPECT_NE(log.text().find("group read count of " + sent->msgId() + " not written: the download is not confirmed"),
            std::string::npos);
  EXPECT_EQ(sent->groupAckCount(), 0);
  disk.free();
  chatManager->handleGroupReadAckStr(notice);
  EXPECT_EQ(sent->groupAckCount(), 3);
  EXPECT_EQ(storedCount(), 3);
}

// A group read count the store refuses for a cause more room cannot cure (here a trigger: a damaged
// store) is not taken, and its download is not withheld: it would come back and be refused again
// for ever.
TEST_F(ChatManagerTest, AGroupReadCountRefusedNotForWantOfSpaceDoesNotWithholdTheDownload) {
  login();
  auto sent = outgoing("bob", "read by the group");
  chatManager->sendMessage(sent);
  ASSERT_TRUE(eventually([&] { return sent->status() == XQMessage::SUCCEEDED; }));
  ASSERT_TRUE(eventually([&] { return store->isMessageAlreadyExist(sent->msgId(), false); }));
  XQChatManagerPeer::drainSendQueue(*chatManager);
  ASSERT_EQ(XQDatabasePeer::connection(*store)->StepSql(std::string("CREATE TRIGGER refused BEFORE INSERT ON ") +
                                                         GROUPACKS_TABLE_NAME +
                                                         " BEGIN SELECT RAISE(ABORT, 'damaged'); END"),
            SQLITE_DONE);
  TestLogCapture log;
  chatManager->handleGroupReadAckStr(R"(counts {"group_ack":[{")" + sent->msgId() + R"(":"3"}]} end)");
  EXPECT_NE(log.text().find("group read count of " + sent->msgId() +
                            " not written (not for want of space): the download is confirmed"),
            std::string::npos);
  EXPECT_EQ(log.text().find("the download is not confirmed"), std::string::npos);
  EXPECT_EQ(sent->groupAckCount(), 0);
}

// A group read count carried in a member's read receipt, likewise: while the store refuses it the
// count is neither taken nor told; the receipt, not confirmed, is taken and told once it comes
// again with room on the disk.
TEST_F(RefusedWritesTest, AGroupReadCountInAReceiptTheStoreRefusedIsNeitherTakenNorTold) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  login();
  // An item to group g1 from |from|, as the server hands it to the members.
  const auto throughGroup = [](std::unique_ptr<protocol::MessageBody> body, const char* from, uint64_t id) {
    auto item = std::make_unique<protocol::Message>(protocol::JID("g1", "org#app", "conference.tenvik.chat", ""),
                                                    std::move(body), id);
    item->setFrom(protocol::JID(from, "org#app", "tenvik.chat", ""));
    item->setTimestamp(1'700'000'000'000 + id);
    return item;
  };
  auto message = throughGroup(std::make_unique<protocol::MessageBody>(protocol::MessageBody::GROUPCHAT,
                                                                       protocol::JID("carol"), protocol::JID("g1"),
                                                                       textContent("read by the group")),
                              "carol", 7509);
  chatManager->handleMessageList({message.get()}, false, "");
  ASSERT_TRUE(store->isMessageAlreadyExist("7509", false));
  auto countBody = std::make_unique<protocol::MessageBody>(protocol::MessageBody::READ_ACK, protocol::JID("dave"),
                                                           protocol::JID("g1"), uint64_t{7509});
  countBody->setIsNeedGroupAck(true);
  auto ext = std::make_unique<protocol::KeyValue>("group_ack_count", R"({"7509":2})");
  ext->setValueType(protocol::KeyValue::JSON_STRING);
  countBody->addExt(std::move(ext));
  auto receipt = throughGroup(std::move(countBody), "dave", 7731);
  const auto timesTold = [&] {
    const auto lines = listener.lines();
    return std::count(lines.begin(), lines.end(), "group acks 1");
  };
  const auto storedCount = [&] {
    auto rows = store->loadGroupAckInfo({store->loadMessage("7509", false)});
    return rows.empty() || !rows.front() ? -1 : static_cast<int>(rows.front()->groupAckCount());
  };

  fillDisk();
  TestLogCapture log;
  chatManager->handleMessageList({receipt.get()}, false, "");
  drain(*session->callbackThread());
  EXPECT_NE(log.text().find("group read count of 7509 not written: the download is not confirmed"), std::string::npos);
  EXPECT_EQ(chatManager->getMessage("7509")->groupAckCount(), 0);
  EXPECT_EQ(timesTold(), 0);
  disk.free();
  chatManager->handleMessageList({receipt.get()}, false, "");
  drain(*session->callbackThread());
  EXPECT_EQ(chatManager->getMessage("7509")->groupAckCount(), 2);
  EXPECT_EQ(storedCount(), 2);
  EXPECT_EQ(timesTold(), 1);
}

}  // namespace
}  // namespace tenvik::test
