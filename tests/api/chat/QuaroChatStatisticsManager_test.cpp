// The public statistics manager over the real core statistics manager and store: look-ups,
// counts and sizes with their selections, and what a missing login or switched-off statistics
// give; and through the public client against the loopback service, a received message counted.
#include "api/chat/QuaroChatStatisticsManager.h"

#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "messagebody.pb.h"
#include "src/store/XQMessageStatistics.h"
#include "src/store/XQStatisticsManager.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/api/utils/LoopbackClientOptions.h"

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
  }

  bool loggedIn = true;
  std::shared_ptr<tenvik::XQStatisticsManager> core;
  QuaroChatStatisticsManager manager{[this] { return core; }, [this] { return loggedIn; }};
};

TEST_F(StatisticsApiTest, LooksUpOneMessagesRecord) {
  start(true);
  ASSERT_TRUE(store->insertMessageStatistics(record("m1", 1000, 5, 1, 7)));
  const auto statistics = manager.getMessageStatisticsById("m1");
  ASSERT_TRUE(statistics);
  quarochat::QuaroChatMessageStatistics expected;
  expected.messageId = "m1";
  expected.from = "alice";
  expected.to = "group1";
  expected.type = 5;
  expected.chatType = 1;
  expected.direction = 1;
  expected.messageSize = 7;
  expected.attachmentSize = 70;
  expected.thumbnailSize = 700;
  expected.timestamp = 1000;
  EXPECT_EQ(*statistics, expected);

  EXPECT_FALSE(manager.getMessageStatisticsById(""));
  EXPECT_FALSE(manager.getMessageStatisticsById("unknown"));
  loggedIn = false;
  EXPECT_FALSE(manager.getMessageStatisticsById("m1"));

  // A record without values reads as the empty one, whose type is 1 (not 0).
  const quarochat::QuaroChatMessageStatistics plain;
  EXPECT_EQ(plain.messageId, "");
  EXPECT_EQ(plain.type, 1);
  EXPECT_EQ(plain.messageSize + plain.attachmentSize + plain.thumbnailSize + plain.timestamp, 0u);
}

TEST_F(StatisticsApiTest, CountsAndSizesSelectByTimeDirectionAndType) {
  start(true);
  // (id, server time, type, direction, size)
  ASSERT_TRUE(store->insertMessageStatistics(record("a", 100, 0, 0, 1)));
  ASSERT_TRUE(store->insertMessageStatistics(record("b", 200, 1, 0, 10)));
  ASSERT_TRUE(store->insertMessageStatistics(record("c", 300, 0, 1, 100)));
  ASSERT_TRUE(store->insertMessageStatistics(record("d", 400, 1, 1, 1000)));
  using Direction = quarochat::QuaroChatMessageStatisticsDirection;
  struct Case {
    int64_t start, end;
    uint32_t direction, type;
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
      {0, 1000, 0x80000000u, 0xFFFFFFFFu, 4, 1111},  // large values select everything
      {10, 5, 100, 100, 0, 0},       // end before start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.getMessageCountWithStart(c.start, c.end, static_cast<Direction>(c.direction), c.type), c.count)
        << c.start << ".." << c.end << " d" << c.direction << " t" << c.type;
    // A record's size counts its message, attachment and thumbnail bytes (1 + 10 + 100 times).
    EXPECT_EQ(manager.getMessageStatisticsSizeWithStart(c.start, c.end, static_cast<Direction>(c.direction), c.type),
              c.size * 111)
        << c.start << ".." << c.end << " d" << c.direction << " t" << c.type;
  }
  loggedIn = false;
  EXPECT_EQ(manager.getMessageCountWithStart(0, 1000, Direction::Both, 100), 0);
  EXPECT_EQ(manager.getMessageStatisticsSizeWithStart(0, 1000, Direction::Both, 100), 0);
}

TEST_F(StatisticsApiTest, SwitchedOffStatisticsAnswerNothing) {
  start(false);
  using Direction = quarochat::QuaroChatMessageStatisticsDirection;
  EXPECT_FALSE(manager.getMessageStatisticsById("m1"));
  EXPECT_EQ(manager.getMessageCountWithStart(0, 1000, Direction::Both, 100), 0);
  EXPECT_EQ(manager.getMessageStatisticsSizeWithStart(0, 1000, Direction::Both, 100), 0);
  // Without a core manager (no client yet) every call answers nothing too.
  core.reset();
  EXPECT_EQ(manager.getMessageCountWithStart(0, 1000, Direction::Both, 100), 0);
}

// Options of a client of |service| with statistics on, working in |work|.
quarochat::QuaroChatOptions statisticsOptions(tenvik::test::LoopbackChatService& service, const xqtest::TempDir& work) {
  return quarochat::test::loopbackClientOptions(work.path().string(), service.chatPort(), service.restUrl())
      .setEnableStatistics(true);
}

TEST(StatisticsClientTest, TheClientsManagerCountsAReceivedMessageOnlyWhileLoggedIn) {
  using namespace std::chrono_literals;
  using Direction = quarochat::QuaroChatMessageStatisticsDirection;
  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  ASSERT_TRUE(service.start());
  xqtest::TempDir work;
  quarochat::QuaroChatClient client;
  ASSERT_FALSE(client.statisticsManager().hasValue());  // not started yet
  ASSERT_FALSE(client.initializeSDKWithOptions(statisticsOptions(service, work)));
  const auto statistics = client.statisticsManager().value();
  EXPECT_EQ(statistics->getMessageCountWithStart(0, 0, Direction::Both, quarochat::kQuaroChatMessageStatisticsAnyType), 0);
  ASSERT_TRUE(client.loginWithUsername("alice", "alice-password").hasValue());

  tenvik::pb::MessageBody body;
  body.set_type(tenvik::pb::MessageBody::CHAT);
  body.mutable_from()->set_name("bob");
  body.mutable_to()->set_name("alice");
  auto* content = body.add_contents();
  content->set_type(tenvik::pb::MessageBody::Content::TEXT);
  content->set_text("hello");
  tenvik::pb::Meta meta;
  meta.set_id(4242);
  meta.set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  meta.set_ns(tenvik::pb::Meta::CHAT);
  meta.mutable_from()->set_name("bob");
  meta.mutable_to()->set_name("alice");
  meta.set_payload(body.SerializeAsString());
  service.chat().deliver("alice", meta);

  // The record is written on the store's own queue after the message arrived: poll for it.
  int64_t received = 0;
  for (int i = 0; i < 500 && received == 0; ++i) {
    received = statistics->getMessageCountWithStart(0, 0, Direction::Received, quarochat::kQuaroChatMessageStatisticsAnyType);
    if (received == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(received, 1);
  EXPECT_EQ(statistics->getMessageCountWithStart(0, 0, Direction::Sent, quarochat::kQuaroChatMessageStatisticsAnyType), 0);
  ASSERT_FALSE(client.logout(false));
  EXPECT_EQ(statistics->getMessageCountWithStart(0, 0, Direction::Both, quarochat::kQuaroChatMessageStatisticsAnyType), 0);
}

// A message the user sends is recorded with the bytes its frame took on the wire.
TEST(StatisticsClientTest, TheClientsManagerRecordsASentMessageWithItsWireSize) {
  using namespace std::chrono_literals;
  using Direction = quarochat::QuaroChatMessageStatisticsDirection;
  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  service.addUser("bob", "bob-password");
  ASSERT_TRUE(service.start());
  xqtest::TempDir work;
  quarochat::QuaroChatClient client;
  ASSERT_FALSE(client.initializeSDKWithOptions(statisticsOptions(service, work)));
  ASSERT_TRUE(client.loginWithUsername("alice", "alice-password").hasValue());
  const auto statistics = client.statisticsManager().value();

  // The statistics database opens in the background at login: the message sent right after it
  // still gets its row.
  auto message = quarochat::QuaroChatMessage::initWithConversationID(
      "bob", "alice", "bob", quarochat::QuaroChatTextMessageBody::initWithText("counted on the wire"), {});
  auto sent = std::make_shared<std::promise<bool>>();
  client.chatManager().value()->sendMessage(message, nullptr,
                                            [sent](const auto& result) { sent->set_value(result.hasValue()); });
  auto outcome = sent->get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(outcome.get());
  // The record is written on the statistics queue after the answer: poll for it.
  std::optional<quarochat::QuaroChatMessageStatistics> row;
  for (int i = 0; i < 250 && !row; ++i) {
    row = statistics->getMessageStatisticsById(message->messageId());
    if (!row) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->direction, 0);
  EXPECT_GT(row->messageSize, 0u);
  EXPECT_EQ(statistics->getMessageCountWithStart(0, 0, Direction::Sent, quarochat::kQuaroChatMessageStatisticsAnyType), 1);
  ASSERT_FALSE(client.logout(false));
}

}  // namespace
}  // namespace quaro
