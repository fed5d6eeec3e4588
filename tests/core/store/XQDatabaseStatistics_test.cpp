// The statistics database beside a user's main database: when and how it opens, its version,
// and its rows with their counts and sums over time ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "foundation/XQEncryptCalculateUtil.h"
#include "foundation/XQTimeUtil.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Fixture for tests that open a store and look at the statistics database it opens by itself on a
// background task queue. A test opens the main database, waits with settle() for the queued open
// to run, then checks the result through the store, its statistics connection or a separate
// connection to the file on disk. Nothing is opened in SetUp here, so a test can still change
// options, block the queue or prepare files first.
class StatisticsDatabaseTest : public StoreTest {
 protected:
  // Set in the constructor so that it is in place before a test body or a derived SetUp opens the
  // store; a test that wants statistics off resets it before opening.
  StatisticsDatabaseTest() { options->enableStatistics = true; }

  // Waits until the background open queued so far has run.
  void settle() {
    std::promise<void> done;
    // The marker task goes in behind whatever is already queued, so its promise is fulfilled only
    // once the earlier tasks have had their turn. Work queued after this call is not waited for.
    XQDatabasePeer::taskQueue(*store)->addTask([&] { done.set_value(); });
    done.get_future().wait();
  }
  // Bob's file holds his one row "bob-message"; the first user's file, if made, holds none.
  void expectBobsRowInHisFileAlone() {
    Connection bobFile;
    ASSERT_TRUE(bobFile.open(plainPath("bob")));
    // group_concat joins the ids of all rows, so this one comparison fails on a wrong id, on an
    // extra row and on an empty table.
    EXPECT_EQ(scalar(bobFile, "SELECT group_concat(msgid) FROM messagestistics"), "bob-message");
    // Whether the first user's file exists depends on how far that user's open got, and both
    // outcomes are accepted. The count needs the table, so it runs only on a file that is there.
    if (std::filesystem::exists(plainPath())) {
      Connection aliceFile;
      ASSERT_TRUE(aliceFile.open(plainPath()));
      EXPECT_EQ(scalar(aliceFile, "SELECT count(*) FROM messagestistics"), "0");
    }
  }
  void openPlainAndSettle(const std::string& user = kUser) {
    openPlain(user);
    settle();
  }
  std::string plainPath(const std::string& user = kUser) { return work + "/tenvikDB/" + user + "_subordinate.db"; }
  // The plain name carries the user id as it is, the encrypted one a hashed name, so both files
  // can lie side by side and a test can tell from the existing path which kind of open took place.
  std::string encryptedPath(const std::string& user = kUser) {
    return work + "/tenvikDB/" + XQEncryptCalculateUtil::getHashName(user, "org#app", nullptr, "subordinate") + ".db";
  }
  // Dereferences the store's pointer, so call it only after asserting that the statistics database
  // is open.
  Connection& statistics() { return *XQDatabasePeer::statisticsConnection(*store); }

  // Derives the other fields from the arguments so that a mixed-up column shows: the local time is
  // 5 above the server time, and size 7 gives an attachment size of 70 and a thumbnail size of
  // 700, 777 in all. The chat type is left unset.
  static std::shared_ptr<XQMessageStatistics> record(const std::string& id, long long serverTime, int type = 0,
                                                     int direction = 0, long long size = 10) {
    auto statistics = std::make_shared<XQMessageStatistics>();
    statistics->setMsgId(id);
    statistics->setFrom("alice");
    statistics->setTo("bob");
    statistics->setConversationId("bob");
    statistics->setTimestamp(serverTime);
    statistics->setLocalTime(serverTime + 5);
    statistics->setMsgType(type);
    statistics->setMsgDirection(direction);
    statistics->setMsgSize(size);
    statistics->setAttachmentSize(size * 10);
    statistics->setThumbnailSize(size * 100);
    return statistics;
  }
};

TEST_F(StatisticsDatabaseTest, StaysClosedWhileStatisticsAreOff) {
  options->enableStatistics = false;
  // Settling matters for the checks of absence: without it they could pass merely because a queued
  // open had not run yet.
  openPlainAndSettle();
  EXPECT_FALSE(store->isSubordinateDBOpened());
  EXPECT_FALSE(std::filesystem::exists(plainPath()));
  EXPECT_FALSE(store->insertMessageStatistics(record("m1", 1)));
  EXPECT_FALSE(store->insertMessageStatisticsList({record("m1", 1)}));
  EXPECT_EQ(store->loadMessageStatistics("m1"), nullptr);
  EXPECT_EQ(store->searchMessageStatisticsNumber(0, 0, 100, 100), 0);
  EXPECT_EQ(store->searchMessageStatisticsSize(0, 0, 100, 100), 0);
  EXPECT_FALSE(store->removeMessageStatisticsBeforeTimestamp(10));
  EXPECT_EQ(store->getSubordinateDBVersion(), 0);
}

TEST_F(StatisticsDatabaseTest, PlainMainDatabaseGetsAPlainStatisticsFileAtVersionOne) {
  openPlainAndSettle();
  ASSERT_TRUE(store->isSubordinateDBOpened());
  EXPECT_TRUE(std::filesystem::exists(plainPath()));
  EXPECT_EQ(scalar(statistics(), "PRAGMA user_version"), "1");
  EXPECT_EQ(scalar(statistics(), "SELECT name FROM sqlite_master WHERE type = 'table'"), "messagestistics");
  // Opening again for the same user keeps the connection; another user gets a new one.
  Connection* first = XQDatabasePeer::statisticsConnection(*store);
  EXPECT_TRUE(store->openPlaintextSubordinateDB(kUser));
  EXPECT_EQ(XQDatabasePeer::statisticsConnection(*store), first);
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1)));
  EXPECT_TRUE(store->openPlaintextSubordinateDB("bob"));
  EXPECT_TRUE(std::filesystem::exists(plainPath("bob")));
  // The row m1 went into the first user's file, so not finding it shows that the store now reads
  // another file.
  EXPECT_EQ(store->loadMessageStatistics("m1"), nullptr);
  store->close();
  EXPECT_FALSE(store->isSubordinateDBOpened());
  EXPECT_TRUE(std::filesystem::exists(plainPath()));
}

TEST_F(StatisticsDatabaseTest, EncryptedMainDatabaseGetsAnEncryptedStatisticsFile) {
  ASSERT_TRUE(store->open(kUser, kUuid, true));
  settle();
  ASSERT_TRUE(store->isSubordinateDBOpened());
  EXPECT_FALSE(std::filesystem::exists(plainPath()));
  ASSERT_TRUE(std::filesystem::exists(encryptedPath()));
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1)));
  EXPECT_EQ(store->loadMessageStatistics("m1")->msgSize(), 10);
  // Without the key the file cannot be read.
  Connection raw;
  ASSERT_TRUE(raw.open(encryptedPath()));
  // 100 is SQLite's SQLITE_ROW. SQLite does not read a file's content until the first statement,
  // which is why the open above succeeds and only the query fails.
  EXPECT_NE(raw.StepSqlResult("SELECT count(*) FROM sqlite_master;"), 100);
}

TEST_F(StatisticsDatabaseTest, ExistingPlainStatisticsFileIsKeptForAnEncryptedMainDatabase) {
  {
    Connection plain;
    std::filesystem::create_directories(work + "/tenvikDB");
    ASSERT_TRUE(plain.open(plainPath()));
    // The marker table identifies this very file: finding it later through the store's connection
    // shows that the file was taken over and not replaced by a new one.
    ASSERT_EQ(plain.StepSql("CREATE TABLE marker (x)"), 101);
  }
  ASSERT_TRUE(store->open(kUser, kUuid, true));
  settle();
  ASSERT_TRUE(store->isSubordinateDBOpened());
  EXPECT_EQ(scalar(statistics(), "SELECT count(*) FROM sqlite_master WHERE name = 'marker'"), "1");
  EXPECT_FALSE(std::filesystem::exists(encryptedPath()));
}

// The encrypted attempt leaves nothing behind that could pass for the user's open database.
TEST_F(StatisticsDatabaseTest, EncryptedOpenWithoutAKeyEndsOnThePlainFile) {
  openPlainAndSettle();
  store->close();
  // With the earlier plain file gone, the one found below can only come from the encrypted open
  // that follows.
  std::filesystem::remove(plainPath());
  ASSERT_TRUE(store->openEncryptSubordinateDB(kUser, "", true));
  EXPECT_TRUE(std::filesystem::exists(plainPath()));
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1)));
  Connection plain;
  ASSERT_TRUE(plain.open(plainPath()));
  EXPECT_EQ(scalar(plain, "SELECT msgid FROM messagestistics"), "m1");
}

// A key that does not open the encrypted file leaves the user on the plain file, where rows are
// kept, not on a connection that can read and write nothing.
TEST_F(StatisticsDatabaseTest, KeyThatDoesNotOpenTheEncryptedFileEndsOnThePlainFile) {
  ASSERT_TRUE(store->open(kUser, kUuid, true));
  settle();
  ASSERT_TRUE(std::filesystem::exists(encryptedPath()));
  store->close();
  // The result is true although the key does not fit, because it reports that the user ended up
  // with an open database, not that the encrypted file was opened.
  ASSERT_TRUE(store->openEncryptSubordinateDB(kUser, "not-the-key", true));
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1)));
  Connection plain;
  ASSERT_TRUE(plain.open(plainPath()));
  EXPECT_EQ(scalar(plain, "SELECT msgid FROM messagestistics"), "m1");
}

TEST_F(StatisticsDatabaseTest, AnyOtherVersionIsSetBackToOneWithItsRows) {
  openPlainAndSettle();
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1)));
  // The version is put back during an open, hence the close and second open before it is read;
  // finding m1 afterwards shows the table was not emptied on the way.
  ASSERT_TRUE(store->setSubordinateDBVersion(5));
  store->close();
  openPlainAndSettle();
  EXPECT_EQ(store->getSubordinateDBVersion(), 1);
  EXPECT_NE(store->loadMessageStatistics("m1"), nullptr);
}

TEST_F(StatisticsDatabaseTest, OpenQueuedBeforeACloseNeverCarriesItsUserIntoTheNextUsersRows) {
  // The queue's thread is late: the first user's statistics open only runs after the close.
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  // Has to be queued before openPlain, so that the statistics open lands behind it and stays there
  // until the gate is released after the close.
  XQDatabasePeer::taskQueue(*store)->addTask([released] { released.wait(); });
  openPlain(kUser);
  store->close();
  gate.set_value();
  // Lets the first user's late open run out before the next user logs in; otherwise the two opens
  // could overlap and the test would no longer show what the late one leaves behind.
  settle();

  openPlainAndSettle("bob");
  ASSERT_TRUE(store->insertMessageStatistics(record("bob-message", 1)));
  expectBobsRowInHisFileAlone();
}

// The first user's open, late on the queue, runs after that user's logout; the next user writes
// before that user's own open has run: the row is not written into the first user's file.
TEST_F(StatisticsDatabaseTest, OpenQueuedBeforeALogoutOpensNothingForTheNextUsersFirstWrites) {
  std::promise<void> firstGate;
  std::promise<void> secondGate;
  std::promise<void> firstOpenRan;
  std::shared_future<void> firstReleased = firstGate.get_future().share();
  std::shared_future<void> secondReleased = secondGate.get_future().share();
  const std::shared_ptr<XQTaskQueue> queue = XQDatabasePeer::taskQueue(*store);
  queue->addTask([firstReleased] { firstReleased.wait(); });
  openPlain(kUser);
  store->close();
  // The queue now holds, in order, the first gate, the first user's open, this task and then,
  // after the next login, Bob's open. This task reports that the first user's open is over and
  // holds Bob's back until the second gate is released.
  queue->addTask([&firstOpenRan, secondReleased] {
    firstOpenRan.set_value();
    secondReleased.wait();
  });
  openPlain("bob");
  firstGate.set_value();
  firstOpenRan.get_future().wait();

  // Bob is logged in and his own open still waits on the queue.
  EXPECT_FALSE(store->isSubordinateDBOpened());
  // With no statistics database open the row is refused, not kept for later: the final check finds
  // "bob-message" alone, without "bob-early".
  EXPECT_FALSE(store->insertMessageStatistics(record("bob-early", 1)));
  secondGate.set_value();
  settle();
  ASSERT_TRUE(store->insertMessageStatistics(record("bob-message", 2)));
  expectBobsRowInHisFileAlone();
}

// Base for tests about rows: the plain statistics database is already open when the test body
// starts.
class StatisticsRowsTest : public StatisticsDatabaseTest {
 protected:
  void SetUp() override { openPlainAndSettle(); }
};

TEST_F(StatisticsRowsTest, DuplicateInsertKeepsTheFirstRowAndUpdateRewritesIt) {
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 100, 1, 1, 7)));
  // The second insert reports success but changes nothing. The values read below are those of the
  // first call: local time 105, not 205, and attachment size 70, not 90.
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 200, 2, 0, 9)));
  auto loaded = store->loadMessageStatistics("m1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->timestamp(), 100);
  EXPECT_EQ(loaded->localTime(), 105);
  EXPECT_EQ(loaded->msgType(), 1);
  EXPECT_EQ(loaded->msgDirection(), 1);
  EXPECT_EQ(loaded->from(), "alice");
  EXPECT_EQ(loaded->to(), "bob");
  EXPECT_EQ(loaded->conversationId(), "bob");
  EXPECT_EQ(loaded->attachmentSize(), 70);
  EXPECT_EQ(loaded->thumbnailSize(), 700);
  auto changed = record("m1", 300, 5, 0, 1);
  changed->setChatType(2);
  changed->setFrom("carol");
  ASSERT_TRUE(store->updateMessageStatistics(changed));
  loaded = store->loadMessageStatistics("m1");
  EXPECT_EQ(loaded->timestamp(), 300);
  EXPECT_EQ(loaded->msgType(), 5);
  EXPECT_EQ(loaded->chatType(), 2);
  EXPECT_EQ(loaded->from(), "carol");
  EXPECT_EQ(loaded->msgSize(), 1);
  EXPECT_EQ(store->loadMessageStatistics(""), nullptr);
}

TEST_F(StatisticsRowsTest, ListInsertStopsAtTheFirstFailure) {
  EXPECT_TRUE(store->insertMessageStatisticsList({}));
  // The null entry is the failure. The rows before it stay, as nothing is rolled back, and "d" is
  // never reached; its time 4 lies within the range counted below, so it would have made the count
  // 3.
  EXPECT_FALSE(store->insertMessageStatisticsList({record("a", 1), record("b", 2), nullptr, record("d", 4)}));
  EXPECT_EQ(store->searchMessageStatisticsNumber(0, 0, 100, 100), 2);
}

TEST_F(StatisticsRowsTest, MessageIdChangesToTheServerId) {
  ASSERT_TRUE(store->insertMessageStatistics(record("local", 1)));
  EXPECT_FALSE(store->updateStatisticsMessageId("", "server"));
  ASSERT_TRUE(store->updateStatisticsMessageId("local", "server"));
  EXPECT_EQ(store->loadMessageStatistics("local"), nullptr);
  EXPECT_NE(store->loadMessageStatistics("server"), nullptr);
}

TEST_F(StatisticsRowsTest, RangesAreOpenAtBothEnds) {
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1000)));
  EXPECT_EQ(store->searchMessageStatisticsNumber(1000, 1001, 100, 100), 0);
  EXPECT_EQ(store->searchMessageStatisticsNumber(999, 1000, 100, 100), 0);
  // The server time decides, not the local time: this row's local time is 1005, outside the range,
  // and it is still counted.
  EXPECT_EQ(store->searchMessageStatisticsNumber(999, 1001, 100, 100), 1);
  // An end of 0 is not taken literally, since 1000 does not lie below it and is counted all the
  // same.
  EXPECT_EQ(store->searchMessageStatisticsNumber(-50, 0, 100, 100), 1);
  ASSERT_TRUE(store->insertMessageStatistics(record("future", XQTimeUtil::intTimestamp() + 3600000)));
  // An end of -1 acts as the present: m1 is counted, the row ahead of the clock is not.
  EXPECT_EQ(store->searchMessageStatisticsNumber(0, -1, 100, 100), 1);
}

struct FilterCase {
  int type;
  int direction;
  int count;
  long long size;
};

class StatisticsFilterTest : public StatisticsRowsTest, public ::testing::WithParamInterface<FilterCase> {
 protected:
  void SetUp() override {
    // The base SetUp must come first, because the inserts need the open statistics database.
    StatisticsRowsTest::SetUp();
    ASSERT_TRUE(store->insertMessageStatisticsList(
        {record("t-sent", 10, 0, 0, 1), record("t-received", 20, 0, 1, 2), record("i-sent", 30, 1, 0, 3)}));
  }
};

// Values below a hundred are compared as they are, so -1 and 7 match no row, while 250 switches
// the filter off just as 100 does. For type 0 in either direction the first two rows count: 111 *
// (1 + 2) = 333. The "i-sent" row alone would also give 333, so the count is needed to tell them
// apart.
TEST_P(StatisticsFilterTest, TypeAndDirectionFilterUnlessAHundredOrMore) {
  EXPECT_EQ(store->searchMessageStatisticsNumber(0, 100, GetParam().type, GetParam().direction), GetParam().count);
  EXPECT_EQ(store->searchMessageStatisticsSize(0, 100, GetParam().type, GetParam().direction), GetParam().size);
}

// Each row's three sizes sum to 111 times its message size.
INSTANTIATE_TEST_SUITE_P(Filters, StatisticsFilterTest,
                         ::testing::Values(FilterCase{100, 100, 3, 666}, FilterCase{0, 100, 2, 333},
                                           FilterCase{100, 0, 2, 444}, FilterCase{0, 1, 1, 222},
                                           FilterCase{-1, 100, 0, 0}, FilterCase{7, 100, 0, 0},
                                           FilterCase{250, 1, 1, 222}));

TEST_F(StatisticsRowsTest, RemovalKeepsRowsAtTheTimeItself) {
  ASSERT_TRUE(store->insertMessageStatisticsList({record("old", 99), record("edge", 100), record("new", 101)}));
  // The comparison is strict and uses the server time: "old" at 99 goes although its local time is
  // 104, and "edge" at exactly 100 stays.
  ASSERT_TRUE(store->removeMessageStatisticsBeforeTimestamp(100));
  EXPECT_EQ(store->loadMessageStatistics("old"), nullptr);
  EXPECT_NE(store->loadMessageStatistics("edge"), nullptr);
  EXPECT_NE(store->loadMessageStatistics("new"), nullptr);
}

}  // namespace
}  // namespace tenvik::test
