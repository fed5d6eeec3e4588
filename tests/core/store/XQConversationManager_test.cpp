// The conversation manager: one cached object per conversation, made on demand, the list loaded
// once, sorted, updated and removed, with the listener told of list changes.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "foundation/XQError.h"
#include "src/store/XQConversationManager.h"
#include "src/store/XQConversationPrivate.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

class RecordingListener : public XQConversationManagerListener {
 public:
  void onUpdateConversationList(const std::vector<std::shared_ptr<XQConversation>>& conversations) override {
    ++calls;
    last.clear();
    for (const auto& conversation : conversations) last.push_back(conversation->conversationId());
  }
  int calls = 0;
  std::vector<std::string> last;
};

void drain(const std::shared_ptr<XQTaskQueue>& queue) {
  std::promise<void> done;
  queue->addTask([&] { done.set_value(); });
  done.get_future().wait();
}

class ConversationManagerTest : public StoreTest {
 protected:
  void SetUp() override {
    openPlain();
    manager = std::make_unique<XQConversationManager>(&listener, store);
  }
  void TearDown() override { manager.reset(); }

  std::shared_ptr<XQConversation> create(const std::string& id, bool insertToDB = true, bool isThread = false) {
    return manager->conversationWithType(id, XQConversation::CHAT, true, insertToDB, isThread);
  }
  // A stored conversation |id| whose latest message is |messageId| at server time |time|.
  void storeConversation(const std::string& id, const std::string& messageId, long long time) {
    auto conversation = store->createConversation(id, XQConversation::CHAT, "");
    ASSERT_TRUE(store->insertConversation(conversation));
    ASSERT_TRUE(store->insertMessage(textMessage(messageId, id, time), false));
    ASSERT_TRUE(store->updateLatestMsg(id, store->loadMessage(messageId, false)));
  }
  std::vector<std::string> listed(bool sort) {
    std::vector<std::string> result;
    for (const auto& conversation : manager->getConversations(sort)) result.push_back(conversation->conversationId());
    return result;
  }

  RecordingListener listener;
  std::unique_ptr<XQConversationManager> manager;
};

TEST_F(ConversationManagerTest, EmptyIdGivesNoConversation) {
  EXPECT_EQ(create(""), nullptr);
  EXPECT_EQ(create("", true, true), nullptr);
  EXPECT_EQ(manager->conversationWithType("bob", XQConversation::CHAT, false, true, false), nullptr);
}

TEST_F(ConversationManagerTest, OneObjectPerIdWhateverTheLetterCase) {
  auto first = create("Bob");
  auto second = create("BOB");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->conversationId(), "bob");
  EXPECT_EQ(first->conversationPrivate()->taskQueue(), manager->taskQueue());
  EXPECT_EQ(query(db(), "SELECT id FROM conversation"), (Rows{{"bob"}}));
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), first);
}

TEST_F(ConversationManagerTest, WithoutStoringEveryCallMakesAnotherObject) {
  auto first = create("bob", false);
  auto second = create("bob", false);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), nullptr);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
}

TEST_F(ConversationManagerTest, NewConversationIsAnnouncedOnlyOnceTheListIsLoaded) {
  options->autoLoadConversations = false;
  create("bob");
  EXPECT_EQ(listener.calls, 0);
  EXPECT_FALSE(manager->isDbLoaded());
  manager->setDbLoaded(true);
  create("carol");
  EXPECT_EQ(listener.calls, 1);
  EXPECT_EQ(listener.last, (std::vector<std::string>{"bob", "carol"}));
  create("carol");
  EXPECT_EQ(listener.calls, 1);
}

TEST_F(ConversationManagerTest, FirstLookUpLoadsTheListWhenAutomaticLoadingIsOn) {
  storeConversation("bob", "m1", 100);
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT)->latestMessage()->msgId(), "m1");
  EXPECT_TRUE(manager->isDbLoaded());
  // Without a logged-in user nothing is loaded.
  auto other = std::make_unique<XQConversationManager>(nullptr, store);
  configManager->loginInfo().loginUser().clear();
  EXPECT_TRUE(other->getConversations(false).empty());
  EXPECT_FALSE(other->isDbLoaded());
}

TEST_F(ConversationManagerTest, ThreadConversationsStayOutOfTheStoreAndTheList) {
  manager->setDbLoaded(true);
  auto thread = create("t1", true, true);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->isThread());
  EXPECT_EQ(create("T1", false, true), thread);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
  EXPECT_TRUE(manager->getConversations(false).empty());
  EXPECT_EQ(manager->getExistConversation("t1", XQConversation::CHAT), thread);
  manager->removeConversation("t1", false, true);
  EXPECT_EQ(listener.calls, 0);
  EXPECT_EQ(manager->getExistConversation("t1", XQConversation::CHAT), nullptr);
}

// A thread conversation has no row: its unread count and latest message live in the cached
// object alone, so a load of the list that empties the cache keeps it.
TEST_F(ConversationManagerTest, ListLoadsKeepTheCachedThreadConversations) {
  struct Case {
    const char* threadId;
    std::function<void(XQConversationManager&)> load;
  } cases[] = {
      {"t1", [](XQConversationManager& m) { m.conversationWithType("bob", XQConversation::CHAT, true, true, false); }},
      {"t2", [](XQConversationManager& m) { m.loadAllConversationsFromDBByFilter(nullptr, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threadId);
    manager = std::make_unique<XQConversationManager>(&listener, store);
    auto thread = create(c.threadId, false, true);
    ASSERT_NE(thread, nullptr);
    auto message = textMessage(std::string("m-") + c.threadId, c.threadId, 100);
    message->setIsThread(true);
    ASSERT_TRUE(thread->insertMessage(message));
    c.load(*manager);
    EXPECT_TRUE(manager->isDbLoaded());
    EXPECT_EQ(create(c.threadId, false, true), thread);
    EXPECT_EQ(thread->unreadMessagesCount(), 1);
  }
  // A logout still forgets them.
  manager->clearCachedConversations();
  EXPECT_EQ(manager->getExistConversation("t2", XQConversation::CHAT), nullptr);
}

TEST_F(ConversationManagerTest, RemovalTellsTheListenerOnlyWhenTheListChanged) {
  manager->setDbLoaded(true);
  storeConversation("uncached", "m1", 1);
  manager->removeConversation("uncached", true, false);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "0");
  EXPECT_EQ(listener.calls, 0);
  auto bob = create("bob");
  listener.calls = 0;
  manager->removeConversation("bob", false, false);
  EXPECT_EQ(listener.calls, 1);
  EXPECT_TRUE(listener.last.empty());
  manager->removeConversations({nullptr, store->createConversation("nobody", XQConversation::CHAT, "")}, false);
  EXPECT_EQ(listener.calls, 2);
  manager->removeConversations({}, false);
  EXPECT_EQ(listener.calls, 2);
}

TEST_F(ConversationManagerTest, RemovalFindsTheConversationWhateverTheLetterCase) {
  manager->setDbLoaded(true);
  auto bob = create("bob");
  ASSERT_TRUE(store->insertMessage(textMessage("m1", "bob", 1), false));
  EXPECT_TRUE(manager->removeConversation("BoB", true, false));
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), nullptr);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "0");
  EXPECT_NE(create("bob"), bob);
}

TEST_F(ConversationManagerTest, SortedListHasPinnedFirstThenNewestFirstThenEmpty) {
  options->loadEmptyConversations = true;
  storeConversation("old", "m1", 100);
  storeConversation("new", "m2", 300);
  storeConversation("pinned-old", "m3", 50);
  storeConversation("pinned-new", "m4", 200);
  ASSERT_TRUE(store->insertConversation(store->createConversation("empty", XQConversation::CHAT, "")));
  ASSERT_TRUE(store->insertConversation(store->createConversation("pinned-empty", XQConversation::CHAT, "")));
  ASSERT_EQ(exec("UPDATE conversation SET istop = 1 WHERE id LIKE 'pinned%'"), 101);
  EXPECT_EQ(listed(true),
            (std::vector<std::string>{"pinned-new", "pinned-old", "pinned-empty", "new", "old", "empty"}));
  EXPECT_EQ(listed(false),
            (std::vector<std::string>{"empty", "new", "old", "pinned-empty", "pinned-new", "pinned-old"}));
}

TEST_F(ConversationManagerTest, SortFollowsTheOrderingOption) {
  storeConversation("a", "m1", 100);
  storeConversation("b", "m2", 200);
  ASSERT_EQ(exec("UPDATE message SET msgtime = 5000 WHERE msgid = 'm1'"), 101);
  EXPECT_EQ(listed(true), (std::vector<std::string>{"b", "a"}));
  options->sortMessageByServerTime = false;
  EXPECT_EQ(listed(true), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConversationManagerTest, ReleasingKeepsTheListLoadedClearingLoadsItAgain) {
  storeConversation("bob", "m1", 1);
  EXPECT_EQ(listed(false), (std::vector<std::string>{"bob"}));
  manager->releaseCachedConversations();
  EXPECT_TRUE(listed(false).empty());
  manager->clearCachedConversations();
  EXPECT_EQ(listed(false), (std::vector<std::string>{"bob"}));
}

TEST_F(ConversationManagerTest, InsertOrUpdateWritesMarkAndPinOfACachedConversation) {
  auto cached = create("bob");
  auto replacement = store->createConversation("bob", XQConversation::GROUPCHAT, "new-ext");
  replacement->setMarkValue(4);
  replacement->setPin(true);
  replacement->setPinnedTime(10);
  ASSERT_TRUE(manager->insertOrUpdateConversation(replacement));
  EXPECT_EQ(query(db(), "SELECT type, ext, mark, istop, topupdatetime FROM conversation"),
            (Rows{{"0", "", "4", "1", "10"}}));
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), replacement);
  // An older pin change is refused and the cache keeps its object.
  auto stale = store->createConversation("bob", XQConversation::CHAT, "");
  EXPECT_FALSE(manager->insertOrUpdateConversation(stale));
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), replacement);

  auto fresh = store->createConversation("carol", XQConversation::CHAT, "");
  ASSERT_TRUE(manager->insertOrUpdateConversation(fresh));
  EXPECT_EQ(manager->getExistConversation("carol", XQConversation::CHAT), fresh);
  auto thread = store->createConversation("t1", XQConversation::CHAT, "");
  thread->setIsThread(true);
  EXPECT_FALSE(manager->insertOrUpdateConversation(thread));
  EXPECT_FALSE(manager->insertOrUpdateConversation(nullptr));
}

TEST_F(ConversationManagerTest, RemindTypeIsStoredAndGivenToTheCachedConversation) {
  auto bob = create("bob");
  manager->updateConversation("bob", 2);
  EXPECT_EQ(bob->remindType(), 2u);
  EXPECT_EQ(scalar(db(), "SELECT remindType FROM ConversationNoDisturbInfo WHERE conversationId = 'bob'"), "2");
}

// The service and other devices may name a conversation in another letter case: the remind type
// still reaches the conversation, now and when it is read from the store again.
TEST_F(ConversationManagerTest, RemindTypeReachesTheConversationWhateverTheLetterCase) {
  storeConversation("bob", "m1", 1);
  auto bob = manager->getExistConversation("bob", XQConversation::CHAT);
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(manager->updateConversation("BoB", 2));
  EXPECT_EQ(bob->remindType(), 2u);
  EXPECT_EQ(query(db(), "SELECT conversationId, remindType FROM ConversationNoDisturbInfo"), (Rows{{"bob", "2"}}));
  manager->clearCachedConversations();
  const auto loaded = manager->getConversations(false);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->remindType(), 2u);
  // Leaving a group forgets its row by the id as the group names it.
  EXPECT_TRUE(store->removeConversationNoDisturbInfo("BOB"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM ConversationNoDisturbInfo"), "0");
}

TEST_F(ConversationManagerTest, ARemindTypeTheStoreRefusesIsReported) {
  auto bob = create("bob");
  ASSERT_NE(bob, nullptr);
  ASSERT_EQ(exec("CREATE TRIGGER refused BEFORE INSERT ON ConversationNoDisturbInfo BEGIN SELECT RAISE(ABORT, 'disk full'); "
                 "END"),
            101);
  EXPECT_FALSE(manager->updateConversation("bob", 2));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM ConversationNoDisturbInfo"), "0");
  // The cached conversation shows what its row holds.
  EXPECT_EQ(bob->remindType(), 0u);
}

TEST_F(ConversationManagerTest, MarkingAllReadResetsCountsAndMarksRowsOnTheQueue) {
  auto bob = create("bob");
  ASSERT_TRUE(bob->insertMessage(textMessage("m1", "bob", 1)));
  ASSERT_EQ(bob->unreadMessagesCount(), 1);
  XQError error;
  manager->markAllConversationsAsRead(error, false);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(bob->unreadMessagesCount(), 0);
  drain(manager->taskQueue());
  EXPECT_EQ(scalar(db(), "SELECT isread FROM message"), "1");
  EXPECT_EQ(scalar(db(), "SELECT unreadcount FROM conversation"), "0");
}

// Writes still queued when the caches are cleared (at logout) were already reported done to their
// callers: they reach the store before the queue is emptied, also behind a write that is held up.
TEST_F(ConversationManagerTest, ClearingRunsTheWritesAlreadyQueuedFirst) {
  auto bob = create("bob");
  ASSERT_TRUE(bob->insertMessage(textMessage("m1", "bob", 1)));
  ASSERT_TRUE(bob->insertMessage(textMessage("m2", "bob", 2)));
  const auto queue = manager->taskQueue();
  drain(queue);
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(queue->addTask([&holding, released] {
    holding.set_value();
    released.wait_for(std::chrono::seconds(30));
  }));
  holding.get_future().wait();
  EXPECT_TRUE(bob->setExtField("A"));
  EXPECT_TRUE(bob->setExtField("B"));
  EXPECT_TRUE(bob->markMessageAsRead("m1", true));
  XQError error;
  manager->markAllConversationsAsRead(error, false);
  ASSERT_EQ(error.mErrorCode, 0);
  XQTaskQueue::XQTaskQueueThread* worker = queue->getThread();
  ASSERT_NE(worker, nullptr);
  const size_t queued = worker->taskCount();
  std::thread logout([&] { manager->clearCachedConversations(); });
  // The held write goes on once the clearing waits behind the queue (or after a long while, if it
  // never does).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (worker->taskCount() <= queued && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.set_value();
  logout.join();
  EXPECT_EQ(scalar(db(), "SELECT ext FROM conversation WHERE id = 'bob'"), "B");
  EXPECT_EQ(scalar(db(), "SELECT unreadcount FROM conversation WHERE id = 'bob'"), "0");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message WHERE isread = 0"), "0");
  EXPECT_FALSE(manager->isDbLoaded());
}

TEST_F(ConversationManagerTest, MarkingAllReadWithAStoreErrorLeavesCountsAlone) {
  auto bob = create("bob");
  ASSERT_TRUE(bob->insertMessage(textMessage("m1", "bob", 1)));
  ASSERT_EQ(exec("DROP TABLE conversation"), 101);
  XQError error;
  manager->markAllConversationsAsRead(error, false);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_EQ(bob->unreadMessagesCount(), 1);
  drain(manager->taskQueue());
  EXPECT_EQ(scalar(db(), "SELECT isread FROM message"), "0");
}

// A conversation whose row the store refused (a full disk) gets the row with the first messages it
// stores; their unread count is kept in memory and in the row, whichever road wrote the row.
TEST_F(ConversationManagerTest, RowRefusedAtCreationKeepsTheUnreadCountOfItsFirstMessages) {
  enum class Road { OneAtATime, ReceivedBatch, RowWrittenMeanwhile };
  for (const Road road : {Road::OneAtATime, Road::ReceivedBatch, Road::RowWrittenMeanwhile}) {
    SCOPED_TRACE(static_cast<int>(road));
    manager->clearCachedConversations();
    ASSERT_EQ(exec("DELETE FROM conversation"), 101);
    ASSERT_EQ(exec("DELETE FROM message"), 101);
    ASSERT_EQ(exec("CREATE TRIGGER refused BEFORE INSERT ON conversation BEGIN SELECT RAISE(ABORT, 'disk full'); "
                   "END"),
              101);
    auto bob = create("bob");
    ASSERT_TRUE(bob);
    ASSERT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");
    ASSERT_EQ(exec("DROP TRIGGER refused"), 101);

    // A first message the store refuses leaves neither a row nor a count behind.
    ASSERT_EQ(exec("CREATE TRIGGER refused BEFORE INSERT ON message BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
              101);
    EXPECT_FALSE(bob->insertMessage(textMessage("m0", "bob", 50)));
    ASSERT_EQ(exec("DROP TRIGGER refused"), 101);
    EXPECT_EQ(bob->unreadMessagesCount(), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM conversation"), "0");

    if (road == Road::RowWrittenMeanwhile) {
      ASSERT_TRUE(store->insertConversation(store->createConversation("bob", XQConversation::CHAT, "")));
    }
    if (road == Road::ReceivedBatch) {
      ASSERT_TRUE(bob->conversationPrivate()->storeReceivedMessages(
          {textMessage("m1", "bob", 100), textMessage("m2", "bob", 200)}));
    } else {
      ASSERT_TRUE(bob->insertMessage(textMessage("m1", "bob", 100)));
      ASSERT_TRUE(bob->insertMessage(textMessage("m2", "bob", 200)));
    }
    EXPECT_EQ(bob->unreadMessagesCount(), 2);
    EXPECT_EQ(scalar(db(), "SELECT unreadcount FROM conversation WHERE id = 'bob'"), "2");
    manager->clearCachedConversations();
    auto reloaded = manager->conversationWithType("bob", XQConversation::CHAT, true, false, false);
    EXPECT_NE(reloaded, bob);
    EXPECT_EQ(reloaded->unreadMessagesCount(), 2);
  }
}

// Threads asking at once for the same new conversation all get the one object the cache holds.
TEST_F(ConversationManagerTest, ConcurrentCreationHandsOutTheCachedObject) {
  constexpr int kThreads = 4;
  constexpr int kIds = 40;
  manager->setDbLoaded(true);
  std::vector<std::vector<std::shared_ptr<XQConversation>>> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        start.arrive_and_wait();
        got[t].push_back(create("c" + std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kIds; ++i) {
    const auto cached = manager->getExistConversation("c" + std::to_string(i), XQConversation::CHAT);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t][i], cached) << "id " << i << " thread " << t;
  }
}

// Loads, look-ups and conversation writes running on several threads at once finish: the
// cache, the store and the conversations take their locks in one order.
TEST_F(ConversationManagerTest, LoadsAndConversationWritesRunTogether) {
  for (int i = 0; i < 10; ++i) storeConversation("c" + std::to_string(i), "m" + std::to_string(i), i);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      manager->loadAllConversationsFromDB([](std::shared_ptr<XQConversation> each) {
        return each->latestMessage() != nullptr;
      }, false);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      manager->clearCachedConversations();
      manager->getConversations(true);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      auto conversation = manager->conversationWithType("c" + std::to_string(round % 10), XQConversation::CHAT,
                                                        true, true, false);
      conversation->insertMessage(textMessage("n" + std::to_string(round), conversation->conversationId(), 1000));
      conversation->conversationPrivate()->reload();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "30");
}

struct ConversationDisk {
  FailingVfs disk;
};

// The store's connections open on a disk that can fill up. Statistics stay off, so no background
// open races the end.
class ConversationManagerFullDiskTest : public ConversationDisk, public ConversationManagerTest {
 protected:
  ConversationManagerFullDiskTest() { options->enableStatistics = false; }
};

// A cached conversation whose marks the store refuses keeps its row as the cache shows it, pin
// included, also when the disk has room again by the time a pin would be written.
TEST_F(ConversationManagerFullDiskTest, RefusedMarksLeaveThePinOfTheRowAsTheCacheShowsIt) {
  auto cached = create("bob");
  ASSERT_TRUE(cached);
  const Rows before = query(db(), "SELECT mark, istop, topupdatetime FROM conversation");
  auto replacement = store->createConversation("bob", XQConversation::CHAT, "");
  replacement->setMarkValue(4);
  replacement->setPin(true);
  replacement->setPinnedTime(10);
  // Full for the marks; room again from the first statement that writes a pin.
  sqlite3* handle = db().handle();
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* disk, void*, void* sql) {
        if (std::strstr(static_cast<const char*>(sql), "istop") != nullptr) static_cast<FailingVfs*>(disk)->heal();
        return 0;
      },
      &disk);
  disk.failAfter(0);
  bool refused = false;
  EXPECT_FALSE(manager->insertOrUpdateConversation(replacement, &refused));
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  disk.heal();
  EXPECT_TRUE(refused);
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), cached);
  EXPECT_EQ(query(db(), "SELECT mark, istop, topupdatetime FROM conversation"), before);

  // With room on the disk both are written and the cache takes the object.
  ASSERT_TRUE(manager->insertOrUpdateConversation(replacement));
  EXPECT_EQ(query(db(), "SELECT mark, istop, topupdatetime FROM conversation"), (Rows{{"4", "1", "10"}}));
  EXPECT_EQ(manager->getExistConversation("bob", XQConversation::CHAT), replacement);
}

}  // namespace
}  // namespace tenvik::test
