// The message statistics manager and the collector: rows of sent and received messages with
// their wire, attachment and thumbnail sizes, look-ups, and the removal of old rows after login.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "foundation/XQTimeUtil.h"
#include "foundation/XQTimer.h"
#include "src/store/XQMessageCollect.h"
#include "src/session/XQSessionManager.h"
#include "src/store/XQStatisticsManager.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {

class XQStatisticsManagerPeer {
 public:
  // Call it before onInit(), which starts the timer with this delay.
  static void setCleanupDelay(XQStatisticsManager& manager, std::chrono::milliseconds delay) {
    manager.mCleanupDelay = delay;
  }
  static bool cleanupPending(XQStatisticsManager& manager) { return manager.mTimer->running(); }
  // Keeps the statistics queue busy, as a slow earlier write would, until |released|.
  static void hold(XQStatisticsManager& manager, std::shared_future<void> released) {
    // The future is captured by value, so the task can go on waiting after this call has returned.
    manager.mTaskQueue->addTask([released] { released.wait(); });
  }
  // Waits until the row writes queued so far have run.
  static void drain(XQStatisticsManager& manager) {
    std::promise<void> done;
    // The marker runs behind the writes queued before it; a write added after this call is not
    // waited for.
    manager.mTaskQueue->addTask([&] { done.set_value(); });
    done.get_future().wait();
  }
};

namespace {

// Tells when the cleanup has run.
class ObservedManager : public XQStatisticsManager {
 public:
  using XQStatisticsManager::XQStatisticsManager;
  // The rows are deleted first and the promise is set afterwards, so a test that waits on it finds
  // the deletion done. A promise takes one value only: a second cleanup on the same manager would
  // throw.
  bool removeMessageStatisticsBeforeTimestamp(long long timestamp) override {
    const bool removed = XQStatisticsManager::removeMessageStatisticsBeforeTimestamp(timestamp);
    cleanedUpTo.set_value(timestamp);
    return removed;
  }
  std::promise<long long> cleanedUpTo;
};

class StatisticsManagerTest : public StoreTest {
 protected:
  void SetUp() override {
    // Must be set before openPlain(), as opening the store also opens the statistics database when
    // the option is on.
    options->enableStatistics = true;
    openPlain();
    std::promise<void> opened;
    // The statistics database is opened by a task on the store's queue. A marker task behind it
    // tells when that has run, so the tests start with both databases open.
    XQDatabasePeer::taskQueue(*store)->addTask([&] { opened.set_value(); });
    opened.get_future().wait();
    manager = std::make_unique<ObservedManager>(store, configManager);
  }
  void TearDown() override {
    manager.reset();
    // The collector outlives the test: it must not keep this test's options.
    collector->setConfigManager(nullptr);
  }

  void drain() { XQStatisticsManagerPeer::drain(*manager); }
  // A sent message whose frame of |frameBytes| bytes was written under |localId| and which the
  // server acknowledged as |serverId|.
  std::shared_ptr<XQMessage> sent(const std::string& localId, const std::string& serverId, size_t frameBytes,
                                  std::shared_ptr<XQMessageBody> body = nullptr) {
    // The order matters: a frame size is ignored for an id that has no entry, so the entry is made
    // first with 0. The frame's length is then set, and the entry moves from the local to the
    // server id. With 57 bytes, "local-1" ends at 0 and "server-1" at 57.
    collector->insertMessage(localId, 0);
    collector->setMsgSize(localId, std::string(frameBytes, 'x'), true);
    collector->updateSendMsgId(localId, serverId);
    return sentMessage(serverId, "bob", 1000, body);
  }
  // Unlike a sent frame, received data needs no entry beforehand: its length creates one. With
  // |metaBytes| 0 nothing is recorded, which gives a message without a size.
  std::shared_ptr<XQMessage> received(const std::string& id, size_t metaBytes,
                                      std::shared_ptr<XQMessageBody> body = nullptr) {
    auto message = textMessage(id, "bob", 2000);
    // Replaces the text body that textMessage() put in, so the message holds just the given one.
    if (body) message->resetBodies({body});
    if (metaBytes > 0) collector->setMsgSize(id, std::string(metaBytes, 'm'), false);
    return message;
  }
  // Only the length matters. The stream is a temporary that closes at the end of its statement, so
  // the full size is on disk before the path is returned.
  std::string makeFile(const std::string& name, size_t bytes) {
    const std::string path = work + "/" + name;
    std::ofstream(path) << std::string(bytes, 'f');
    return path;
  }

  // One object for the whole process, not made anew for each test.
  XQMessageCollect* collector = XQMessageCollect::get_instance();
  std::unique_ptr<ObservedManager> manager;
};

TEST_F(StatisticsManagerTest, SentTextMessageGetsOneRowUnderTheServerId) {
  auto message = sent("local-1", "server-1", 57);
  // The size has moved to the server id, so the local id answers 0 like an unknown one.
  EXPECT_EQ(collector->getMsgSize("local-1"), 0);
  manager->saveSendMsgStatistics(message);
  // Saving only queues the row; without the drain the look-up could come before the write.
  drain();
  const auto row = manager->findMessageStatistics("server-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->msgDirection(), 0);
  EXPECT_EQ(row->msgType(), 0);
  EXPECT_EQ(row->msgSize(), 57);
  EXPECT_EQ(row->attachmentSize(), 0);
  EXPECT_EQ(row->thumbnailSize(), 0);
  EXPECT_EQ(row->timestamp(), 1000);
  EXPECT_EQ(row->to(), "bob");
  // Saving takes the entry out of the collector, which would otherwise grow with each message.
  EXPECT_EQ(collector->getMsgSize("server-1"), 0);
}

TEST_F(StatisticsManagerTest, OnlyAFrameOfAKnownMessageSetsItsSize) {
  // No insertMessage() came before, so this frame belongs to no known message and its length is
  // dropped.
  collector->setMsgSize("other-meta", "frame", true);
  EXPECT_EQ(collector->getMsgSize("other-meta"), 0);
  collector->setMsgSize("received", "", false);
  EXPECT_EQ(collector->getMsgSize("received"), 0);
  // An id without a collected size moves nothing, its upload marks included.
  collector->updateAttachmentUploadType("unsized", 2);
  collector->updateSendMsgId("unsized", "server");
  EXPECT_EQ(collector->getAttachmentUploadType("server"), 0);
  EXPECT_EQ(collector->getAttachmentUploadType("unsized"), 2);
}

struct ThumbnailCase {
  int uploadMarks;
  long long thumbnailSize;
};

class SentImageTest : public StatisticsManagerTest, public ::testing::WithParamInterface<ThumbnailCase> {};

TEST_P(SentImageTest, ThumbnailCountsOnlyWhenItWasUploaded) {
  auto image = std::make_shared<XQImageMessageBody>(makeFile("picture.jpg", 300), makeFile("thumb.jpg", 40));
  collector->insertMessage("local", 0);
  collector->setMsgSize("local", std::string(90, 'x'), true);
  // Set while the entry is still under the local id; updateSendMsgId() then carries the marks over
  // to "m1" together with the size.
  collector->updateAttachmentUploadType("local", GetParam().uploadMarks);
  collector->updateSendMsgId("local", "m1");
  manager->saveSendMsgStatistics(sentMessage("m1", "bob", 1, image));
  drain();
  const auto row = manager->findMessageStatistics("m1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->msgType(), 1);
  // The picture itself counts whatever the marks are, even with 0.
  EXPECT_EQ(row->attachmentSize(), 300);
  EXPECT_EQ(row->thumbnailSize(), GetParam().thumbnailSize);
}

// The four values are all the combinations of two bits. The bit of value 2 stands for the
// thumbnail: 2 and 3 count its 40 bytes, 0 and 1 do not.
INSTANTIATE_TEST_SUITE_P(UploadMarks, SentImageTest,
                         ::testing::Values(ThumbnailCase{0, 0}, ThumbnailCase{1, 0}, ThumbnailCase{2, 40},
                                           ThumbnailCase{3, 40}));

TEST_F(StatisticsManagerTest, FileLengthIsTheRecordedOneElseTheLocalFileSize) {
  auto recorded = std::make_shared<XQFileMessageBody>(makeFile("a.bin", 10), XQMessageBody::FILE);
  // The file on disk has 10 bytes, so finding 1234 in the row shows that the recorded length wins.
  recorded->setFileLength(1234);
  auto measured = std::make_shared<XQFileMessageBody>(makeFile("b.bin", 77), XQMessageBody::FILE);
  // Neither a recorded length nor a file exists: the attachment counts as 0, but the message still
  // gets its row.
  auto missing = std::make_shared<XQFileMessageBody>(work + "/missing.bin", XQMessageBody::FILE);
  manager->saveSendMsgStatistics(sent("l1", "m1", 5, recorded));
  manager->saveSendMsgStatistics(sent("l2", "m2", 5, measured));
  manager->saveSendMsgStatistics(sent("l3", "m3", 5, missing));
  drain();
  EXPECT_EQ(manager->findMessageStatistics("m1")->attachmentSize(), 1234);
  EXPECT_EQ(manager->findMessageStatistics("m2")->attachmentSize(), 77);
  EXPECT_EQ(manager->findMessageStatistics("m3")->attachmentSize(), 0);
}

TEST_F(StatisticsManagerTest, DownloadsAddTheirSizesEveryTime) {
  auto image = std::make_shared<XQImageMessageBody>(makeFile("picture.jpg", 300), makeFile("thumb.jpg", 40));
  auto message = received("r1", 120, image);
  manager->saveReceiveMsgStatisticsList({message});
  drain();
  auto row = manager->findMessageStatistics("r1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->msgSize(), 120);
  // A received message starts with both sizes at 0, although the files exist here: they count only
  // once they are downloaded.
  EXPECT_EQ(row->attachmentSize(), 0);
  EXPECT_EQ(row->thumbnailSize(), 0);
  // True adds the thumbnail's size, false the attachment's. Each call adds again: one thumbnail
  // gives 40 and two attachment downloads give 300 + 300 = 600.
  manager->updateMsgAttachmentLength(message, true);
  manager->updateMsgAttachmentLength(message, false);
  manager->updateMsgAttachmentLength(message, false);
  // These updates go through the same queue as the row writes, so they too must be drained before
  // the row is read again.
  drain();
  row = manager->findMessageStatistics("r1");
  EXPECT_EQ(row->thumbnailSize(), 40);
  EXPECT_EQ(row->attachmentSize(), 600);
}

TEST_F(StatisticsManagerTest, DownloadOfAMessageWithoutARowIsLogged) {
  TestLogCapture log;
  // Received with size 0 and never saved, so there is no row to add to; the download is logged and
  // dropped.
  manager->updateMsgAttachmentLength(received("nowhere", 0), false);
  manager->updateMsgAttachmentLength(nullptr, false);
  drain();
  const std::string text = log.text();
  EXPECT_NE(text.find("updateMsgAttachmentLength not find message statistics, msgId: nowhere"), std::string::npos);
  EXPECT_NE(text.find("updateMsgAttachmentLength msg is null"), std::string::npos);
}

TEST_F(StatisticsManagerTest, ReceivedBatchSkipsMessagesWithoutASizeAndEmptiesTheCollector) {
  auto sized = received("r1", 10);
  auto unsized = received("r2", 0);
  auto command = received("c1", 30, bodyOfType(XQMessageBody::COMMAND));
  // The null entry and r2, which has no collected size, are passed over without stopping the rest
  // of the batch.
  manager->saveReceiveMsgStatisticsList({sized, nullptr, unsized});
  manager->saveReceiveMsgStatisticsMap({{"bob", {command}}});
  drain();
  EXPECT_NE(manager->findMessageStatistics("r1"), nullptr);
  EXPECT_EQ(manager->findMessageStatistics("r2"), nullptr);
  EXPECT_EQ(manager->findMessageStatistics("c1")->msgType(), 6);
  // The two rows are r1 from the list and c1 from the map; both ways of saving end in the same
  // table.
  EXPECT_EQ(manager->searchMsgStatisticsNumber(0, 0, 100, 1), 2);
  EXPECT_EQ(collector->getMsgSize("r1"), 0);
  EXPECT_EQ(collector->getMsgSize("c1"), 0);
}

TEST_F(StatisticsManagerTest, FailedSendLeavesNoRowAndNoEntry) {
  // Local and server id are the same here, and the entry survives being moved onto itself: its
  // size is still 20 below.
  auto message = sent("local", "local", 20);
  // A message still being delivered may yet succeed, so its size has to stay; only the FAILED
  // status removes it.
  message->setStatus(XQMessage::DELIVERING);
  manager->removeSendFailedData(message);
  EXPECT_EQ(collector->getMsgSize("local"), 20);
  message->setStatus(XQMessage::FAILED);
  manager->removeSendFailedData(message);
  EXPECT_EQ(collector->getMsgSize("local"), 0);
  // Without a collected size a later save writes no row, so a failed send cannot slip into the
  // statistics afterwards.
  manager->saveSendMsgStatistics(message);
  drain();
  EXPECT_EQ(manager->findMessageStatistics("local"), nullptr);
}

// The statistics database opens in the background after the main one: a row written before that
// opening has run waits for it instead of being lost. Each round holds the opening back until the
// write is handed over (nothing shows when the write starts: several rounds).
TEST_F(StatisticsManagerTest, RowWrittenRightAfterTheOpenWaitsForTheStatisticsDatabase) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Each round needs a fresh opening, and closing the store first makes openPlain() queue one
    // again.
    store->close();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    XQDatabasePeer::taskQueue(*store)->addTask([released] { released.wait(); });
    openPlain();  // its statistics open waits behind the held task
    // Proves that the hold works: with the statistics database already open, the write would have
    // nothing to wait for and the round would show nothing.
    ASSERT_FALSE(store->isSubordinateDBOpened());
    const std::string id = "server-" + std::to_string(round);
    manager->saveSendMsgStatistics(sent("local-" + std::to_string(round), id, 57));
    // Must come before drain(): the write waits for the opening, and the opening waits behind the
    // held task, so draining first would wait on a task that nothing lets go.
    release.set_value();
    drain();
    const auto row = manager->findMessageStatistics(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->msgSize(), 57);
  }
}

// A row write still queued when its user logs out is that login's: it never lands in the
// statistics database of the user who logs in next, whose own writes go on.
TEST_F(StatisticsManagerTest, WriteQueuedAtLogoutStaysOutOfTheNextUsersStatistics) {
  auto session = std::make_shared<XQSessionManager>(configManager);
  manager = std::make_unique<ObservedManager>(store, configManager,
                                              [session](std::function<void()> task, std::string what) {
                                                // The manager passes its tasks through
                                                // forThisLogin(), which ties each one to the login
                                                // current at that moment. The captured pointer keeps
                                                // the session alive as long as the manager holds
                                                // this function.
                                                return session->forThisLogin(std::move(task), std::move(what));
                                              });
  std::promise<void> release;
  // Blocks the manager's own queue, so the write below is handed over but cannot start until the
  // next user is logged in.
  XQStatisticsManagerPeer::hold(*manager, release.get_future().share());
  manager->saveSendMsgStatistics(sent("local-1", "alice-msg", 57));
  // The user logs out and bob logs in while the write waits.
  manager->onDestroy();
  // Ends the login that the waiting write is tied to; when its turn comes, it is dropped.
  session->onDestroy();
  store->close();
  configManager->loginInfo().loginUser() = "bob";
  openPlain("bob");
  std::promise<void> opened;
  // The new user's statistics database has to be open before the write is let go. Otherwise the
  // row could be missing merely because there was no database to write to.
  XQDatabasePeer::taskQueue(*store)->addTask([&] { opened.set_value(); });
  opened.get_future().wait();
  ASSERT_TRUE(store->isSubordinateDBOpened());
  release.set_value();
  drain();
  EXPECT_EQ(manager->findMessageStatistics("alice-msg"), nullptr);
  // The same manager goes on working after onDestroy(): a write made during bob's login is kept.
  manager->saveSendMsgStatistics(sent("local-2", "bob-msg", 30));
  drain();
  EXPECT_TRUE(manager->findMessageStatistics("bob-msg"));
}

TEST_F(StatisticsManagerTest, EmptyIdIsRefused) {
  TestLogCapture log;
  EXPECT_EQ(manager->findMessageStatistics(""), nullptr);
  EXPECT_NE(log.text().find("findMessageStatistics: msgId is empty"), std::string::npos);
}

TEST_F(StatisticsManagerTest, OldRowsGoShortlyAfterLogin) {
  const long long now = XQTimeUtil::intTimestamp();
  // Time 0 lies far before any cutoff, so this is the row that the cleanup has to remove.
  ASSERT_TRUE(store->insertMessageStatistics(std::make_shared<XQMessageStatistics>()));  // server time 0
  auto recent = std::make_shared<XQMessageStatistics>();
  recent->setMsgId("recent");
  // One second old, well inside the retention time, so this row has to stay.
  recent->setTimestamp(now - 1000);
  ASSERT_TRUE(store->insertMessageStatistics(recent));
  XQStatisticsManagerPeer::setCleanupDelay(*manager, std::chrono::milliseconds(10));
  auto cleaned = manager->cleanedUpTo.get_future();
  manager->onInit();
  // Blocks until the timer has fired and the deletion is done, so the counts below need no drain.
  const long long cutoff = cleaned.get();
  // The cutoff is worked out when the cleanup runs, later than |now| was read, so it can lie above
  // now minus the retention time but not below it.
  EXPECT_GE(cutoff, now - XQStatisticsManager::kRetentionMs);
  EXPECT_EQ(store->searchMessageStatisticsNumber(-1, 0, 100, 100), 1);
  EXPECT_NE(store->loadMessageStatistics("recent"), nullptr);
}

TEST_F(StatisticsManagerTest, LogoutBeforeTheCleanupCancelsIt) {
  // An hour is far longer than the test runs, so the timer can stop only by being cancelled.
  XQStatisticsManagerPeer::setCleanupDelay(*manager, std::chrono::hours(1));
  manager->onInit();
  ASSERT_TRUE(XQStatisticsManagerPeer::cleanupPending(*manager));
  collector->insertMessage("pending", 5);
  manager->onDestroy();
  EXPECT_FALSE(XQStatisticsManagerPeer::cleanupPending(*manager));
  // Logging out also empties the collector, so sizes of unfinished messages do not pass to the
  // next login.
  EXPECT_EQ(collector->getMsgSize("pending"), 0);
}

// The collector lives until the process exits; a client's configuration (and the access-point
// loop and threads it owns) must end with the client, not in the teardown of static objects.
TEST_F(StatisticsManagerTest, TheCollectorKeepsNoConfigurationAliveAfterItsClientEnds) {
  // A weak pointer does not keep the configuration alive, so it expires as soon as the last real
  // owner lets go.
  const std::weak_ptr<XQConfigManager> watched = configManager;
  // Shows that the collector can use the configuration at this point; without that, its expiry
  // below would prove little.
  collector->insertMessage("m1", 7);
  EXPECT_EQ(collector->getMsgSize("m1"), 7);
  // The manager, the store and the fixture each give up their share in turn. If the collector held
  // one as well, |watched| would still be valid.
  manager.reset();
  store->setConfigManager(nullptr);
  store.reset();
  configManager.reset();
  EXPECT_TRUE(watched.expired());
  // Without a configuration statistics are off.
  collector->insertMessage("m2", 7);
  EXPECT_EQ(collector->getMsgSize("m2"), 0);
}

TEST_F(StatisticsManagerTest, WithStatisticsOffNothingIsCollectedOrAnswered) {
  manager.reset();
  options->enableStatistics = false;
  // The manager is built anew after the option is switched off, so it knows no other setting.
  manager = std::make_unique<ObservedManager>(store, configManager);
  collector->insertMessage("m1", 7);
  EXPECT_EQ(collector->getMsgSize("m1"), 0);
  TestLogCapture log;
  // With statistics off each call answers as if there were nothing: null, 0, 0 and false. The log
  // lines checked below tell this apart from a search without results.
  EXPECT_EQ(manager->findMessageStatistics("m1"), nullptr);
  EXPECT_EQ(manager->searchMsgStatisticsNumber(0, 0, 100, 100), 0);
  EXPECT_EQ(manager->searchMsgStatisticsSize(0, 0, 100, 100), 0);
  EXPECT_FALSE(manager->removeMessageStatisticsBeforeTimestamp(0));
  const std::string text = log.text();
  for (const char* line : {"findMessageStatistics: statistics not enable",
                           "searchMsgStatisticsNumber: statistics not enable",
                           "searchMsgStatisticsSize: statistics not enable",
                           "removeMessageStatisticsBeforeTimestamp: statistics not enable"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  manager->saveSendMsgStatistics(sentMessage("m1", "bob", 1));
  // Starts no timer, so with statistics off no cleanup is left waiting after login.
  manager->onInit();
  EXPECT_FALSE(XQStatisticsManagerPeer::cleanupPending(*manager));
}

}  // namespace
}  // namespace tenvik::test
