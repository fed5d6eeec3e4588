// The translation manager over a real local store: translations stored, read back, listed and
// removed, and every operation's answer while no user store is open.
#include "src/store/XQTranslateManager.h"

#include <gtest/gtest.h>

#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// The tests hold the manager through its interface, so they use only what its callers can reach.
class TranslateManagerTest : public StoreTest {
 protected:
  void SetUp() override {
    openPlain();
    manager = std::make_shared<XQTranslateManager>(store);
  }
  static std::shared_ptr<XQTranslateResult> translation(const std::string& msgId, const std::string& text,
                                                        const std::string& conversation) {
    // Show is true and times is 2 for each result built here.
    return std::make_shared<XQTranslateResult>(msgId, text, true, 2, conversation);
  }
  // Keeps the order in which the manager lists the results, newest first, so the tests can check
  // order and limit together.
  std::vector<std::string> listedIds(unsigned int count) {
    std::vector<std::string> ids;
    for (const auto& result : manager->loadTranslateResults(count)) ids.push_back(result->msgId);
    return ids;
  }

  std::shared_ptr<XQTranslateManagerInterface> manager;
};

TEST_F(TranslateManagerTest, StoredTranslationReadsBackAndASecondWriteReplacesIt) {
  ASSERT_TRUE(manager->updateTranslation(translation("m1", "hola", "bob")));
  auto loaded = manager->getTranslateResultByMsgId("m1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->translationText, "hola");
  EXPECT_TRUE(loaded->show);
  EXPECT_EQ(loaded->times, 2u);
  EXPECT_EQ(loaded->conversationId, "bob");

  // Each field besides the id differs from the first write, so a field that was not replaced would
  // show up below.
  ASSERT_TRUE(manager->updateTranslation(std::make_shared<XQTranslateResult>("m1", "salut", false, 5, "carol")));
  loaded = manager->getTranslateResultByMsgId("m1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->translationText, "salut");
  EXPECT_FALSE(loaded->show);
  EXPECT_EQ(loaded->times, 5u);
  EXPECT_EQ(loaded->conversationId, "carol");
  // Count 0 lists everything, and finding one entry shows that the second write added no row.
  EXPECT_EQ(manager->loadTranslateResults(0).size(), 1u);
  EXPECT_EQ(manager->getTranslateResultByMsgId("m2"), nullptr);
}

TEST_F(TranslateManagerTest, ListIsNewestFirstUpToTheCount) {
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(manager->updateTranslation(translation(id, "t", "bob")));
  // Stored times are whole seconds, and quick writes can share one; setting 10, 30 and 20 by hand
  // makes the order certain: m2, m3, m1.
  ASSERT_EQ(exec("UPDATE translations SET timestamp = 10 WHERE msgId = 'm1'"), 101);
  ASSERT_EQ(exec("UPDATE translations SET timestamp = 30 WHERE msgId = 'm2'"), 101);
  ASSERT_EQ(exec("UPDATE translations SET timestamp = 20 WHERE msgId = 'm3'"), 101);
  EXPECT_EQ(listedIds(2), (std::vector<std::string>{"m2", "m3"}));
  // A count above the number of rows returns the three there are.
  EXPECT_EQ(listedIds(5), (std::vector<std::string>{"m2", "m3", "m1"}));
  EXPECT_EQ(listedIds(0).size(), 3u);
}

TEST_F(TranslateManagerTest, RemovalsTakeExactlyTheirRows) {
  for (const auto& [id, conversation] : std::vector<std::pair<std::string, std::string>>{
           {"m1", "bob"}, {"m2", "bob"}, {"m3", "carol"}, {"m4", "carol"}, {"it's", "dave"}}) {
    ASSERT_TRUE(manager->updateTranslation(translation(id, "t", conversation)));
  }
  // An empty list is a success that deletes nothing.
  EXPECT_TRUE(manager->removeTranslationsByMsgId({}));
  EXPECT_EQ(listedIds(0).size(), 5u);
  // The unknown id does not make the call fail. Of the five rows m2, m3 and m4 are left; removing
  // carol's conversation then takes m3 and m4, which leaves m2.
  EXPECT_TRUE(manager->removeTranslationsByMsgId({"m1", "it's", "unknown"}));
  EXPECT_EQ(manager->getTranslateResultByMsgId("it's"), nullptr);
  EXPECT_TRUE(manager->removeTranslationsByConversationId("carol"));
  EXPECT_EQ(listedIds(0), (std::vector<std::string>{"m2"}));
  EXPECT_TRUE(manager->removeAllTranslations());
  EXPECT_TRUE(listedIds(0).empty());
}

TEST_F(TranslateManagerTest, WithoutAnOpenStoreEveryOperationFailsButTheEmptyOnes) {
  // Stored while the store is open, so the null look-up of m1 below comes from the missing store
  // and not from a missing row.
  ASSERT_TRUE(manager->updateTranslation(translation("m1", "t", "bob")));
  store->close();
  // A manager without any store must give the same answers as one whose store has been closed, so
  // both go through the same checks.
  XQTranslateManager withoutStore(nullptr);
  XQTranslateManagerInterface* const subjects[] = {manager.get(), &withoutStore};
  for (XQTranslateManagerInterface* subject : subjects) {
    EXPECT_FALSE(subject->updateTranslation(translation("m2", "t", "bob")));
    // A null translation, like the empty id list below, asks for no work and so succeeds even
    // without a store. Removals that name something to delete answer false.
    EXPECT_TRUE(subject->updateTranslation(nullptr));
    EXPECT_EQ(subject->getTranslateResultByMsgId("m1"), nullptr);
    EXPECT_TRUE(subject->loadTranslateResults(0).empty());
    EXPECT_TRUE(subject->removeTranslationsByMsgId({}));
    EXPECT_FALSE(subject->removeTranslationsByMsgId({"m1"}));
    EXPECT_FALSE(subject->removeTranslationsByConversationId("bob"));
    EXPECT_FALSE(subject->removeAllTranslations());
  }
}

}  // namespace
}  // namespace tenvik::test
