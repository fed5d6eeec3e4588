// Conversation rows and remind types: writing them, loading conversations from them one at a time
// or all at once, and deleting a conversation with its messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/store/XQConversationPrivate.h"
#include "src/store/XQDatabaseConstants.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Tests in this fixture change rows through the store and then check them by SQL, or change rows
// by SQL and check what the store loads. That way an error in writing is not hidden by the same
// error in reading. The cache stands in for the conversation map that a manager hands to the full
// load; googletest builds a new fixture for each test, so it starts empty.
class ConversationRowsTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // Makes the object only. No row exists until insertConversation is called, which lets tests load
  // into an object that has no row behind it.
  std::shared_ptr<XQConversation> conversation(const std::string& id,
                                               XQConversation::XQConversationType type = XQConversation::CHAT) {
    return store->createConversation(id, type, "");
  }
  // The column name is joined into the statement because SQL cannot bind identifiers; the id is a
  // value and is bound.
  std::string column(const std::string& id, const std::string& name) {
    return scalar(db(), "SELECT " + name + " FROM conversation WHERE id = ?", {id});
  }
  // Runs the full load and returns the ids sorted, so callers can compare them whatever order the
  // load gives. It also checks the loaded flag, as an empty result alone would not tell a load
  // that found nothing from one that did not run. The filter decides which conversations are kept;
  // without one, none is rejected by it.
  std::vector<std::string> loadedIds(const XQDatabase::ConversationFilter& filter = nullptr) {
    bool loaded = false;
    std::vector<std::string> result;
    for (const auto& each : store->loadAllConversationsFromDB(cache, loaded, filter, queue)) {
      result.push_back(each->conversationId());
    }
    EXPECT_TRUE(loaded);
    std::sort(result.begin(), result.end());
    return result;
  }
  // Stores |messageId| as a message of |conversationId| and as the conversation's latest.
  void storeLatest(const std::string& conversationId, const std::string& messageId, long long time = 100) {
    // The row has to come first, because updateLatestMsg changes an existing conversation. The
    // message is read back by its id, since the object given to the insert was a temporary. A
    // failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(store->insertConversation(conversation(conversationId)));
    ASSERT_TRUE(store->insertMessage(textMessage(messageId, conversationId, time), false));
    ASSERT_TRUE(store->updateLatestMsg(conversationId, store->loadMessage(messageId, false)));
  }

  XQDatabase::ConversationMap cache;
  std::shared_ptr<XQTaskQueue> queue = XQTaskQueue::create(1, "ConversationTaskQueue");
};

TEST_F(ConversationRowsTest, NewRowStartsWithoutUnreadCountAndTheObjectAtZero) {
  auto subject = conversation("bob", XQConversation::GROUPCHAT);
  subject->setPin(true);
  subject->setPinnedTime(77);
  subject->setMarkValue(5);
  ASSERT_TRUE(store->insertConversation(subject));
  // The row's unread count is NULL, not 0, while the object in memory is set to 0. The pin state,
  // pin time and mark set before the insert are carried into the row.
  EXPECT_EQ(query(db(), "SELECT id, type, ext, unreadcount, istop, topupdatetime, latestmsgid, latestreceivedmsgid, "
                        "mark FROM conversation"),
            (Rows{{"bob", "1", "", "<null>", "1", "77", "", "", "5"}}));
  EXPECT_EQ(subject->unreadMessagesCount(), 0);

  // A known id keeps its row and the second object its count.
  auto again = store->createConversation("bob", XQConversation::CHAT, "other");
  // The second object differs from the row in type, ext and count, so an overwrite in either
  // direction would show.
  again->conversationPrivate()->setUnreadMessagesCount(9);
  EXPECT_TRUE(store->insertConversation(again));
  EXPECT_EQ(column("bob", "type"), "1");
  EXPECT_EQ(column("bob", "ext"), "");
  EXPECT_EQ(again->unreadMessagesCount(), 9);
}

TEST_F(ConversationRowsTest, ThreadConversationHasNoRow) {
  auto thread = conversation("t1");
  thread->setIsThread(true);
  // Success is reported although nothing is written, so a true result does not prove that a row
  // exists.
  EXPECT_TRUE(store->insertConversation(thread));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
}

TEST_F(ConversationRowsTest, ListInsertStopsAtAFailureAndKeepsTheRowsBefore) {
  // The null entry is the failure. "a" and "b" were written before it and are not rolled back, and
  // "d" is never reached.
  EXPECT_FALSE(store->insertConversations({conversation("a"), conversation("b"), nullptr, conversation("d")}));
  EXPECT_EQ(query(db(), "SELECT id FROM conversation ORDER BY id"), (Rows{{"a"}, {"b"}}));
  EXPECT_TRUE(store->insertConversations({}));
}

// An older table without the mark column is repaired by the insert of a row, also when the row
// is written in one write with the conversation's first message.
TEST_F(ConversationRowsTest, InsertRepairsATableWithoutTheMarkColumn) {
  for (const bool withMessage : {false, true}) {
    SCOPED_TRACE(withMessage ? "with its first message" : "alone");
    // Dropping the table on each pass brings back the old layout and removes the row of the pass
    // before; otherwise the second pass would find a table that is already repaired.
    ASSERT_EQ(exec("DROP TABLE conversation"), 101);
    ASSERT_EQ(exec("CREATE TABLE conversation (id TEXT NOT NULL UNIQUE, type INT1, ext TEXT, unreadcount INTEGER, "
                   "istop INT1 DEFAULT 0, topupdatetime INT8 DEFAULT 0,latestmsgid TEXT DEFAULT '', "
                   "latestreceivedmsgid TEXT DEFAULT '')"),
              101);
    const std::shared_ptr<XQConversation> bob = conversation("bob");
    if (withMessage) {
      // With this mark set, inserting the first message also has to write the conversation's row.
      // No insertConversation call is made on this path, so the row checked below can only come
      // from the message insert.
      bob->conversationPrivate()->setRowUnwritten();
      ASSERT_TRUE(bob->insertMessage(textMessage("m1", "bob", 100)));
      EXPECT_TRUE(store->isMessageAlreadyExist("m1", false));
    } else {
      ASSERT_TRUE(store->insertConversation(bob));
    }
    EXPECT_EQ(query(db(), "SELECT id, istop, mark FROM conversation"), (Rows{{"bob", "0", "0"}}));
  }
}

TEST_F(ConversationRowsTest, PinChangeTakesEffectOnlyWhenNewer) {
  ASSERT_TRUE(store->insertConversation(conversation("bob")));
  // A change counts only if its time is greater than the stored one, which starts at 0. So 100 is
  // taken, a second 100 and 50 are refused with the row untouched, and 101 is taken. This keeps a
  // late, older change from undoing a newer one.
  ASSERT_TRUE(store->updateConversationPinnedStatus("bob", true, 100));
  EXPECT_FALSE(store->updateConversationPinnedStatus("bob", false, 100));
  EXPECT_FALSE(store->updateConversationPinnedStatus("bob", false, 50));
  EXPECT_EQ(query(db(), "SELECT istop, topupdatetime FROM conversation"), (Rows{{"1", "100"}}));
  ASSERT_TRUE(store->updateConversationPinnedStatus("bob", false, 101));
  EXPECT_EQ(query(db(), "SELECT istop, topupdatetime FROM conversation"), (Rows{{"0", "101"}}));
  EXPECT_FALSE(store->updateConversationPinnedStatus("nobody", true, 500));
}

TEST_F(ConversationRowsTest, ExtensionUpdateSucceedsWithoutARowAndMarkUpdateDoesNot) {
  // With no row to change, the ext update still returns true while the mark update returns false.
  // Only the second result tells a caller that the conversation exists.
  EXPECT_TRUE(store->updateConversationExt("nobody", "x"));
  EXPECT_FALSE(store->updateConversationMark("nobody", 3));
  ASSERT_TRUE(store->insertConversation(conversation("bob")));
  ASSERT_TRUE(store->updateConversationMark("bob", 3));
  ASSERT_TRUE(store->updateConversationExt("bob", "x"));
  EXPECT_EQ(query(db(), "SELECT ext, mark FROM conversation"), (Rows{{"x", "3"}}));
}

TEST_F(ConversationRowsTest, SomeStatementsIgnoreLetterCaseOthersDoNot) {
  // Written by SQL so that the capital letter is sure to be in the row; each call below then uses
  // another spelling of the id.
  ASSERT_EQ(exec("INSERT INTO conversation (id, type, ext) VALUES ('Bob', 0, 'e')"), 101);
  ASSERT_TRUE(store->updateConversationExt("BOB", "found"));
  ASSERT_TRUE(store->updateConversationMark("bob", 1));
  // The time 10 is newer than the row's default 0, so the refusal comes from the spelling of the
  // id and not from the age of the change.
  EXPECT_FALSE(store->updateConversationPinnedStatus("bob", true, 10));
  // This one returns true although no row matches "bob" exactly: latestmsgid stays empty in the
  // check below.
  ASSERT_TRUE(store->updateLatestMsg("bob", sentMessage("m1", "bob", 1)));
  EXPECT_EQ(query(db(), "SELECT ext, mark, istop, latestmsgid FROM conversation"), (Rows{{"found", "1", "0", ""}}));
  auto loaded = conversation("bob");
  EXPECT_TRUE(store->loadConversationInfo(loaded, false));
  EXPECT_EQ(loaded->extField(), "found");
  EXPECT_TRUE(store->removeConversation("bob", false, false));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
}

TEST_F(ConversationRowsTest, LatestIdsFollowTheDirectionOfTheMessage) {
  ASSERT_TRUE(store->insertConversation(conversation("bob")));
  // A received message becomes both the latest and the latest received one. A sent message moves
  // only the first column, giving {"out", "in"}, and updateLatestReceivedMsg moves only the
  // second. A null message clears both.
  ASSERT_TRUE(store->updateLatestMsg("bob", textMessage("in", "bob", 1)));
  EXPECT_EQ(query(db(), "SELECT latestmsgid, latestreceivedmsgid FROM conversation"), (Rows{{"in", "in"}}));
  ASSERT_TRUE(store->updateLatestMsg("bob", sentMessage("out", "bob", 2)));
  EXPECT_EQ(query(db(), "SELECT latestmsgid, latestreceivedmsgid FROM conversation"), (Rows{{"out", "in"}}));
  ASSERT_TRUE(store->updateLatestReceivedMsg("bob", textMessage("in2", "bob", 3)));
  EXPECT_EQ(query(db(), "SELECT latestmsgid, latestreceivedmsgid FROM conversation"), (Rows{{"out", "in2"}}));
  ASSERT_TRUE(store->updateLatestMsg("bob", nullptr));
  EXPECT_EQ(query(db(), "SELECT latestmsgid, latestreceivedmsgid FROM conversation"), (Rows{{"", ""}}));
}

// One case of the remind type mapping: the number put in the table, as text to be joined into the
// SQL, and the value expected on the loaded conversation.
struct StoredRemind {
  const char* stored;  // nullptr: no row in ConversationNoDisturbInfo
  unsigned int loaded;
};

class RemindTypeLoadTest : public ConversationRowsTest, public ::testing::WithParamInterface<StoredRemind> {};

TEST_P(RemindTypeLoadTest, StoredRemindTypeComesBackThroughTheMapping) {
  ASSERT_TRUE(store->insertConversation(conversation("bob")));
  // The full load passes over conversations without a latest message id, so the row gets one. No
  // message with the id "m" is stored, and the conversation is still expected back.
  ASSERT_EQ(exec("UPDATE conversation SET latestmsgid = 'm'"), 101);
  if (GetParam().stored != nullptr) {
    ASSERT_EQ(exec(std::string("INSERT INTO ConversationNoDisturbInfo VALUES ('bob', ") + GetParam().stored + ")"),
              101);
  }
  auto single = conversation("bob");
  ASSERT_TRUE(store->loadConversationInfo(single, false));
  EXPECT_EQ(single->remindType(), GetParam().loaded);
  bool loaded = false;
  const auto all = store->loadAllConversationsFromDB(cache, loaded, nullptr, queue);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->remindType(), GetParam().loaded);
}

// A missing row and the stored value 3 both load as 0, while 0, 1 and 2 come back unchanged. Each
// case goes through the single load and the full load, which must agree.
INSTANTIATE_TEST_SUITE_P(Values, RemindTypeLoadTest,
                         ::testing::Values(StoredRemind{nullptr, 0}, StoredRemind{"0", 0}, StoredRemind{"1", 1},
                                           StoredRemind{"2", 2}, StoredRemind{"3", 0}));

TEST_F(ConversationRowsTest, RemindTypeOutlivesTheConversationRow) {
  // The remind type is stored before the conversation exists and lives in a table of its own.
  // Removing the conversation leaves it there, so the row made later under the same id loads with
  // 2 again; only the removal call for remind types deletes it.
  ASSERT_TRUE(store->insertConversationNoDisturbInfo("bob", 2));
  ASSERT_TRUE(store->insertConversation(conversation("bob")));
  ASSERT_TRUE(store->removeConversation("bob", false, false));
  ASSERT_TRUE(store->insertConversation(conversation("bob")));
  auto loaded = conversation("bob");
  ASSERT_TRUE(store->loadConversationInfo(loaded, false));
  EXPECT_EQ(loaded->remindType(), 2u);
  ASSERT_TRUE(store->removeConversationNoDisturbInfo("bob"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM ConversationNoDisturbInfo"), "0");
  EXPECT_FALSE(store->insertConversationNoDisturbInfo("", 1));
}

TEST_F(ConversationRowsTest, SingleLoadFillsTheObjectFromItsRow) {
  storeLatest("bob", "m1");
  auto latestReceived = textMessage("m0", "bob", 50);
  // Inserted with true, so this very object becomes the live one of its id. The check on the
  // latest received message can therefore compare pointers, while "m1" is compared by id.
  ASSERT_TRUE(store->insertMessage(latestReceived, true));
  ASSERT_TRUE(store->updateLatestReceivedMsg("bob", latestReceived));
  // Set by SQL behind the store's back, so the values found on the object afterwards can only have
  // been read from the row.
  ASSERT_EQ(exec("UPDATE conversation SET ext = 'e', unreadcount = 4, mark = 6, istop = 1"), 101);
  auto loaded = conversation("bob");
  ASSERT_TRUE(store->loadConversationInfo(loaded->conversationPrivate().get()));
  EXPECT_EQ(loaded->extField(), "e");
  EXPECT_EQ(loaded->unreadMessagesCount(), 4);
  EXPECT_EQ(loaded->markValue(), 6);
  EXPECT_FALSE(loaded->isPinned());  // the pin state is not reloaded
  ASSERT_TRUE(loaded->latestMessage());
  EXPECT_EQ(loaded->latestMessage()->msgId(), "m1");
  EXPECT_EQ(loaded->conversationPrivate()->latestReceivedMessage(), latestReceived);

  // Without a row, or as a thread, the object ends without latest messages.
  auto absent = conversation("nobody");
  EXPECT_FALSE(store->loadConversationInfo(absent, false));
  // "bob" does have a row, but the thread flag makes the load report false and also take away the
  // latest message that the earlier load had set. A failed load is thus not without effect on the
  // object passed in.
  EXPECT_FALSE(store->loadConversationInfo(loaded, true));
  EXPECT_EQ(loaded->latestMessage(), nullptr);
}

TEST_F(ConversationRowsTest, FullLoadSkipsEmptyConversationsUnlessAsked) {
  storeLatest("bob", "m1");
  ASSERT_TRUE(store->insertConversation(conversation("empty")));
  // A NULL latest message id has to count as empty just like the default empty string.
  ASSERT_EQ(exec("INSERT INTO conversation (id, type, latestmsgid) VALUES ('nulled', 0, NULL)"), 101);
  EXPECT_EQ(loadedIds(), (std::vector<std::string>{"bob"}));
  // The option takes effect on the next load, without the store being opened again.
  options->loadEmptyConversations = true;
  EXPECT_EQ(loadedIds(), (std::vector<std::string>{"bob", "empty", "nulled"}));
}

TEST_F(ConversationRowsTest, FullLoadTakesLatestMessagesFromOneJoinAndReusesCachedObjects) {
  storeLatest("bob", "m1");
  storeLatest("carol", "m2", 200);
  auto live = textMessage("m3", "carol", 150);
  // Carol's latest and latest received messages are two different ones, "m2" and "m3", so mixing
  // up the two columns would show. "m3" is kept alive here to check that the load hands out this
  // object and not a copy.
  ASSERT_TRUE(store->insertMessage(live, true));
  ASSERT_TRUE(store->updateLatestReceivedMsg("carol", live));
  ASSERT_EQ(exec("UPDATE conversation SET unreadcount = 3, istop = 1, topupdatetime = 9 WHERE id = 'carol'"), 101);
  // This object is made apart from the row and does not know the count, pin state or pin time just
  // written. The load has to return the same object and refresh it from the row.
  auto cached = conversation("carol");
  cache.insert({"carol", cached});
  // An entry without an object must neither stop the load nor add to its result.
  cache.insert({"dangling", nullptr});
  // A row written with capitals (by an older build or a peer's id) is the cached object of its
  // lower-case id, not a second one.
  storeLatest("dave", "m4");
  // The capitals are put in afterwards by SQL: the helper's update of the latest message matches
  // ids by exact case, so it has to run while the id is still in lower case.
  ASSERT_EQ(exec("UPDATE conversation SET id = 'DaVe' WHERE id = 'dave'"), 101);
  auto cachedDave = conversation("DaVe");
  cache.insert({"dave", cachedDave});

  bool loaded = false;
  const auto all = store->loadAllConversationsFromDB(cache, loaded, nullptr, queue);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(all.size(), 3u);
  const auto byId = [&](const std::string& id) {
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const auto& each) { return each->conversationId() == id; });
    return found == all.end() ? nullptr : *found;
  };
  const auto carol = byId("carol");
  const auto bob = byId("bob");
  ASSERT_TRUE(carol && bob);
  EXPECT_EQ(byId("dave"), cachedDave);
  ASSERT_TRUE(cachedDave->latestMessage());
  EXPECT_EQ(cachedDave->latestMessage()->msgId(), "m4");
  EXPECT_EQ(carol, cached);
  EXPECT_EQ(carol->unreadMessagesCount(), 3);
  // Unlike the load of a single conversation, the full load does restore the pin state and its
  // time.
  EXPECT_TRUE(carol->isPinned());
  EXPECT_EQ(carol->pinnedTime(), 9);
  EXPECT_EQ(carol->conversationPrivate()->taskQueue(), queue);
  ASSERT_TRUE(carol->latestMessage());
  EXPECT_EQ(carol->latestMessage()->msgId(), "m2");
  EXPECT_EQ(carol->conversationPrivate()->latestReceivedMessage(), live);
  ASSERT_TRUE(bob->latestMessage());
  EXPECT_EQ(bob->latestMessage()->msgId(), "m1");
  // The store never adds to the manager's cache.
  EXPECT_FALSE(cache.contains("bob"));
}

// A rejected conversation drops what the load made for it, but a message of it that is live
// elsewhere (a send waiting for its result, say) keeps its completion and stays the one object of
// its id, whether or not the manager's cache knows the conversation.
TEST_F(ConversationRowsTest, FilterSeesLatestMessagesAndRejectedConversationsKeepTheirLiveMessages) {
  storeLatest("bob", "m1");
  storeLatest("carol", "m2");
  // Holding both messages keeps them live during the load. Carol's conversation is put in the
  // cache below and Bob's is not, so both ways a rejected conversation can be handled are covered.
  auto bobsLive = store->loadMessage("m1", false);
  auto carolsLive = store->loadMessage("m2", false);
  XQCallbackObserverHandle owner;
  const auto completion = std::make_shared<XQCallback>(
      owner, [] { return true; }, [](std::shared_ptr<XQError>) { return true; });
  bobsLive->setCallback(completion);
  cache.insert({"carol", conversation("carol")});
  bool sawLatest = false;
  // Returning false rejects each conversation. The latest messages are already attached when the
  // filter runs, so it can judge by them, and the load must undo that attachment for what is
  // rejected.
  const auto filter = [&](std::shared_ptr<XQConversation> each) {
    sawLatest |= each->latestMessage() != nullptr;
    return false;
  };
  EXPECT_TRUE(loadedIds(filter).empty());
  EXPECT_TRUE(sawLatest);
  // Pointer identity matters here: if the load had dropped the live entry, loadMessage would build
  // a second object for the same id, and a send's result would reach an object that no one else
  // holds.
  EXPECT_EQ(store->loadMessage("m1", false).get(), bobsLive.get());
  EXPECT_EQ(bobsLive->callback().get(), completion.get());
  EXPECT_EQ(store->loadMessage("m2", false).get(), carolsLive.get());
}

// Emptying a conversation, deleting it with its messages or removing one message while a send of
// it is under way (stored and not yet out, or out and waiting for the server's answer) leaves the
// send its completion, so its sender still hears how it ended; every other live message of the
// conversation falls silent.
TEST_F(ConversationRowsTest, RemovingMessagesLeavesASendUnderWayItsCompletion) {
  // Each entry is one way to lose the same five messages, and all must treat a pending send alike.
  // The second inserts the conversation first, because the removal it tests is that of a
  // conversation with a row.
  const std::vector<std::pair<const char*, std::function<void(XQDatabase&)>>> removals = {
      {"emptied", [](XQDatabase& db) { EXPECT_TRUE(db.clearAllConversationMessages("bob", false)); }},
      {"deleted with its messages",
       [this](XQDatabase& db) {
         ASSERT_TRUE(db.insertConversation(conversation("bob")));
         EXPECT_TRUE(db.removeConversation("bob", true, false));
       }},
      {"one by one",
       [](XQDatabase& db) {
         for (const char* id : {"new", "out", "done", "failed", "in"}) EXPECT_TRUE(db.removeMessage(id, false));
       }},
  };
  XQCallbackObserverHandle owner;
  for (const auto& [name, remove] : removals) {
    SCOPED_TRACE(name);
    std::map<std::string, std::shared_ptr<XQMessage>> live;
    // NEW and DELIVERING are the sends still under way; SUCCEEDED and FAILED have their result
    // already. The same ids are used again on each pass, which works because the pass before left
    // the message table empty.
    for (const auto& [id, status] : {std::pair{"new", XQMessage::NEW}, std::pair{"out", XQMessage::DELIVERING},
                                     std::pair{"done", XQMessage::SUCCEEDED}, std::pair{"failed", XQMessage::FAILED}}) {
      live[id] = sentMessage(id, "bob", 100);
      live[id]->setStatus(status);
    }
    live["in"] = textMessage("in", "bob", 100);
    std::map<std::string, std::shared_ptr<XQCallback>> completions;
    for (const auto& [id, message] : live) {
      ASSERT_TRUE(store->insertMessage(message, true));
      completions[id] = std::make_shared<XQCallback>(
          owner, [] { return true; }, [](std::shared_ptr<XQError>) { return true; });
      message->setCallback(completions[id]);
    }
    remove(*store);
    EXPECT_EQ(live["new"]->callback().get(), completions["new"].get());
    EXPECT_EQ(live["out"]->callback().get(), completions["out"].get());
    // A message falls silent by getting the store's shared neutral callback in place of its own,
    // so these are compared with that object and not with null.
    for (const char* id : {"done", "failed", "in"}) {
      EXPECT_EQ(live[id]->callback().get(), XQDatabasePeer::neutralCallback(*store).get()) << id;
    }
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "0");
  }
}

// A filter may keep the object it rejects: the object drops what was loaded for it, not the state
// every call reads, so it answers rather than crashes.
TEST_F(ConversationRowsTest, ConversationKeptByARejectingFilterStaysUsable) {
  storeLatest("bob", "m1");
  // Outlives the filter call and the load, so the object is still held after the store has
  // rejected it. The id and type must survive, while both latest messages are gone.
  std::shared_ptr<XQConversation> kept;
  const auto filter = [&](std::shared_ptr<XQConversation> each) {
    kept = each;
    return false;
  };
  EXPECT_TRUE(loadedIds(filter).empty());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->conversationId(), "bob");
  EXPECT_EQ(kept->conversationType(), XQConversation::CHAT);
  EXPECT_EQ(kept->unreadMessagesCount(), 0);
  EXPECT_EQ(kept->latestMessage(), nullptr);
  EXPECT_EQ(kept->conversationPrivate()->latestReceivedMessage(), nullptr);
}

// Both messages carry the same conversation id and differ only in the thread flag, which shows
// that the removal picks its table by the flag. The result is false even though the thread's
// message was deleted, so it cannot be used to tell whether anything was removed.
TEST_F(ConversationRowsTest, ThreadRemovalTakesItsMessagesAndReportsFalse) {
  auto message = textMessage("t1", "thread-1", 1);
  message->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(message, false));
  ASSERT_TRUE(store->insertMessage(textMessage("m1", "thread-1", 1), false));
  EXPECT_FALSE(store->removeConversation("thread-1", true, true));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM threadmessage"), "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "1");
}

TEST_F(ConversationRowsTest, RemovalWithoutMessagesDeletesOnlyTheRow) {
  storeLatest("bob", "m1");
  ASSERT_TRUE(store->removeConversation("bob", false, false));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "1");
  // An empty id is refused even when the messages are to go as well.
  EXPECT_FALSE(store->removeConversation("", true, false));
}

// Messages the store refuses to delete keep the conversation's row, and the removal reports
// failure: it can be made again, and no message is left without its conversation.
TEST_F(ConversationRowsTest, RefusedMessageDeletionKeepsTheRowAndReportsFalse) {
  storeLatest("bob", "m1");
  // The trigger makes SQLite abort a DELETE on the message table as soon as it meets a row, which
  // stands in for a failing deletion. Were the row of the conversation deleted first, the message
  // would be left behind without it.
  ASSERT_EQ(exec("CREATE TRIGGER refuse BEFORE DELETE ON message BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            SQLITE_DONE);
  EXPECT_FALSE(store->removeConversation("bob", true, false));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation WHERE id = 'bob'"), "1");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "1");
  // The same call succeeds once the trigger is gone, so the failed attempt left nothing behind
  // that blocks another one.
  ASSERT_EQ(exec("DROP TRIGGER refuse;"), SQLITE_DONE);
  EXPECT_TRUE(store->removeConversation("bob", true, false));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
}

TEST_F(ConversationRowsTest, ClearingMessagesTakesPinsFilesAndSilencesLiveMessages) {
  storeLatest("bob", "m1");
  // Bob has one message that is only stored and one that is also live; Carol's message, pin and
  // folder are there to show that the removal stays within one conversation.
  auto live = textMessage("m2", "bob", 2);
  ASSERT_TRUE(store->insertMessage(live, true));
  auto other = textMessage("m3", "carol", 2);
  ASSERT_TRUE(store->insertMessage(other, true));
  ASSERT_TRUE(store->pinMessage("m1", "bob", "alice", 1));
  ASSERT_TRUE(store->pinMessage("m3", "carol", "alice", 1));
  const std::string folder = pathUtil->userAttachmentsPathForConversation(kUser, "bob");
  std::ofstream(folder + "/picture.jpg") << "bytes";
  // Nothing is written into this folder, yet it is expected to exist at the end, so asking for the
  // path has to create it.
  const std::string carolsFolder = pathUtil->userAttachmentsPathForConversation(kUser, "carol");

  ASSERT_TRUE(store->removeConversation("bob", true, false));
  EXPECT_EQ(query(db(), "SELECT msgid FROM message"), (Rows{{"m3"}}));
  EXPECT_EQ(query(db(), "SELECT msgid FROM pinmessages"), (Rows{{"m3"}}));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(carolsFolder));
  EXPECT_EQ(live->callback(), XQDatabasePeer::neutralCallback(*store));
  EXPECT_NE(other->callback(), XQDatabasePeer::neutralCallback(*store));
  EXPECT_EQ(store->loadMessage("m3", false), other);
}

TEST_F(ConversationRowsTest, ClearingNeverRemovesFoldersOutsideTheConversation) {
  const std::string download = pathUtil->downloadPath();
  const std::string keep = pathUtil->userAttachmentsPathForConversation(kUser, "carol") + "/file";
  std::ofstream(keep) << "bytes";
  // Joined to a folder path, these ids would lead upwards: "carol/.." for instance goes back to
  // the folder that holds Carol's. Clearing must still report success for them, since their
  // messages are ordinary rows, while the file and the download folder stay.
  for (const char* id : {"..", ".", "../..", "carol/.."}) {
    ASSERT_TRUE(store->insertMessage(textMessage(std::string("m") + id, id, 1), false));
    EXPECT_TRUE(store->clearAllConversationMessages(id, false)) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(keep));
  EXPECT_TRUE(std::filesystem::exists(download));
}

TEST_F(ConversationRowsTest, ClosedStoreChangesNothing) {
  store->close();
  // Starts as true so that the check below proves the load itself set it to false. A caller can
  // then tell a load that could not run from a store without conversations.
  bool loaded = true;
  EXPECT_FALSE(store->insertConversation(conversation("bob")));
  EXPECT_FALSE(store->insertConversations({conversation("bob")}));
  EXPECT_FALSE(store->clearAllConversations());
  EXPECT_FALSE(store->updateLatestMsg("bob", nullptr));
  EXPECT_FALSE(store->loadConversationInfo(conversation("bob"), false));
  EXPECT_TRUE(store->loadAllConversationsFromDB(cache, loaded, nullptr, queue).empty());
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(store->clearAllConversationMessages("bob", false));
  EXPECT_FALSE(store->removePinnedMessagesByConversation("bob"));
  // With an empty id there is nothing to remove, so this succeeds even when closed, while the call
  // for "bob" just before it fails.
  EXPECT_TRUE(store->removePinnedMessagesByConversation(""));
}

}  // namespace
}  // namespace tenvik::test
