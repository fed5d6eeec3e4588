// Local notifications asked for by command messages, through the public API against the loopback
// chat service: a description becomes a notification value at the delegate, a silent one only
// hands over its extension, an expired one nothing; the icon is fetched over HTTPS only, capped
// and decoded within the image limits, and a failed icon still shows the notification.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/platform/QuaroChatImageUtil.h"
#include "api/platform/QuaroChatLocalNotifier.h"
#include "keyvalue.pb.h"
#include "messagebody.pb.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TcpEchoServer.h"
#include "tests/support/TempDir.h"
#include "tests/api/utils/LoopbackClientOptions.h"
#include "tests/api/utils/NotificationCommand.h"

namespace quaro::test {

// Reaches the notifier's icon stage past the download, and the lock every icon decode takes.
class QuaroChatLocalNotifierPeer {
 public:
  static std::mutex& decodeLock() { return QuaroChatLocalNotifier::decodeLock(); }
  static void decodeIconAndDeliver(QuaroChatLocalNotifier& notifier, std::string bytes,
                                   quarochat::QuaroChatLocalNotification notification) {
    notifier.decodeIconAndDeliver(std::move(bytes), std::move(notification));
  }
};

}  // namespace quaro::test

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

class RecordingNotificationDelegate : public QuaroChatLocalNotificationDelegate {
 public:
  void xqHandleNotificationContent(const QuaroChatLocalNotification& notification) override {
    std::lock_guard<std::mutex> lock(mutex);
    shown.push_back(notification);
    changed.notify_all();
  }
  void xqDidRecivePushSilentMessage(const std::string& extJson) override {
    std::lock_guard<std::mutex> lock(mutex);
    silent.push_back(extJson);
    changed.notify_all();
  }
  void xqGetNotificationMessage(const std::string& userInfoJson, bool tapped) override {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back((tapped ? "tapped " : "shown ") + userInfoJson);
    changed.notify_all();
  }
  bool waitForHeard(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return heard.size() >= count; });
  }
  bool waitFor(size_t shownCount, size_t silentCount) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return shown.size() >= shownCount && silent.size() >= silentCount; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QuaroChatLocalNotification> shown;
  std::vector<std::string> silent;
  std::vector<std::string> heard;
};


using quarochat::test::notificationCommand;

// Counts the command messages the chat delegates hear of.
class CommandCounter : public QuaroChatManagerDelegate {
 public:
  void cmdMessagesDidReceive(const MessageList& messages) override { received += messages.size(); }
  std::atomic<size_t> received{0};
};

class QuaroChatLocalNotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.addUser("alice", "alice-password");
    ASSERT_TRUE(service.start());
    client = std::make_unique<QuaroChatClient>();
    ASSERT_FALSE(client->initializeSDKWithOptions(quarochat::test::loopbackClientOptions(work.path().string(), service.chatPort(), service.restUrl())));
    client->localNotificationManager().value()->launchWithDelegate(delegate);
    ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  }

  tenvik::test::LoopbackChatService service;
  xqtest::TempDir work;
  std::unique_ptr<QuaroChatClient> client;
  std::shared_ptr<RecordingNotificationDelegate> delegate = std::make_shared<RecordingNotificationDelegate>();
};

TEST_F(QuaroChatLocalNotificationTest, ACommandMessageReachesTheDelegateAsANotification) {
  auto commands = std::make_shared<CommandCounter>();
  client->chatManager().value()->addDelegate(commands);
  // Expired and silent descriptions come first; only the silent ones are heard of. An expiry
  // is an unsigned number: a negative one never passes.
  service.chat().deliver("alice", notificationCommand("alice", R"({"expires_time": 1, "title": "old", "content": "x"})",
                                                      R"({"task":"t0"})"));
  service.chat().deliver("alice", notificationCommand("alice", R"({"need_notification": 0, "ext": {"k": 1}})"));
  service.chat().deliver(
      "alice", notificationCommand("alice", R"({"expires_time": -1, "need_notification": 0, "ext": {"k": 2}})"));
  service.chat().deliver(
      "alice", notificationCommand("alice", R"({"title": "Hi", "sub_title": "S", "content": "A", "style": 1,
        "big_txt": "B", "id": 7, "sound": true, "badge": {"add_num": 2, "set_num": 1}, "cancel_time": 1,
        "operation": {"open_url": "https://example.org/x"}, "ext": "e",
        "icon_url": "http://127.0.0.1:1/icon.png"})"));
  ASSERT_TRUE(delegate->waitFor(1, 2));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  EXPECT_EQ(delegate->silent, (std::vector<std::string>{R"({"k":1})", R"({"k":2})"}));
  ASSERT_EQ(delegate->shown.size(), 1u);
  const QuaroChatLocalNotification& shown = delegate->shown[0];
  EXPECT_EQ(shown.title, "Hi");
  EXPECT_EQ(shown.subtitle, "S");
  EXPECT_EQ(shown.body, "A\nB");
  EXPECT_EQ(shown.identifier, "7");
  EXPECT_TRUE(shown.sound);
  EXPECT_EQ(shown.badgeAdd, 2);
  EXPECT_EQ(shown.badgeSet, 1);
  EXPECT_FALSE(shown.cancelTime);  // already past: the notification stays
  EXPECT_EQ(shown.openUrl, "https://example.org/x");
  EXPECT_EQ(shown.extJson, R"("e")");
  EXPECT_EQ(shown.reportJson, R"({"task":"t1"})");
  // A plain-HTTP icon is never fetched; the notification shows without it.
  EXPECT_TRUE(shown.iconPath.empty());
  // Each description that had not expired reported its arrival, silent or not; the expired one
  // (reported first, were it reported at all) did not.
  const std::string arrived = R"({"report":{"task":"t1"},"action":"arrive"})";
  EXPECT_EQ(service.account().waitForPushReports(3, 15s), (std::vector<std::string>{arrived, arrived, arrived}));
  // The service's notification commands reach the notification manager alone.
  client->chatManager().value()->removeDelegate(commands.get());
  EXPECT_EQ(commands->received, 0u);
}

// The sender's numbers may lie beyond every 64-bit integer: they are read saturated, so an expiry
// and a removal time of 1e30 lie in the far future, not the far past.
TEST_F(QuaroChatLocalNotificationTest, NumbersBeyondTheIntegerRangeAreReadSaturated) {
  service.chat().deliver("alice", notificationCommand("alice", R"({"title": "Far", "content": "c", "expires_time": 1e30,
      "cancel_time": 1e30, "style": 1e30, "big_txt": "B", "badge": {"add_num": 1e30, "set_num": -1e30}})"));
  ASSERT_TRUE(delegate->waitFor(1, 0));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  const QuaroChatLocalNotification& shown = delegate->shown[0];
  EXPECT_EQ(shown.body, "c");
  EXPECT_EQ(shown.cancelTime, std::optional<int64_t>(INT64_MAX));
  EXPECT_EQ(shown.badgeAdd, std::optional<int64_t>(INT64_MAX));
  EXPECT_EQ(shown.badgeSet, std::optional<int64_t>(INT64_MIN));
}

// A description sent as a plain text whose escapes decode to text that is not UTF-8 (a lone
// surrogate) in any of the texts shown is refused whole: nothing broken reaches the delegate or
// the desktop. The valid description after them is shown.
TEST_F(QuaroChatLocalNotificationTest, ADescriptionWhoseTextsAreNotUtf8IsRefused) {
  const auto plainText = [](tenvik::pb::Meta meta) {
    tenvik::pb::MessageBody body;
    EXPECT_TRUE(body.ParseFromString(meta.payload()));
    body.mutable_ext(0)->set_type(tenvik::pb::KeyValue::STRING);
    meta.set_payload(body.SerializeAsString());
    return meta;
  };
  for (const char* description : {R"({"title": "T\udc00", "content": "c"})", R"({"title": "T", "content": "c\udc00"})",
                                  R"({"title": "T", "content": "c", "sub_title": "\udc00"})",
                                  R"({"title": "T", "content": "c", "id": "\udc00"})"}) {
    service.chat().deliver("alice", plainText(notificationCommand("alice", description)));
  }
  service.chat().deliver("alice", plainText(notificationCommand("alice", R"({"title": "Fine", "content": "c"})")));
  ASSERT_TRUE(delegate->waitFor(1, 0));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  ASSERT_EQ(delegate->shown.size(), 1u);
  EXPECT_EQ(delegate->shown[0].title, "Fine");
}

// The texts of a description are taken whole, an escaped zero byte and what follows it included:
// two notifications whose ids differ only after a zero byte stay two (a desktop keys the shown
// notifications by id, so one would replace the other).
TEST_F(QuaroChatLocalNotificationTest, TextsOfADescriptionAreTakenWhole) {
  service.chat().deliver("alice", notificationCommand("alice", R"({"id": "n\u0000a", "title": "T1", "content": "c"})"));
  service.chat().deliver(
      "alice", notificationCommand("alice", R"({"id": "n\u0000b", "title": "T2\u0000x", "content": "c\u0000y"})"));
  ASSERT_TRUE(delegate->waitFor(2, 0));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  ASSERT_EQ(delegate->shown.size(), 2u);
  std::set<std::pair<std::string, std::string>> shown;
  for (const QuaroChatLocalNotification& notification : delegate->shown) {
    shown.emplace(notification.identifier, notification.title + "|" + notification.body);
  }
  using namespace std::string_literals;
  EXPECT_EQ(shown, (std::set<std::pair<std::string, std::string>>{{"n\0a"s, "T1|c"s}, {"n\0b"s, "T2\0x|c\0y"s}}));
}

// A report sent as a plain text whose escapes decode to text that is not UTF-8 is no JSON for the
// notification's user information: it goes there as the text it is.
TEST_F(QuaroChatLocalNotificationTest, AReportWhoseTextsAreNotUtf8GoesIntoTheUserInformationAsText) {
  tenvik::pb::Meta meta = notificationCommand("alice", R"({"title": "T", "content": "c"})", R"({"task":"t\udc00"})");
  tenvik::pb::MessageBody body;
  ASSERT_TRUE(body.ParseFromString(meta.payload()));
  body.mutable_ext(1)->set_type(tenvik::pb::KeyValue::STRING);
  meta.set_payload(body.SerializeAsString());
  service.chat().deliver("alice", meta);
  ASSERT_TRUE(delegate->waitFor(1, 0));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  EXPECT_EQ(delegate->shown[0].userInfoJson, R"({"xqtype":"xq_custom_localpush","report":"{\"task\":\"t\\udc00\"}"})");
}

// The message's report is carried as the value it is, of any kind: a number or a flag goes into
// the user information and both reports, and a string stays a string there, even one holding JSON
// text or a zero byte.
TEST_F(QuaroChatLocalNotificationTest, AReportOfAnyKindGoesWithTheNotificationAsItsValue) {
  using namespace std::string_literals;
  using Type = tenvik::pb::KeyValue;
  struct Row {
    Type::ValueType type;
    int64_t number;
    std::string text;
    std::string json;  // the report as it reaches the user information and the service
  };
  const Row rows[] = {
      {Type::INT, 5, "", "5"},
      {Type::BOOL, 1, "", "true"},
      {Type::STRING, 0, "5", R"("5")"},
      {Type::STRING, 0, R"({"task":"t1"})", R"("{\"task\":\"t1\"}")"},
      {Type::STRING, 0, "r\0tail"s, R"("r\u0000tail")"},
  };
  auto manager = client->localNotificationManager().value();
  size_t reports = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    tenvik::pb::Meta meta = notificationCommand("alice", R"({"title": "T", "content": "c"})");
    tenvik::pb::MessageBody body;
    ASSERT_TRUE(body.ParseFromString(meta.payload()));
    auto* report = body.mutable_ext(1);
    report->set_type(row.type);
    if (row.type == Type::STRING) {
      report->set_string_value(row.text);
    } else {
      report->set_varint_value(row.number);
    }
    meta.set_payload(body.SerializeAsString());
    const size_t shownBefore = [&] {
      std::lock_guard<std::mutex> lock(delegate->mutex);
      return delegate->shown.size();
    }();
    service.chat().deliver("alice", meta);
    ASSERT_TRUE(delegate->waitFor(shownBefore + 1, 0));
    std::string userInfo;
    {
      std::lock_guard<std::mutex> lock(delegate->mutex);
      EXPECT_EQ(delegate->shown.back().reportJson, row.json);
      userInfo = delegate->shown.back().userInfoJson;
    }
    EXPECT_EQ(userInfo, R"({"xqtype":"xq_custom_localpush","report":)" + row.json + "}");
    manager->handleXQNotification(userInfo, QuaroChatPushReportAction::Click, false);
    reports += 2;
    const auto heard = service.account().waitForPushReports(reports, 15s);
    ASSERT_EQ(heard.size(), reports);
    EXPECT_EQ(heard[reports - 2], R"({"report":)" + row.json + R"(,"action":"arrive"})");
    EXPECT_EQ(heard[reports - 1], R"({"report":)" + row.json + R"(,"action":"click"})");
  }
}

TEST(QuaroChatLocalNotifierTest, IconsComeOnlyOverHttpsWithinTheirLimits) {
  struct Row {
    const char* url;
    bool allowed;
  };
  for (const Row& row : {Row{"https://cdn.example/icon.png", true}, Row{"HTTPS://cdn.example/i", true},
                         Row{"http://cdn.example/icon.png", false}, Row{"file:///etc/passwd", false},
                         Row{"https://", false}, Row{"ftp://x/y", false}}) {
    EXPECT_EQ(quaro::QuaroChatLocalNotifier::isAllowedIconUrl(row.url), row.allowed) << row.url;
  }
  // Nothing listens there: the fetch fails, it does not hang.
  EXPECT_FALSE(quaro::QuaroChatLocalNotifier::downloadIcon("https://127.0.0.1:1/icon.png"));
  EXPECT_FALSE(quaro::QuaroChatLocalNotifier::downloadIcon("http://127.0.0.1:1/icon.png"));

  xqtest::TempDir folder;
  quaro::QuaroChatImage image;
  image.width = 2;
  image.height = 2;
  image.rgba.assign(16, 0x80);
  const auto png = quaro::QuaroChatImageUtil::pngData(image);
  ASSERT_TRUE(png);
  const auto path = quaro::QuaroChatLocalNotifier::iconFileFromBytes(*png, folder.path().string());
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_FALSE(quaro::QuaroChatLocalNotifier::iconFileFromBytes("not an image", folder.path().string()));
  std::string oversized = *png;
  oversized.resize(quaro::QuaroChatLocalNotifier::kMaxIconBytes + 1, '\0');
  EXPECT_FALSE(quaro::QuaroChatLocalNotifier::iconFileFromBytes(oversized, folder.path().string()));
}

// A peer's command message names the icon: only the client's file host is ever asked for it,
// so an icon on another host (an address of the receiver's network, say) is never contacted,
// and the notification still shows, without its icon.
TEST_F(QuaroChatLocalNotificationTest, AnIconOnAnotherHostIsNeverFetched) {
  xq::test::TcpEchoServer other;
  const std::string host = "127.0.0.1:" + std::to_string(other.port());
  const std::vector<std::string> icons = {"https://" + host + "/icon.png", "https://" + host, host + "/icon.png",
                                          "//" + host + "/icon.png"};
  for (size_t i = 0; i < icons.size(); ++i) {
    service.chat().deliver("alice", notificationCommand("alice", R"({"title": "T", "content": "C", "icon_url": ")" +
                                                                     icons[i] + R"("})"));
    ASSERT_TRUE(delegate->waitFor(i + 1, 0)) << icons[i];
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_TRUE(delegate->shown.back().iconPath.empty()) << icons[i];
  }
  EXPECT_EQ(other.accepted(), 0);
}

// A peer's icons are decoded one at a time on a queue of their own, however many arrive: while
// an icon's decode is held up (this test holds the decode lock), forty icons wait behind it,
// more than the global queue has workers, and a message sent meanwhile still goes out. The
// icons follow, in order, once decoding goes on.
TEST_F(QuaroChatLocalNotificationTest, ASendGoesOutWhileIconDecodesAreHeldUp) {
  service.addUser("bob", "bob-password");
  auto notifier = std::dynamic_pointer_cast<quaro::QuaroChatLocalNotifier>(client->localNotificationManager().value());
  ASSERT_TRUE(notifier);
  const quaro::QuaroChatImage image{8, 8, std::vector<uint8_t>(8 * 8 * 4, 200)};
  const auto png = quaro::QuaroChatImageUtil::pngData(image);
  ASSERT_TRUE(png);
  constexpr size_t kIcons = 40;
  static_assert(kIcons > quaro::QuaroChatGlobalQueue::kMaxWorkers);
  using Sent = QuaroChatResult<std::shared_ptr<QuaroChatMessage>>;
  auto sent = std::make_shared<std::promise<Sent>>();
  auto outcome = sent->get_future();
  {
    std::lock_guard<std::mutex> decoding(quaro::test::QuaroChatLocalNotifierPeer::decodeLock());
    for (size_t i = 0; i < kIcons; ++i) {
      QuaroChatLocalNotification notification;
      notification.title = "icon " + std::to_string(i);
      notification.body = "B";
      quaro::test::QuaroChatLocalNotifierPeer::decodeIconAndDeliver(*notifier, *png, notification);
    }
    auto message =
        QuaroChatMessage::initWithConversationID("bob", QuaroChatTextMessageBody::initWithText("meanwhile"), {});
    client->chatManager().value()->sendMessage(message, nullptr, [sent](Sent result) { sent->set_value(result); });
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "the send waited behind the icons";
    const Sent result = outcome.get();
    ASSERT_TRUE(result.hasValue()) << result.error().errorDescription();
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_TRUE(delegate->shown.empty());
  }
  ASSERT_TRUE(delegate->waitFor(kIcons, 0));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  for (size_t i = 0; i < kIcons; ++i) {
    EXPECT_EQ(delegate->shown[i].title, "icon " + std::to_string(i));
    EXPECT_FALSE(delegate->shown[i].iconPath.empty()) << i;
  }
}

TEST_F(QuaroChatLocalNotificationTest, TapsTheHostReportsReachTheServiceOnlyForTheServicesOwnNotifications) {
  service.chat().deliver("alice", notificationCommand("alice", R"({"title": "Hi", "content": "A",
        "operation": {"open_url": "https://example.org/x"}})"));
  ASSERT_TRUE(delegate->waitFor(1, 0));
  std::string userInfo;
  {
    std::lock_guard<std::mutex> lock(delegate->mutex);
    userInfo = delegate->shown[0].userInfoJson;
  }
  EXPECT_EQ(userInfo,
            R"({"xqtype":"xq_custom_localpush","report":{"task":"t1"},"operation":{"open_url":"https://example.org/x"}})");
  const std::string arrived = R"({"report":{"task":"t1"},"action":"arrive"})";
  ASSERT_EQ(service.account().waitForPushReports(1, 15s), std::vector<std::string>{arrived});

  auto manager = client->localNotificationManager().value();
  const std::string foreign = R"({"aps":{"alert":"x"}})";
  const std::string servicePush = R"({"TPush":{"id":"9"}})";
  manager->handleXQNotification(userInfo, QuaroChatPushReportAction::Arrive, false);  // shown: no report
  manager->handleXQNotification(foreign, QuaroChatPushReportAction::Click, true);     // not the service's
  manager->handleXQNotification(servicePush, QuaroChatPushReportAction::Click, true);
  // A local notification of the library's without a report is still a tap the service hears of.
  const std::string withoutReport = R"({"xqtype":"xq_custom_localpush"})";
  manager->handleXQNotification(withoutReport, QuaroChatPushReportAction::Click, false);
  manager->handleXQNotification(userInfo, QuaroChatPushReportAction::Click, false);
  EXPECT_EQ(service.account().waitForPushReports(4, 15s),
            (std::vector<std::string>{arrived, R"({"id":"9","provider":"APNS","action":"click"})",
                                      R"({"action":"click"})", R"({"report":{"task":"t1"},"action":"click"})"}));
  ASSERT_TRUE(delegate->waitForHeard(5));
  std::lock_guard<std::mutex> lock(delegate->mutex);
  EXPECT_EQ(delegate->heard,
            (std::vector<std::string>{"shown " + userInfo, "tapped " + foreign, "tapped " + servicePush,
                                      "tapped " + withoutReport, "tapped " + userInfo}));
}

// Connection states as the client's delegate hears them, awaitable.
class ConnectionRecorder : public QuaroChatClientDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(state);
    changed.notify_all();
  }
  bool waitForConnected() { return waitFor({QuaroChatConnectionState::Connected}); }
  bool waitForDisconnected() { return waitFor({QuaroChatConnectionState::Disconnected}); }
  // Connected again after a disconnection.
  bool waitForReconnected() {
    return waitFor({QuaroChatConnectionState::Disconnected, QuaroChatConnectionState::Connected});
  }

 private:
  // Whether |sequence| happened in that order (other states between them allowed).
  bool waitFor(const std::vector<QuaroChatConnectionState>& sequence) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] {
      size_t matched = 0;
      for (auto state : states) {
        if (matched < sequence.size() && state == sequence[matched]) ++matched;
      }
      return matched == sequence.size();
    });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QuaroChatConnectionState> states;
};

TEST_F(QuaroChatLocalNotificationTest, ANotificationShownConnectsAgainWhileLoggedInAndDisconnected) {
  auto connection = std::make_shared<ConnectionRecorder>();
  client->addDelegate(connection);
  if (!client->isConnected()) {
    ASSERT_TRUE(connection->waitForConnected());
  }
  client->applicationDidEnterBackground();  // closes the connection while logged in
  ASSERT_TRUE(connection->waitForDisconnected());
  auto manager = client->localNotificationManager().value();
  manager->handleXQNotification(R"({"TPush":{"id":"9"}})", QuaroChatPushReportAction::Arrive, true);
  EXPECT_TRUE(connection->waitForReconnected());
  EXPECT_TRUE(client->isConnected());
}

}  // namespace
}  // namespace quarochat::test
