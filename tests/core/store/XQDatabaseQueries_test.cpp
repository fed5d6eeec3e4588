// Pages of stored messages: from a start message, from a time stamp, inside a time range, by body
// type and by sender.
#include <gtest/gtest.h>

#include "foundation/XQTimeUtil.h"
#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using Ids = std::vector<std::string>;
constexpr auto UP = XQConversation::UP;
constexpr auto DOWN = XQConversation::DOWN;

// "m1".."m|last|" from |first|.
Ids range(int first, int last, const char* prefix = "m") {
  Ids result;
  for (int i = first; i <= last; ++i) result.push_back(prefix + std::to_string(i));
  return result;
}

class QueriesTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // Messages m1..m|count| of |conversation| at server times 100, 200, ...
  void storeConversation(int count, const std::string& conversation = "bob") {
    XQDatabase::MessageList messages;
    for (int i = 1; i <= count; ++i) messages.push_back(textMessage("m" + std::to_string(i), conversation, i * 100));
    ASSERT_TRUE(store->insertMessages(messages, false));
  }
  void add(std::shared_ptr<XQMessage> message) { ASSERT_TRUE(store->insertMessage(std::move(message), false)); }
  std::shared_ptr<XQMessage> withBody(const std::string& id, long long time, std::shared_ptr<XQMessageBody> body,
                                      const std::string& conversation = "bob") {
    auto message = textMessage(id, conversation, time);
    message->resetBodies({std::move(body)});
    return message;
  }
};

TEST_F(QueriesTest, StartMessagePagesLieRightBeforeAndAfterIt) {
  storeConversation(30);
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "m15", 10, UP, false)), range(5, 14));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "m15", 10, DOWN, false)), range(16, 25));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "m3", 10, UP, false)), range(1, 2));
}

// Three messages share the start message's time: one stored before it, two after it.
TEST_F(QueriesTest, MessagesWithTheStartTimeAreOrderedByStorage) {
  add(textMessage("early", "bob", 100));
  add(textMessage("tieBefore", "bob", 500));
  add(textMessage("start", "bob", 500));
  add(textMessage("tieAfter1", "bob", 500));
  add(textMessage("tieAfter2", "bob", 500));
  add(textMessage("late", "bob", 900));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "start", 2, DOWN, false)), (Ids{"tieAfter1", "tieAfter2"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "start", 1, UP, false)), (Ids{"tieBefore"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "start", 10, UP, false)), (Ids{"early", "tieBefore"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "start", 10, DOWN, false)),
            (Ids{"tieAfter1", "tieAfter2", "late"}));
}

TEST_F(QueriesTest, EmptyStartGivesTheNewestOrOldestPage) {
  storeConversation(8);
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 5, UP, false)), range(4, 8));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 3, DOWN, false)), range(1, 3));
  EXPECT_TRUE(store->loadMoreConversationMessages("bob", "nobody", 5, UP, false).empty());
  EXPECT_TRUE(store->loadMoreConversationMessages("", "", 5, UP, false).empty());
}

TEST_F(QueriesTest, CountZeroGivesNothingInEveryForm) {
  storeConversation(3);
  EXPECT_TRUE(store->loadMoreConversationMessages("bob", "m2", 0, UP, false).empty());
  EXPECT_TRUE(store->loadMoreConversationMessages("bob", 1000LL, 0, UP, false).empty());
  EXPECT_TRUE(store->loadMoreMessages("bob", 0, 1000, 0, false).empty());
  EXPECT_TRUE(store->loadMoreConversationMessages("bob", 1000LL, XQMessageBody::TEXT, 0, "", UP, false).empty());
  EXPECT_TRUE(
      store->loadMoreConversationMessages("bob", 1000LL, XQSet<XQMessageBody::XQMessageBodyType>{XQMessageBody::TEXT},
                                          0, "", UP, false)
          .empty());
}

TEST_F(QueriesTest, NegativeCountMeansAllExceptInTypedPages) {
  storeConversation(4);
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "m4", -1, UP, false)), range(1, 3));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", 1000LL, -1, UP, false)), range(1, 4));
  EXPECT_EQ(ids(store->loadMoreMessages("bob", 0, 1000, -1, false)), range(1, 4));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", 1000LL, XQMessageBody::TEXT, -1, "", UP, false)),
            Ids{"m4"});
}

TEST_F(QueriesTest, NegativeTimeStampMeansNowOnlyForTypedPagesTowardsOlder) {
  storeConversation(3);
  EXPECT_TRUE(store->loadMoreConversationMessages("bob", -1LL, 10, UP, false).empty());
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", -1LL, XQMessageBody::TEXT, 10, "", UP, false)),
            range(1, 3));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", -1LL, 2, DOWN, false)), range(1, 2));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", -1LL, XQMessageBody::TEXT, 2, "", DOWN, false)),
            range(1, 2));
}

TEST_F(QueriesTest, TimeStampPagesOfOneOrEveryConversation) {
  storeConversation(5);
  add(textMessage("c1", "carol", 250));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", 300LL, 10, UP, false)), range(1, 2));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("", 300LL, 10, UP, false)), (Ids{"m1", "m2", "c1"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("", 200LL, 2, DOWN, false)), (Ids{"c1", "m3"}));
}

TEST_F(QueriesTest, TimeRangeExcludesItsBoundsAndKeepsTheNewest) {
  storeConversation(5);
  EXPECT_EQ(ids(store->loadMoreMessages("bob", 100, 500, 10, false)), range(2, 4));
  EXPECT_EQ(ids(store->loadMoreMessages("bob", 100, 500, 2, false)), range(3, 4));
  EXPECT_EQ(ids(store->loadMoreMessages("", 0, 250, 10, false)), range(1, 2));
}

TEST_F(QueriesTest, LocalTimeOrdersPagesWhenServerTimeSortingIsOff) {
  auto late = textMessage("serverLate", "bob", 900);
  late->setLocalTime(100);
  auto early = textMessage("serverEarly", "bob", 100);
  early->setLocalTime(900);
  add(late);
  add(early);
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 10, UP, false)), (Ids{"serverEarly", "serverLate"}));
  options->sortMessageByServerTime = false;
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 10, UP, false)), (Ids{"serverLate", "serverEarly"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "serverEarly", 10, UP, false)), (Ids{"serverLate"}));
}

TEST_F(QueriesTest, OneBodyTypeIsFoundInTheMessageText) {
  add(withBody("combine", 100, std::make_shared<XQCombineMessageBody>()));
  add(withBody("custom", 200, std::make_shared<XQCustomMessageBody>("event")));
  auto image = withBody("image", 300, std::make_shared<XQImageMessageBody>());
  image->setAttribute("type", std::string("txt"));
  add(image);
  add(textMessage("text", "bob", 400));
  const auto page = [&](XQMessageBody::XQMessageBodyType type) {
    return ids(store->loadMoreConversationMessages("bob", 1000LL, type, 10, "", UP, false));
  };
  EXPECT_EQ(page(XQMessageBody::COMBINE), Ids{"combine"});
  EXPECT_EQ(page(XQMessageBody::CUSTOM), Ids{"custom"});
  EXPECT_EQ(page(XQMessageBody::IMAGE), Ids{"image"});
  // The pattern searches the whole text, attributes included.
  EXPECT_EQ(page(XQMessageBody::TEXT), (Ids{"image", "text"}));
}

TEST_F(QueriesTest, SenderMatchesIgnoringCaseInTextPagesAndExactlyInTypeSetPages) {
  const auto groupMessage = [](const std::string& id, const std::string& sender, long long time) {
    auto message = XQMessage::createReceiveMessage(sender, "room", std::make_shared<XQTextMessageBody>("x"),
                                                   XQMessage::GROUP, id);
    message->setConversationId("room");
    message->setTimestamp(time);
    return message;
  };
  add(groupMessage("fromBob", "bob", 100));
  add(groupMessage("fromAnn", "ann", 200));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("room", 1000LL, XQMessageBody::TEXT, 10, "BOB", UP, false)),
            Ids{"fromBob"});
  EXPECT_EQ(ids(store->loadMoreConversationMessages("", 1000LL, XQMessageBody::TEXT, 10, "ann", UP, false)),
            Ids{"fromAnn"});
  const XQSet<XQMessageBody::XQMessageBodyType> text{XQMessageBody::TEXT};
  EXPECT_TRUE(store->loadMoreConversationMessages("room", 1000LL, text, 10, "BOB", UP, false).empty());
  EXPECT_EQ(ids(store->loadMoreConversationMessages("room", 1000LL, text, 10, "bob", UP, false)), Ids{"fromBob"});
  EXPECT_EQ(ids(store->loadMoreConversationMessages("", 1000LL, text, 10, "ann", UP, false)), Ids{"fromAnn"});
  EXPECT_EQ(ids(store->loadMoreConversationMessages("", 1000LL, text, 10, "", UP, false)),
            (Ids{"fromBob", "fromAnn"}));
}

TEST_F(QueriesTest, TypeSetPagesFilterByBodyTypeColumn) {
  add(withBody("file", 100, std::make_shared<XQFileMessageBody>("", XQMessageBody::FILE)));
  add(withBody("image", 200, std::make_shared<XQImageMessageBody>()));
  add(textMessage("text", "bob", 300));
  TestLogCapture log;
  const XQSet<XQMessageBody::XQMessageBodyType> types{XQMessageBody::FILE, XQMessageBody::IMAGE};
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", 1000LL, types, 10, "", UP, false)),
            (Ids{"file", "image"}));
  EXPECT_NE(log.text().find("expr: bodytype in (1,5)"), std::string::npos);
  EXPECT_TRUE(
      store->loadMoreConversationMessages("bob", 1000LL, XQSet<XQMessageBody::XQMessageBodyType>{}, 10, "", UP, false)
          .empty());
  EXPECT_EQ(log.text().find("loadMoreConversationMessages"), std::string::npos);
}

TEST_F(QueriesTest, ThreadPagesReadTheThreadTable) {
  for (int i = 1; i <= 3; ++i) {
    auto reply = textMessage("t" + std::to_string(i), "thread-1", i * 100);
    reply->setIsThread(true);
    add(reply);
  }
  add(textMessage("m1", "thread-1", 150));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("thread-1", "t3", 10, UP, true)), (Ids{"t1", "t2"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("thread-1", "", 10, UP, true)), (Ids{"t1", "t2", "t3"}));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("thread-1", "", 10, UP, false)), Ids{"m1"});
}

TEST_F(QueriesTest, PagesHandOutTheLiveObjectsWithTheirAcknowledgementCounts) {
  storeConversation(3);
  auto live = store->loadMessage("m2", false);
  auto needsAcks = textMessage("acked", "bob", 1000);
  needsAcks->setIsNeedGroupAck(true);
  add(needsAcks);
  ASSERT_TRUE(store->updateGroupReadAckCount(needsAcks, 6, true));
  needsAcks.reset();
  const auto page = store->loadMoreConversationMessages("bob", "", 10, UP, false);
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[1], live);
  EXPECT_EQ(page[3]->groupAckCount(), 6);
}

TEST_F(QueriesTest, UndecodableRowsAreLeftOut) {
  storeConversation(3);
  ASSERT_EQ(exec("UPDATE message SET msgbody = '{' WHERE msgid = 'm2'"), 101);
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", "", 10, UP, false)), (Ids{"m1", "m3"}));
}

}  // namespace
}  // namespace tenvik::test
