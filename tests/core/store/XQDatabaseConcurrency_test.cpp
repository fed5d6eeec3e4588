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
#include <utility>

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
        store->removeMessageFromCache("", 0, 0, false);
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
    // The read starts while the writer holds the store lock, and reads once it may.
    std::future<std::shared_ptr<XQMessage>> readMeanwhile;
    XQDatabasePeer::setAfterCommitHook(*store, [&] {
      if (readMeanwhile.valid()) return;
      readMeanwhile = std::async(std::launch::async, [&]() -> std::shared_ptr<XQMessage> {
        if (!c.page) return store->loadMessage(id, false);
        const auto page = store->loadMoreConversationMessages(conversation, "", 5, XQConversation::UP, false);
        return page.empty() ? nullptr : page.back();
      });
    });
    ASSERT_TRUE(c.batch ? store->insertMessages({message}, true) : store->insertMessage(message, true));
    XQDatabasePeer::setAfterCommitHook(*store, nullptr);
    ASSERT_TRUE(readMeanwhile.valid());
    EXPECT_EQ(readMeanwhile.get(), message);
    EXPECT_EQ(store->loadMessage(id, false), message);
  }
}

// A configuration whose check of replaced contents, made while a stored message holding that
// flag is decoded, runs a hook once: a point in the middle of a page.
class DecodeHookedConfig : public XQConfigManager {
 public:
  using XQConfigManager::XQConfigManager;
  bool useReplacedMessageContents() const override {
    if (std::function<void()> run = std::exchange(hook, nullptr)) run();
    return XQConfigManager::useReplacedMessageContents();
  }
  mutable std::function<void()> hook;
};

class PageBesideAWriterTest : public StoreTest {
 protected:
  void SetUp() override {
    hooked = std::make_shared<DecodeHookedConfig>(nullptr, pathUtil, nullptr);
    hooked->updateChatConfigs(options);
    hooked->loginInfo().loginUser() = kUser;
    configManager = hooked;
    store->setConfigManager(configManager);
    openPlain();
  }

  std::shared_ptr<DecodeHookedConfig> hooked;
};

// A write made on another thread while a page decodes its rows never leaves the page's live
// messages in the rows' earlier state: the first row of the page (the oldest) starts the write
// and waits for it, at most a few seconds, before the page goes on.
TEST_F(PageBesideAWriterTest, WriteStartedDuringAPageReachesTheMessagesItHandsOut) {
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"all messages marked read", [&] { return store->markConversationAllMessagesAsRead("bob", true, false); }},
      {"newest message removed", [&] { return store->removeMessage("m20", false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec("DELETE FROM message"), 101);
    {
      XQDatabase::MessageList messages;
      auto first = textMessage("m0", "bob", 1000);
      first->setContentReplaced(true);
      messages.push_back(first);
      for (int i = 1; i <= 20; ++i) messages.push_back(textMessage("m" + std::to_string(i), "bob", 1000 + i));
      ASSERT_TRUE(store->insertMessages(messages, true));
    }
    std::future<bool> written;
    hooked->hook = [&] {
      written = std::async(std::launch::async, c.write);
      written.wait_for(std::chrono::seconds(2));
    };
    auto page = store->loadMoreConversationMessages("bob", "", 50, XQConversation::DOWN, false);
    ASSERT_TRUE(written.valid()) << "the page decoded no row holding the flag";
    ASSERT_TRUE(written.get());
    for (const auto& message : page) {
      SCOPED_TRACE(message->msgId());
      const std::string row = scalar(db(), "SELECT isread FROM message WHERE msgid = ?", {message->msgId()});
      if (row == "<none>") {
        EXPECT_EQ(store->loadMessage(message->msgId(), false), nullptr);
        EXPECT_FALSE(store->isMessageAlreadyExist(message->msgId(), false));
        continue;
      }
      EXPECT_EQ(store->loadMessage(message->msgId(), false), message);
      EXPECT_EQ(message->isRead() ? "1" : "0", row);
      // A whole-row rewrite from the live message keeps the row as it is.
      ASSERT_TRUE(store->updateMessage(message));
      EXPECT_EQ(scalar(db(), "SELECT isread FROM message WHERE msgid = ?", {message->msgId()}), row);
    }
  }
}

}  // namespace
}  // namespace tenvik::test
