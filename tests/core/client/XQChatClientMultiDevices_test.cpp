// The client's share of the events of the user's other devices: the managers' events fanned out
// to the listeners on the callback thread, the notification-setting change list applied to the
// conversations, the roaming-delete payload applied to the local history, and both arriving
// from the loopback chat server through the protocol client.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "protocol/JID.h"
#include "protocol/Message.h"
#include "protocol/MessageBody.h"
#include "protocol/MessageBodyContent.h"
#include "src/chat/XQChatManager.h"
#include "src/message/XQTextMessageBody.h"
#include "src/push/XQPushManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/client/ClientTestSupport.h"
#include "tests/core/support/FullStoreSupport.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test::clienttest {
namespace {

using namespace std::chrono_literals;

class MultiDevicesTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    startClient(clientOptions());
    XQChatClientImplPeer::setChatManager(*client, &chatManager);
    client->getConfigManager()->setDeviceResource("phone");
    client->addMultiDevicesListener(&first);
    client->addMultiDevicesListener(&second);
  }

  XQChatClientImpl& impl() { return XQChatClientImplPeer::impl(*client); }

  // Queues a marker event behind everything queued so far and waits until |listener| has it, so
  // the calls before it are complete; returns them without the markers.
  std::vector<std::string> callsUpToMarker(RecordingMultiDevicesListener& listener) {
    static const std::string kMarker = "contact -1 marker ";
    size_t wanted = listener.calls.records().size() + 1;
    impl().onContactMultiDevicesCallback(XQMultiDevicesListener::UNKNOWN_OPERATION, "marker", "");
    std::vector<std::string> texts;
    while (true) {
      if (!listener.calls.waitForCount(wanted)) {
        ADD_FAILURE() << "the marker never came";
        break;
      }
      texts = listener.texts();
      if (texts.back() == kMarker) break;
      wanted = texts.size() + 1;
    }
    std::erase(texts, kMarker);
    return texts;
  }

  RecordingChatManager chatManager;
  RecordingMultiDevicesListener first;
  RecordingMultiDevicesListener second;
};

TEST_F(MultiDevicesTest, ManagersEventsReachEveryListenerOnceOnTheCallbackThread) {
  client->addMultiDevicesListener(&first);
  client->addMultiDevicesListener(nullptr);
  impl().onContactMultiDevicesCallback(XQMultiDevicesListener::CONTACT_REMOVE, "bob", "v1");
  impl().onGroupMultiDevicesCallback(XQMultiDevicesListener::UNKNOWN_OPERATION, "g1", {"a", "b"});
  impl().onThreadMultiDevicesCallback(XQMultiDevicesListener::THREAD_JOIN, "t1", {"c"});
  impl().onConversationMultiDevicesCallback(XQMultiDevicesListener::CONVERSATION_PINNED, "conv",
                                            XQConversation::GROUPCHAT);
  const std::vector<std::string> expected{"contact 2 bob v1", "group -1 g1 a b", "thread 42 t1 c",
                                          "conversation 60 conv 1"};
  for (RecordingMultiDevicesListener* listener : {&first, &second}) {
    ASSERT_TRUE(listener->calls.waitForCount(expected.size()));
    EXPECT_EQ(listener->texts(), expected);
    for (const auto& call : listener->calls.records()) EXPECT_EQ(call.thread, "CallbackTaskQue") << call.text;
  }
}

TEST_F(MultiDevicesTest, RemovedAndClearedListenersHearNothingMore) {
  client->removeMultiDevicesListener(&first);
  impl().onContactMultiDevicesCallback(XQMultiDevicesListener::CONTACT_BAN, "bob", "");
  EXPECT_EQ(callsUpToMarker(second), std::vector<std::string>{"contact 5 bob "});
  EXPECT_TRUE(first.texts().empty());

  client->clearAllMultiDevicesListeners();
  RecordingMultiDevicesListener third;
  client->addMultiDevicesListener(&third);
  impl().onContactMultiDevicesCallback(XQMultiDevicesListener::CONTACT_ALLOW, "bob", "");
  EXPECT_EQ(callsUpToMarker(third), std::vector<std::string>{"contact 6 bob "});
  EXPECT_EQ(second.texts().size(), 2u);  // the event and the first marker
}

TEST_F(MultiDevicesTest, AListenerMayRemoveAnotherFromItsCallback) {
  // Whichever of the two is called first removes the other, which is then not called.
  std::atomic<RecordingMultiDevicesListener*> removed{nullptr};
  first.onCall = [&] {
    if (removed == nullptr) {
      removed = &second;
      client->removeMultiDevicesListener(&second);
    }
  };
  second.onCall = [&] {
    if (removed == nullptr) {
      removed = &first;
      client->removeMultiDevicesListener(&first);
    }
  };
  impl().onContactMultiDevicesCallback(XQMultiDevicesListener::CONTACT_REMOVE, "bob", "");
  ASSERT_TRUE(eventually([&] { return removed != nullptr; }));
  RecordingMultiDevicesListener& survivor = removed == &first ? second : first;
  EXPECT_EQ(callsUpToMarker(survivor), std::vector<std::string>{"contact 2 bob "});
  EXPECT_TRUE(removed.load()->texts().empty());
}

struct UndisturbCase {
  const char* name;
  const char* data;
  std::vector<std::string> reminds;
  std::vector<std::string> conversationEvents;
};

class UndisturbTest : public MultiDevicesTest, public testing::WithParamInterface<UndisturbCase> {};

TEST_P(UndisturbTest, ChangesMadeElsewhereAreAppliedAndEveryListenerHearsThem) {
  impl().handleMultiDevicesUndisturbEvent(GetParam().data);
  std::vector<std::string> expected{std::string("undisturb ") + GetParam().data};
  for (const auto& event : GetParam().conversationEvents) expected.push_back("conversation 64 " + event);
  EXPECT_EQ(callsUpToMarker(first), expected);
  EXPECT_EQ(callsUpToMarker(second), expected);
  EXPECT_EQ(chatManager.calls(), GetParam().reminds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndisturbTest,
    testing::Values(
        UndisturbCase{"ObjectIsNoChangeList", R"({"user":"b","type":"NONE"})", {}, {}},
        UndisturbCase{"NotJson", "[{", {}, {}},
        UndisturbCase{"OnlyThisDevicesChange", R"([{"user":"b","operator_resource":"phone","type":"NONE"}])", {}, {}},
        UndisturbCase{"ElsewhereThenHere",
                      R"([{"user":"b","operator_resource":"pad","type":"AT"},)"
                      R"({"group":"a","operator_resource":"phone","type":"NONE"}])",
                      {"remind b 1", "remind a 2"},
                      {"a 1", "b 0"}},
        UndisturbCase{"HereThenElsewhere",
                      R"([{"group":"a","operator_resource":"phone","type":"NONE"},)"
                      R"({"user":"b","type":"AT"}])",
                      {"remind b 1"},
                      {"a 1", "b 0"}},
        UndisturbCase{"RemindTypes",
                      R"([{"user":"u1","type":"ALL"},{"user":"u2","type":"AT"},{"user":"u3","type":"NONE"},)"
                      R"({"user":"u4","type":"none"},{"user":"u5","type":7}])",
                      {"remind u1 0", "remind u2 1", "remind u3 2", "remind u4 0", "remind u5 0"},
                      {"u1 0", "u2 0", "u3 0", "u4 0", "u5 0"}},
        UndisturbCase{"BothMembersEndWithTheUser",
                      R"([{"group":"g","user":"u","type":"AT","operator_resource":"PHONE"}])",
                      {"remind u 1"},
                      {"g 1", "u 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RoamingCase {
  const char* name;
  const char* payload;
  std::vector<std::string> removals;
  const char* event;  // empty: no listener call
};

class RoamingDeleteTest : public MultiDevicesTest, public testing::WithParamInterface<RoamingCase> {};

TEST_P(RoamingDeleteTest, DeletionsElsewhereAreAppliedLocallyAndReported) {
  impl().handleMultiDevicesRoamingDeleteEvent(GetParam().payload);
  std::vector<std::string> expected;
  if (*GetParam().event) expected.push_back(GetParam().event);
  EXPECT_EQ(callsUpToMarker(first), expected);
  EXPECT_EQ(callsUpToMarker(second), expected);
  EXPECT_EQ(chatManager.calls(), GetParam().removals);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoamingDeleteTest,
    testing::Values(
        RoamingCase{"WithoutData", R"({"type":"roaming_delete"})", {}, "roam [] [] -1"},
        RoamingCase{"ByIdsInAChat",
                    R"({"data":{"to":"bob","resource":"pad","chatType":"chat","messageRoamingType":"deleteMsgId",)"
                    R"("msgIdList":["1",2,"3"]}})",
                    {"remove bob type 0 ids 1 3"},
                    "roam [bob] [pad] 1 3 -1"},
        RoamingCase{"ByIdsInAGroup",
                    R"({"data":{"to":"g","resource":"pad","chatType":"groupchat",)"
                    R"("messageRoamingType":"deleteMsgId","msgIdList":["7"]}})",
                    {"remove g type 1 ids 7"},
                    "roam [g] [pad] 7 -1"},
        RoamingCase{"ByIdsInAnotherChatType",
                    R"({"data":{"to":"r","chatType":"chatroom","messageRoamingType":"deleteMsgId",)"
                    R"("msgIdList":["7"]}})",
                    {},
                    "roam [r] [] 7 -1"},
        RoamingCase{"ByTimeWithoutChatType",
                    R"({"data":{"to":"bob","messageRoamingType":"deleteTime","deleteTime":1700000000000}})", {},
                    "roam [bob] [] -1"},
        RoamingCase{"ByTimeInAChat",
                    R"({"data":{"to":"bob","resource":"pad","chatType":"chat","messageRoamingType":"deleteTime",)"
                    R"("deleteTime":1700000000000}})",
                    {"remove bob type 0 until 1700000000000"},
                    "roam [bob] [pad] 1700000000000"},
        RoamingCase{"ByTimeInAnotherChatType",
                    R"({"data":{"to":"r","chatType":"x","messageRoamingType":"deleteTime","deleteTime":5}})", {},
                    "roam [r] [] 5"},
        RoamingCase{"ByTimeGivenAsText",
                    R"({"data":{"to":"bob","chatType":"chat","messageRoamingType":"deleteTime","deleteTime":"5"}})",
                    {}, "roam [bob] [] -1"},
        RoamingCase{"UnknownRoamingType", R"({"data":{"to":"bob","chatType":"chat","messageRoamingType":"x"}})", {},
                    "roam [bob] [] -1"},
        RoamingCase{"DataIsNoObject", R"({"data":[1]})", {}, ""},
        RoamingCase{"NotJson", R"({"data":)", {}, ""},
        RoamingCase{"RootIsNoObject", R"([])", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The protocol client hands notices that the server pushes to the client object.
TEST_F(MultiDevicesTest, NoticesFromTheChatServerReachTheListeners) {
  std::atomic<int> muteRequests{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/notification/mute") == std::string::npos) return std::nullopt;
    ++muteRequests;
    return reply(200, R"({"data":{"cursor":"","user":{},"group":{}}})");
  });
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  const std::string ownResource = client->getConfigManager()->deviceResource();
  ASSERT_FALSE(ownResource.empty());

  auto notice = [](const std::string& payload) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::NOTIFY);
    meta.set_payload(payload);
    meta.mutable_from()->set_name("admin");
    return meta;
  };
  pb::JID queue;
  queue.set_name("admin");
  chat.deliver("alice", notice(R"({"type":"undisturb","values":[{"user":"bob","type":"NONE"}]})"));
  chat.deliver("alice", notice(R"({"type":"roaming_delete","data":{"to":"bob","resource":")" + ownResource +
                               R"(","chatType":"chat","messageRoamingType":"deleteMsgId","msgIdList":["1"]}})"));
  chat.deliver("alice", notice(R"({"type":"roaming_delete","data":{"to":"bob","resource":"pad","chatType":"chat",)"
                               R"("messageRoamingType":"deleteMsgId","msgIdList":["2"]}})"));
  ASSERT_TRUE(chat.pushNotice("alice", queue));
  ASSERT_TRUE(first.calls.waitForCount(3));
  EXPECT_EQ(first.texts(), (std::vector<std::string>{R"(undisturb [{"user":"bob","type":"NONE"}])",
                                                     "conversation 64 bob 0", "roam [bob] [pad] 2 -1"}));
  EXPECT_EQ(chatManager.calls(), (std::vector<std::string>{"remind bob 2", "remove bob type 0 ids 2"}));
  EXPECT_EQ(muteRequests, 1);
  overrideRest(nullptr);
}

// The client with its own chat manager and alice's work folder on a small disk the test fills.
class FullDiskRoamingDeleteTest : public MultiDevicesTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
    useWorkFolder(disk.path());
    startClient(clientOptions());
    client->addMultiDevicesListener(&first);
  }

  // Fills the disk, and the room the store's log has left with rows of its own until one is
  // refused.
  void fillDisk() { ASSERT_TRUE(fillDiskAndStore(disk, *client->getDatabase(), fills)); }

  // A refused write is tried again every 100 ms, within the test's time.
  void useQuickStoreRetries() {
    XQChatManager::Timings t;
    t.storeRetryInterval = 100ms;
    client->getChatManager()->setTimings(t);
  }

  bool stored(uint64_t id) { return client->getDatabase()->isMessageAlreadyExist(std::to_string(id), false); }

  // A text from bob to alice as the server routes it (meta id |id|).
  static pb::Meta fromBob(uint64_t id) {
    auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::TEXT);
    content->setText("hello");
    auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("bob"),
                                                        protocol::JID("alice"), std::move(content));
    protocol::Message item(protocol::JID("alice", "org#app", "tenvik.chat", ""), std::move(body), id);
    item.setFrom(protocol::JID("bob", "org#app", "tenvik.chat", ""));
    item.setTimestamp(kTime + id);
    return item.pb();
  }

  static constexpr int64_t kTime = 1'700'000'000'000;
  xqtest::SmallDisk disk{8 << 20};
  int fills = 0;
};

// Another device's deletion of messages that the store refuses for want of space is not confirmed
// to the server: nobody hears of it meanwhile, and once the disk has room it comes again, takes
// the rows and is told once.
TEST_F(FullDiskRoamingDeleteTest, ADeletionTheStoreRefusedComesAgainOnceTheDiskHasRoom) {
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  useQuickStoreRetries();
  for (uint64_t id : {7001, 7011, 7021}) chat.deliver("alice", fromBob(id));
  ASSERT_TRUE(eventually([&] { return stored(7001) && stored(7011) && stored(7021); }));
  const auto notice = [](const std::string& data) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::NOTIFY);
    meta.set_payload(R"({"type":"roaming_delete","data":{"to":"bob","resource":"pad","chatType":"chat",)" + data +
                     "}}");
    meta.mutable_from()->set_name("admin");
    return meta;
  };
  struct Case {
    const char* name;
    pb::Meta item;
    const char* told;
    std::function<bool()> removed;
  } cases[] = {
      {"by ids", notice(R"("messageRoamingType":"deleteMsgId","msgIdList":["7001"])"), "roam [bob] [pad] 7001 -1",
       [&] { return !stored(7001) && stored(7011); }},
      {"by time", notice(R"("messageRoamingType":"deleteTime","deleteTime":1700000007011)"),
       "roam [bob] [pad] 1700000007011", [&] { return !stored(7011) && stored(7021); }},
  };
  TestLogCapture log;
  std::vector<std::string> told;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fillDisk());
    chat.deliver("alice", c.item);
    std::string logged;
    ASSERT_TRUE(eventually([&] {
      logged += log.text();
      return logged.find("deletion of messages of bob not written") != std::string::npos;
    }));
    EXPECT_EQ(callsUpToMarker(first), told) << "told while the rows stay";
    EXPECT_FALSE(c.removed());
    disk.free();
    EXPECT_TRUE(eventually(c.removed));
    told.push_back(c.told);
    EXPECT_TRUE(eventually([&] {
      const auto texts = first.texts();
      return std::find(texts.begin(), texts.end(), c.told) != texts.end();
    }));
    EXPECT_EQ(callsUpToMarker(first), told);
  }
}

// Whether a refusal lacked space is judged from the store calls of the event at hand: a deletion
// that asks nothing of the store (a time before any message) is not withheld for a refusal an
// earlier download met on the same thread; it is confirmed and told once.
TEST_F(FullDiskRoamingDeleteTest, ADeletionNotRefusedNowIsNotWithheldForAnEarlierRefusal) {
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  useQuickStoreRetries();
  chat.deliver("alice", fromBob(7001));
  ASSERT_TRUE(eventually([&] { return stored(7001); }));
  // A text the full disk refuses on the receiving thread, stored once the disk has room.
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  TestLogCapture log;
  chat.deliver("alice", fromBob(7002));
  std::string logged;
  ASSERT_TRUE(eventually([&] {
    logged += log.text();
    return logged.find("messages kept to be written later") != std::string::npos;
  }));
  disk.free();
  ASSERT_TRUE(eventually([&] { return stored(7002); }));

  pb::Meta meta;
  meta.set_ns(pb::Meta::NOTIFY);
  meta.set_payload(R"({"type":"roaming_delete","data":{"to":"bob","resource":"pad","chatType":"chat",)"
                   R"("messageRoamingType":"deleteTime","deleteTime":-5}})");
  meta.mutable_from()->set_name("admin");
  chat.deliver("alice", meta);
  EXPECT_TRUE(eventually([&] {
    const auto texts = first.texts();
    return std::find(texts.begin(), texts.end(), "roam [bob] [pad] -5") != texts.end();
  }));
  EXPECT_EQ(callsUpToMarker(first), std::vector<std::string>{"roam [bob] [pad] -5"});
  EXPECT_TRUE(stored(7001));
}

// Events read in one receive round are handled one after another inside the round's receipt
// scope; each is judged from its own store calls alone. After a refusal for want of space in the
// round, a deletion that asks nothing of the store (a time before any message) is told and not
// reported as refused, and one a closed store refuses is confirmed (that cause is not cured by
// room) and told.
TEST_F(FullDiskRoamingDeleteTest, EachEventOfAReceiveRoundIsJudgedFromItsOwnStoreCalls) {
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  chat.deliver("alice", fromBob(7001));
  ASSERT_TRUE(eventually([&] { return client->getDatabase()->isMessageAlreadyExist("7001", false); }));
  const auto notice = [](const std::string& deleteTime) {
    return R"({"type":"roaming_delete","data":{"to":"bob","resource":"pad","chatType":"chat",)"
           R"("messageRoamingType":"deleteTime","deleteTime":)" +
           deleteTime + "}}";
  };
  struct Case {
    const char* name;
    std::string payload;
    std::function<void()> before;
    const char* told;
    const char* logged;
  } cases[] = {
      {"nothing asked of the store", notice("-5"), [] {}, "roam [bob] [pad] -5", nullptr},
      {"a closed store", notice("1700000007001"), [&] { client->getDatabase()->close(); },
       "roam [bob] [pad] 1700000007001", "(not for want of space): the download is confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogCapture log;
    {
      // Opened as the receive loop opens it around a read.
      const XQLoginAtReceipt round = XQSessionManager::eventReceived(client->getSessionManager().get());
      // An earlier event of the round: a write refused for want of space on this thread.
      ASSERT_NO_FATAL_FAILURE(fillDisk());
      disk.free();
      c.before();
      impl().handleMultiDevicesRoamingDeleteEvent(c.payload);
    }
    const std::vector<std::string> calls = callsUpToMarker(first);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.told), 1);
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("deletion of messages of bob not written: the download is not confirmed"),
              std::string::npos);
    if (c.logged) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("deletion of messages of bob not written"), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace tenvik::test::clienttest
