// Stored translations and pinned messages.
#include <gtest/gtest.h>

#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Each test starts with the plain store already open and its tables in place; a test about a
// closed store closes it itself.
class TranslationsTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // Builds a result with show set to true and times set to 1, so a test that needs other values
  // calls the constructor directly, in the order id, text, show, times, conversation.
  static std::shared_ptr<XQTranslateResult> translation(const std::string& msgId, const std::string& text,
                                                        const std::string& conversation = "bob") {
    return std::make_shared<XQTranslateResult>(msgId, text, true, 1, conversation);
  }
  // Reads the table by SQL rather than through the store, so a removal is checked without relying
  // on the store's own look-ups. The ids come in text order: "it's" sorts before "m2".
  std::vector<std::string> storedIds() {
    std::vector<std::string> result;
    for (const auto& row : query(db(), "SELECT msgId FROM translations ORDER BY msgId")) result.push_back(row[0]);
    return result;
  }
};

TEST_F(TranslationsTest, SecondTranslationOfAMessageReplacesTheFirst) {
  ASSERT_TRUE(store->updateTranslation(translation("m1", "hola")));
  ASSERT_TRUE(store->updateTranslation(std::make_shared<XQTranslateResult>("m1", "bonjour", false, 4, "carol")));
  // Comparing the whole result set also proves that there is one row: a second row for m1 would
  // fail here. Values are read as text, so show = false appears as "0".
  EXPECT_EQ(query(db(), "SELECT msgId, translationText, times, show, conversationId FROM translations"),
            (Rows{{"m1", "bonjour", "4", "0", "carol"}}));
  const auto loaded = store->getTranslateResultByMsgId("m1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->translationText, "bonjour");
  EXPECT_EQ(loaded->times, 4u);
  EXPECT_FALSE(loaded->show);
  EXPECT_EQ(loaded->conversationId, "carol");
  // Written in seconds, not milliseconds.
  EXPECT_LT(std::stoll(scalar(db(), "SELECT timestamp FROM translations")), 100000000000LL);
  // A null translation means nothing to write and counts as success.
  EXPECT_TRUE(store->updateTranslation(nullptr));
}

TEST_F(TranslationsTest, ListIsNewestFirstAndLimitedByTheCount) {
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(store->updateTranslation(translation(id, "t")));
  // Stored times are in whole seconds, so three quick writes can share one and leave the order
  // open. Setting them by hand to 10, 30 and 20 fixes the order as m2, m3, m1. The 101 is
  // SQLITE_DONE, the code of a statement that ran to its end.
  ASSERT_EQ(exec("UPDATE translations SET timestamp = 10 WHERE msgId = 'm1'"), 101);
  ASSERT_EQ(exec("UPDATE translations SET timestamp = 30 WHERE msgId = 'm2'"), 101);
  ASSERT_EQ(exec("UPDATE translations SET timestamp = 20 WHERE msgId = 'm3'"), 101);
  std::vector<std::string> newest;
  for (const auto& result : store->loadTranslateResults(2)) newest.push_back(result->msgId);
  EXPECT_EQ(newest, (std::vector<std::string>{"m2", "m3"}));
  // A count of 0 means no limit, not an empty list: the three rows come back.
  EXPECT_EQ(store->loadTranslateResults(0).size(), 3u);
}

TEST_F(TranslationsTest, MissingOrEmptyIdFindsNothing) {
  EXPECT_EQ(store->getTranslateResultByMsgId("nope"), nullptr);
  store->close();
  // On a closed store a look-up answers null, a write answers false and a listing is empty, so of
  // these three only the write tells the caller that the store was not available.
  EXPECT_EQ(store->getTranslateResultByMsgId(""), nullptr);
  EXPECT_FALSE(store->updateTranslation(translation("m1", "t")));
  EXPECT_TRUE(store->loadTranslateResults(0).empty());
}

TEST_F(TranslationsTest, RemovalByIdsDeletesExactlyThoseRows) {
  for (const char* id : {"m1", "m2", "m3", "m4", "it's"}) ASSERT_TRUE(store->updateTranslation(translation(id, "t")));
  // An empty list succeeds and deletes nothing; it must not turn into a DELETE without a
  // condition, which would take all five rows.
  EXPECT_TRUE(store->removeTranslationsByMsgId({}));
  EXPECT_EQ(storedIds().size(), 5u);
  ASSERT_TRUE(store->removeTranslationsByMsgId({"m1"}));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"it's", "m2", "m3", "m4"}));
  // An id holding a quote is a value like any other, never part of the statement.
  ASSERT_TRUE(store->removeTranslationsByMsgId({"m2", "it's", "x') OR ('1'='1"}));
  // The third id matches no row and does not make the call fail. Pasted between quotes it would
  // have made the condition true for every row, so m3 and m4 still being there shows that it was
  // compared as plain text.
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"m3", "m4"}));
}

TEST_F(TranslationsTest, RemovalOfALongListReachesEveryRow) {
  std::vector<std::string> idsToRemove;
  // Outside a transaction SQLite commits after each statement; one transaction round the 1200
  // writes keeps the setup quick. It is ended before the removal under test starts.
  exec("BEGIN TRANSACTION;");
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(store->updateTranslation(translation(id, "t")));
    // Leaves one id out in the middle, so 1199 are removed. A removal that emptied the table would
    // lose m600, and one that dropped a part of the list would leave more than m600.
    if (i != 600) idsToRemove.push_back(id);
  }
  exec("END TRANSACTION;");
  ASSERT_TRUE(store->removeTranslationsByMsgId(idsToRemove));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"m600"}));
}

// A long list goes in several statements, all or none: when the store refuses one of them (as a
// full disk refuses a write) every row stays, as it would after one refused statement.
TEST_F(TranslationsTest, RemovalOfALongListThatTheStoreRefusesDeletesNothing) {
  std::vector<std::string> ids;
  exec("BEGIN TRANSACTION;");
  for (int i = 0; i < 1200; ++i) {
    ids.push_back("m" + std::to_string(i));
    ASSERT_TRUE(store->updateTranslation(translation(ids.back(), "t")));
  }
  exec("END TRANSACTION;");
  // The last id of the list is deleted by the last statement, after the others ran.
  ASSERT_EQ(exec("CREATE TRIGGER refuse_last BEFORE DELETE ON translations WHEN old.msgId = 'm1199' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            SQLITE_DONE);
  EXPECT_FALSE(store->removeTranslationsByMsgId(ids));
  EXPECT_EQ(storedIds().size(), 1200u);
}

TEST_F(TranslationsTest, RemovalByConversationAndOfAll) {
  ASSERT_TRUE(store->updateTranslation(translation("m1", "t", "bob")));
  ASSERT_TRUE(store->updateTranslation(translation("m2", "t", "carol")));
  ASSERT_TRUE(store->removeTranslationsByConversationId("bob"));
  // Only bob's row goes; m2 belongs to carol and stays until everything is removed.
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"m2"}));
  ASSERT_TRUE(store->removeAllTranslations());
  EXPECT_TRUE(storedIds().empty());
}

class PinnedMessagesTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // Reads the pin table directly, with each value as text, so a pin time of 100 is compared as
  // "100".
  Rows pins() { return query(db(), "SELECT msgid, conversation, operator, time FROM pinmessages ORDER BY msgid"); }
};

TEST_F(PinnedMessagesTest, PinningAgainReplacesTheRow) {
  ASSERT_TRUE(store->pinMessage("m1", "bob", "alice", 100));
  // The message id alone identifies a pin: another conversation, operator and time for m1
  // overwrite the row instead of adding a second one.
  ASSERT_TRUE(store->pinMessage("m1", "carol", "dave", 200));
  EXPECT_EQ(pins(), (Rows{{"m1", "carol", "dave", "200"}}));
  ASSERT_TRUE(store->unpinMessage("m1"));
  EXPECT_TRUE(pins().empty());
  // Unpinning a message that has no pin is a success, so callers need not check first.
  EXPECT_TRUE(store->unpinMessage("m1"));
}

TEST_F(PinnedMessagesTest, PinnedListHoldsStoredMessagesWithTheirPinRecords) {
  auto stored = textMessage("m1", "bob", 100);
  ASSERT_TRUE(store->insertMessage(stored, true));
  ASSERT_TRUE(store->pinMessage("m1", "bob", "carol", 1234));
  // This pin has no stored message behind it, so it must be left out of the list.
  ASSERT_TRUE(store->pinMessage("gone", "bob", "carol", 1235));
  XQVector<std::shared_ptr<XQMessage>> list;
  // An entry left from earlier use shows that the call replaces the list's content instead of
  // appending to it.
  list.push_back(textMessage("stale", "bob", 1));
  ASSERT_TRUE(store->getConversationPinnedMessages("bob", list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], stored);  // the live object
  // The three variables start with values other than the expected ones, so the checks pass only if
  // pinnedInfo() has written each of them.
  bool pinned = false;
  std::string operatorId;
  int64_t time = 0;
  list[0]->pinnedInfo(pinned, operatorId, time);
  EXPECT_TRUE(pinned);
  EXPECT_EQ(operatorId, "carol");
  EXPECT_EQ(time, 1234);
  // The pin of a message that is not stored stays in the table.
  EXPECT_EQ(pins().size(), 2u);

  // A conversation without pins is a success with an empty list; the entry left by the previous
  // call is cleared.
  ASSERT_TRUE(store->getConversationPinnedMessages("nobody", list));
  EXPECT_TRUE(list.empty());
}

TEST_F(PinnedMessagesTest, ReplacingTheListLeavesExactlyTheGivenPins) {
  ASSERT_TRUE(store->pinMessage("old", "bob", "carol", 1));
  // A pin in another conversation, which the replacement for bob must not touch.
  ASSERT_TRUE(store->pinMessage("other", "zoe", "carol", 1));
  auto first = textMessage("m1", "bob", 100);
  first->setPinnedInfo(true, "dave", 10);
  auto second = textMessage("m2", "bob", 200);  // carries no pin record
  ASSERT_TRUE(store->replacePinnedMessages({first, nullptr, second}, "bob"));
  // The null entry is skipped, and a message without a pin record is still pinned, with an empty
  // operator and time 0. Bob's old pin is gone while zoe's stays.
  EXPECT_EQ(pins(), (Rows{{"m1", "bob", "dave", "10"}, {"m2", "bob", "", "0"}, {"other", "zoe", "carol", "1"}}));
  // An empty list answers false and yet clears bob's pins, so false does not mean here that the
  // table is unchanged.
  EXPECT_FALSE(store->replacePinnedMessages({}, "bob"));
  EXPECT_EQ(pins(), (Rows{{"other", "zoe", "carol", "1"}}));
}

TEST_F(PinnedMessagesTest, ClosedStoreWritesNoPins) {
  store->close();
  XQVector<std::shared_ptr<XQMessage>> list;
  list.push_back(textMessage("kept", "bob", 1));
  EXPECT_FALSE(store->pinMessage("m1", "bob", "carol", 1));
  EXPECT_FALSE(store->unpinMessage("m1"));
  EXPECT_FALSE(store->getConversationPinnedMessages("bob", list));
  // On a closed store the caller's list keeps its content, unlike the open store that finds no
  // pins and empties it.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(store->replacePinnedMessages({textMessage("m1", "bob", 1)}, "bob"));
}

}  // namespace
}  // namespace tenvik::test
