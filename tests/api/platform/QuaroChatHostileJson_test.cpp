// JSON texts nested a million levels deep, from a peer (the description of a local notification in
// a command message) and from the server (a room's attribute change), against a receiver in its
// own process (the test program started again), so that a crash ends only the receiver: each text
// is refused, the receiver goes on to the ordinary notification or change that follows it, and a
// later start logs in automatically with another such text waiting on the server.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "mucbody.pb.h"
#include "plexo.pb.h"
#include "tests/api/utils/NotificationCommand.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"
#include "tests/api/utils/LoopbackClientOptions.h"

namespace quarochat::test::hostile_json {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QuaroChatMessage>;
using MessageList = std::vector<MessagePtr>;

// Each step of the receiver; a receiver that crashes ends its output at once, well before this.
constexpr auto kStepWait = 30s;
constexpr char kRoomId[] = "hostile-room";
constexpr char kMarker[] = "marker";

std::string hostileEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What the receiver hears of: notifications to show, attribute changes and its automatic login.
class ReceiverEvents : public QuaroChatClientDelegate,
                       public QuaroChatLocalNotificationDelegate,
                       public QuaroChatroomManagerDelegate {
 public:
  void autoLoginDidCompleteWithError(const std::optional<QuaroChatError>& error) override {
    print(error ? "automatic login failed: " + error->errorDescription() : std::string("logged in automatically"));
  }
  void xqHandleNotificationContent(const QuaroChatLocalNotification& notification) override {
    print("notification " + notification.title);
  }
  void chatroomAttributesDidUpdated(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                    const std::string& from) override {
    (void)from;
    for (const auto& [key, value] : attributes) print("attribute set " + roomId + " " + key + "=" + value);
  }
  void chatroomAttributesDidRemoved(const std::string& roomId, const std::vector<std::string>& attributes,
                                    const std::string& from) override {
    (void)from;
    for (const auto& key : attributes) print("attribute removed " + roomId + " " + key);
  }

  // Waits until a line with |text| was printed; false after kStepWait.
  bool waitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kStepWait, [&] { return mPrinted.find("PEER-EVENT " + text + "\n") != std::string::npos; });
  }

 private:
  void print(const std::string& line) {
    std::printf("PEER-EVENT %s\n", line.c_str());
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mMutex);
    mPrinted += "PEER-EVENT " + line + "\n";
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mPrinted;
};

// The receiver, bob: logs in with his password on the first start and automatically on the
// second, then waits for the marker that follows the hostile text and ends still logged in.
TEST(QuaroChatHostileJsonPeer, DISABLED_ReceivesAsBob) {
  const std::string marker = hostileEnv("QC_HOSTILE_MARKER");
  ASSERT_FALSE(marker.empty());
  auto events = std::make_shared<ReceiverEvents>();
  QuaroChatClient client;
  client.addDelegate(events);
  // Bob's second start logs in by itself.
  const auto refused = client.initializeSDKWithOptions(
      loopbackClientOptions(hostileEnv("QC_HOSTILE_WORK"),
                            static_cast<uint16_t>(std::stoi(hostileEnv("QC_HOSTILE_CHAT_PORT"))),
                            hostileEnv("QC_HOSTILE_REST_URL"))
          .setIsAutoLogin(true));
  ASSERT_FALSE(refused) << refused->errorDescription();
  auto notifications = client.localNotificationManager();
  ASSERT_TRUE(notifications.hasValue());
  notifications.value()->launchWithDelegate(events);
  auto rooms = client.roomManager();
  ASSERT_TRUE(rooms.hasValue());
  rooms.value()->addDelegate(events);
  if (hostileEnv("QC_HOSTILE_START") == "again") {
    ASSERT_TRUE(events->waitFor("logged in automatically"));
  } else {
    const auto login = client.loginWithUsername("bob", "bob-password");
    ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
    std::printf("PEER-EVENT logged in\n");
    std::fflush(stdout);
  }
  EXPECT_TRUE(events->waitFor(marker));
}

// One hostile text and the ordinary one that follows it, sent to bob.
struct HostileCase {
  const char* name;
  // Sends |text| to bob (alice's client |chat|, the service |service|).
  std::function<void(tenvik::test::LoopbackChatService& service, IQuaroChatManager& chat, const std::string& text)> send;
  std::string hostile;
  std::string ordinary;
  // The line the receiver prints for the ordinary text.
  std::string marker;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

// The service asks bob's client for a local notification described by |description|.
void sendNotificationCommand(tenvik::test::LoopbackChatService& service, IQuaroChatManager&,
                             const std::string& description) {
  service.chat().deliver("bob", quarochat::test::notificationCommand("bob", description));
}

// The room service tells bob that alice changed the room's attributes, in the event text |ext|.
void deliverAttributeEvent(tenvik::test::LoopbackChatService& service, tenvik::pb::MUCBody::Operation operation,
                           const std::string& ext) {
  tenvik::pb::MUCBody body;
  body.mutable_muc_id()->set_name(kRoomId);
  body.set_operation(operation);
  body.mutable_from()->set_name("alice");
  body.set_is_chatroom(true);
  body.mutable_event_info()->set_ext(ext);
  tenvik::pb::Meta meta;
  meta.set_ns(tenvik::pb::Meta::MUC);
  meta.mutable_from()->set_name("alice");
  meta.mutable_to()->set_name("bob");
  meta.set_payload(body.SerializeAsString());
  service.chat().deliver("bob", meta);
}

std::string deepObject(size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 1);
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(levels, '}');
  return text;
}

constexpr size_t kMillion = 1'000'000;

const HostileCase kHostileCases[] = {
    {"NotificationOfOpenBrackets", sendNotificationCommand, std::string(kMillion, '['),
     R"({"title": "marker", "content": "after the brackets"})", "notification marker"},
    {"NotificationOfNestedObjects", sendNotificationCommand, deepObject(kMillion / 5),
     R"({"title": "marker", "content": "after the objects"})", "notification marker"},
    {"RoomAttributesSetOfOpenBrackets",
     [](tenvik::test::LoopbackChatService& service, IQuaroChatManager&, const std::string& text) {
       deliverAttributeEvent(service, tenvik::pb::MUCBody::SET_METADATA, text);
     },
     std::string(kMillion, '['), R"({"result": {"successKeys": ["marker"]}, "properties": {"marker": "set"}})",
     std::string("attribute set ") + kRoomId + " marker=set"},
    {"RoomAttributesRemovedOfNestedArrays",
     [](tenvik::test::LoopbackChatService& service, IQuaroChatManager&, const std::string& text) {
       deliverAttributeEvent(service, tenvik::pb::MUCBody::DELETE_METADATA, text);
     },
     std::string(kMillion, '[') + std::string(kMillion, ']'), R"({"result": {"successKeys": ["marker"]}})",
     std::string("attribute removed ") + kRoomId + " marker"},
};

class QuaroChatHostileJsonTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    service.addUser("alice", "alice-password");
    service.addUser("bob", "bob-password");
    ASSERT_TRUE(service.start());
    ASSERT_FALSE(alice.initializeSDKWithOptions(
        loopbackClientOptions(aliceWork.path().string(), service.chatPort(), service.restUrl())));
    ASSERT_TRUE(alice.loginWithUsername("alice", "alice-password").hasValue());
    auto manager = alice.chatManager();
    ASSERT_TRUE(manager.hasValue());
    chat = manager.value();
  }

  // Starts bob's process (|start| "first" or "again") waiting for the case's marker.
  std::unique_ptr<xqtest::TestPeerProcess> startBob(const std::string& start) {
    return std::make_unique<xqtest::TestPeerProcess>(
        xqtest::TestPeerProcess::selfPath(),
        std::vector<std::string>{"--gtest_filter=QuaroChatHostileJsonPeer.DISABLED_ReceivesAsBob",
                                 "--gtest_also_run_disabled_tests"},
        std::map<std::string, std::string>{{"QC_HOSTILE_WORK", bobWork.path().string()},
                                           {"QC_HOSTILE_CHAT_PORT", std::to_string(service.chatPort())},
                                           {"QC_HOSTILE_REST_URL", service.restUrl()},
                                           {"QC_HOSTILE_START", start},
                                           {"QC_HOSTILE_MARKER", GetParam().marker}});
  }

  // Sends the hostile text and then the ordinary one.
  void sendBoth() {
    GetParam().send(service, *chat, GetParam().hostile);
    GetParam().send(service, *chat, GetParam().ordinary);
  }

  // Whether bob's process heard of the ordinary text and ended of itself, without a crash.
  static void expectSurvived(xqtest::TestPeerProcess& bob) {
    EXPECT_TRUE(bob.waitForLine("PEER-EVENT " + GetParam().marker, kStepWait).has_value()) << bob.output();
    EXPECT_EQ(bob.wait(kStepWait), std::optional<int>(0)) << bob.output();
  }

  tenvik::test::LoopbackChatService service;
  xqtest::TempDir aliceWork;
  xqtest::TempDir bobWork;
  QuaroChatClient alice;
  std::shared_ptr<IQuaroChatManager> chat;
};

TEST_P(QuaroChatHostileJsonTest, DeepTextIsRefusedAndTheReceiverLogsInAgain) {
  // Bob online: the hostile text arrives while he runs.
  auto first = startBob("first");
  ASSERT_TRUE(first->waitForLine("PEER-EVENT logged in", kStepWait).has_value()) << first->output();
  sendBoth();
  expectSurvived(*first);
  // Bob away: both wait on the server for his next start, which logs in by itself.
  sendBoth();
  auto again = startBob("again");
  EXPECT_TRUE(again->waitForLine("PEER-EVENT logged in automatically", kStepWait).has_value()) << again->output();
  expectSurvived(*again);
}

INSTANTIATE_TEST_SUITE_P(FromPeersAndServer, QuaroChatHostileJsonTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarochat::test::hostile_json
