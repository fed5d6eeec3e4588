// Keyword searches over stored messages: by text and custom event, by content or extension
// attributes, and of custom messages by event and extension values.
#include <gtest/gtest.h>

#include <functional>

#include "src/message/XQMessageEncoder.h"
#include "src/store/XQDatabaseConstants.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

using Direction = XQConversation::XQMessageSearchDirection;

class SearchesTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  std::shared_ptr<XQMessage> store_(std::shared_ptr<XQMessage> message) {
    EXPECT_TRUE(store->insertMessage(message, false));
    return message;
  }
  std::shared_ptr<XQMessage> text(const std::string& id, const std::string& words, long long time,
                                  const std::string& conversation = "bob") {
    return store_(textMessage(id, conversation, time, words));
  }
  std::shared_ptr<XQMessage> custom(const std::string& id, const std::string& event,
                                    std::vector<std::pair<std::string, std::string>> exts, long long time) {
    auto body = std::make_shared<XQCustomMessageBody>(event);
    body->setExts(XQCustomMessageBody::Exts(exts));
    auto message = textMessage(id, "bob", time);
    message->resetBodies({body});
    return store_(message);
  }
  std::shared_ptr<XQMessage> image(const std::string& id, long long time) {
    auto message = textMessage(id, "bob", time);
    message->resetBodies({bodyOfType(XQMessageBody::IMAGE)});
    return message;
  }

  std::vector<std::string> byKeyword(const std::string& keyword, const std::string& conversation = "bob",
                                     const std::string& sender = "", int count = 20, long long time = -1,
                                     Direction direction = XQConversation::UP) {
    return ids(store->loadMoreConversationMessages(conversation, time, keyword, count, sender, direction, false));
  }
  std::vector<std::string> inScope(const std::string& keyword, XQConversation::XQMessageSearchScope scope,
                                   const std::string& sender = "") {
    return ids(store->loadMoreConversationMessages("bob", -1, keyword, 20, sender, XQConversation::UP, scope, false));
  }
  std::vector<std::string> customs(const std::string& keyword, const std::string& sender = "",
                                   const std::string& conversation = "bob") {
    return ids(
        store->loadMoreConversationCustomMessages(conversation, -1, keyword, 20, sender, XQConversation::UP, false));
  }
};

using Ids = std::vector<std::string>;

TEST_F(SearchesTest, KeywordMatchesTextAndCustomEventsIgnoringAsciiCase) {
  text("t1", "Meet at NOON", 1);
  text("t2", "nothing here", 2);
  custom("c1", "noon-event", {}, 3);
  store_(image("i1", 4))->setAttribute<std::string>("note", "noon");
  EXPECT_EQ(byKeyword("noon"), (Ids{"t1", "c1"}));
  // Letters outside ASCII match only exactly.
  text("u1", "ÄRGER", 5);
  EXPECT_EQ(byKeyword("ärger"), Ids{});
  EXPECT_EQ(byKeyword("ÄRGER"), (Ids{"u1"}));
}

// "%", "_" and the escape character in a keyword or sender stand for themselves on every search
// road; before they were escaped a "%" matched every message.
TEST_F(SearchesTest, WildcardCharactersInKeywordsAndSendersMatchOnlyThemselves) {
  text("t1", "abc", 1);
  text("t2", "axc", 2);
  text("t3", "50% off a_c", 3);
  text("t4", "back\\slash", 4);
  custom("c1", "event", {}, 5);
  custom("c2", "sale_day", {{"cut", "10%"}}, 6);
  auto fromOdd = textMessage("s1", "bob", 7, "from odd");
  fromOdd->setFrom("a_b");
  store_(fromOdd);
  auto fromPlain = textMessage("s2", "bob", 8, "from plain");
  fromPlain->setFrom("axb");
  store_(fromPlain);
  struct Case {
    std::function<Ids()> search;
    Ids expected;
    const char* what;
  };
  const Case cases[] = {
      // The keyword search looks at what follows c2's event too: its extension value "10%".
      {[&] { return byKeyword("%"); }, (Ids{"t3", "c2"}), "keyword %"},
      {[&] { return byKeyword("a_c"); }, Ids{"t3"}, "keyword a_c"},
      {[&] { return inScope("k\\s", XQConversation::CONTENT); }, Ids{"t4"}, "keyword with the escape character"},
      {[&] { return byKeyword("_"); }, Ids{"t3", "c2"}, "keyword _ (text and custom event)"},
      {[&] { return byKeyword("", "bob", "a_b"); }, Ids{"s1"}, "sender a_b in the text"},
      {[&] { return byKeyword("", "bob", "%"); }, Ids{}, "sender %"},
      {[&] { return inScope("%", XQConversation::CONTENT); }, Ids{"t3"}, "content scope %"},
      {[&] { return inScope("_", XQConversation::ALL); }, Ids{"t3", "c2"}, "all scopes _"},
      {[&] { return customs("%"); }, Ids{"c2"}, "custom extension value %"},
      {[&] { return customs("_"); }, Ids{"c2"}, "custom event _"},
      {[&] { return customs("", "%"); }, Ids{}, "custom sender %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.search(), c.expected) << c.what;
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", -1LL, XQMessageBody::TEXT, 20, "a_b", XQConversation::UP,
                                                    false)),
            Ids{"s1"});
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", -1LL, XQMessageBody::TEXT, 20, "%", XQConversation::UP,
                                                    false)),
            Ids{});
}

// The keyword search looks at what follows the text's key in the stored message text (the event's
// key for a custom message): the text and, after it, an edit record and the message's extension
// attributes; a text message's keyword needs a quote somewhere after it. What stands before the
// key (sender, receiver, body kind) is not looked at, nor any other kind of message. Both time
// columns: the table of searchable parts and the message rows give the same.
TEST_F(SearchesTest, KeywordMatchesWhatFollowsTheTextKeyAttributesAndEditRecordsIncluded) {
  auto edited = text("e1", "typo hree", 1);
  auto body = std::dynamic_pointer_cast<XQTextMessageBody>(edited->bodies().front());
  ASSERT_NE(body, nullptr);
  body->setText("typo here (fixed)");
  body->setOperatorId("alice");
  body->setOperationCount(1);
  body->setOperationTime(1700000000000);
  ASSERT_TRUE(store->updateMessage(edited));
  auto tagged = textMessage("t1", "bob", 2, "plain words");
  tagged->setAttribute<std::string>("tag", "secretword");
  store_(tagged);
  custom("c1", "ping", {{"who", "secretword"}}, 3);
  auto taggedImage = image("i1", 4);
  taggedImage->setAttribute<std::string>("tag", "secretword");
  store_(taggedImage);
  struct Case {
    const char* keyword;
    Ids expected;
  };
  const Case cases[] = {
      {"(FIXED)", Ids{"e1"}},
      {"hree", Ids{}},
      {"alice", Ids{"e1"}},  // the edit's operator; the receiver stands before the key
      {"edit_time", Ids{"e1"}},
      {"secretword", Ids{"t1", "c1"}},  // extension attributes of a text and of a custom message
      {"ping", Ids{"c1"}},
      {"bob", Ids{}},
      {"txt", Ids{}},
      {"}]}", Ids{"c1"}},  // at the end of a text message no quote follows
      {"\"", Ids{"e1", "t1", "c1"}},
  };
  for (const bool byServerTime : {true, false}) {
    options->sortMessageByServerTime = byServerTime;
    for (const Case& c : cases) {
      EXPECT_EQ(byKeyword(c.keyword), c.expected) << c.keyword << (byServerTime ? " by server time" : " by local time");
    }
  }
  EXPECT_EQ(inScope("secretword", XQConversation::EXT), (Ids{"t1", "i1"}));
  EXPECT_EQ(customs("secretword"), (Ids{"c1"}));
}

// A file whose table of searchable parts is of the older form (the text alone, kept by triggers on
// the content column) gets it made again from its rows when it is opened: its history is found as
// on the message rows, and new rows join it.
TEST_F(SearchesTest, AnOlderTableOfSearchableTextsIsMadeAgainWhenTheFileIsOpened) {
  for (const char* statement :
       {"DROP TRIGGER messagetext_insert", "DROP TRIGGER messagetext_update", "DROP TRIGGER messagetext_delete",
        "DROP TABLE messagetext",
        "CREATE TABLE messagetext (conversation TEXT NOT NULL, servertime INT8 NOT NULL, msgid TEXT NOT NULL, "
        "text TEXT, PRIMARY KEY (conversation, servertime, msgid)) WITHOUT ROWID",
        "CREATE TRIGGER messagetext_insert AFTER INSERT ON message WHEN new.bodytype IN (0,7) BEGIN INSERT OR "
        "REPLACE INTO messagetext VALUES (new.conversation, ifnull(new.servertime,0), new.msgid, new.content); END",
        "CREATE TRIGGER messagetext_update AFTER UPDATE OF msgid, conversation, servertime, bodytype, content ON "
        "message BEGIN DELETE FROM messagetext WHERE conversation=old.conversation AND "
        "servertime=ifnull(old.servertime,0) AND msgid=old.msgid; INSERT OR REPLACE INTO messagetext SELECT "
        "new.conversation, ifnull(new.servertime,0), new.msgid, new.content WHERE new.bodytype IN (0,7); END",
        "CREATE TRIGGER messagetext_delete AFTER DELETE ON message BEGIN DELETE FROM messagetext WHERE "
        "conversation=old.conversation AND servertime=ifnull(old.servertime,0) AND msgid=old.msgid; END"}) {
    ASSERT_EQ(exec(statement), 101) << statement;
  }
  auto tagged = textMessage("t1", "bob", 1, "plain words");
  tagged->setAttribute<std::string>("tag", "secretword");
  store_(tagged);
  custom("c1", "ping", {{"who", "secretword"}}, 2);
  ASSERT_EQ(scalar(db(), "SELECT text FROM messagetext WHERE msgid='t1'"), "plain words");
  store->close();
  openPlain();
  EXPECT_EQ(scalar(db(), "SELECT bodytype || ' ' || text FROM messagetext WHERE msgid='t1'"),
            "0 plain words\"}],\"ext\":[{\"tag\":\"secretword\"}]}");
  EXPECT_EQ(byKeyword("secretword"), (Ids{"t1", "c1"}));
  text("t2", "secretword", 3);
  EXPECT_EQ(byKeyword("secretword", "bob", "", 2), (Ids{"c1", "t2"}));
}

// The searchable texts follow every change of the rows: an id or time changed, a row removed
// (it takes no place in a page), a text written by a release without the table's triggers.
TEST_F(SearchesTest, SearchableTextsFollowTheRowsAndAreRebuiltWhenATriggerIsMissing) {
  text("t1", "alpha", 1);
  text("t2", "alpha", 2);
  text("t3", "alpha", 3);
  ASSERT_TRUE(store->updateMessageId("t2", "t2b", false));
  ASSERT_TRUE(store->removeMessage("t3", false));
  EXPECT_EQ(byKeyword("alpha", "bob", "", 2), (Ids{"t1", "t2b"}));
  ASSERT_EQ(exec("DROP TRIGGER messagetext_insert"), 101);
  text("t4", "alpha", 4);
  store->close();
  openPlain();
  EXPECT_EQ(byKeyword("alpha"), (Ids{"t1", "t2b", "t4"}));
  text("t5", "alpha", 5);
  EXPECT_EQ(byKeyword("alpha", "bob", "", 2), (Ids{"t4", "t5"}));
  // A text longer than the table keeps is matched on its row.
  text("t6", std::string(MESSAGE_TEXT_MAX_LENGTH, 'q') + "alpha", 6);
  EXPECT_EQ(scalar(db(), "SELECT text IS NULL FROM messagetext WHERE msgid='t6'"), "1");
  EXPECT_EQ(byKeyword("qalpha", "bob", "", 2), (Ids{"t6"}));
}

TEST_F(SearchesTest, EmptyKeywordPagesEveryKind) {
  text("t1", "a", 1);
  store_(image("i1", 2));
  custom("c1", "e", {}, 3);
  EXPECT_EQ(byKeyword(""), (Ids{"t1", "i1", "c1"}));
}

TEST_F(SearchesTest, KeywordSearchNarrowsBySenderConversationAndTime) {
  text("t1", "hi", 10);
  auto fromCarol = textMessage("t2", "bob", 20, "hi");
  fromCarol->setFrom("Carol");
  store_(fromCarol);
  text("t3", "hi", 30, "dave");
  text("t4", "hi", 40);
  // The JSON sender pattern ignores ASCII case.
  EXPECT_EQ(byKeyword("hi", "bob", "carol"), (Ids{"t2"}));
  EXPECT_EQ(byKeyword("hi", ""), (Ids{"t1", "t2", "t3", "t4"}));
  EXPECT_EQ(byKeyword("hi", "bob", "", 20, 30), (Ids{"t1", "t2"}));
  EXPECT_EQ(byKeyword("hi", "bob", "", 2, 10, XQConversation::DOWN), (Ids{"t2", "t4"}));
  EXPECT_EQ(byKeyword("", "", "carol"), (Ids{"t2"}));
}

TEST_F(SearchesTest, CountAndTimeAreNormalised) {
  text("t1", "hi", 10);
  text("t2", "hi", 20);
  EXPECT_EQ(byKeyword("hi", "bob", "", -5), (Ids{"t2"}));
  EXPECT_EQ(byKeyword("hi", "bob", "", 0), Ids{});
  EXPECT_EQ(byKeyword("hi", "bob", "", 20, -1, XQConversation::DOWN), (Ids{"t1", "t2"}));
  EXPECT_EQ(ids(store->loadMoreConversationCustomMessages("bob", -1, "", -1, "", XQConversation::UP, false)), Ids{});
}

TEST_F(SearchesTest, ScopeSearchMatchesContentExtensionOrBoth) {
  auto inContent = textMessage("t1", "bob", 1, "find me");
  store_(inContent);
  auto inExt = image("i1", 2);
  inExt->setAttribute<std::string>("label", "find me too");
  store_(inExt);
  text("t2", "other", 3);
  EXPECT_EQ(inScope("find", XQConversation::CONTENT), (Ids{"t1"}));
  EXPECT_EQ(inScope("find", XQConversation::EXT), (Ids{"i1"}));
  EXPECT_EQ(inScope("find", XQConversation::ALL), (Ids{"t1", "i1"}));
  EXPECT_EQ(inScope("find", static_cast<XQConversation::XQMessageSearchScope>(3)), (Ids{"t1", "i1", "t2"}));
}

TEST_F(SearchesTest, ScopeSearchMatchesTheSenderExactly) {
  auto fromCarol = textMessage("t1", "bob", 1, "hi");
  fromCarol->setFrom("Carol");
  store_(fromCarol);
  EXPECT_EQ(inScope("hi", XQConversation::CONTENT, "Carol"), (Ids{"t1"}));
  EXPECT_EQ(inScope("hi", XQConversation::CONTENT, "carol"), Ids{});
  EXPECT_EQ(inScope("hi", XQConversation::CONTENT, "C%"), Ids{});
}

TEST_F(SearchesTest, CustomSearchLooksAtEventsAndExtensionValuesOnly) {
  text("t1", "party", 1);
  custom("c1", "party-invite", {{"where", "home"}}, 2);
  custom("c2", "other", {{"where", "party hall"}}, 3);
  custom("c3", "nothing", {{"k", "v"}}, 4);
  EXPECT_EQ(customs("party"), (Ids{"c1", "c2"}));
  EXPECT_EQ(customs(""), (Ids{"c1", "c2", "c3"}));
  EXPECT_EQ(customs("party", "", ""), (Ids{"c1", "c2"}));
  EXPECT_EQ(customs("party", "nobody"), Ids{});
}

// A text long enough to be written into its row in place reads back whole and is found by
// every search road like a short one; a second insert of its id leaves the row as it was.
TEST_F(SearchesTest, LongTextIsStoredAndFoundLikeAShortOne) {
  const std::string words = std::string(3 << 20, 'a') + " needle " + std::string(1 << 10, 'b');
  text("long", words, 1);
  text("short", "needle in a haystack", 2);
  EXPECT_EQ(byKeyword("needle"), (Ids{"long", "short"}));
  EXPECT_EQ(inScope("needle", XQConversation::CONTENT), (Ids{"long", "short"}));
  EXPECT_EQ(inScope("bbb", XQConversation::CONTENT), (Ids{"long"}));
  store->clearMessageCache();
  auto loaded = store->loadMessage("long", false);
  ASSERT_NE(loaded, nullptr);
  auto body = std::dynamic_pointer_cast<XQTextMessageBody>(loaded->bodies().front());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), words);
  EXPECT_EQ(scalar(db(), "SELECT content = CAST(? AS BLOB) FROM message WHERE msgid='long'", {words}), "1");

  auto again = textMessage("long", "bob", 1, std::string(2 << 20, 'z'));
  EXPECT_TRUE(store->insertMessage(again, false));
  EXPECT_EQ(scalar(db(), "SELECT length(content) FROM message WHERE msgid='long'"), std::to_string(words.size()));
}

TEST_F(SearchesTest, SearchesOfAClosedStoreFindNothing) {
  text("t1", "hi", 1);
  store->close();
  EXPECT_EQ(byKeyword("hi"), Ids{});
  EXPECT_EQ(inScope("hi", XQConversation::ALL), Ids{});
  EXPECT_EQ(customs("hi"), Ids{});
}

}  // namespace
}  // namespace tenvik::test
