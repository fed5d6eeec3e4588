// The public statistics manager over the real core statistics manager and store: look-ups,
// counts and sizes with their selections, and what a missing login or switched-off statistics
// give.
#include "api/QuaroChatStatisticsManager.h"

#include <gtest/gtest.h>

#include <future>

#include "api/QuaroChatLoginState.h"
#include "src/store/XQMessageStatistics.h"
#include "src/store/XQStatisticsManager.h"
#include "tests/core/store/StoreTestSupport.h"

namespace quaro {
namespace {

using tenvik::XQMessageStatistics;
using tenvik::test::XQDatabasePeer;

std::shared_ptr<XQMessageStatistics> record(const std::string& id, int64_t serverTime, int type, int direction,
                                            int64_t size) {
  auto statistics = std::make_shared<XQMessageStatistics>();
  statistics->setMsgId(id);
  statistics->setFrom("alice");
  statistics->setTo("group1");
  statistics->setConversationId("group1");
  statistics->setChatType(1);
  statistics->setTimestamp(serverTime);
  statistics->setMsgType(type);
  statistics->setMsgDirection(direction);
  statistics->setMsgSize(size);
  statistics->setAttachmentSize(size * 10);
  statistics->setThumbnailSize(size * 100);
  return statistics;
}

class StatisticsApiTest : public tenvik::test::StoreTest {
 protected:
  void start(bool enabled) {
    options->enableStatistics = enabled;
    openPlain();
    // The statistics database opens on the store's queue.
    std::promise<void> opened;
    XQDatabasePeer::taskQueue(*store)->addTask([&] { opened.set_value(); });
    opened.get_future().wait();
    core = std::make_shared<tenvik::XQStatisticsManager>(store, configManager);
    QuaroChatLoginState::setProvider([this] { return loggedIn; });
  }
  void TearDown() override { QuaroChatLoginState::setProvider(nullptr); }

  bool loggedIn = true;
  std::shared_ptr<tenvik::XQStatisticsManager> core;
  QuaroChatStatisticsManager manager{[this] { return core; }};
};

TEST_F(StatisticsApiTest, LooksUpOneMessagesRecord) {
  start(true);
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1000, 5, 1, 7)));
  auto statistics = manager.getMessageStatisticsById("m1");
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(statistics->messageId(), "m1");
  EXPECT_EQ(statistics->from(), "alice");
  EXPECT_EQ(statistics->to(), "group1");
  EXPECT_EQ(statistics->type(), 5);
  EXPECT_EQ(statistics->chatType(), 1);
  EXPECT_EQ(statistics->direction(), 1);
  EXPECT_EQ(statistics->messageSize(), 7u);
  EXPECT_EQ(statistics->attachmentSize(), 70u);
  EXPECT_EQ(statistics->thumbnailSize(), 700u);
  EXPECT_EQ(statistics->timestamp(), 1000u);

  EXPECT_EQ(manager.getMessageStatisticsById(""), nullptr);
  EXPECT_EQ(manager.getMessageStatisticsById("unknown"), nullptr);
  loggedIn = false;
  EXPECT_EQ(manager.getMessageStatisticsById("m1"), nullptr);

  QuaroChatMessageStatistics plain;
  EXPECT_EQ(plain.messageId(), "");
  EXPECT_EQ(plain.from(), "");
  EXPECT_EQ(plain.to(), "");
  EXPECT_EQ(plain.type(), 1);
  EXPECT_EQ(plain.chatType(), 0);
  EXPECT_EQ(plain.direction(), 0);
  EXPECT_EQ(plain.messageSize() + plain.attachmentSize() + plain.thumbnailSize() + plain.timestamp(), 0u);
}

TEST_F(StatisticsApiTest, CountsAndSizesSelectByTimeDirectionAndType) {
  start(true);
  // (id, server time, type, direction, size)
  ASSERT_TRUE(store->insertMessageStatistics(record("a", 100, 0, 0, 1)));
  ASSERT_TRUE(store->insertMessageStatistics(record("b", 200, 1, 0, 10)));
  ASSERT_TRUE(store->insertMessageStatistics(record("c", 300, 0, 1, 100)));
  ASSERT_TRUE(store->insertMessageStatistics(record("d", 400, 1, 1, 1000)));
  struct Case {
    int64_t start, end;
    unsigned long direction, type;
    int64_t count, size;  // size: the sum of the message sizes
  };
  const std::vector<Case> cases = {
      {0, 1000, 100, 100, 4, 1111},  // everything
      {100, 400, 100, 100, 2, 110},  // bounds are strict
      {200, 200, 100, 100, 0, 0},    // equal bounds reach the store and find nothing
      {0, 1000, 0, 100, 2, 11},      // sent only
      {0, 1000, 100, 1, 2, 1010},    // images only
      {0, 1000, 1, 0, 1, 100},       // direction before type: received texts
      {0, 1000, 0, 1, 1, 10},        // sent images
      {0, 1000, 0x100000000ul, 0x100000001ul, 4, 1111},  // large values select everything
      {10, 5, 100, 100, 0, 0},       // end before start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.getMessageCountWithStart(c.start, c.end, c.direction, c.type), c.count)
        << c.start << ".." << c.end << " d" << c.direction << " t" << c.type;
    // A record's size counts its message, attachment and thumbnail bytes (1 + 10 + 100 times).
    EXPECT_EQ(manager.getMessageStatisticsSizeWithStart(c.start, c.end, c.direction, c.type), c.size * 111)
        << c.start << ".." << c.end << " d" << c.direction << " t" << c.type;
  }
  loggedIn = false;
  EXPECT_EQ(manager.getMessageCountWithStart(0, 1000, 100, 100), 0);
  EXPECT_EQ(manager.getMessageStatisticsSizeWithStart(0, 1000, 100, 100), 0);
}

TEST_F(StatisticsApiTest, SwitchedOffStatisticsAnswerNothing) {
  start(false);
  EXPECT_EQ(manager.getMessageStatisticsById("m1"), nullptr);
  EXPECT_EQ(manager.getMessageCountWithStart(0, 1000, 100, 100), 0);
  EXPECT_EQ(manager.getMessageStatisticsSizeWithStart(0, 1000, 100, 100), 0);
  // Without a core manager (no client yet) every call answers nothing too.
  core.reset();
  EXPECT_EQ(manager.getMessageCountWithStart(0, 1000, 100, 100), 0);
}

}  // namespace
}  // namespace quaro
