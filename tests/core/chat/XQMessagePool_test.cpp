// The messaging manager's in-flight pool, pinned look-up and history cache over a real store:
// look-ups in order pool, message table, thread table; the shut-down and time sweeps; the order
// of a fetched history page; the history object's message map.
#include "src/chat/XQMessagePool.h"

#include <gtest/gtest.h>

#include "src/message/XQFetchMessageOption.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

class MessagePoolTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }
  // GoogleTest constructs the fixture, and the pool with it, before it calls SetUp, so the pool is
  // given the store before openPlain runs.
  XQMessagePool pool{store};
};

TEST_F(MessagePoolTest, FindLooksInThePoolThenTheMessageTableThenTheThreadTable) {
  // The pooled message and the stored one share the id m1 but are separate objects, so comparing
  // pointers shows which of the two the look-up returned.
  auto sending = sentMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(sentMessage("m1", "bob", 100), false));  // a stored copy
  pool.insertMessageToPool(sending);
  EXPECT_EQ(pool.findMessage("m1"), sending);  // the pooled object itself

  ASSERT_TRUE(store->insertMessage(sentMessage("m2", "bob", 200), false));
  auto thread = sentMessage("t1", "bob", 300);
  thread->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(thread, false));
  ASSERT_NE(pool.findMessage("m2"), nullptr);
  const auto fromThread = pool.findMessage("t1");
  ASSERT_NE(fromThread, nullptr);
  EXPECT_EQ(fromThread->msgId(), "t1");
  EXPECT_EQ(pool.findMessage("none"), nullptr);
}

TEST_F(MessagePoolTest, SecondInsertKeepsTheFirstEntryAndEraseFollowsAChangedId) {
  auto first = sentMessage("local-1", "bob", 100);
  pool.insertMessageToPool(first);
  pool.insertMessageToPool(sentMessage("local-1", "bob", 100));
  EXPECT_EQ(pool.findMessage("local-1"), first);
  EXPECT_EQ(pool.poolSize(), 1u);

  first->setMsgId("server-9");  // the acknowledgement gave the server's id
  // The pool goes by the object here, not by its id: another message that also has the id server-9
  // does not count as pooled. That is what lets the erase below find an entry made under local-1.
  EXPECT_TRUE(pool.isPooled(first));
  EXPECT_FALSE(pool.isPooled(sentMessage("server-9", "bob", 100)));
  pool.eraseMessageFromPool(first);
  EXPECT_FALSE(pool.isPooled(first));
  EXPECT_EQ(pool.poolSize(), 0u);
  EXPECT_EQ(pool.findMessage("local-1"), nullptr);  // the old id no longer finds the sent message
  pool.eraseMessageFromPool(first);  // nothing left: nothing happens
}

TEST_F(MessagePoolTest, ShutDownFailsUnfinishedMessagesInMemoryAndStore) {
  auto delivering = sentMessage("d1", "bob", 100);
  delivering->setStatus(XQMessage::DELIVERING);
  auto fresh = sentMessage("n1", "bob", 100);
  fresh->setStatus(XQMessage::NEW);
  auto done = sentMessage("s1", "bob", 100);
  // Stored as new, then failed in memory by its send after the login had ended.
  auto late = sentMessage("l1", "bob", 100);
  late->setStatus(XQMessage::NEW);
  for (const auto& message : {delivering, fresh, done, late}) {
    ASSERT_TRUE(store->insertMessage(message, false));
    pool.insertMessageToPool(message);
  }
  done->setStatus(XQMessage::SUCCEEDED);  // acknowledged, but its send ended after the sweep
  // The first call fails l1 and says so; the second finds it no longer in flight and returns
  // false, so its caller can tell whether it was the one that failed the message. The sweep then
  // returns 2 of the 4 messages, d1 and n1: l1 has been dealt with, and s1 leaves the pool with
  // its success kept.
  EXPECT_TRUE(pool.failIfInFlight(late));
  EXPECT_FALSE(pool.failIfInFlight(late));
  const auto failed = pool.failPooledMessagesOnDestroy();
  EXPECT_EQ(failed.size(), 2u);
  for (const auto& message : failed) EXPECT_TRUE(message == delivering || message == fresh);
  EXPECT_EQ(pool.poolSize(), 0u);
  EXPECT_FALSE(pool.isPooled(delivering));
  EXPECT_EQ(delivering->status(), XQMessage::FAILED);
  EXPECT_EQ(fresh->status(), XQMessage::FAILED);
  EXPECT_EQ(done->status(), XQMessage::SUCCEEDED);
  EXPECT_EQ(store->loadMessage("d1", false)->status(), XQMessage::FAILED);
  EXPECT_EQ(store->loadMessage("n1", false)->status(), XQMessage::FAILED);
  EXPECT_EQ(store->loadMessage("s1", false)->status(), XQMessage::SUCCEEDED);
  EXPECT_EQ(store->loadMessage("l1", false)->status(), XQMessage::FAILED);
}

TEST_F(MessagePoolTest, RemovalByTimeKeepsMessagesAtOrAfterTheTime) {
  pool.insertMessageToPool(sentMessage("a", "bob", 99));
  pool.insertMessageToPool(sentMessage("b", "bob", 100));
  pool.insertMessageToPool(sentMessage("c", "bob", 101));
  // The limit itself is kept: of the times 99, 100 and 101 only 99 is below 100, so "a" goes and
  // two messages stay.
  pool.removeMessagesBeforeTimestamp(100);
  EXPECT_EQ(pool.poolSize(), 2u);
  EXPECT_NE(pool.findMessage("b"), nullptr);
  EXPECT_EQ(pool.findMessage("a"), nullptr);
}

TEST_F(MessagePoolTest, PinnedLookUpAsksTheManagerFirst) {
  auto known = sentMessage("p1", "bob", 1);
  auto pinnedOnly = sentMessage("p2", "bob", 2);
  auto pinnedCopy = sentMessage("p1", "bob", 1);
  pool.pinnedMessages().insert({"p1", pinnedCopy});
  pool.pinnedMessages().insert({"p2", pinnedOnly});
  // Stands in for the manager's own look-up. The id p1 is known to both sides through different
  // objects, so the result shows who was asked first; p2 makes the look-up return null and falls
  // back to the pinned map.
  const auto lookup = [&](const std::string& id) { return id == "p1" ? known : nullptr; };
  EXPECT_EQ(pool.getPinnedMessage("p1", lookup), known);
  EXPECT_EQ(pool.getPinnedMessage("p2", lookup), pinnedOnly);
  EXPECT_EQ(pool.getPinnedMessage("p3", lookup), nullptr);
}

TEST(HistoryPageOrderTest, DefaultDirectionSortsByServerTimeWithNullsLast) {
  auto at = [](int64_t time) { return sentMessage(std::to_string(time), "bob", time); };
  // A fetched page may hold null entries, so the comparison has to order them without reading
  // their time.
  XQMessagePool::MessageList page = {at(30), nullptr, at(10), at(20)};
  XQMessagePool::sortHistoryMessages(page, nullptr);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"10", "20", "30", "<null>"}));

  XQFetchMessageOption down;
  down.direction = 0;
  page = {at(30), at(10)};
  XQMessagePool::sortHistoryMessages(page, &down);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"10", "30"}));
  // Direction 1 turns the order round to newest first, while 0 above sorts as a missing option
  // does, oldest first.
  down.direction = 1;
  page = {at(30), at(10)};
  XQMessagePool::sortHistoryMessages(page, &down);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"30", "10"}));
}

TEST(RoamingMessageObjectTest, KeepsTheFirstOfAnIdAndPagesInIdOrder) {
  XQRoamingMessageObject object;
  auto first = sentMessage("1002", "bob", 1);
  object.insertMessage(first);
  // A repeated id is dropped, not replaced: four inserts leave three messages, and the pointer
  // check below shows that the first object stayed.
  object.insertMessage(sentMessage("1002", "bob", 2));
  object.insertMessage(sentMessage("999", "bob", 3));
  object.insertMessage(sentMessage("10000", "bob", 4));
  EXPECT_EQ(object.messageCount(), 3u);
  // The ids sort by the size of their number. Plain text order would give 10000, 1002, 999
  // instead.
  EXPECT_EQ(ids(object.getMessagesAfterIndex(0, 10, false)), (std::vector<std::string>{"999", "1002", "10000"}));
  // Starts at index 1, takes at most one message and, because of the true, removes what it
  // returns. The next call therefore finds only 999 and 10000.
  const auto middle = object.getMessagesAfterIndex(1, 1, true);
  ASSERT_EQ(middle.size(), 1u);
  EXPECT_EQ(middle[0], first);
  EXPECT_EQ(ids(object.getMessagesAfterIndex(0, 10, false)), (std::vector<std::string>{"999", "10000"}));
  EXPECT_TRUE(object.getMessagesAfterIndex(5, 2, false).empty());

  // Works as a guard around a fetch: whoever gets true must call endFetch, or later fetches of
  // this conversation are refused.
  EXPECT_TRUE(object.beginFetch());
  EXPECT_FALSE(object.beginFetch());  // a second fetch meanwhile gets nothing
  object.endFetch();
  EXPECT_TRUE(object.beginFetch());
}

TEST_F(MessagePoolTest, HistoryCacheMakesOnDemandAndEmptiesItsObjects) {
  EXPECT_EQ(pool.getRoamingMessageObjectWithConversationId("bob", false), nullptr);
  auto object = pool.getRoamingMessageObjectWithConversationId("bob", true);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(pool.getRoamingMessageObjectWithConversationId("bob", false), object);
  object->insertMessage(sentMessage("1", "bob", 1));
  // Clearing does two things: it empties the objects, which callers may still hold as this test
  // does, and it drops them from the cache. Dropping alone would leave the held object with its
  // message.
  pool.clearRoamingMessageObjects();
  EXPECT_EQ(object->messageCount(), 0u);
  EXPECT_EQ(pool.getRoamingMessageObjectWithConversationId("bob", false), nullptr);
}

}  // namespace
}  // namespace tenvik::test
