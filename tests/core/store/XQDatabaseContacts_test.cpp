// The contact list, the block list, and the reset of the main content tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

using Names = std::vector<std::string>;

// Takes its list by value, so the caller's own list keeps its order. It serves the checks on lists
// whose order the store is not held to.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

class ContactsTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }

  // Only builds the object and writes nothing. Left out, the remark is an empty string, which is
  // why such a contact shows up below as {"b", ""}.
  static std::shared_ptr<XQContact> contact(const std::string& name, const std::string& remark = "") {
    return std::make_shared<XQContact>(name, remark);
  }
  // Reads the table by SQL instead of through the store's loaders, so a loader's filtering cannot
  // hide what was really written. The ORDER BY fixes the row order for comparison.
  Rows contactRows() { return query(db(), "SELECT username, remark FROM contact ORDER BY username"); }
};

TEST_F(ContactsTest, BlockListHoldsEachNonEmptyNameOnce) {
  store->saveBlackList(XQVector<std::string>({"a", "", "b"}));
  EXPECT_EQ(sorted(store->getBlackList()), (Names{"a", "b"}));
  // A save replaces the whole list instead of adding to it: "b" from the first save is gone, and
  // the repeated "a" leaves one entry.
  store->saveBlackList(XQVector<std::string>({"a", "a"}));
  EXPECT_EQ(store->getBlackList(), (Names{"a"}));
  store->addToBlackList("a");
  store->addToBlackList("c");
  store->addToBlackList("");
  EXPECT_EQ(sorted(store->getBlackList()), (Names{"a", "c"}));
  store->removeFromBlackList("absent");
  store->removeFromBlackList("a");
  EXPECT_EQ(store->getBlackList(), (Names{"c"}));
  ASSERT_TRUE(store->clearBlackList());
  EXPECT_TRUE(store->getBlackList().empty());
}

TEST_F(ContactsTest, ContactByNameKeepsARemarkAndContactRecordReplacesIt) {
  ASSERT_TRUE(store->saveContact(contact("bob", "Bobby")));
  // Saving by bare name only makes sure that a row exists, so "Bobby" survives it. Saving a
  // contact record overwrites the row, hence "Robert" afterwards.
  store->saveContact(std::string("bob"));
  EXPECT_EQ(contactRows(), (Rows{{"bob", "Bobby"}}));
  ASSERT_TRUE(store->saveContact(contact("bob", "Robert")));
  EXPECT_EQ(contactRows(), (Rows{{"bob", "Robert"}}));
  store->saveContact(std::string("carol"));
  EXPECT_EQ(contactRows(), (Rows{{"bob", "Robert"}, {"carol", ""}}));
  // The typed empty pointer selects the overload for contact records, which refuses it.
  EXPECT_FALSE(store->saveContact(std::shared_ptr<XQContact>()));
  store->deleteContact("bob");
  EXPECT_EQ(store->loadContacts(), (Names{"carol"}));
}

TEST_F(ContactsTest, ContactListGoesInOneTransactionPassingOverDuplicates) {
  store->saveContactList(XQVector<std::string>({"a", "", "b", "a"}));
  EXPECT_EQ(sorted(store->loadContacts()), (Names{"a", "b"}));
  ASSERT_TRUE(store->clearAllContacts());
  EXPECT_TRUE(store->loadContacts().empty());
}

TEST_F(ContactsTest, SavingContactsStopsAtTheFirstDuplicate) {
  // The null entry is passed over, as "b" after it is stored. The second "a" ends the run: "c" is
  // never written, and the two rows already stored stay, so false does not mean that nothing was
  // saved.
  std::vector<std::shared_ptr<XQContact>> list = {contact("a", "A"), nullptr, contact("b"), contact("a"),
                                                  contact("c")};
  EXPECT_FALSE(store->saveContacts(list));
  EXPECT_EQ(contactRows(), (Rows{{"a", "A"}, {"b", ""}}));
  std::vector<std::shared_ptr<XQContact>> none;
  EXPECT_TRUE(store->saveContacts(none));
}

TEST_F(ContactsTest, ContactLookUpIsExactAndSkipsEmptyNames) {
  ASSERT_TRUE(store->saveContact(contact("Bob", "remark")));
  // 101 is SQLite's SQLITE_DONE. The nameless row goes in by SQL so that it really exists: both
  // the lookup of an empty name and the full list must pass over it.
  ASSERT_EQ(exec("INSERT INTO contact (username, remark) VALUES ('', 'nameless')"), 101);
  std::string exact = "Bob";
  std::string other = "bob";
  std::string empty;
  const auto found = store->getContact(exact);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getRemark(), "remark");
  EXPECT_EQ(store->getContact(other), nullptr);
  EXPECT_EQ(store->getContact(empty), nullptr);
  const auto all = store->getAllContacts();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->getUsername(), "Bob");
}

TEST_F(ContactsTest, ClosedStoreKeepsNoContacts) {
  store->close();
  std::vector<std::shared_ptr<XQContact>> list = {contact("a")};
  std::string name = "a";
  // These two calls are not checked by a result of their own; the empty lists read afterwards show
  // that nothing was kept.
  store->saveContact(std::string("a"));
  store->addToBlackList("a");
  EXPECT_TRUE(store->getBlackList().empty());
  EXPECT_TRUE(store->loadContacts().empty());
  EXPECT_FALSE(store->clearBlackList());
  // A whole list put in place with no store is not stored: the caller must not take it as kept.
  EXPECT_FALSE(store->replaceBlackList({"a"}));
  EXPECT_FALSE(store->replaceAllContacts(list));
  EXPECT_FALSE(store->clearAllContacts());
  EXPECT_EQ(store->getContact(name), nullptr);
  EXPECT_TRUE(store->getAllContacts().empty());
  EXPECT_TRUE(store->saveContacts(list));
  EXPECT_FALSE(store->saveRosterVersion("v"));
  store->resetDB();
}

TEST_F(ContactsTest, ResetEmptiesTheContentTablesAndKeepsTheOthers) {
  ASSERT_TRUE(store->saveToken(kUser, "tok", 1));
  ASSERT_TRUE(store->insertMessage(textMessage("m1", "bob", 1), false));
  // The thread flag sends this message to the threadmessage table, so the two messages land on
  // opposite sides of the reset.
  auto threadMessage = textMessage("t1", "thread", 1);
  threadMessage->setIsThread(true);
  ASSERT_TRUE(store->insertMessage(threadMessage, false));
  ASSERT_TRUE(store->insertConversation(store->createConversation("bob", XQConversation::CHAT, "")));
  ASSERT_TRUE(store->saveContact(contact("bob")));
  store->addToBlackList("eve");
  ASSERT_TRUE(store->insertGroup(std::make_shared<XQGroup>("g1")));
  ASSERT_TRUE(store->insertChatroom(std::make_shared<XQChatroom>("r1")));
  ASSERT_TRUE(store->updateTranslation(std::make_shared<XQTranslateResult>("m1", "t", true, 1, "bob")));
  ASSERT_TRUE(store->pinMessage("m1", "bob", "alice", 1));
  ASSERT_EQ(exec("CREATE TABLE roster (name TEXT)"), 101);

  store->resetDB();
  // A count of "0" also shows that the table still exists after the reset, since counting a
  // missing one would fail. The quotes around group are needed because it is an SQL keyword.
  for (const char* table : {"message", "conversation", "contact", "blacklist", "'group'", "chatroom"}) {
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  for (const char* table : {"profile", "threadmessage", "translations", "pinmessages"}) {
    EXPECT_EQ(scalar(db(), std::string("SELECT count(*) FROM ") + table), "1") << table;
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_master WHERE name = 'roster'"), "0");
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), "15");
}

TEST_F(ContactsTest, KeywordSearchAfterAResetFindsNewMessagesAndNotDroppedOnes) {
  // Both texts hold the searched word and both times lie before 1000, so only the reset can keep
  // "old" out of the result.
  ASSERT_TRUE(store->insertMessage(textMessage("old", "bob", 1, "hello before"), false));
  store->resetDB();
  ASSERT_TRUE(store->insertMessage(textMessage("new", "bob", 2, "hello after"), false));
  EXPECT_EQ(ids(store->loadMoreConversationMessages("bob", 1000LL, std::string("hello"), 10, "", XQConversation::UP,
                                                    false)),
            (Names{"new"}));
}

}  // namespace
}  // namespace tenvik::test
