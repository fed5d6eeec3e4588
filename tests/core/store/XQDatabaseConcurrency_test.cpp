// The store shared by several threads, as the managers share it: writes, pages, cache upkeep and
// profile reads running at once leave every row and every live object consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "src/message/XQCombineMessageBody.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/core/support/ConfigTestSupport.h"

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

// The configuration looks its first token up in the store while the store, under its own lock,
// asks the configuration for the login (to remove a combined message's folder): both go on to
// the end, neither waits on the other for good.
TEST_F(ConcurrencyTest, TokenLookupsAndRemovalsOfCombinedMessagesAtOnceBothEnd) {
  configManager->setLogin(kUser, "pw", false);
  configManager->setDatabase(store);
  configManager->saveToken("stored");
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  const auto end = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    ++ended;
    changed.notify_all();
  };
  std::atomic<bool> removing{true};
  std::atomic<int> wrongTokens{0};
  std::thread remover([&] {
    for (int round = 0; round < 30; ++round) {
      for (int i = 0; i < 20; ++i) {
        auto message = textMessage("m" + std::to_string(round) + "-" + std::to_string(i), "bob", 100);
        message->resetBodies({std::make_shared<XQCombineMessageBody>()});
        store->insertMessage(message, false);
      }
      store->removeMessagesBeforeTimestamp(101, false);
    }
    removing = false;
    end();
  });
  std::thread looker([&] {
    while (removing) {
      XQConfigManagerPeer::setToken(*configManager, "", -1);  // as not yet looked up
      if (configManager->token(false, nullptr) != "stored") ++wrongTokens;
    }
    end();
  });
  std::unique_lock<std::mutex> waiting(mutex);
  if (!changed.wait_for(waiting, std::chrono::seconds(120), [&] { return ended == 2; })) {
    // The two threads wait on each other: nothing joins them, so the run ends here.
    std::fprintf(stderr, "the token lookup and the removal wait on each other\n");
    std::abort();
  }
  waiting.unlock();
  remover.join();
  looker.join();
  EXPECT_EQ(wrongTokens, 0);
  EXPECT_EQ(store->getMessagesCount(), 0);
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
