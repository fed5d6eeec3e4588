// Message rows: writes, loads, the live-message cache, attachment files, group read
// acknowledgements and the pruning of history.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "src/message/XQCombineMessageBody.h"
#include "src/message/XQCustomMessageBody.h"
#include "src/message/XQFileMessageBody.h"
#include "src/message/XQImageMessageBody.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQMessageReaction.h"
#include "src/message/XQThreadEvent.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabaseConstants.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

// Checks that three things stay in step when messages are written, loaded, changed or removed: the
// row, read with raw SQL, the live-message cache, and the attachment files on disk. The cache
// refers to messages without owning them, so tests hold or drop a pointer on purpose to decide
// whether the next load returns the same object or builds a new one from the row. The flag passed
// to an insert decides whether the object becomes live at once. Ordinary and thread messages have
// separate tables, and a flag on many calls selects between them. The parameterized fixtures
// further down reuse this setup for column choices, pruning and a full disk.
class MessagesTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // The id is bound as a parameter, but the column and table are spliced into the text because SQL
  // can't bind names. That also lets a caller pass an expression, such as two columns joined with
  // a slash.
  std::string column(const std::string& id, const std::string& name, const char* table = "message") {
    return scalar(db(), "SELECT " + name + " FROM " + table + " WHERE msgid = ?", {id});
  }

  // The parent folders are created first, since opening the stream would not make them. The stream
  // is a temporary, so the file is written and closed before the path is returned.
  static std::string makeFile(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "bytes";
    return path;
  }
  // The attachment folder of |conversation| for the current user.
  std::string attachmentFolder(const std::string& conversation) {
    return pathUtil->userAttachmentsPathForConversation(kUser, conversation);
  }
};

TEST_F(MessagesTest, CloseKeepsTheUserAndEmptiesTheCache) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  ASSERT_EQ(XQDatabasePeer::cacheSize(*store), 1u);
  store->close();
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), kUser);
  EXPECT_EQ(XQDatabasePeer::cacheSize(*store), 0u);
  // The same user opens the file again and finds the row, as a new object.
  openPlain();
  auto loaded = store->loadMessage("m1", false);
  ASSERT_TRUE(loaded);
  // The first object is still held here, so a different pointer shows that close emptied the
  // cache, not that the entry had expired.
  EXPECT_NE(loaded, message);
}

// Messages nobody holds any more leave the live-message cache as it grows (an expired entry kept
// its whole message's memory), while a message still held stays the one object of its id.
TEST_F(MessagesTest, ExpiredEntriesLeaveTheLiveMessageCache) {
  // Ten times the sweep minimum, so a cache that never dropped expired entries would end far above
  // the limit checked below.
  constexpr int kStored = 10 * static_cast<int>(XQDatabase::kMessageCacheSweepMinimum);
  // Stores the messages m<first> to m<end - 1> in batches of 500, holding none of them.
  const auto storeRange = [&](int first, int end) {
    // The inner loop writes full batches of 500, so a range whose length is not a multiple of 500
    // would run past its end.
    for (; first < end; first += 500) {
      XQDatabase::MessageList batch;
      for (int i = first; i < first + 500; ++i) batch.push_back(textMessage("m" + std::to_string(i), "bob", 10 + i));
      ASSERT_TRUE(store->insertMessages(batch, true));
    }
  };
  auto held = textMessage("held", "bob", 1);
  ASSERT_TRUE(store->insertMessage(held, true));
  // An ASSERT inside the lambda only returns from the lambda; this wrapper makes its failure end
  // the test too.
  ASSERT_NO_FATAL_FAILURE(storeRange(0, kStored));
  // Pages read the messages into the cache as well; their objects go with the page.
  for (int i = 0; i < 20; ++i) {
    // An empty start id asks for the same page each time. The returned list is a temporary, so its
    // messages are let go at the end of the statement.
    EXPECT_EQ(store->loadMoreConversationMessages("bob", "", 200, XQConversation::UP, false).size(), 200u);
  }
  EXPECT_LE(XQDatabasePeer::cacheSize(*store), XQDatabase::kMessageCacheSweepMinimum);
  EXPECT_EQ(store->loadMessage("held", false), held);

  // Held messages are never swept: the cache grows with them and shrinks once they are let go.
  XQDatabase::MessageList kept;
  for (int i = 0; i < kStored; ++i) kept.push_back(store->loadMessage("m" + std::to_string(i), false));
  EXPECT_EQ(store->loadMessage("m7", false), kept[7]);
  // At least, not exactly: the entry of "held" is there too, and expired ones may still be waiting
  // for a sweep.
  EXPECT_GE(XQDatabasePeer::cacheSize(*store), static_cast<size_t>(kStored));
  kept.clear();
  // Letting go of the messages only expires their entries. Storing more makes the cache grow
  // again, which gives the sweep its occasion.
  ASSERT_NO_FATAL_FAILURE(storeRange(kStored, 4 * kStored));
  EXPECT_LE(XQDatabasePeer::cacheSize(*store), XQDatabase::kMessageCacheSweepMinimum);
  EXPECT_EQ(store->loadMessage("held", false), held);
}

// The neutral callback answers while the store lives and is silent once it has gone, also on a
// message that outlives the store.
TEST_F(MessagesTest, NeutralCallbackFallsSilentWithTheStore) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  bool reached = false;
  XQCallbackObserverHandle owner;
  // Sets the flag when the original callback runs, so the test can tell an answer of the neutral
  // callback from one of this callback.
  message->setCallback(std::make_shared<XQCallback>(
      owner, [&] { return reached = true; }, [](std::shared_ptr<XQError>) { return true; }));
  ASSERT_TRUE(store->removeMessage("m1", false));
  // Removal swaps the callback of the live message for one that belongs to the store.
  ASSERT_EQ(message->callback(), XQDatabasePeer::neutralCallback(*store));
  EXPECT_TRUE(message->callback()->onSuccess());
  EXPECT_FALSE(reached);
  store->setConfigManager(nullptr);
  store.reset();
  // The message still owns the callback object, so calling it is valid, but with the store gone it
  // answers false to both outcomes.
  EXPECT_FALSE(message->callback()->onSuccess());
  EXPECT_FALSE(message->callback()->onFail(nullptr));
}

TEST_F(MessagesTest, MessageOperationsOnAClosedStoreFailAtOnce) {
  store->close();
  EXPECT_FALSE(store->insertMessage(textMessage("m1", "bob", 1), true));
  EXPECT_EQ(store->loadMessage("m1", false), nullptr);
  EXPECT_EQ(store->rowIdFromMsgId("m1", false), -1);
  // A count of -1 means the table could not be read, as opposed to the 0 of an empty table.
  EXPECT_EQ(store->getMessagesCount(), -1);
  EXPECT_FALSE(store->removeEarlierHistoryMessages(0));
  EXPECT_TRUE(store->loadMoreConversationMessages("bob", "", 10, XQConversation::UP, false).empty());
}

TEST_F(MessagesTest, RowKeepsEveryColumnOfTheMessage) {
  auto message = textMessage("m1", "bob", 1234, "hi there");
  message->setMsgDirection(XQMessage::SEND);
  message->setIsRead(true);
  message->setIsNeedGroupAck(true);
  message->setIsListened(true);
  message->setStatus(XQMessage::SUCCEEDED);
  message->setChatType(XQMessage::GROUP);
  message->setAttribute("key", std::string("value"));
  ASSERT_TRUE(store->insertMessage(message, true));
  // The two times are different columns: servertime is the 1234 given to the message, msgtime its
  // local time, 2234. The enums are stored as numbers, here SEND as 0, SUCCEEDED as 2 and GROUP as
  // 1.
  EXPECT_EQ(query(db(),
                  "SELECT msgid, msgtime, msgdirection, conversation, isread, isacked, isneedgroupack, isdelivered, "
                  "islistened, status, msgtype, bodytype, servertime, msgfrom, content, ext FROM message"),
            (Rows{{"m1", "2234", "0", "bob", "1", "0", "1", "0", "1", "2", "1", "0", "1234", "bob", "hi there",
                   "{\"key\":\"value\"}"}}));
  EXPECT_EQ(column("m1", "msgbody"), XQMessageEncoder::encodeToJson(*message, true));
  // A message without reactions stores an empty JSON list, not empty text; other tests compare
  // with this exact value.
  EXPECT_EQ(column("m1", "reaction"), "[]");
}

TEST_F(MessagesTest, RowTurnsBackIntoTheSameMessage) {
  auto original = textMessage("m1", "bob", 1234, "round trip");
  original->setIsReadAcked(true);
  original->setIsDeliverAcked(true);
  original->setStatus(XQMessage::FAILED);
  original->setChatType(XQMessage::CHATROOM);
  original->addSelfReaction("+1", "alice");
  // With false the original doesn't become live, so the load below has to decode the row instead
  // of handing back this object.
  ASSERT_TRUE(store->insertMessage(original, false));
  const auto loaded = store->loadMessage("m1", false);
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded, original);
  EXPECT_EQ(loaded->msgId(), "m1");
  EXPECT_EQ(loaded->conversationId(), "bob");
  EXPECT_EQ(loaded->timestamp(), 1234);
  EXPECT_EQ(loaded->localTime(), 2234);
  EXPECT_EQ(loaded->msgDirection(), XQMessage::RECEIVE);
  EXPECT_EQ(loaded->status(), XQMessage::FAILED);
  EXPECT_EQ(loaded->chatType(), XQMessage::CHATROOM);
  EXPECT_TRUE(loaded->isReadAcked());
  EXPECT_TRUE(loaded->isDeliverAcked());
  EXPECT_FALSE(loaded->isRead());
  EXPECT_FALSE(loaded->isThread());
  EXPECT_EQ(XQMessageEncoder::content(*loaded), "round trip");
  ASSERT_EQ(loaded->reactionList().size(), 1u);
  EXPECT_EQ(loaded->reactionList()[0]->reaction(), "+1");
  // Loaded once, the row's object is the live one from then on.
  EXPECT_EQ(store->loadMessage("m1", false), loaded);
}

// Extension values reach the server whole, zero bytes included; the stored message keeps them
// whole too, so a reload gives what was sent or received.
TEST_F(MessagesTest, ExtensionValuesWithAZeroByteComeBackWholeFromTheRow) {
  // The length is needed: built from the literal alone, the string would end at the zero byte and
  // hold just "a".
  const std::string text("a\0b", 3);
  auto message = textMessage("m1", "bob", 1234);
  message->setAttribute("k", text);
  message->setAttribute("j", XQJsonString(text));
  ASSERT_TRUE(store->insertMessage(message, true));
  // Both values look alike in this column, so the difference between a plain string and a JSON
  // string, checked after the reload, can't come from here.
  EXPECT_EQ(column("m1", "ext"), R"({"j":"a\u0000b","k":"a\u0000b"})");
  store->close();
  openPlain();
  const auto loaded = store->loadMessage("m1", false);
  ASSERT_TRUE(loaded);
  // Guards the checks that follow: had the live object come back, they would say nothing about the
  // row.
  ASSERT_NE(loaded, message);
  const auto ext = loaded->ext();
  ASSERT_EQ(ext.count("k"), 1u);
  ASSERT_EQ(ext.count("j"), 1u);
  EXPECT_TRUE(ext.at("k")->is<std::string>());
  EXPECT_EQ(ext.at("k")->text(), text);
  EXPECT_TRUE(ext.at("j")->is<XQJsonString>());
  EXPECT_EQ(ext.at("j")->text(), text);
}

TEST_F(MessagesTest, SecondInsertOfAnIdKeepsTheFirstRowAndObject) {
  auto first = textMessage("m1", "bob", 100, "first");
  auto second = textMessage("m1", "bob", 200, "second");
  ASSERT_TRUE(store->insertMessage(first, true));
  // The repeated insert reports success, yet neither the row nor the cache takes the second
  // object. A caller must not assume that its own object became the live one.
  EXPECT_TRUE(store->insertMessage(second, true));
  EXPECT_EQ(column("m1", "content"), "first");
  EXPECT_EQ(store->loadMessage("m1", false), first);
}

TEST_F(MessagesTest, DeliveringIsStoredAsNewAndUpdatedAsItIs) {
  auto message = textMessage("m1", "bob", 100);
  message->setStatus(XQMessage::DELIVERING);
  ASSERT_TRUE(store->insertMessage(message, true));
  // The same status is written in two ways: an insert turns DELIVERING into 0, while an update
  // writes it unchanged as 1.
  EXPECT_EQ(column("m1", "status"), "0");
  ASSERT_TRUE(store->updateMessage(message));
  EXPECT_EQ(column("m1", "status"), "1");
  // Puts another value in the row first; it already held 1, so the partial update could otherwise
  // do nothing and still pass.
  exec("UPDATE message SET status = 3");
  ASSERT_TRUE(store->updateMessage(message, XQDatabase::UPDATE_STATUS));
  EXPECT_EQ(column("m1", "status"), "1");
}

TEST_F(MessagesTest, MessageWithoutBodiesIsStoredAsText) {
  auto message = std::make_shared<XQMessage>("bare", XQMessage::SINGLE);
  message->setConversationId("bob");
  ASSERT_TRUE(store->insertMessage(message, true));
  // With no body to take a type from, the row gets body type 0 and empty content instead of being
  // refused.
  EXPECT_EQ(column("bare", "bodytype"), "0");
  EXPECT_EQ(column("bare", "content"), "");
}

// A list is stored whole or not at all: a failure rolls back the rows before it, and none of its
// messages becomes live.
TEST_F(MessagesTest, InsertingAListThatFailsStoresNoneOfIt) {
  EXPECT_TRUE(store->insertMessages({}, true));
  // The null stands between two valid messages, so "a" has been handled before the failure and has
  // to be undone.
  const XQDatabase::MessageList list = {textMessage("a", "bob", 1), nullptr, textMessage("b", "bob", 2)};
  EXPECT_FALSE(store->insertMessages(list, true));
  EXPECT_EQ(store->getMessagesCount(), 0);
  // "a" is still held by the list. Had it entered the cache, this call would answer true even
  // without a row.
  EXPECT_FALSE(store->isMessageAlreadyExist("a", false));
  EXPECT_TRUE(store->insertMessages({list[0]}, true));
  EXPECT_TRUE(store->insertMessages({textMessage("b", "bob", 2), textMessage("c", "bob", 3)}, true));
  EXPECT_EQ(store->getMessagesCount(), 3);
}

// A file of an older release whose message table lacks columns is repaired by the first insert,
// whichever road it takes: alone, in a batch, or as one write with its conversation's row (the
// repair then runs inside that write's transaction). The first try succeeds and stores it whole.
TEST_F(MessagesTest, FirstInsertRepairsAnOlderMessageTable) {
  struct Road {
    const char* name;
    std::function<bool(const XQDatabase::MessageList&)> write;
  };
  // Makes a conversation object for each call, so no road profits from what an earlier one left in
  // it.
  const auto conversation = [&] { return store->createConversation("bob", XQConversation::CHAT, ""); };
  const Road roads[] = {
      {"single", [&](const XQDatabase::MessageList& list) { return store->insertMessage(list[0], true); }},
      {"batch", [&](const XQDatabase::MessageList& list) { return store->insertMessages(list, true); }},
      {"conversation insert", [&](const XQDatabase::MessageList& list) { return conversation()->insertMessage(list[0]); }},
      {"conversation append", [&](const XQDatabase::MessageList& list) { return conversation()->appendMessage(list[0]); }},
      {"received batch",
       [&](const XQDatabase::MessageList& list) {
         return conversation()->conversationPrivate()->storeReceivedMessages(list);
       }},
  };
  // The store meets a message table of an older release in the file it opens.
  const auto openOlderFile = [&] {
    ASSERT_EQ(exec("DROP TABLE message"), 101);
    // Compared with the current table, this one lacks isneedgroupack, msgfrom, reaction and
    // thread. An insert that names them can't run until they have been added.
    ASSERT_EQ(exec("CREATE TABLE message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, "
                   "conversation TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, "
                   "status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8, "
                   "content TEXT DEFAULT '', ext TEXT DEFAULT '')"),
              101);
    // Closing and opening again makes the store meet the table as it would in an existing file,
    // without anything it remembered about the previous one.
    store->close();
    openPlain();
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    openOlderFile();
    // Some roads write only the first message, so the checks after the write look at m1 alone.
    const XQDatabase::MessageList list = {textMessage("m1", "bob", 100), textMessage("m2", "bob", 200)};
    ASSERT_TRUE(road.write(list));
    EXPECT_EQ(column("m1", "msgfrom"), "bob");
    // The repair must not cost the object its place in the cache: the message written is also the
    // live one.
    EXPECT_EQ(store->loadMessage("m1", false), list[0]);
    EXPECT_TRUE(store->checkIfTableAddedColumn("message", "isneedgroupack"));
    EXPECT_TRUE(store->checkIfTableAddedColumn("message", "thread"));
  }
  // A batch that fails after its repair stores none of its rows, and the next insert succeeds.
  openOlderFile();
  // The null comes after a valid message, so both the repair and one insert lie behind when the
  // batch fails.
  EXPECT_FALSE(store->insertMessages({textMessage("m1", "bob", 100), nullptr}, true));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "0");
  // Holds whether or not the added columns outlived the rollback; what counts is that the store
  // doesn't wrongly take the table for repaired.
  ASSERT_TRUE(conversation()->insertMessage(textMessage("m1", "bob", 100)));
  EXPECT_EQ(column("m1", "msgfrom"), "bob");
}

TEST_F(MessagesTest, UpdateOfAMissingRowFails) {
  auto ghost = textMessage("ghost", "bob", 1);
  // Unlike the update of a group, a message update reports a missing row as a failure, for the
  // full form and the partial one alike.
  EXPECT_FALSE(store->updateMessage(ghost));
  EXPECT_FALSE(store->updateMessage(ghost, XQDatabase::UPDATE_READ));
  // A failed update must not make its object live, or later loads would find a message that has no
  // row.
  EXPECT_EQ(store->cachedMessageWithID("ghost"), nullptr);
  // The reaction update does not look at the changed rows.
  EXPECT_TRUE(store->updateMessageReaction(ghost));
}

TEST_F(MessagesTest, FullUpdateRewritesTheRowButNotItsDirectionSenderOrReactions) {
  auto message = textMessage("m1", "bob", 100, "before");
  ASSERT_TRUE(store->insertMessage(message, true));
  // A second object with the same id, differing in each field the row is checked for, so each
  // column shows whether the update wrote it.
  auto edited = textMessage("m1", "bob", 500, "after");
  edited->setMsgDirection(XQMessage::SEND);
  edited->setFrom("mallory");
  edited->addSelfReaction("+1", "alice");
  edited->setIsRead(true);
  ASSERT_TRUE(store->updateMessage(edited));
  // The first three values come from the edited object. Direction 1, sender bob and the empty
  // reaction list are still those of the insert.
  EXPECT_EQ(query(db(), "SELECT servertime, content, isread, msgdirection, msgfrom, reaction FROM message"),
            (Rows{{"500", "after", "1", "1", "bob", "[]"}}));
  // The cache entry now holds the updated object.
  EXPECT_EQ(store->cachedMessageWithID("m1"), edited);
}

TEST_F(MessagesTest, PartialUpdateWithNoKnownColumnWritesNothing) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  EXPECT_FALSE(store->updateMessage(message, 0));
  // In binary, -2 has each bit but the lowest set, known options included. It is still refused, so
  // a negative option isn't treated as a mask.
  EXPECT_FALSE(store->updateMessage(message, -2));
  // 64 is the first bit above the highest known option, 32, so it selects no column.
  EXPECT_FALSE(store->updateMessage(message, 64));
}

struct OptionCase {
  // A bit mask: 1, 2, 4, 8, 16 and 32 each select one column, and sums select several. 6 is 2 + 4,
  // so isacked and isdelivered are written together.
  int option;
  // The columns expected to change, as names separated by spaces; the test searches this text for
  // each name.
  const char* changedColumns;
};

class PartialUpdateTest : public MessagesTest, public ::testing::WithParamInterface<OptionCase> {};

// Every flag of the message is set in memory; only the chosen columns reach the row.
TEST_P(PartialUpdateTest, WritesOnlyTheChosenColumns) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  message->setIsRead(true);
  message->setIsReadAcked(true);
  message->setIsDeliverAcked(true);
  message->setStatus(XQMessage::FAILED);
  message->setIsListened(true);
  message->addSelfReaction("ok", "alice");
  ASSERT_TRUE(store->updateMessage(message, GetParam().option));
  // The comparison turns the reaction column into 0 or 1, so it can be checked like the flags
  // without spelling out its JSON.
  const Rows row = query(db(), "SELECT isread, isacked, isdelivered, status, islistened, reaction != '[]' FROM message");
  const char* names[] = {"isread", "isacked", "isdelivered", "status", "islistened", "reaction"};
  const char* changedValue[] = {"1", "1", "1", "3", "1", "1"};
  // The values left by the insert. Status starts at 2, not 0, so a column that was wrongly written
  // differs from its entry here.
  const char* storedValue[] = {"0", "0", "0", "2", "0", "0"};
  for (int i = 0; i < 6; ++i) {
    // A plain substring search is enough because none of the six names is contained in another; a
    // new column has to keep it that way.
    const bool chosen = std::string(GetParam().changedColumns).find(names[i]) != std::string::npos;
    // For option 6 this expects 1 for isacked and isdelivered, while status stays at 2 and the
    // others at 0.
    EXPECT_EQ(row[0][i], chosen ? changedValue[i] : storedValue[i]) << names[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Options, PartialUpdateTest,
                         ::testing::Values(OptionCase{1, "isread"}, OptionCase{2, "isacked"},
                                           OptionCase{4, "isdelivered"}, OptionCase{6, "isacked isdelivered"},
                                           OptionCase{8, "status"}, OptionCase{16, "islistened"},
                                           OptionCase{32, "reaction"},
                                           OptionCase{63, "isread isacked isdelivered status islistened reaction"}));

TEST_F(MessagesTest, LiveObjectIsReturnedEvenWhenItsRowChangedElsewhere) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  // Goes past the store, so the live object knows nothing of the change and its fields now differ
  // from the row.
  ASSERT_EQ(exec("UPDATE message SET isread = 1, servertime = 9"), 101);
  EXPECT_EQ(store->loadMessage("m1", false), message);
  EXPECT_FALSE(message->isRead());
  EXPECT_TRUE(store->isMessageAlreadyExist("m1", true));  // the live object answers for either table
  // Drops the last pointer. The cache entry expires with it, and the next load has to read the
  // row, with the changed values.
  message.reset();
  const auto reloaded = store->loadMessage("m1", false);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->isRead());
  EXPECT_EQ(reloaded->timestamp(), 9);
}

TEST_F(MessagesTest, ThreadMessagesLiveInTheirOwnTable) {
  auto reply = textMessage("t1", "thread-1", 300, "in thread");
  reply->setIsThread(true);
  reply->setMucParentId("group-1");
  reply->setMsgParentId("p1");
  ASSERT_TRUE(store->insertMessage(reply, false));
  EXPECT_EQ(store->getMessagesCount(), 0);
  EXPECT_EQ(column("t1", "mucid || '/' || parentid", "threadmessage"), "group-1/p1");
  // The insert passed false, so there is no live object to answer and the ordinary table really is
  // searched.
  EXPECT_FALSE(store->isMessageAlreadyExist("t1", false));
  const auto loaded = store->loadMessage("t1", true);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->isThread());
  EXPECT_EQ(loaded->mucParentId(), "group-1");
  EXPECT_EQ(loaded->msgParentId(), "p1");
  // Row ids belong to one table. The same message id has row 1 in the thread table and -1, meaning
  // no row, in the other.
  EXPECT_EQ(store->rowIdFromMsgId("t1", true), 1);
  EXPECT_EQ(store->rowIdFromMsgId("t1", false), -1);
}

TEST_F(MessagesTest, ThreadOverviewBringsItsLastMessageFromTheThreadTable) {
  auto last = textMessage("t9", "thread-1", 900, "latest reply");
  last->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(last, false));
  auto parent = textMessage("p1", "group-1", 100, "parent");
  auto overview = std::make_shared<XQThreadEvent>();
  overview->setThreadId("thread-1");
  // Only the id is filled in, so the text found after the load must have been fetched from the
  // thread table.
  overview->setLastMessage(std::make_shared<XQMessage>("t9", XQMessage::GROUP));
  parent->setThreadOverview(overview);
  ASSERT_TRUE(store->insertMessage(parent, false));
  // One load reads two rows: the parent from the ordinary table, then the last message its
  // overview names from the thread table.
  const auto loaded = store->loadMessage("p1", false);
  ASSERT_TRUE(loaded && loaded->threadOverview());
  const auto lastLoaded = loaded->threadOverview()->lastMessage();
  ASSERT_TRUE(lastLoaded);
  EXPECT_TRUE(lastLoaded->isThread());
  EXPECT_EQ(XQMessageEncoder::content(*lastLoaded), "latest reply");
  // Registered in the cache like every message built from a row.
  EXPECT_EQ(store->cachedMessageWithID("t9"), lastLoaded);
}

TEST_F(MessagesTest, RowWhoseTextDoesNotDecodeLoadsAsNothing) {
  ASSERT_TRUE(store->insertMessage(textMessage("m1", "bob", 100), false));
  // The row itself is found, but its body can't be decoded. The load then gives null, and no
  // half-built message enters the cache.
  ASSERT_EQ(exec("UPDATE message SET msgbody = 'not json'"), 101);
  EXPECT_EQ(store->loadMessage("m1", false), nullptr);
  EXPECT_EQ(store->cachedMessageWithID("m1"), nullptr);
}

TEST_F(MessagesTest, RemovedMessageLeavesTheCacheWithASilencedCallback) {
  auto message = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  ASSERT_TRUE(store->removeMessage("m1", false));
  EXPECT_EQ(store->getMessagesCount(), 0);
  EXPECT_EQ(store->cachedMessageWithID("m1"), nullptr);
  // The message is still held by the test, so removal has to act on the live object too, not just
  // on the row.
  EXPECT_EQ(message->callback(), XQDatabasePeer::neutralCallback(*store));
  EXPECT_TRUE(store->removeMessage("m1", false));  // no row: still done
  // An empty id is refused, whereas an unknown one counts as done.
  EXPECT_FALSE(store->removeMessage("", false));
}

TEST_F(MessagesTest, IdChangeFollowsTheMessageAndItsConversation) {
  auto message = textMessage("local-1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  ASSERT_EQ(exec("INSERT INTO conversation (id, type, latestmsgid, latestreceivedmsgid) "
                 "VALUES ('bob', 0, 'local-1', 'local-1')"),
            101);
  // An empty new id is refused before anything changes; the rename below still finds local-1.
  EXPECT_FALSE(store->updateMessageId("local-1", "", false));
  {
    // The block limits the counter to this one call, so commits of the setup or the later checks
    // are not counted.
    CommitCounter counter(db());
    ASSERT_TRUE(store->updateMessageId("local-1", "server-1", false));
    EXPECT_EQ(counter.commits, 1);  // the row and the conversation together
  }
  EXPECT_EQ(message->msgId(), "server-1");
  // The live object was renamed in place and the cache now finds it under the new id, while the
  // old id finds nothing.
  EXPECT_EQ(store->loadMessage("server-1", false), message);
  EXPECT_EQ(store->loadMessage("local-1", false), nullptr);
  // Both columns held local-1, but only latestmsgid follows the rename; latestreceivedmsgid keeps
  // its old value.
  EXPECT_EQ(query(db(), "SELECT latestmsgid, latestreceivedmsgid FROM conversation"),
            (Rows{{"server-1", "local-1"}}));
}

// Renaming onto an id that another row holds fails, and says so; nothing points elsewhere.
TEST_F(MessagesTest, IdChangeOntoATakenIdFailsAndChangesNothing) {
  auto message = textMessage("local-1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(message, true));
  // Occupies the target id. Ids are unique in the table, so the rename can't go through.
  ASSERT_TRUE(store->insertMessage(textMessage("server-1", "bob", 50), false));
  ASSERT_EQ(exec("INSERT INTO conversation (id, type, latestmsgid) VALUES ('bob', 0, 'local-1')"), 101);
  EXPECT_FALSE(store->updateMessageId("local-1", "server-1", false));
  // The live object must not be renamed ahead of the row, or memory and table would disagree after
  // the failure.
  EXPECT_EQ(message->msgId(), "local-1");
  EXPECT_EQ(scalar(db(), "SELECT latestmsgid FROM conversation"), "local-1");
}

TEST_F(MessagesTest, RangeRemovalIsInclusiveAndComparesServerTime) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(store->insertMessage(textMessage("b" + std::to_string(i), "bob", i * 100), false));
  }
  ASSERT_TRUE(store->insertMessage(textMessage("c3", "carol", 300), false));
  // Held until the end, so its absence from the cache below shows that the removal evicted it, not
  // that it expired.
  auto live = store->loadMessage("b2", false);
  // Both ends count: b2 at 200 and b4 at 400 go along with b3. c3 lies in the range too but
  // belongs to another conversation.
  ASSERT_TRUE(store->removeMessages("bob", 200, 400, false));
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"b1"}, {"b5"}, {"c3"}}));
  EXPECT_EQ(store->cachedMessageWithID("b2"), nullptr);
  // An empty conversation id covers all conversations: b1 at 100 and c3 at 300 go, and b5 at 500
  // stays.
  ASSERT_TRUE(store->removeMessages("", 0, 300, false));
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"b5"}}));
}

// An id holding a quote selects only its own rows, for the delete and for the files that go with
// it: another conversation's rows and attachments stay.
TEST_F(MessagesTest, RangeRemovalTakesAConversationIdWithAQuoteLiterally) {
  ASSERT_TRUE(store->insertMessage(textMessage("q1", "o'brien", 100), false));
  // The photo and its message belong to conversation x and are the control: no removal below names
  // x itself, so both must stay.
  const std::string photo = makeFile(attachmentFolder("x") + "/photo.jpg");
  auto other = textMessage("x1", "x", 100);
  other->resetBodies({std::make_shared<XQImageMessageBody>(photo, "")});
  ASSERT_TRUE(store->insertMessage(other, false));
  ASSERT_TRUE(store->removeMessages("o'brien", 0, 1000, false));
  EXPECT_EQ(query(db(), "SELECT msgid FROM message"), Rows{{"x1"}});
  // Spliced into SQL text, either id would end the string early and add a condition that is true
  // for each row. Bound as a value, it is only an unusual name.
  for (const char* injected : {"' OR '1'='1", "x' OR '1'='1"}) {
    // Stores a row under the odd id itself, so the test also shows that the removal finds its own
    // rows and not merely that it spares the rest.
    ASSERT_TRUE(store->insertMessage(textMessage(std::string("own of ") + injected, injected, 100), false));
    ASSERT_TRUE(store->removeMessages(injected, 0, 1000, false)) << injected;
    EXPECT_EQ(query(db(), "SELECT msgid FROM message"), Rows{{"x1"}}) << injected;
    EXPECT_TRUE(XQPathUtil::isFileExist(photo)) << injected;
  }
}

TEST_F(MessagesTest, AttachmentsInsideTheConversationFolderAreRemoved) {
  const std::string own = makeFile(attachmentFolder("bob") + "/photo.jpg");
  const std::string thumbnail = makeFile(attachmentFolder("bob") + "/thumb_photo.jpg");
  const std::string picked = makeFile(work + "/Pictures/picked.jpg");
  // The folder name begins with "bob", so comparing paths as bare text prefixes would wrongly
  // count this file as part of bob's folder.
  const std::string sibling = makeFile(attachmentFolder("bobby") + "/other.jpg");
  // Starts with bob's folder as text but leads to the sibling's file; the path has to be resolved
  // before it is judged.
  const std::string escaping = attachmentFolder("bob") + "/../bobby/other.jpg";
  auto message = textMessage("i1", "bob", 100);
  // Covers both paths of an image, the file and its thumbnail, and several bodies in one message.
  // The second image has neither path inside the folder.
  message->resetBodies({std::make_shared<XQImageMessageBody>(own, thumbnail),
                        std::make_shared<XQImageMessageBody>(picked, sibling),
                        std::make_shared<XQFileMessageBody>(escaping, XQMessageBody::FILE)});
  // Files left alone because they lie outside the folder don't make the call fail.
  EXPECT_TRUE(store->removeMessageAttachments(message));
  EXPECT_FALSE(XQPathUtil::isFileExist(own));
  EXPECT_FALSE(XQPathUtil::isFileExist(thumbnail));
  EXPECT_TRUE(XQPathUtil::isFileExist(picked));
  EXPECT_TRUE(XQPathUtil::isFileExist(sibling));
  EXPECT_FALSE(store->removeMessageAttachments(nullptr));
}

TEST_F(MessagesTest, CombineMessageTakesItsFolderAlong) {
  // The last two parts of this path are the conversation and the message id, which is how the
  // folder belongs to the message made below.
  const std::string combineFolder = pathUtil->userAttachmentsPathForCombine("alice/bob/cm1");
  makeFile(combineFolder + "/inner.txt");
  const std::string file = makeFile(attachmentFolder("bob") + "/combine.json");
  auto message = textMessage("cm1", "bob", 100);
  message->resetBodies({std::make_shared<XQCombineMessageBody>(file)});
  EXPECT_TRUE(store->removeMessageAttachments(message));
  // A combine message has two things to clean up: the body's own file in the conversation folder,
  // and the separate folder with its inner files.
  EXPECT_FALSE(XQPathUtil::isFileExist(file));
  EXPECT_FALSE(XQPathUtil::isFileExist(combineFolder));
}

TEST_F(MessagesTest, RemovingByRangeTakesTheFilesOfFileMessages) {
  const std::string path = makeFile(attachmentFolder("bob") + "/doc.pdf");
  auto message = textMessage("f1", "bob", 100);
  message->resetBodies({std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE)});
  ASSERT_TRUE(store->insertMessage(message, false));
  // The limit itself is excluded, so 101 is the smallest value that takes the message of time 100.
  ASSERT_TRUE(store->removeMessagesBeforeTimestamp(101, false));
  EXPECT_FALSE(XQPathUtil::isFileExist(path));
  EXPECT_EQ(store->getMessagesCount(), 0);
}

// ---- Group read acknowledgements -------------------------------------------------------------

TEST_F(MessagesTest, StoredCountReachesTheLiveMessage) {
  auto message = textMessage("g1", "group", 100);
  message->setIsNeedGroupAck(true);
  ASSERT_TRUE(store->insertMessage(message, true));
  ASSERT_TRUE(store->updateGroupReadAckCount(message, 3, true));
  // With true the number replaces the stored one, so 3 and then 5 give 5 in a single row, not 8.
  ASSERT_TRUE(store->updateGroupReadAckCount(message, 5, true));
  EXPECT_EQ(message->groupAckCount(), 5);
  EXPECT_EQ(query(db(), "SELECT * FROM group_acks"), (Rows{{"g1", "5"}}));
  // With false the number is added: 5 + 2 gives 7, in the live message as well.
  ASSERT_TRUE(store->updateGroupReadAckCount(message, 2, false));
  EXPECT_EQ(message->groupAckCount(), 7);
}

TEST_F(MessagesTest, CountOfAMessageNotInMemoryIsSetWhenItIsLoaded) {
  auto message = textMessage("g1", "group", 100);
  message->setIsNeedGroupAck(true);
  ASSERT_TRUE(store->insertMessage(message, false));
  // Doesn't ask for acknowledgements, yet gets a row in group_acks below. The load must go by the
  // message's own flag, not by the presence of that row.
  auto plain = textMessage("g2", "group", 200);
  ASSERT_TRUE(store->insertMessage(plain, false));
  ASSERT_TRUE(store->updateGroupReadAckCount(message, 40000, true));
  ASSERT_TRUE(store->updateGroupReadAckCount(plain, 4, true));
  // Neither message is held any longer, so the loads below build new objects and have to fetch the
  // counts from the table.
  message.reset();
  plain.reset();
  EXPECT_EQ(scalar(db(), "SELECT groupackcount FROM group_acks WHERE msgid = 'g1'"), "40000");
  const auto loaded = store->loadMessage("g1", false);
  ASSERT_TRUE(loaded);
  // The table holds the full 40000, while the message's count is compared as a 16-bit number:
  // 40000 - 65536 = -25536.
  EXPECT_EQ(loaded->groupAckCount(), static_cast<int16_t>(40000));
  // A message that does not ask for acknowledgements keeps its own count.
  EXPECT_EQ(store->loadMessage("g2", false)->groupAckCount(), 0);
}

// ---- Pruning ------------------------------------------------------------------------------------

TEST_F(MessagesTest, RemovalBeforeATimeKeepsThatTimeAndTheAcknowledgements) {
  for (int i = 1; i <= 3; ++i) {
    auto message = textMessage("m" + std::to_string(i), "bob", i * 100);
    ASSERT_TRUE(store->insertMessage(message, false));
    ASSERT_TRUE(store->updateGroupReadAckCount(message, i, true));
  }
  auto live = store->loadMessage("m1", false);
  // Only times below 200 go: m1 at 100 is removed and m2 at exactly 200 stays.
  ASSERT_TRUE(store->removeMessagesBeforeTimestamp(200, false));
  EXPECT_EQ(query(db(), "SELECT msgid FROM message ORDER BY msgid"), (Rows{{"m2"}, {"m3"}}));
  // The acknowledgement row of m1 outlives its message, so three remain for two messages.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM group_acks"), "3");
  EXPECT_EQ(store->cachedMessageWithID("m1"), nullptr);
}

// Pruning one table leaves the live messages of the other: a held message whose row stays is
// still the one object of its id, so later changes through the store reach it.
struct TablePruneCase {
  const char* name;
  bool thread;  // the table pruned
  bool range;   // removeMessages over a range, else removeMessagesBeforeTimestamp
};
// GoogleTest finds this by name and prints the case's label in its messages; without it, it would
// dump the bytes of the struct.
void PrintTo(const TablePruneCase& prune, std::ostream* out) { *out << prune.name; }

class TablePruneTest : public MessagesTest, public ::testing::WithParamInterface<TablePruneCase> {};

TEST_P(TablePruneTest, KeepsTheOtherTablesLiveMessages) {
  // Both messages share conversation and time, so only the table tells them apart. A removal that
  // chose cache entries by conversation or time alone would evict both.
  auto ordinary = textMessage("o1", "bob", 100);
  auto threaded = textMessage("t1", "bob", 100);
  threaded->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(ordinary, true));
  ASSERT_TRUE(store->insertMessage(threaded, true));
  const bool thread = GetParam().thread;
  ASSERT_TRUE(GetParam().range ? store->removeMessages("bob", 0, 200, thread)
                               : store->removeMessagesBeforeTimestamp(200, thread));
  const std::shared_ptr<XQMessage>& kept = thread ? ordinary : threaded;
  // The kept message is in the table that was not pruned, hence the negated flag. Comparing
  // addresses shows that it is the same object and not an equal copy.
  EXPECT_EQ(store->loadMessage(kept->msgId(), !thread).get(), kept.get()) << "a second object for one id";
  EXPECT_EQ(store->cachedMessageWithID(thread ? "t1" : "o1"), nullptr);
}

// The last argument names each test after its case; such names must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tables, TablePruneTest,
                         ::testing::Values(TablePruneCase{"RangeOfMessages", false, true},
                                           TablePruneCase{"RangeOfThreadMessages", true, true},
                                           TablePruneCase{"BeforeATimeOfMessages", false, false},
                                           TablePruneCase{"BeforeATimeOfThreadMessages", true, false}),
                         [](const ::testing::TestParamInfo<TablePruneCase>& info) { return info.param.name; });

struct KeepCase {
  const char* name;
  int keep;
  // The ids expected to remain, oldest first, with ties in the order they were stored.
  std::vector<std::string> left;
};

class KeepNewestTest : public MessagesTest, public ::testing::WithParamInterface<KeepCase> {};

// Five messages, three of which share the server time 200: exactly the newest |keep| stay, ties
// ordered by storage order.
TEST_P(KeepNewestTest, KeepsExactlyTheNewest) {
  const std::pair<const char*, long long> messages[] = {{"a", 100}, {"b", 200}, {"c", 200}, {"d", 200}, {"e", 300}};
  for (const auto& [id, time] : messages) ASSERT_TRUE(store->insertMessage(textMessage(id, "bob", time), false));
  // At time 1 this is older than all the others, so it would be the first to go if the thread
  // table were counted too.
  auto thread = textMessage("t", "th", 1);
  thread->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(thread, false));
  // With keep 3, e at 300 stays, then the two stored last of those at 200, d and c. b has the same
  // time but was stored earlier, so it goes with a.
  ASSERT_TRUE(store->removeEarlierHistoryMessages(GetParam().keep));
  std::vector<std::string> left;
  // Sorts by row id after the time, so that messages of equal time come back in storage order and
  // the comparison is stable.
  for (const auto& row : query(db(), "SELECT msgid FROM message ORDER BY servertime, rowid")) left.push_back(row[0]);
  EXPECT_EQ(left, GetParam().left);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threadmessage"), "1");
}

// Besides the two ends, none and more than stored, the cases cut before, inside and after the
// group of equal times, where an off-by-one would show.
INSTANTIATE_TEST_SUITE_P(
    Counts, KeepNewestTest,
    ::testing::Values(KeepCase{"All", 5, {"a", "b", "c", "d", "e"}}, KeepCase{"MoreThanStored", 9, {"a", "b", "c", "d", "e"}},
                      KeepCase{"None", 0, {}}, KeepCase{"InsideATie", 3, {"c", "d", "e"}},
                      KeepCase{"AfterATie", 1, {"e"}}, KeepCase{"BeforeATie", 4, {"b", "c", "d", "e"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagesTest, PruningRemovesTheFilesOfTheRemovedRowsOnly) {
  const std::string oldFile = makeFile(attachmentFolder("bob") + "/old.pdf");
  const std::string newFile = makeFile(attachmentFolder("bob") + "/new.pdf");
  auto older = textMessage("old", "bob", 100);
  older->resetBodies({std::make_shared<XQFileMessageBody>(oldFile, XQMessageBody::FILE)});
  auto newer = textMessage("new", "bob", 100);
  newer->resetBodies({std::make_shared<XQFileMessageBody>(newFile, XQMessageBody::FILE)});
  // Both have time 100, so the storage order decides: "old" comes first in the list and is the one
  // pruned when a single message is kept.
  ASSERT_TRUE(store->insertMessages({older, newer}, false));
  ASSERT_TRUE(store->removeEarlierHistoryMessages(1));
  EXPECT_FALSE(XQPathUtil::isFileExist(oldFile));
  EXPECT_TRUE(XQPathUtil::isFileExist(newFile));
  EXPECT_EQ(query(db(), "SELECT msgid FROM message"), Rows{{"new"}});
}

// The removals of rows that take the rows' files along, each refused by a full disk: the rows
// stay, and so do their files. Once there is room the same removal takes both.
struct RefusedRemovalCase {
  const char* name;
  // Runs one kind of removal. The store is passed in because the cases are created before any test
  // has opened one.
  std::function<bool(XQDatabase&)> remove;
};

class RefusedRemovalTest : public MessagesTest, public ::testing::WithParamInterface<RefusedRemovalCase> {
 protected:
  // Statistics stay off, so no background open races the end; the store's connections close
  // before the disk they were opened on goes away.
  RefusedRemovalTest() { options->enableStatistics = false; }
  ~RefusedRemovalTest() override {
    if (store) store->setConfigManager(nullptr);
    store.reset();
  }

  // As a member it exists before SetUp opens the store, and it is destroyed before the base
  // class's members. That is why the destructor body has to let go of the store itself.
  FailingVfs disk;
};

TEST_P(RefusedRemovalTest, KeepsTheFilesOfTheRowsItKeeps) {
  const std::string path = makeFile(attachmentFolder("bob") + "/doc.pdf");
  auto message = textMessage("f1", "bob", 100);
  message->resetBodies({std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE)});
  ASSERT_TRUE(store->insertMessage(message, false));
  // Lets go of the object, so that the later existence checks are answered by the row and not by a
  // live message.
  message.reset();

  disk.failAfter(0);
  // Deleting the file before the rows are safely gone would fail here: the row would stay and
  // point to a missing file.
  EXPECT_FALSE(GetParam().remove(*store));
  disk.heal();
  EXPECT_TRUE(store->isMessageAlreadyExist("f1", false));
  EXPECT_TRUE(XQPathUtil::isFileExist(path)) << "the file of a message still stored was removed";

  // The same call again, now with room. It also shows that the refused try left the store usable.
  EXPECT_TRUE(GetParam().remove(*store));
  EXPECT_FALSE(store->isMessageAlreadyExist("f1", false));
  EXPECT_FALSE(XQPathUtil::isFileExist(path));
}

// Each case is set to cover the one message at time 100: a range of 0 to 1000, a limit of 1000,
// and keeping none.
INSTANTIATE_TEST_SUITE_P(
    Removals, RefusedRemovalTest,
    ::testing::Values(
        RefusedRemovalCase{"ATimeRange", [](XQDatabase& store) { return store.removeMessages("bob", 0, 1000, false); }},
        RefusedRemovalCase{"BeforeATime",
                           [](XQDatabase& store) { return store.removeMessagesBeforeTimestamp(1000, false); }},
        RefusedRemovalCase{"KeepingTheNewest", [](XQDatabase& store) { return store.removeEarlierHistoryMessages(0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessagesTest, ClearingTheMessageTableLeavesThreadsAndFiles) {
  const std::string path = makeFile(attachmentFolder("bob") + "/doc.pdf");
  auto message = textMessage("f1", "bob", 100);
  message->resetBodies({std::make_shared<XQFileMessageBody>(path, XQMessageBody::FILE)});
  ASSERT_TRUE(store->insertMessage(message, false));
  auto thread = textMessage("t1", "th", 1);
  thread->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(thread, false));
  TestLogCapture log;
  ASSERT_TRUE(store->clearAllMessages());
  EXPECT_NE(log.text().find("clearAllMessages ret = 1"), std::string::npos);
  EXPECT_EQ(store->getMessagesCount(), 0);
  // Clearing empties the table only. Unlike the removals by range, time or count, it doesn't take
  // the attachments along.
  EXPECT_TRUE(XQPathUtil::isFileExist(path));
  // Threads need their own call; clearing the ordinary messages left their table as it was.
  ASSERT_TRUE(store->clearAllThreadMessages());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threadmessage"), "0");
  store->close();
  EXPECT_FALSE(store->clearAllMessages());
  // The failed call is logged as well, with 0, so the log shows the outcome of both attempts.
  EXPECT_NE(log.text().find("clearAllMessages ret = 0"), std::string::npos);
}

}  // namespace
}  // namespace tenvik::test
