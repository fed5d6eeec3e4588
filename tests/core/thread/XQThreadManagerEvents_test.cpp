// The thread events as the loopback chat server delivers them to a logged-in session: removals
// of the current user (MUC events), thread notifications with their effect on the stored parent
// message, the stored last message, the user's own threads and the listeners, and thread events
// of the user's other devices with the client's multi-device fan-out.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "foundation/XQPathUtil.h"
#include "mucbody.pb.h"
#include "protocol/ChatClient.h"
#include "protocol/MucEventHandler.h"
#include "src/message/XQTextMessageBody.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/thread/ThreadTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

constexpr char kUuid[] = "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7";

// Every listener and multi-device call, awaitable.
class ThreadRecorder : public XQThreadManagerListener, public XQMultiDevicesCallbackInterface {
 public:
  struct Calls {
    std::vector<std::shared_ptr<XQThreadEvent>> notifications;
    std::vector<std::pair<std::shared_ptr<XQThreadEvent>, XQThreadLeaveReason>> leaves;
    std::vector<std::tuple<int, std::string, std::vector<std::string>>> multiDevices;
  };

  void onThreadNotifyChange(std::shared_ptr<XQThreadEvent> event) override {
    update([&](Calls& c) { c.notifications.push_back(event); });
  }
  void onLeaveThread(std::shared_ptr<XQThreadEvent> event, XQThreadLeaveReason reason) override {
    update([&](Calls& c) { c.leaves.emplace_back(event, reason); });
  }
  void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                    const std::string& threadId, const std::vector<std::string>& users) override {
    update([&](Calls& c) { c.multiDevices.emplace_back(operation, threadId, users); });
  }
  void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                     const std::string&) override {}
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                   const std::vector<std::string>&) override {}
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                          XQConversation::XQConversationType) override {}

  Calls calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return recorded;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    recorded = {};
  }
  bool waitFor(const std::function<bool(const Calls&)>& condition, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return condition(recorded); });
  }

 private:
  void update(const std::function<void(Calls&)>& change) {
    std::lock_guard<std::mutex> guard(mutex);
    change(recorded);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  Calls recorded;
};

pb::JID jid(const std::string& name, const std::string& resource = {}) {
  pb::JID out;
  out.set_name(name);
  if (!resource.empty()) out.set_client_resource(resource);
  return out;
}

class ThreadEventsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    startPrivateSession();
    store = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    store->setConfigManager(manager);
    ASSERT_TRUE(store->open("alice", kUuid, false));
    chat_.store = store;
    threads = std::make_unique<XQThreadManager>(manager, session, &chat_);
    threads->addListener(&recorder_);
    ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
    ASSERT_TRUE(recorder.waitFor([](const auto& e) { return e.connects == 1; }));
  }
  void TearDown() override {
    // Every task posted to the callback thread so far has run once this one has.
    if (session && session->callbackThread()) {
      std::promise<void> drained;
      session->callbackThread()->executeTask([&] { drained.set_value(); });
      drained.get_future().wait();
    }
    SessionTest::TearDown();
    // The callback thread went with the session; nothing can call the manager any more.
    threads.reset();
    store->setConfigManager(nullptr);
  }

  // Delivers the MUC event |body| to alice. Every event of these tests goes through the one queue
  // of the group "g1", so they arrive in the order delivered.
  void deliverMuc(const pb::MUCBody& body) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::MUC);
    *meta.mutable_from() = jid("g1");
    meta.set_payload(body.SerializeAsString());
    chat.deliver("alice", meta);
  }
  // Delivers the thread notification whose "data" is |data| to alice.
  void deliverNotification(const std::string& data) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::NOTIFY);
    *meta.mutable_from() = jid("g1");
    meta.set_payload(R"({"type": "thread", "data": )" + data + "}");
    chat.deliver("alice", meta);
  }
  // A thread event of |op| on the thread |thread| of the group "g1" from |from| to |tos|.
  static pb::MUCBody threadBody(int op, const std::string& thread, const pb::JID& from,
                                const std::vector<std::string>& tos) {
    pb::MUCBody body;
    body.set_is_thread(true);
    body.set_operation(static_cast<pb::MUCBody_Operation>(op));
    *body.mutable_muc_id() = jid(thread);
    *body.mutable_muc_parent_id() = jid("g1");
    *body.mutable_from() = from;
    body.set_muc_name("topic");
    for (const auto& to : tos) *body.add_to() = jid(to);
    return body;
  }
  // Waits up to 10 s until the calls satisfy |condition|. The protocol client skips a notice that
  // comes while it is still pulling the same queue, so the queue is announced again meanwhile.
  bool awaitCalls(const std::function<bool(const ThreadRecorder::Calls&)>& condition) {
    for (int round = 0; round < 40; ++round) {
      if (recorder_.waitFor(condition, 250ms)) return true;
      chat.pushNotice("alice", jid("g1"));
    }
    return false;
  }
  // Delivers a notification of the operation "marker" and waits for it: every event delivered
  // before it has been handled and called back by then.
  void settle() {
    const size_t before = recorder_.calls().notifications.size();
    deliverNotification(R"({"id": "marker", "operation": "marker", "timestamp": 1})");
    ASSERT_TRUE(awaitCalls([&](const auto& c) { return c.notifications.size() > before; }));
  }
  // Delivers a notification whose parent message "marker-parent" is looked up where events are
  // received, and returns once it was. Events come in the order delivered, so every event
  // delivered before has been handled by then and has queued its callbacks.
  void passMarker() {
    auto reached = std::make_shared<std::promise<void>>();
    chat_.onReach("marker-parent", [reached] { reached->set_value(); });
    deliverNotification(
        R"({"id": "marker", "operation": "marker", "msg_parent_id": "marker-parent", "timestamp": 1})");
    auto done = reached->get_future();
    ASSERT_TRUE(awaitDone(done));
  }
  // Waits up to 10 s for |done|, announcing the queue again meanwhile (see awaitCalls).
  bool awaitDone(std::future<void>& done) {
    for (int round = 0; round < 40; ++round) {
      if (done.wait_for(250ms) == std::future_status::ready) return true;
      chat.pushNotice("alice", jid("g1"));
    }
    return false;
  }
  // Whether a notification of the thread |threadId| reached the listeners.
  bool notified(const std::string& threadId) {
    for (const auto& event : recorder_.calls().notifications) {
      if (event->threadId() == threadId) return true;
    }
    return false;
  }
  // A group message |id| of "g1" stored in the group's conversation.
  std::shared_ptr<XQMessage> storeParent(const std::string& id) {
    auto message = XQMessage::createReceiveMessage("bob", "g1", std::make_shared<XQTextMessageBody>("hi"),
                                                   XQMessage::GROUP, id);
    message->setConversationId("g1");
    message->setTimestamp(50);
    chat_.conversationWithType("g1", XQConversation::GROUPCHAT, true, false)->insertMessage(message);
    return message;
  }
  std::shared_ptr<XQThreadEvent> overviewOf(const std::string& id) {
    auto message = chat_.getMessage(id);
    return message ? message->threadOverview() : nullptr;
  }

  std::shared_ptr<XQDatabase> store;
  FakeThreadChat chat_;
  ThreadRecorder recorder_;
  std::unique_ptr<XQThreadManager> threads;
};

TEST_F(ThreadEventsTest, RemovalOfTheCurrentUserLeavesTheThreadOnce) {
  auto known = threads->threadWithId("t1", "topic", "bob", "m0", "g1", 1, 2);
  threads->insertMyThread(known);
  // Ignored: other users removed, other thread operations, bodies that are not thread bodies.
  deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t1", jid("bob"), {"carol"}));
  deliverMuc(threadBody(protocol::MUCBody::THREAD_UPDATE, "t1", jid("bob"), {"alice"}));
  pb::MUCBody group = threadBody(protocol::MUCBody::THREAD_KICK, "t1", jid("bob"), {"alice"});
  group.set_is_thread(false);
  deliverMuc(group);
  settle();
  EXPECT_TRUE(recorder_.calls().leaves.empty());
  EXPECT_EQ(threads->joinedThreadById("t1"), known);

  deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t1", jid("bob"), {"carol", "alice", "alice"}));
  settle();
  const auto leaves = recorder_.calls().leaves;
  ASSERT_EQ(leaves.size(), 1u);
  const auto& [event, reason] = leaves[0];
  EXPECT_EQ(reason, THREAD_LEAVE_REASON_BE_KICKED);
  EXPECT_EQ(event->threadId(), "t1");
  EXPECT_EQ(event->fromId(), "bob");
  EXPECT_EQ(event->threadName(), "topic");
  EXPECT_EQ(event->parentId(), "g1");
  EXPECT_EQ(event->threadMessageId(), "m0") << "taken from the live record";
  EXPECT_EQ(threads->joinedThreadById("t1"), nullptr);
  EXPECT_EQ(chat_.takeRemovals(), (std::vector<FakeThreadChat::Removal>{{"t1", true, true}}));

  // A thread this client holds no record of gives an event without a start message.
  deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t9", jid("bob"), {"alice"}));
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.leaves.size() == 2; }));
  EXPECT_EQ(recorder_.calls().leaves[1].first->threadMessageId(), "");
}

TEST_F(ThreadEventsTest, NotificationsUpdateTheParentMessageUnlessStale) {
  auto parent = storeParent("m0");
  // A message without an overview counts as one of time 0: an event without a time is stale.
  deliverNotification(R"({"id": "t2", "operation": "update", "name": "zero", "msg_parent_id": "m0",
                          "message_count": 3})");
  // The listeners hear of a notification after the parent message was handled.
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 1; }));
  EXPECT_EQ(overviewOf("m0"), nullptr);
  recorder_.clear();
  deliverNotification(R"({"id": "t2", "operation": "create", "name": "topic", "from": "bob", "muc_parent_id": "g1",
                          "msg_parent_id": "m0", "timestamp": 100, "message_count": 7})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 1; }));
  auto created = recorder_.calls().notifications[0];
  EXPECT_EQ(created->threadOperation(), "create");
  auto overview = overviewOf("m0");
  ASSERT_NE(overview, nullptr);
  EXPECT_EQ(overview->threadId(), "t2");
  EXPECT_EQ(overview->threadName(), "topic");
  EXPECT_EQ(overview->parentId(), "g1");
  EXPECT_EQ(overview->createTimestamp(), 100);
  EXPECT_EQ(overview->updateTimestamp(), 100);
  EXPECT_EQ(overview->messageCount(), 7);
  auto mine = threads->joinedThreadById("t2");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->owner(), "bob");
  EXPECT_EQ(mine->threadMessageId(), "m0");
  EXPECT_EQ(mine->createTimestamp(), 100);
  EXPECT_EQ(mine->membersCount(), 1);

  // A new last message is stored in the thread's conversation and shown in the overview.
  deliverNotification(R"({"id": "t2", "operation": "update_msg", "name": "topic", "muc_parent_id": "g1",
      "msg_parent_id": "m0", "timestamp": 200, "message_count": 8, "last_message": {"id": "r1",
      "timestamp": 150, "to": "t2", "payload": {"from": "bob", "to": "t2", "type": "groupchat",
      "bodies": [{"type": "txt", "msg": "reply"}], "meta": {"thread": {"muc_parent_id": "g1", "msg_parent_id": "m0"}}}}})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 2; }));
  overview = overviewOf("m0");
  ASSERT_NE(overview->lastMessage(), nullptr);
  EXPECT_EQ(overview->lastMessage()->msgId(), "r1");
  EXPECT_EQ(overview->messageCount(), 8);
  EXPECT_EQ(overview->createTimestamp(), 100) << "an event without a creation time keeps it";
  EXPECT_NE(store->loadMessage("r1", true), nullptr) << "the last message is stored";

  // Stale: as old as the overview. The message stays, the listeners still hear of it.
  deliverNotification(R"({"id": "t2", "operation": "update", "name": "old", "msg_parent_id": "m0",
                          "timestamp": 200})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 3; }));
  EXPECT_EQ(overviewOf("m0")->threadName(), "topic");

  // Without a last message the overview keeps its own; an empty one (no id) clears it.
  deliverNotification(R"({"id": "t2", "operation": "update", "name": "renamed", "msg_parent_id": "m0",
                          "timestamp": 300})");
  deliverNotification(R"({"id": "t2", "operation": "update_msg", "name": "renamed", "msg_parent_id": "m0",
                          "timestamp": 400, "last_message": {}})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 5; }));
  const auto calls = recorder_.calls();
  EXPECT_EQ(overviewOf("m0")->threadName(), "renamed");
  EXPECT_EQ(overviewOf("m0")->lastMessage(), nullptr);
  EXPECT_EQ(calls.notifications[4]->lastMessage(), nullptr);
  EXPECT_EQ(threads->joinedThreadById("t2"), mine) << "only create and delete change the user's threads";
  (void)parent;
}

TEST_F(ThreadEventsTest, DeleteClearsTheThreadConversationAndAnOlderOverview) {
  storeParent("m0");
  deliverNotification(R"({"id": "t3", "operation": "create", "from": "bob", "msg_parent_id": "m0",
                          "timestamp": 100})");
  auto thread = chat_.conversationWithType("t3", XQConversation::GROUPCHAT, true, true);
  auto reply = XQMessage::createReceiveMessage("bob", "t3", std::make_shared<XQTextMessageBody>("x"),
                                               XQMessage::GROUP, "r1");
  reply->setConversationId("t3");
  reply->setIsThread(true);
  thread->insertMessage(reply);
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 1; }));
  ASSERT_NE(threads->joinedThreadById("t3"), nullptr);

  // A delete older than the overview leaves the overview but still clears the conversation.
  deliverNotification(R"({"id": "t3", "operation": "delete", "msg_parent_id": "m0", "timestamp": 50})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 2; }));
  EXPECT_NE(overviewOf("m0"), nullptr);
  EXPECT_EQ(thread->messagesCount(), 0);
  EXPECT_EQ(threads->joinedThreadById("t3"), nullptr);
  EXPECT_EQ(chat_.takeRemovals(), (std::vector<FakeThreadChat::Removal>{{"t3", true, true}}));

  deliverNotification(R"({"id": "t3", "operation": "delete", "msg_parent_id": "m0", "timestamp": 500})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 3; }));
  EXPECT_EQ(overviewOf("m0"), nullptr);
}

// A notification's last message is written by its sender: it is stored only when it is a message
// of the notified thread of the notified group.
TEST_F(ThreadEventsTest, NotificationStoresOnlyALastMessageOfItsOwnThread) {
  struct Case {
    const char* id;
    const char* payload;
    bool stored;
  } cases[] = {
      {"x1", R"({"from": "mallory", "to": "alice", "type": "chat", "bodies": [{"type": "txt", "msg": "planted"}]})",
       false},
      {"x2", R"({"from": "mallory", "to": "g1", "type": "groupchat", "bodies": [{"type": "txt", "msg": "m"}]})", false},
      {"x3", R"({"from": "mallory", "to": "t8", "type": "groupchat", "bodies": [{"type": "txt", "msg": "m"}],)"
             R"( "meta": {"thread": {"muc_parent_id": "g1", "msg_parent_id": "m0"}}})",
       false},
      {"x4", R"({"from": "mallory", "to": "t9", "type": "groupchat", "bodies": [{"type": "txt", "msg": "m"}],)"
             R"( "meta": {"thread": {"muc_parent_id": "g2", "msg_parent_id": "m0"}}})",
       false},
      {"x5", R"({"from": "bob", "to": "t9", "type": "groupchat", "bodies": [{"type": "txt", "msg": "reply"}],)"
             R"( "meta": {"thread": {"muc_parent_id": "g1", "msg_parent_id": "m0"}}})",
       true},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    deliverNotification(std::string(R"({"id": "t9", "operation": "update_msg", "muc_parent_id": "g1", "timestamp": 500,)") +
                        R"( "last_message": {"id": ")" + c.id + R"(", "timestamp": 150, "to": "t9", "payload": )" +
                        c.payload + "}}");
    ++delivered;
    ASSERT_TRUE(awaitCalls([&](const auto& calls) { return calls.notifications.size() == delivered; })) << c.id;
    EXPECT_EQ(store->isMessageAlreadyExist(c.id, true), c.stored) << c.id;
    if (!c.stored) {
      EXPECT_FALSE(store->isMessageAlreadyExist(c.id, false)) << c.id;
    }
  }
}

// A disk that fills up when told, installed before the store of the fixture below opens.
struct ThreadFullDisk {
  FailingVfs disk;
};
class ThreadEventsFullDiskTest : public ThreadFullDisk, public ThreadEventsTest {};

// A notification's last message that the full disk refuses is still told, and the download that
// brought it is not confirmed, so that it comes again; the store holds no trace of it.
TEST_F(ThreadEventsFullDiskTest, ALastMessageTheStoreRefusesWithholdsItsDownload) {
  storeParent("m0");
  disk.failAfter(0);
  deliverNotification(R"({"id": "t9", "operation": "update_msg", "muc_parent_id": "g1", "msg_parent_id": "m0",)"
                      R"( "timestamp": 500, "last_message": {"id": "r9", "timestamp": 150, "to": "t9", "payload":)"
                      R"( {"from": "bob", "to": "t9", "type": "groupchat", "bodies": [{"type": "txt", "msg": "m"}],)"
                      R"( "meta": {"thread": {"muc_parent_id": "g1", "msg_parent_id": "m0"}}}}})");
  ASSERT_TRUE(awaitCalls([](const auto& calls) { return calls.notifications.size() == 1; }));
  disk.heal();
  EXPECT_FALSE(store->isMessageAlreadyExist("r9", true));
  const std::vector<std::string> withheld = chat_.withheldUpdates();
  ASSERT_EQ(withheld.size(), 1u);
  EXPECT_NE(withheld[0].find("r9"), std::string::npos) << withheld[0];
}

TEST_F(ThreadEventsTest, NotificationsWithoutAStoredParentOrUnreadableStillFlowOrDrop) {
  threads->addListener(nullptr);  // refused: the walk would call through it
  deliverNotification(R"({"id": "t4", "operation": "renamed-by-admin", "msg_parent_id": "missing", "timestamp": 1})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 1; }));
  EXPECT_EQ(recorder_.calls().notifications[0]->threadOperation(), "renamed-by-admin");
  // Not an object: the protocol client hands over an empty text, which is dropped.
  threads->handleThreadEvent("[1]");
  threads->handleThreadEvent("");
  settle();
  EXPECT_EQ(recorder_.calls().notifications.size(), 2u) << "only the marker followed";
}

// Takes itself out of the manager inside each notification it hears.
class SelfRemovingThreadListener : public XQThreadManagerListener {
 public:
  void onThreadNotifyChange(std::shared_ptr<XQThreadEvent>) override {
    ++calls;
    threads->removeListener(this);
  }
  void onLeaveThread(std::shared_ptr<XQThreadEvent>, XQThreadLeaveReason) override {}
  XQThreadManager* threads = nullptr;
  std::atomic<int> calls{0};
};

TEST_F(ThreadEventsTest, ListenersThatRemoveThemselvesLetTheWalkGoOn) {
  SelfRemovingThreadListener trio[3];
  for (auto& one : trio) {
    one.threads = threads.get();
    threads->addListener(&one);
  }
  deliverNotification(R"({"id": "t5", "operation": "update", "msg_parent_id": "missing", "timestamp": 1})");
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.notifications.size() == 1; }));
  settle();
  for (auto& one : trio) EXPECT_EQ(one.calls.load(), 1) << "called once, then gone";
  EXPECT_EQ(recorder_.calls().notifications.size(), 2u) << "the listener that stays hears both";
}

TEST_F(ThreadEventsTest, UnreadableNotificationIsLoggedWithoutItsTextAboveDebug) {
  XQLog* log = XQLog::getInstance(XQLog::kSdkLog);
  const XQLog::XQLogLevel saved = log->getLogLevel();
  log->setLogLevel(XQLog::XQLOG_LEVEL_NO_DEBUG);
  TestLogCapture capture;
  threads->handleThreadEvent(R"(["meet me at noon"])");
  const std::string text = capture.text();
  log->setLogLevel(saved);
  EXPECT_NE(text.find("threadEventFromJson not a JSON object"), std::string::npos) << text;
  EXPECT_EQ(text.find("meet me at noon"), std::string::npos) << text;
}

TEST_F(ThreadEventsTest, OtherDevicesEventsUpdateTheUserThreadsAndArePassedOn) {
  const pb::JID otherDevice = jid("alice", "other-device");
  // Before the callback is set the cache changes but nothing is passed on.
  deliverMuc(threadBody(protocol::MUCBody::THREAD_JOIN, "t5", otherDevice, {}));
  settle();
  auto joined = threads->joinedThreadById("t5");
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->owner(), "alice") << "the sender names the owner of a record made here";
  EXPECT_EQ(joined->parentId(), "g1");
  EXPECT_EQ(joined->threadName(), "topic");
  EXPECT_TRUE(recorder_.calls().multiDevices.empty());

  threads->setMultiDevicesCallback(&recorder_);
  deliverMuc(threadBody(protocol::MUCBody::THREAD_CREATE, "t6", otherDevice, {}));
  deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t7", otherDevice, {"bob"}));
  deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t5", otherDevice, {"bob", "alice"}));
  deliverMuc(threadBody(protocol::MUCBody::THREAD_PRESENCE, "t6", otherDevice, {}));
  deliverMuc(threadBody(protocol::MUCBody::THREAD_UPDATE, "t6", otherDevice, {}));
  deliverMuc(threadBody(protocol::MUCBody::THREAD_LEAVE, "t6", otherDevice, {}));
  ASSERT_TRUE(awaitCalls([](const auto& c) { return c.multiDevices.size() == 6; }));
  using Call = std::tuple<int, std::string, std::vector<std::string>>;
  EXPECT_EQ(recorder_.calls().multiDevices, (std::vector<Call>{{40, "t6", {}},
                                                               {45, "t7", {"bob"}},
                                                               {45, "t5", {"bob", "alice"}},
                                                               {-1, "t6", {}},
                                                               {44, "t6", {}},
                                                               {43, "t6", {}}}));
  EXPECT_EQ(threads->joinedThreadById("t5"), nullptr);
  EXPECT_EQ(threads->joinedThreadById("t6"), nullptr);
  EXPECT_EQ(chat_.takeRemovals(),
            (std::vector<FakeThreadChat::Removal>{{"t5", true, true}, {"t6", true, true}}));
}

// A multi-device receiver that signals when it is called and returns only when released.
class BlockingThreadDevices : public XQMultiDevicesCallbackInterface {
 public:
  void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                    const std::vector<std::string>&) override {
    std::shared_future<void> gate = released;  // this object may be gone once the gate opens
    entered.set_value();
    gate.wait();
  }
  void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                     const std::string&) override {}
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                   const std::vector<std::string>&) override {}
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                          XQConversation::XQConversationType) override {}
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(ThreadEventsTest, MultiDeviceCallbackCanBeReplacedFromAnotherThreadWhileItRuns) {
  BlockingThreadDevices blocking;
  threads->setMultiDevicesCallback(&blocking);
  auto entered = blocking.entered.get_future();
  deliverMuc(threadBody(protocol::MUCBody::THREAD_CREATE, "t6", jid("alice", "other-device"), {}));
  bool called = false;
  for (int round = 0; round < 40 && !called; ++round) {
    called = entered.wait_for(250ms) == std::future_status::ready;
    if (!called) chat.pushNotice("alice", jid("g1"));
  }
  ASSERT_TRUE(called);
  auto replaced = std::async(std::launch::async, [&] { threads->setMultiDevicesCallback(nullptr); });
  const bool replacedWhileRunning = replaced.wait_for(10s) == std::future_status::ready;
  blocking.release.set_value();
  replaced.wait();
  EXPECT_TRUE(replacedWhileRunning);
}

// A removal still queued on the callback thread when the user logs out leaves the next login's
// thread, its conversation and its listeners alone.
TEST_F(ThreadEventsTest, QueuedKickOfAnEndedLoginIsDropped) {
  auto known = threads->threadWithId("t1", "topic", "carl", "m0", "g1", 1, 2);
  threads->insertMyThread(known);
  {
    HeldWorker held(session->callbackThread());
    deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t1", jid("bob"), {"alice"}));
    passMarker();  // the removal waits behind the held task now
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_EQ(threads->joinedThreadById("t1"), known);
  EXPECT_TRUE(chat_.takeRemovals().empty());
  EXPECT_TRUE(recorder_.calls().leaves.empty());
}

// A MUC event goes to the protocol client's MUC handlers in turn (the chat-room, group and thread
// managers). When the user logs out and the next one logs in while a handler before the thread
// manager still runs, the kick that reaches the thread manager afterwards is still the ended
// login's: the next login's thread, its conversation and its listeners are left alone.
TEST_F(ThreadEventsTest, KickOfALoginThatEndedInAnEarlierHandlerIsDropped) {
  class SlowEarlierHandler : public protocol::MucEventHandler {
   public:
    explicit SlowEarlierHandler(XQSessionManager& session) : mSession(session) {}
    void handleMUCOperation(const protocol::MUCBody& body) override {
      if (body.operation() != protocol::MUCBody::THREAD_KICK || done) return;
      XQSessionManagerPeer::nextLogin(mSession);
      done = true;
      reached.set_value();
    }
    std::promise<void> reached;

   private:
    XQSessionManager& mSession;
    bool done = false;  // touched on the receiving thread alone
  };
  SlowEarlierHandler earlier(*session);
  struct Registered {
    protocol::ChatClient& client;
    protocol::MucEventHandler* handler;
    ~Registered() { client.removeMucHandler(handler); }
  } registered{*session->chatClient(), &earlier};
  registered.client.registerMucHandler(&earlier);
  // The thread manager is made afresh, so that it comes after the handler.
  threads = std::make_unique<XQThreadManager>(manager, session, &chat_);
  threads->addListener(&recorder_);
  auto known = threads->threadWithId("t1", "topic", "carl", "m0", "g1", 1, 2);
  threads->insertMyThread(known);

  deliverMuc(threadBody(protocol::MUCBody::THREAD_KICK, "t1", jid("bob"), {"alice"}));
  auto done = earlier.reached.get_future();
  ASSERT_TRUE(awaitDone(done));
  XQSessionManagerPeer::awaitReceiveRound(*session);
  settle();  // a notification of the next login, handled and called back after the kick
  EXPECT_EQ(threads->joinedThreadById("t1"), known);
  EXPECT_TRUE(chat_.takeRemovals().empty());
  EXPECT_TRUE(recorder_.calls().leaves.empty());
}

// A thread notification and a thread event of another device still queued on the callback
// thread when the user logs out reach neither the listeners nor the multi-device receiver of the
// next login.
struct EndedLoginCase {
  const char* name;
  std::function<void(ThreadEventsTest&)> deliver;
  // What the handling looks up or removes, where the event is received, before it queues its
  // callback.
  const char* reached;
};
void PrintTo(const EndedLoginCase& c, std::ostream* os) { *os << c.name; }

class ThreadEventsOfAnEndedLoginTest : public ThreadEventsTest,
                                       public ::testing::WithParamInterface<EndedLoginCase> {
 public:
  using ThreadEventsTest::deliverMuc;
  using ThreadEventsTest::deliverNotification;
  using ThreadEventsTest::threadBody;
};

TEST_P(ThreadEventsOfAnEndedLoginTest, QueuedNoticeIsDropped) {
  threads->setMultiDevicesCallback(&recorder_);
  {
    HeldWorker held(session->callbackThread());
    GetParam().deliver(*this);
    passMarker();  // the event's callback waits behind the held task now
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_FALSE(notified("t2"));
  EXPECT_TRUE(recorder_.calls().multiDevices.empty());
  threads->setMultiDevicesCallback(nullptr);
}

// An event still being handled when the user logs out and the next one logs in is the ended
// login's: its callback is dropped although it is queued under the next login.
TEST_P(ThreadEventsOfAnEndedLoginTest, EventHandledAcrossALogoutIsDropped) {
  threads->setMultiDevicesCallback(&recorder_);
  auto reached = std::make_shared<std::promise<void>>();
  chat_.onReach(GetParam().reached, [this, reached] {
    XQSessionManagerPeer::nextLogin(*session);
    reached->set_value();
  });
  GetParam().deliver(*this);
  auto done = reached->get_future();
  ASSERT_TRUE(awaitDone(done));
  XQSessionManagerPeer::awaitReceiveRound(*session);
  settle();  // a notification of the next login, handled and called back after the event
  EXPECT_FALSE(notified("t2"));
  EXPECT_TRUE(recorder_.calls().multiDevices.empty());
  threads->setMultiDevicesCallback(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadEventsOfAnEndedLoginTest,
    ::testing::Values(
        EndedLoginCase{"Notification",
                       [](ThreadEventsTest& test) {
                         static_cast<ThreadEventsOfAnEndedLoginTest&>(test).deliverNotification(
                             R"({"id": "t2", "operation": "update", "name": "n", "msg_parent_id": "p9",
                                 "timestamp": 1})");
                       },
                       "p9"},
        EndedLoginCase{"OtherDevice",
                       [](ThreadEventsTest& test) {
                         auto& self = static_cast<ThreadEventsOfAnEndedLoginTest&>(test);
                         self.deliverMuc(ThreadEventsOfAnEndedLoginTest::threadBody(
                             protocol::MUCBody::THREAD_LEAVE, "t6", jid("alice", "other-device"), {}));
                       },
                       "t6"}),
    [](const ::testing::TestParamInfo<EndedLoginCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tenvik::test
