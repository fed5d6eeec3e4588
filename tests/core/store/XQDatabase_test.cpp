/*
 * Follows one store object through its life: before it is opened, open for one user and then
 * another, closed, and destroyed while work is still queued. The fixture hands over an unopened
 * store, and a test calls openPlain() where it needs a database. Connection, current user and task
 * queue are read through XQDatabasePeer, beside the files on disk and the return values.
 */
#include "src/store/XQDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

class XQDatabaseObjectTest : public StoreTest {};

TEST_F(XQDatabaseObjectTest, NewStoreTouchesNoFile) {
  EXPECT_FALSE(XQPathUtil::isFileExist(work + "/tenvikDB"));
  EXPECT_FALSE(XQPathUtil::isFileExist(work + "/tenvikDBPW"));
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);
  EXPECT_EQ(store->sharedPrivate(), store);
}

TEST_F(XQDatabaseObjectTest, ClosingAClosedStoreOnlyLogs) {
  TestLogCapture log;
  store->close();
  EXPECT_NE(log.text().find("XQDatabase::close"), std::string::npos);
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), "");
}

TEST_F(XQDatabaseObjectTest, DeletingTheMainConnectionCanKeepTheUser) {
  openPlain();
  // The second argument decides whether the user name is forgotten along with the connection. The
  // store is opened again below because the first call has already dropped the connection.
  store->deleteConnection(false, false);
  EXPECT_EQ(XQDatabasePeer::connection(*store), nullptr);
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), kUser);
  openPlain();
  store->deleteConnection(false, true);
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), "");
}

TEST_F(XQDatabaseObjectTest, OperationsOnAClosedStoreFailAtOnce) {
  EXPECT_EQ(store->getDBVersion(), 0);
  EXPECT_FALSE(store->setDBVersion(15));
  EXPECT_FALSE(store->checkIfTableAddedColumn("message", "msgid"));
  EXPECT_EQ(store->checkTestTable(false, true), 1);
  EXPECT_FALSE(store->removeUploadInfoByFilePath("/f"));
}

TEST_F(XQDatabaseObjectTest, OpeningAnotherUserReplacesTheDatabase) {
  openPlain("alice");
  // The row goes into alice's file, so a count of 0 after the switch shows that bruno's own
  // database is in use.
  ASSERT_EQ(exec("INSERT INTO message (msgid, conversation, msgbody) VALUES ('a1', 'bob', '{}')"), 101);
  openPlain("bruno");
  EXPECT_EQ(XQDatabasePeer::currentUser(*store), "bruno");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message"), "0");
  EXPECT_TRUE(XQPathUtil::isFileExist(work + "/tenvikDB/alice.db"));
  EXPECT_TRUE(XQPathUtil::isFileExist(work + "/tenvikDB/bruno.db"));
}

TEST_F(XQDatabaseObjectTest, TasksNotStartedWhenTheStoreGoesNeverRun) {
  // This copy keeps the queue object alive beyond store.reset(), so the waiting task has to be
  // dropped by the store's teardown and not by the queue's destructor.
  std::shared_ptr<XQTaskQueue> queue = XQDatabasePeer::taskQueue(*store);
  std::promise<XQTaskQueue::XQTaskQueueThread*> workerKnown;
  std::shared_future<XQTaskQueue::XQTaskQueueThread*> worker = workerKnown.get_future().share();
  std::atomic<bool> emptiedInTime{false};
  std::promise<void> started;
  // The running task holds on until the queue behind it has been emptied (only itself is left).
  ASSERT_TRUE(queue->addTask([worker, &emptiedInTime, &started] {
    started.set_value();
    // The deadline keeps a queue that is never emptied from hanging the test; the flag then stays
    // false and the check fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (worker.get()->taskCount() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    emptiedInTime = worker.get()->taskCount() == 1;
  }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(queue->addTask([&ran] { ran = true; }));
  // Handed over only once the second task is queued. With the worker known earlier, the running
  // task could see a count of 1 before there was anything behind it and finish too soon.
  workerKnown.set_value(queue->getThread());
  // The first task must be running before the teardown, or it could be dropped as not started too.
  started.get_future().wait();

  store->setConfigManager(nullptr);
  store.reset();
  EXPECT_TRUE(emptiedInTime);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tenvik::test
