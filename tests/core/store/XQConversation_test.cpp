// The conversation object's message operations: latest messages and unread count kept in step
// with the store, deferred writes on the conversation queue, pinned messages.
#include <gtest/gtest.h>

#include <future>

#include "foundation/XQTimeUtil.h"
#include "src/store/XQConversationPrivate.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Waits until every task queued on |queue| before the call has run.
void drainConversationQueue(const std::shared_ptr<XQTaskQueue>& queue) {
  std::promise<void> done;
  queue->addTask([&] { done.set_value(); });
  done.get_future().wait();
}

class ConversationTest : public StoreTest {
 protected:
  void SetUp() override {
    openPlain();
    subject = store->createConversation("bob", XQConversation::CHAT, "");
    subject->conversationPrivate()->setTaskQueue(queue);
    ASSERT_TRUE(store->insertConversation(subject));
  }

  std::string row(const std::string& column) {
    return scalar(db(), "SELECT " + column + " FROM conversation WHERE id = 'bob'");
  }
  std::shared_ptr<XQMessage> latestReceived() { return subject->conversationPrivate()->latestReceivedMessage(); }

  std::shared_ptr<XQTaskQueue> queue = XQTaskQueue::create(1, "ConversationTaskQueue");
  std::shared_ptr<XQConversation> subject;
};

TEST_F(ConversationTest, ReceivedMessageOfEqualTimeBecomesLatestAndCountsAsUnread) {
  auto first = textMessage("m1", "bob", 100);
  ASSERT_TRUE(subject->insertMessage(first));
  auto second = textMessage("m2", "bob", 100);
  ASSERT_TRUE(subject->insertMessage(second));
  EXPECT_EQ(subject->latestMessage(), second);
  EXPECT_EQ(latestReceived(), second);
  EXPECT_EQ(subject->unreadMessagesCount(), 2);
  EXPECT_EQ(row("unreadcount"), "2");
  EXPECT_EQ(row("latestmsgid || '/' || latestreceivedmsgid"), "m2/m2");
  EXPECT_EQ(store->loadMessage("m2", false), second);
}

TEST_F(ConversationTest, OlderMessagesLeaveTheLatestMessage) {
  auto latest = sentMessage("s1", "bob", 300);
  ASSERT_TRUE(subject->insertMessage(latest));
  auto received = textMessage("r1", "bob", 200);
  ASSERT_TRUE(subject->insertMessage(received));
  EXPECT_EQ(subject->latestMessage(), latest);
  EXPECT_EQ(latestReceived(), received);
  // Older than the latest received one: neither changes.
  ASSERT_TRUE(subject->insertMessage(textMessage("r0", "bob", 100)));
  ASSERT_TRUE(subject->insertMessage(sentMessage("s0", "bob", 100)));
  EXPECT_EQ(subject->latestMessage(), latest);
  EXPECT_EQ(latestReceived(), received);
  EXPECT_EQ(subject->unreadMessagesCount(), 2);
  EXPECT_EQ(subject->messagesCount(), 4);
}

TEST_F(ConversationTest, StoredIdAndForeignConversationLeaveTheStateAlone) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 500, "again")));
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  EXPECT_EQ(subject->latestMessage()->timestamp(), 100);
  auto foreign = textMessage("x1", "carol", 900);
  ASSERT_TRUE(subject->insertMessage(foreign));
  EXPECT_EQ(subject->latestMessage()->msgId(), "m1");
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  EXPECT_EQ(store->loadMessage("x1", false), foreign);
  EXPECT_FALSE(subject->insertMessage(nullptr));
  EXPECT_FALSE(subject->appendMessage(nullptr));
}

struct AppendCase {
  bool byServerTime;
  long long expectedServerTime;
  long long expectedLocalTime;
};

class AppendTest : public ConversationTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendTest, OlderMessageMovesToJustAfterTheLatest) {
  options->sortMessageByServerTime = GetParam().byServerTime;
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 500)));  // local time 1500
  auto late = sentMessage("s1", "bob", 100);                           // local time 1100
  ASSERT_TRUE(subject->appendMessage(late));
  EXPECT_EQ(late->timestamp(), GetParam().expectedServerTime);
  EXPECT_EQ(late->localTime(), GetParam().expectedLocalTime);
  EXPECT_EQ(subject->latestMessage(), late);
}

INSTANTIATE_TEST_SUITE_P(OrderingOption, AppendTest,
                         ::testing::Values(AppendCase{true, 501, 1100}, AppendCase{false, 100, 1501}));

TEST_F(ConversationTest, MarkingAMessageCountsAtOnceAndWritesOnTheQueue) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(subject->insertMessage(message));
  ASSERT_EQ(subject->unreadMessagesCount(), 1);
  ASSERT_TRUE(subject->markMessageAsRead("m1", true));
  EXPECT_EQ(subject->unreadMessagesCount(), 0);
  drainConversationQueue(queue);
  EXPECT_TRUE(message->isRead());
  EXPECT_EQ(scalar(db(), "SELECT isread FROM message WHERE msgid = 'm1'"), "1");
  // The same flag again changes nothing and answers whether the message is this conversation's.
  EXPECT_TRUE(subject->markMessageAsRead("m1", true));
  EXPECT_EQ(subject->unreadMessagesCount(), 0);
  ASSERT_TRUE(store->insertMessage(textMessage("x1", "carol", 1), true));
  EXPECT_FALSE(subject->markMessageAsRead("x1", false));
  EXPECT_FALSE(subject->markMessageAsRead("missing", true));
}

TEST_F(ConversationTest, UnreadCountNeverDropsBelowZeroAndIgnoresChangesWhileUnknown) {
  auto read = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(read, true));  // stored behind the conversation's back
  ASSERT_TRUE(subject->markMessageAsRead("m1", true));
  EXPECT_EQ(subject->unreadMessagesCount(), 0);

  auto unknown = store->createConversation("carol", XQConversation::CHAT, "");
  unknown->conversationPrivate()->setTaskQueue(queue);
  ASSERT_TRUE(unknown->insertMessage(textMessage("c1", "carol", 100)));
  EXPECT_EQ(unknown->unreadMessagesCount(), 0);
}

TEST_F(ConversationTest, MarkingAllUnreadCountsEveryStoredMessage) {
  ASSERT_TRUE(subject->insertMessage(sentMessage("s1", "bob", 1)));
  ASSERT_TRUE(subject->insertMessage(textMessage("r1", "bob", 2)));
  ASSERT_TRUE(subject->markAllMessagesAsRead(false));
  EXPECT_EQ(subject->unreadMessagesCount(), 2);
  ASSERT_TRUE(subject->markAllMessagesAsRead(true));
  EXPECT_EQ(subject->unreadMessagesCount(), 0);
  EXPECT_EQ(row("unreadcount"), "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message WHERE isread = 0"), "0");
}

// Messages the store refuses to mark read keep the conversation's unread count, and the caller
// hears of the refusal.
TEST_F(ConversationTest, MarkingAllReadThatTheStoreRefusesKeepsTheCount) {
  ASSERT_TRUE(subject->insertMessage(textMessage("r1", "bob", 1)));
  ASSERT_TRUE(subject->insertMessage(textMessage("r2", "bob", 2)));
  ASSERT_EQ(exec("CREATE TRIGGER refused BEFORE UPDATE OF isread ON message "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  EXPECT_FALSE(subject->markAllMessagesAsRead(true));
  EXPECT_EQ(subject->unreadMessagesCount(), 2);
  EXPECT_EQ(row("unreadcount"), "2");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message WHERE isread = 0"), "2");
}

TEST_F(ConversationTest, RemovingTheLatestMessageFallsBackToTheNewestStoredOne) {
  auto older = textMessage("m1", "bob", 100);
  ASSERT_TRUE(subject->insertMessage(older));
  auto newer = textMessage("m2", "bob", 200);
  ASSERT_TRUE(subject->insertMessage(newer));
  ASSERT_TRUE(subject->removeMessage("m2"));
  EXPECT_EQ(subject->latestMessage(), older);
  EXPECT_EQ(latestReceived(), older);
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  ASSERT_TRUE(subject->removeMessage(older));
  EXPECT_EQ(subject->latestMessage(), nullptr);
  EXPECT_EQ(latestReceived(), nullptr);
  EXPECT_EQ(subject->unreadMessagesCount(), 0);
  EXPECT_EQ(row("latestmsgid || '/' || latestreceivedmsgid"), "/");
  EXPECT_FALSE(subject->removeMessage("m1"));
}

TEST_F(ConversationTest, RemovingARangeRecountsAndReplacesACoveredLatestMessage) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  ASSERT_TRUE(subject->insertMessage(textMessage("m2", "bob", 200)));
  ASSERT_TRUE(subject->insertMessage(textMessage("m3", "bob", 300)));
  EXPECT_FALSE(subject->removeMessages(10, 5));
  EXPECT_FALSE(subject->removeMessages(-5, -1));
  ASSERT_TRUE(subject->removeMessages(200, 300));
  EXPECT_EQ(subject->latestMessage()->msgId(), "m1");
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  EXPECT_EQ(row("unreadcount"), "1");
}

TEST_F(ConversationTest, RemovingARangeOfAThreadRecountsItsOwnMessages) {
  auto thread = store->createConversation("t1", XQConversation::GROUPCHAT, "");
  thread->setIsThread(true);
  for (const char* id : {"a", "b", "c"}) {
    auto message = textMessage(id, "t1", id[0]);
    message->setIsThread(true);
    ASSERT_TRUE(thread->insertMessage(message));
  }
  ASSERT_EQ(thread->unreadMessagesCount(), 3);
  ASSERT_TRUE(thread->removeMessages('c', 'c'));
  EXPECT_EQ(thread->unreadMessagesCount(), 2);
}

TEST_F(ConversationTest, ClearingEmptiesTheConversationButKeepsTheLatestReceivedMessage) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  auto received = latestReceived();
  ASSERT_TRUE(subject->clearAllMessages());
  EXPECT_EQ(subject->latestMessage(), nullptr);
  EXPECT_EQ(latestReceived(), received);
  EXPECT_EQ(subject->unreadMessagesCount(), 0);
  EXPECT_EQ(subject->messagesCount(), 0);
}

// A message stored right after the clearing stays, however busy the conversation queue is.
TEST_F(ConversationTest, ClearingNeverTakesMessagesStoredAfterTheCall) {
  ASSERT_TRUE(subject->insertMessage(textMessage("old", "bob", 100)));
  std::promise<void> gate;
  queue->addTask([future = gate.get_future().share()] { future.wait(); });
  ASSERT_TRUE(subject->clearAllMessages());
  auto fresh = textMessage("new", "bob", 200);
  ASSERT_TRUE(subject->insertMessage(fresh));
  gate.set_value();
  drainConversationQueue(queue);
  EXPECT_EQ(query(db(), "SELECT msgid FROM message"), (Rows{{"new"}}));
  EXPECT_EQ(subject->latestMessage(), fresh);
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
}

TEST_F(ConversationTest, ExtensionTextIsSetAtOnceAndStoredOnTheQueueEvenAfterTheHandleGoes) {
  ASSERT_TRUE(subject->setExtField("draft"));
  EXPECT_EQ(subject->extField(), "draft");
  subject.reset();
  drainConversationQueue(queue);
  EXPECT_EQ(row("ext"), "draft");
}

TEST_F(ConversationTest, BatchUpdateMovesTheLatestMessageAndCountsUnreadOnes) {
  EXPECT_FALSE(subject->conversationPrivate()->updateConversation({}, false));
  std::vector<std::shared_ptr<XQMessage>> batch = {textMessage("m1", "bob", 100), sentMessage("s1", "bob", 150),
                                                   textMessage("m2", "bob", 120)};
  ASSERT_TRUE(store->insertMessages(batch, true));
  ASSERT_TRUE(subject->conversationPrivate()->updateConversation(batch, false));
  EXPECT_EQ(subject->latestMessage()->msgId(), "s1");
  EXPECT_EQ(subject->unreadMessagesCount(), 2);
  EXPECT_EQ(row("unreadcount"), "2");
  EXPECT_EQ(row("latestmsgid"), "s1");
}

TEST_F(ConversationTest, ReceivedBatchAndSentOutcomeReachTheDiskAsOneCommitEach) {
  std::vector<std::shared_ptr<XQMessage>> batch;
  std::vector<std::shared_ptr<XQMessage>> storedElsewhere;
  for (int i = 0; i < 20; ++i) {
    batch.push_back(textMessage("m" + std::to_string(i), "bob", 100 + i));
    storedElsewhere.push_back(textMessage("r" + std::to_string(i), "bob", 200 + i));
  }
  {
    CommitCounter counter(db());
    ASSERT_TRUE(subject->conversationPrivate()->storeReceivedMessages(batch));
    EXPECT_EQ(counter.commits, 1);
  }
  EXPECT_EQ(row("unreadcount"), "20");
  EXPECT_EQ(row("latestmsgid"), "m19");
  EXPECT_EQ(store->loadMessage("m7", false), batch[7]);
  ASSERT_TRUE(store->insertMessages(storedElsewhere, true));
  {
    CommitCounter counter(db());
    ASSERT_TRUE(subject->conversationPrivate()->updateConversation(storedElsewhere, false));
    EXPECT_EQ(counter.commits, 1);
  }
  EXPECT_EQ(row("unreadcount"), "40");
  auto sent = sentMessage("s1", "bob", 500);
  sent->setStatus(XQMessage::DELIVERING);
  ASSERT_TRUE(subject->insertMessage(sent));
  sent->setStatus(XQMessage::SUCCEEDED);
  {
    CommitCounter counter(db());
    ASSERT_TRUE(subject->conversationPrivate()->storeSentMessage(sent, true));
    EXPECT_EQ(counter.commits, 1);
  }
  EXPECT_EQ(row("latestmsgid"), "s1");
  EXPECT_EQ(scalar(db(), "SELECT status FROM message WHERE msgid = 's1'"),
            std::to_string(static_cast<int>(XQMessage::SUCCEEDED)));
}

TEST_F(ConversationTest, ReceivedBatchThatCannotBeStoredLeavesTheConversationAsStored) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  ASSERT_EQ(exec("ALTER TABLE message RENAME TO message_elsewhere"), 101);
  EXPECT_FALSE(subject->conversationPrivate()->storeReceivedMessages(
      {textMessage("m2", "bob", 200), textMessage("m3", "bob", 300)}));
  EXPECT_EQ(subject->latestMessage()->msgId(), "m1");
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  EXPECT_EQ(row("latestmsgid"), "m1");
  EXPECT_EQ(row("unreadcount"), "1");
}

TEST_F(ConversationTest, MessageTheStoreRefusesIsReportedAndLeavesTheConversationAsStored) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  ASSERT_EQ(exec("CREATE TRIGGER refused BEFORE INSERT ON message BEGIN SELECT RAISE(ABORT, 'disk full'); END"), 101);
  EXPECT_FALSE(subject->insertMessage(textMessage("m2", "bob", 200)));
  ASSERT_NE(subject->latestMessage(), nullptr);
  EXPECT_EQ(subject->latestMessage()->msgId(), "m1");
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  EXPECT_EQ(row("latestmsgid"), "m1");
}

// A message whose conversation id differs only in letter case belongs to the conversation: it is
// stored under the conversation's id, counts as unread and becomes the latest message.
TEST_F(ConversationTest, MessageWhoseIdDiffersOnlyInLetterCaseCountsForTheConversation) {
  auto message = textMessage("m1", "BoB", 100);
  ASSERT_TRUE(subject->insertMessage(message));
  EXPECT_EQ(subject->latestMessage(), message);
  EXPECT_EQ(subject->unreadMessagesCount(), 1);
  EXPECT_EQ(row("latestmsgid || '/' || unreadcount"), "m1/1");
  EXPECT_EQ(scalar(db(), "SELECT conversation FROM message WHERE msgid = 'm1'"), "bob");
  EXPECT_EQ(ids(subject->loadMoreMessages("", 10, XQConversation::UP)), std::vector<std::string>{"m1"});
}

TEST_F(ConversationTest, SentOutcomeWithoutItsRowLeavesTheConversationAsStored) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  // The row went meanwhile (the user removed the message while it was on its way).
  auto gone = sentMessage("gone", "bob", 200);
  EXPECT_FALSE(subject->conversationPrivate()->storeSentMessage(gone, true));
  EXPECT_EQ(subject->latestMessage()->msgId(), "m1");
  EXPECT_EQ(row("latestmsgid"), "m1");
}

TEST_F(ConversationTest, UpdatedMessageReloadsTheConversation) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", 100)));
  ASSERT_EQ(exec("UPDATE conversation SET ext = 'from elsewhere'"), 101);
  auto message = store->loadMessage("m1", false);
  message->setIsListened(true);
  ASSERT_TRUE(subject->updateMessage(message));
  EXPECT_EQ(subject->extField(), "from elsewhere");
  EXPECT_FALSE(subject->updateMessage(textMessage("missing", "bob", 1)));
}

TEST_F(ConversationTest, PinnedListIsReadOnceAndKeptInMemory) {
  auto first = textMessage("m1", "bob", 100);
  ASSERT_TRUE(subject->insertMessage(first));
  subject->pinMessage(first);  // ignored before the list is read
  ASSERT_TRUE(store->pinMessage("m1", "bob", "carol", 5));
  EXPECT_EQ(ids(subject->pinnedMessages()), (std::vector<std::string>{"m1"}));
  ASSERT_TRUE(store->unpinMessage("m1"));
  EXPECT_EQ(ids(subject->pinnedMessages()), (std::vector<std::string>{"m1"}));
  auto second = textMessage("m2", "bob", 200);
  subject->pinMessage(second);
  subject->pinMessage(second);
  subject->unpinMessage(textMessage("absent", "bob", 1));
  EXPECT_EQ(ids(subject->pinnedMessages()), (std::vector<std::string>{"m1", "m2"}));
  subject->unpinMessage(first);
  EXPECT_EQ(ids(subject->pinnedMessages()), (std::vector<std::string>{"m2"}));
  subject->resetPinnedMessages({nullptr, first});
  EXPECT_EQ(ids(subject->pinnedMessages()), (std::vector<std::string>{"m1"}));
}

TEST_F(ConversationTest, FilteredPagesStartNowForANegativeTime) {
  ASSERT_TRUE(subject->insertMessage(textMessage("m1", "bob", XQTimeUtil::intTimestamp() - 1000)));
  ASSERT_TRUE(subject->insertMessage(textMessage("future", "bob", XQTimeUtil::intTimestamp() + 3600000)));
  EXPECT_EQ(ids(subject->loadMoreMessages(XQMessageBody::TEXT, -1, 10, "", XQConversation::UP)),
            (std::vector<std::string>{"m1"}));
  EXPECT_EQ(ids(subject->loadMoreMessages(std::string("hello"), -1, 10, "", XQConversation::UP)),
            (std::vector<std::string>{"m1"}));
  XQSet<XQMessageBody::XQMessageBodyType> types{XQMessageBody::TEXT};
  EXPECT_EQ(ids(subject->loadMoreMessages(types, -1, 10, "", XQConversation::UP)), (std::vector<std::string>{"m1"}));
  // The plain time form passes the time unchanged.
  EXPECT_TRUE(subject->loadMoreMessages(-1LL, 10, XQConversation::UP).empty());
  EXPECT_EQ(ids(subject->loadMoreMessages(std::string(), 10, XQConversation::UP)),
            (std::vector<std::string>{"m1", "future"}));
}

// A message stamped in the very millisecond a page for a negative time is read is not older than
// the page's start. The check counts only the rounds whose store and reads fell in one millisecond.
TEST_F(ConversationTest, FilteredPagesForANegativeTimeLeaveOutTheCurrentMillisecond) {
  int rounds = 0;
  for (int attempt = 0; attempt < 500 && rounds < 3; ++attempt) {
    const std::string id = "now" + std::to_string(attempt);
    const long long stamped = XQTimeUtil::intTimestamp();
    ASSERT_TRUE(subject->insertMessage(textMessage(id, "bob", stamped)));
    const auto byType = ids(subject->loadMoreMessages(XQMessageBody::TEXT, -1, 1, "", XQConversation::UP));
    const auto byKeyword = ids(subject->loadMoreMessages(std::string("hello"), -1, 1, "", XQConversation::UP));
    if (XQTimeUtil::intTimestamp() != stamped) continue;
    ++rounds;
    EXPECT_NE(byType, std::vector<std::string>{id});
    EXPECT_NE(byKeyword, std::vector<std::string>{id});
  }
  if (rounds == 0) GTEST_SKIP() << "no store and read fell within one millisecond";
}

}  // namespace
}  // namespace tenvik::test
