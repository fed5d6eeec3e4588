// The store shared by several threads, as the managers share it: writes, pages, cache upkeep and
// profile reads running at once leave every row and every live object consistent.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

class ConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override { openPlain(); }
};

TEST_F(ConcurrencyTest, ThreadsWritingAndPagingAtOnceKeepEveryRow) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 5;
  constexpr int kBatchSize = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string conversation = "c" + std::to_string(t);
      XQDatabase::MessageList kept;
      for (int b = 0; b < kBatches; ++b) {
        XQDatabase::MessageList batch;
        for (int i = 0; i < kBatchSize; ++i) {
          const int n = b * kBatchSize + i;
          batch.push_back(textMessage(conversation + "-" + std::to_string(n), conversation, 1000 + n));
        }
        if (!store->insertMessages(batch, true)) ++failures;
        kept.insert(kept.end(), batch.begin(), batch.end());
        const auto page = store->loadMoreConversationMessages(conversation, "", 5, XQConversation::UP, false);
        if (page.size() != 5 || page.back() != kept.back()) ++failures;
        kept.back()->setIsRead(true);
        if (!store->updateMessage(kept.back(), XQDatabase::UPDATE_READ)) ++failures;
        store->removeMessageFromCache("", 0, 0);
        if (store->getMessagesCount() < (b + 1) * kBatchSize) ++failures;
        if (!store->saveToken(kUser, "tok-" + std::to_string(t), b)) ++failures;
        std::string token;
        long long savedAt = 0;
        if (!store->getToken(kUser, token, savedAt)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store->getMessagesCount(), kThreads * kBatches * kBatchSize);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message WHERE isread = 1"), std::to_string(kThreads * kBatches));
}

// A reader on another thread that finds a row after its commit but before its message became
// live gets the writer's object, not a second one; the writer's object stays the live one.
TEST_F(ConcurrencyTest, RowReadBetweenCommitAndRegistrationIsTheWritersMessage) {
  struct Case {
    const char* name;
    bool batch;  // stored by insertMessages (else insertMessage)
    bool page;   // read by a page (else by its id)
  };
  const Case cases[] = {{"single, by id", false, false}, {"single, in a page", false, true},
                        {"batch, by id", true, false}, {"batch, in a page", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conversation = "race" + std::to_string(n);
    const std::string id = conversation + "-m";
    auto message = textMessage(id, conversation, 1000 + n++);
    std::shared_ptr<XQMessage> readMeanwhile;
    XQDatabasePeer::setAfterCommitHook(*store, [&] {
      if (readMeanwhile) return;
      readMeanwhile = std::async(std::launch::async, [&]() -> std::shared_ptr<XQMessage> {
                        if (!c.page) return store->loadMessage(id, false);
                        const auto page = store->loadMoreConversationMessages(conversation, "", 5, XQConversation::UP, false);
                        return page.empty() ? nullptr : page.back();
                      }).get();
    });
    ASSERT_TRUE(c.batch ? store->insertMessages({message}, true) : store->insertMessage(message, true));
    XQDatabasePeer::setAfterCommitHook(*store, nullptr);
    EXPECT_EQ(readMeanwhile, message);
    EXPECT_EQ(store->loadMessage(id, false), message);
  }
}

}  // namespace
}  // namespace tenvik::test
