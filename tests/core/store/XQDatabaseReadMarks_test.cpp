// Read marks with the live messages kept in step, stored unread counts, message counts and the
// latest messages of a conversation.
#include <gtest/gtest.h>

#include "foundation/XQError.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

class ReadMarksTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  std::string readFlags(const std::string& id, const char* table = "message") {
    return scalar(db(), std::string("SELECT isread || '/' || isacked FROM ") + table + " WHERE msgid = ?", {id});
  }
};

TEST_F(ReadMarksTest, MarkingAConversationReadReachesItsLiveMessagesEvenWhenNoRowChanges) {
  auto first = textMessage("m1", "bob", 1);
  first->setIsRead(true);
  ASSERT_TRUE(store->insertMessage(first, true));
  auto other = textMessage("m2", "carol", 1);
  ASSERT_TRUE(store->insertMessage(other, true));
  first->setIsRead(false);  // only the live object disagrees with its row
  ASSERT_TRUE(store->markConversationAllMessagesAsRead("bob", true, false));
  EXPECT_TRUE(first->isRead());
  EXPECT_FALSE(other->isRead());
  EXPECT_EQ(readFlags("m2"), "0/0");
  EXPECT_FALSE(store->markConversationAllMessagesAsRead("", true, false));
}

TEST_F(ReadMarksTest, MarkingEveryThreadMessageLeavesOrdinaryMessagesAlone) {
  auto threadMessage = textMessage("t1", "thread", 1);
  threadMessage->setIsThread(true);
  auto ordinary = textMessage("m1", "bob", 1);
  ASSERT_TRUE(store->insertMessage(threadMessage, true));
  ASSERT_TRUE(store->insertMessage(ordinary, true));
  ASSERT_TRUE(store->markAllMessagesAsRead(true, true));
  EXPECT_EQ(readFlags("t1", "threadmessage"), "1/0");
  EXPECT_EQ(readFlags("m1"), "0/0");
  EXPECT_TRUE(threadMessage->isRead());
  EXPECT_FALSE(ordinary->isRead());
}

TEST_F(ReadMarksTest, SingleMarkChangesTheRowOnly) {
  auto live = textMessage("m1", "bob", 1);
  ASSERT_TRUE(store->insertMessage(live, true));
  ASSERT_TRUE(store->markMessageAsRead("m1", true, false));
  EXPECT_EQ(readFlags("m1"), "1/0");
  EXPECT_FALSE(live->isRead());
  EXPECT_FALSE(store->markMessageAsRead("", true, false));
}

struct ReadAckCase {
  XQMessageBody::XQMessageBodyType type;
  bool marked;
};

class ConversationReadAckTest : public ReadMarksTest, public ::testing::WithParamInterface<ReadAckCase> {};

// A peer's read receipt for a whole conversation marks the sent messages of the four kinds that
// carry no file to open, on the rows and on the live messages alike.
TEST_P(ConversationReadAckTest, SentMessagesOfTheReadKindsAreMarked) {
  auto sent = sentMessage("s1", "bob", 1, bodyOfType(GetParam().type));
  sent->setIsRead(false);
  auto received = textMessage("r1", "bob", 2);
  ASSERT_TRUE(store->insertMessage(sent, true));
  ASSERT_TRUE(store->insertMessage(received, true));
  ASSERT_TRUE(store->markConversationAllSendMessagesAsReadAck("bob", true, true, false));
  EXPECT_EQ(readFlags("s1"), GetParam().marked ? "1/1" : "0/0");
  EXPECT_EQ(sent->isRead(), GetParam().marked);
  EXPECT_EQ(sent->isReadAcked(), GetParam().marked);
  EXPECT_EQ(readFlags("r1"), "0/0");
  EXPECT_FALSE(received->isReadAcked());
}

INSTANTIATE_TEST_SUITE_P(
    BodyTypes, ConversationReadAckTest,
    ::testing::Values(ReadAckCase{XQMessageBody::TEXT, true}, ReadAckCase{XQMessageBody::IMAGE, true},
                      ReadAckCase{XQMessageBody::VIDEO, false}, ReadAckCase{XQMessageBody::LOCATION, true},
                      ReadAckCase{XQMessageBody::VOICE, false}, ReadAckCase{XQMessageBody::FILE, false},
                      ReadAckCase{XQMessageBody::COMMAND, false}, ReadAckCase{XQMessageBody::CUSTOM, true},
                      ReadAckCase{XQMessageBody::COMBINE, false}));

// A message without bodies is stored as a text row (body type 0), which the receipt marks: its
// live object is marked with it, so the two never disagree.
TEST_F(ReadMarksTest, ASentMessageWithoutBodiesIsMarkedWithItsRow) {
  auto bare = sentMessage("s1", "bob", 1);
  bare->clearBodies();
  ASSERT_TRUE(store->insertMessage(bare, true));
  ASSERT_TRUE(store->markConversationAllSendMessagesAsReadAck("bob", true, true, false));
  EXPECT_EQ(readFlags("s1"), "1/1");
  EXPECT_TRUE(bare->isReadAcked());
}

TEST_F(ReadMarksTest, ReadAckWithoutTheFilterMarksEverySentMessage) {
  auto video = sentMessage("s1", "bob", 1, bodyOfType(XQMessageBody::VIDEO));
  ASSERT_TRUE(store->insertMessage(video, true));
  ASSERT_TRUE(store->markConversationAllSendMessagesAsReadAck("bob", true, false, false));
  EXPECT_EQ(readFlags("s1"), "1/1");
  EXPECT_TRUE(video->isReadAcked());
  ASSERT_TRUE(store->markConversationAllSendMessagesAsReadAck("bob", false, false, false));
  EXPECT_EQ(readFlags("s1"), "0/0");
  EXPECT_FALSE(video->isReadAcked());
}

TEST_F(ReadMarksTest, UnreadCountOfAConversationIsStoredButNotForAThread) {
  ASSERT_EQ(exec("INSERT INTO conversation (id, type) VALUES ('Bob', 0)"), 101);
  ASSERT_TRUE(store->updateConversationUnreadCount("bob", 7, false));
  EXPECT_EQ(scalar(db(), "SELECT unreadcount FROM conversation"), "7");
  EXPECT_TRUE(store->updateConversationUnreadCount("bob", 1, true));
  EXPECT_EQ(scalar(db(), "SELECT unreadcount FROM conversation"), "7");
}

TEST_F(ReadMarksTest, MarkingAllConversationsReadReportsThroughTheError) {
  XQError error(XQError::DATABASE_ERROR);
  store->markAllConversationsAsRead(error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(exec("INSERT INTO conversation (id, type, unreadcount) VALUES ('bob', 0, 5)"), 101);
  store->markAllConversationsAsRead(error);
  EXPECT_EQ(scalar(db(), "SELECT unreadcount FROM conversation"), "0");
  ASSERT_EQ(exec("DROP TABLE conversation"), 101);
  store->markAllConversationsAsRead(error);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_EQ(error.mDescription, "Database operation failed");
  // A store that is not open marked nothing: that is told too.
  store->close();
  XQError notOpen(42, "kept");
  store->markAllConversationsAsRead(notOpen);
  EXPECT_EQ(notOpen.mErrorCode, XQError::DATABASE_ERROR);
}

TEST_F(ReadMarksTest, CountsCoverBothDirectionsAndInclusiveRanges) {
  auto unreadSent = sentMessage("s1", "bob", 100);
  unreadSent->setIsRead(false);
  ASSERT_TRUE(store->insertMessage(unreadSent, false));
  ASSERT_TRUE(store->insertMessage(textMessage("r1", "bob", 200), false));
  auto read = textMessage("r2", "bob", 300);
  read->setIsRead(true);
  ASSERT_TRUE(store->insertMessage(read, false));
  ASSERT_TRUE(store->insertMessage(textMessage("x", "carol", 200), false));

  EXPECT_EQ(store->conversationUnreadMessagesCount("bob", false), 2);
  EXPECT_EQ(store->conversationMessagesCount("bob", false), 3);
  int count = -1;
  ASSERT_TRUE(store->loadConversationMessagesCount("bob", false, count));
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(store->loadConversationMessagesCount("bob", false, count, 100, 200));
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(store->loadConversationMessagesCount("bob", false, count, 101, 199));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(store->conversationMessagesCount("", false), 0);
  store->close();
  count = 9;
  EXPECT_FALSE(store->loadConversationMessagesCount("bob", false, count, 0, 1000));
  EXPECT_EQ(count, 9);
}

TEST_F(ReadMarksTest, LatestMessageBreaksTiesByStorageOrder) {
  ASSERT_TRUE(store->insertMessage(textMessage("b", "bob", 100), false));
  ASSERT_TRUE(store->insertMessage(textMessage("a", "bob", 100), false));
  ASSERT_TRUE(store->insertMessage(sentMessage("s", "bob", 50), false));
  auto latest = store->conversationLatestMessage("bob", false);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->msgId(), "a");
  EXPECT_EQ(latest, store->loadMessage("a", false));  // the live object from now on
  ASSERT_TRUE(store->insertMessage(sentMessage("s2", "bob", 500), false));
  EXPECT_EQ(store->conversationLatestMessage("bob", false)->msgId(), "s2");
  EXPECT_EQ(store->conversationLatestMessageFromOthers("bob", false)->msgId(), "a");
  EXPECT_EQ(store->conversationLatestMessage("nobody", false), nullptr);
  EXPECT_EQ(store->conversationLatestMessageFromOthers("", false), nullptr);
}

TEST_F(ReadMarksTest, LatestMessageFollowsTheOrderingOption) {
  auto newerLocally = textMessage("local", "bob", 100);
  newerLocally->setLocalTime(9000);
  auto newerOnServer = textMessage("server", "bob", 200);
  newerOnServer->setLocalTime(5000);
  ASSERT_TRUE(store->insertMessage(newerLocally, false));
  ASSERT_TRUE(store->insertMessage(newerOnServer, false));
  EXPECT_EQ(store->conversationLatestMessage("bob", false)->msgId(), "server");
  options->sortMessageByServerTime = false;
  EXPECT_EQ(store->conversationLatestMessage("bob", false)->msgId(), "local");
  int count = 0;
  ASSERT_TRUE(store->loadConversationMessagesCount("bob", false, count, 9000, 9000));
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace tenvik::test
