// Reaction notifications as the loopback chat server delivers them to a logged-in session: the
// rewrite of each stored message's reactions (own state kept or decided by the user's last
// operation, reactions without users dropped), the change records in payload order, the listener
// calls on the callback thread, the elements, messages and payloads that are skipped, and a
// rewrite the store refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>

#include "src/message/XQMessageEncoder.h"
#include "src/reaction/XQReactionManager.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// Messaging as reactions need it: messages kept in memory and in the store.
class StoredMessages : public XQReactionChatManagerInterface {
 public:
  std::shared_ptr<XQMessage> getMessage(const std::string& messageId) override {
    if (onLookup) onLookup();
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = messages.find(messageId);
    return found == messages.end() ? nullptr : found->second;
  }
  void withholdRefusedUpdate(const std::string& what) override {
    std::lock_guard<std::mutex> guard(mutex);
    withheld.push_back(what);
  }
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<XQMessage>> messages;
  std::vector<std::string> withheld;  // the refused changes messaging was asked to withhold
  // Runs in every look-up; set only while no notification is on its way.
  std::function<void()> onLookup;
};

class ChangeRecorder : public XQReactionManagerListener {
 public:
  void messageReactionDidChange(std::vector<std::shared_ptr<XQMessageReactionChange>> changes) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(std::move(changes));
    changed.notify_all();
  }
  bool waitForCalls(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return calls.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::shared_ptr<XQMessageReactionChange>>> calls;
};

struct Reaction {
  std::string text;
  int count;
  std::vector<std::string> users;
  bool state;
  bool operator==(const Reaction&) const = default;
};

std::vector<Reaction> reactionsOf(const std::vector<std::shared_ptr<XQMessageReaction>>& list) {
  std::vector<Reaction> out;
  for (const auto& r : list) out.push_back({r->reaction(), r->count(), r->userList(), r->state()});
  return out;
}

class ReactionNotificationTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    startPrivateSession();
    store = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    store->setConfigManager(manager);
    ASSERT_TRUE(store->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    reactions = std::make_unique<XQReactionManager>(manager, session, &messages, store);
    reactions->addListener(&listener);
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
    reactions.reset();
    store->setConfigManager(nullptr);
  }

  // Stores the message |id| with the reaction list text |reactionJson|.
  std::shared_ptr<XQMessage> storeMessage(const std::string& id, const std::string& reactionJson) {
    auto message = sentMessage(id, "bob", 100);
    message->setReactionList(XQMessageEncoder::decodeReactionListFromJson(reactionJson));
    EXPECT_TRUE(store->insertMessage(message, false));
    std::lock_guard<std::mutex> guard(messages.mutex);
    messages.messages[id] = message;
    return message;
  }
  void deliver(const std::string& data) {
    pb::Meta meta;
    meta.set_ns(pb::Meta::NOTIFY);
    meta.mutable_from()->set_name("admin");
    meta.set_payload(R"({"type": "reaction", "data": )" + data + "}");
    chat.deliver("alice", meta);
  }
  // Waits up to 10 s for |count| listener calls. The protocol client skips a notice that comes
  // while it is still pulling the same queue, so the queue is announced again meanwhile.
  bool awaitCalls(size_t count) {
    for (int round = 0; round < 40; ++round) {
      if (listener.waitForCalls(count, 250ms)) return true;
      pb::JID queue;
      queue.set_name("admin");
      chat.pushNotice("alice", queue);
    }
    return false;
  }
  std::string storedReactions(const std::string& id) {
    return scalar(*XQDatabasePeer::connection(*store), "SELECT reaction FROM message WHERE msgid = ?", {id});
  }

  std::shared_ptr<XQDatabase> store;
  StoredMessages messages;
  ChangeRecorder listener;
  std::unique_ptr<XQReactionManager> reactions;
};

TEST_F(ReactionNotificationTest, RewritesStoredMessagesAndReportsTheOperatedReactions) {
  auto m1 = storeMessage("m1", R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true},
                                   {"reaction": "x", "count": 1, "userList": ["bob"]}])");
  auto m2 = storeMessage("m2", R"([{"reaction": "w", "count": 1, "userList": ["alice"], "state": true}])");
  deliver(R"([
    {"messageId": "m1", "from": "bob", "to": "alice", "reactions": [
      {"reaction": "up", "count": 2, "userList": ["alice", "bob"]},
      {"reaction": "x", "count": 2, "userList": ["bob", "carol"],
       "op": [{"operator": "carol", "reactionType": "create"}]},
      {"reaction": "y", "count": 0, "userList": [],
       "op": [{"operator": "alice", "reactionType": "create"}, {"bad": 1},
              {"operator": "alice", "reactionType": "delete"}]},
      {"reaction": "z", "count": 1, "userList": ["alice"], "op": "not a list"},
      {"reaction": "broken"}]},
    {"messageId": "missing", "from": "bob", "to": "alice",
     "reactions": [{"reaction": "q", "count": 1, "userList": ["bob"], "op": []}]},
    {"messageId": "m2", "reactions": []},
    {"messageId": "m2", "from": "carol", "to": "alice", "reactions": [
      {"reaction": "w", "count": 1, "userList": ["alice"], "op": [{"operator": "alice", "reactionType": "delete"}]},
      {"reaction": "v", "count": 1, "userList": ["carol"], "op": [{"operator": "carol", "reactionType": "create"}]}]},
    {"messageId": "m2", "from": "carol", "to": "alice", "reactions": [
      {"reaction": "v", "count": 1, "userList": ["carol"]}]}
  ])");
  ASSERT_TRUE(awaitCalls(1));

  EXPECT_EQ(reactionsOf(m1->reactionList()),
            (std::vector<Reaction>{{"up", 2, {"alice", "bob"}, true}, {"x", 2, {"bob", "carol"}, false}}));
  EXPECT_EQ(reactionsOf(m2->reactionList()), (std::vector<Reaction>{{"v", 1, {"carol"}, false}}))
      << "the second element for m2 rebuilt the list again";
  EXPECT_EQ(reactionsOf(XQMessageEncoder::decodeReactionListFromJson(storedReactions("m1"))),
            reactionsOf(m1->reactionList()));
  EXPECT_EQ(reactionsOf(XQMessageEncoder::decodeReactionListFromJson(storedReactions("m2"))),
            reactionsOf(m2->reactionList()));

  std::vector<std::vector<std::shared_ptr<XQMessageReactionChange>>> calls;
  {
    std::lock_guard<std::mutex> guard(listener.mutex);
    calls = listener.calls;
  }
  ASSERT_EQ(calls.size(), 1u);
  const auto& changes = calls[0];
  ASSERT_EQ(changes.size(), 2u) << "one per element that carried operations, of stored messages only";
  EXPECT_EQ(changes[0]->messageId(), "m1");
  EXPECT_EQ(changes[0]->from(), "bob");
  EXPECT_EQ(changes[0]->to(), "alice");
  EXPECT_EQ(reactionsOf(changes[0]->reactionList()),
            (std::vector<Reaction>{{"x", 2, {"bob", "carol"}, false}, {"y", 0, {}, false}}))
      << "a reaction without users stays in the change record; the user's last operation decides its state";
  std::vector<std::tuple<std::string, std::string, int>> operations;
  for (const auto& op : changes[0]->operationList()) operations.emplace_back(op->userId(), op->reaction(), op->operate());
  EXPECT_EQ(operations, (std::vector<std::tuple<std::string, std::string, int>>{
                            {"carol", "x", 1}, {"alice", "y", 1}, {"alice", "y", 0}}));
  EXPECT_EQ(changes[1]->messageId(), "m2");
  EXPECT_EQ(reactionsOf(changes[1]->reactionList()),
            (std::vector<Reaction>{{"w", 1, {"alice"}, false}, {"v", 1, {"carol"}, false}}));
}

TEST_F(ReactionNotificationTest, NotificationsWithoutChangesCallNoListener) {
  auto m1 = storeMessage("m1", R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true}])");
  deliver(R"([{"messageId": "m1", "from": "bob", "to": "alice",
               "reactions": [{"reaction": "up", "count": 2, "userList": ["alice", "bob"]}]}])");
  deliver(R"({"not": "a list"})");
  deliver(R"([{"messageId": "gone", "from": "bob", "to": "alice",
               "reactions": [{"reaction": "q", "count": 1, "userList": ["bob"], "op": []}]}])");
  // The marker: the one change of this test.
  deliver(R"([{"messageId": "m1", "from": "bob", "to": "alice",
               "reactions": [{"reaction": "up", "count": 1, "userList": ["alice"],
                              "op": [{"operator": "bob", "reactionType": "delete"}]}]}])");
  ASSERT_TRUE(awaitCalls(1));
  std::lock_guard<std::mutex> guard(listener.mutex);
  ASSERT_EQ(listener.calls.size(), 1u);
  EXPECT_EQ(listener.calls[0].size(), 1u);
  EXPECT_EQ(reactionsOf(m1->reactionList()), (std::vector<Reaction>{{"up", 1, {"alice"}, true}}))
      << "another user's operation leaves the own state";
}

// A reaction change still queued on the callback thread when the user logs out does not reach
// the listeners of the next login.
TEST_F(ReactionNotificationTest, QueuedChangeOfAnEndedLoginIsDropped) {
  storeMessage("m1", R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true}])");
  {
    HeldWorker held(session->callbackThread());
    reactions->handleReactionStr(R"({"type": "reaction", "data": [{"messageId": "m1", "from": "bob",
        "to": "alice", "reactions": [{"reaction": "up", "count": 2, "userList": ["alice", "bob"],
                                      "op": [{"operator": "bob", "reactionType": "create"}]}]}]})");
    ASSERT_TRUE(held.waitQueued(1));
    XQSessionManagerPeer::nextLogin(*session);
  }
  std::lock_guard<std::mutex> guard(listener.mutex);
  EXPECT_TRUE(listener.calls.empty());
}

// A notification still being handled when the user logs out and the next one logs in is the
// ended login's: its change does not reach the listeners, although it is queued under the next
// login.
TEST_F(ReactionNotificationTest, ChangeHandledAcrossALogoutIsDropped) {
  storeMessage("m1", R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true}])");
  messages.onLookup = [this] { XQSessionManagerPeer::nextLogin(*session); };
  reactions->handleReactionStr(R"({"type": "reaction", "data": [{"messageId": "m1", "from": "bob",
      "to": "alice", "reactions": [{"reaction": "up", "count": 2, "userList": ["alice", "bob"],
                                    "op": [{"operator": "bob", "reactionType": "create"}]}]}]})");
  messages.onLookup = nullptr;
  auto drained = std::make_shared<std::promise<void>>();
  session->callbackThread()->executeTask([drained] { drained->set_value(); });
  ASSERT_EQ(drained->get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard<std::mutex> guard(listener.mutex);
  EXPECT_TRUE(listener.calls.empty());
}

// Counts its calls and takes |other| out of the manager.
class RemovingListener : public XQReactionManagerListener {
 public:
  void messageReactionDidChange(std::vector<std::shared_ptr<XQMessageReactionChange>>) override {
    ++calls;
    if (other != nullptr) reactions->removeListener(other);
  }
  XQReactionManager* reactions = nullptr;
  XQReactionManagerListener* other = nullptr;
  std::atomic<int> calls{0};
};

TEST_F(ReactionNotificationTest, ListenersThatRemoveThemselvesLetTheWalkGoOn) {
  RemovingListener trio[3];
  for (auto& one : trio) {
    one.reactions = reactions.get();
    one.other = &one;
    reactions->addListener(&one);
  }
  reactions->addListener(nullptr);  // refused: the walk would call through it
  storeMessage("m1", R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true}])");
  for (const char* op : {"delete", "create"}) {
    deliver(std::string(R"([{"messageId": "m1", "from": "bob", "to": "alice",
                            "reactions": [{"reaction": "up", "count": 1, "userList": ["alice"],
                                           "op": [{"operator": "bob", "reactionType": ")") +
            op + R"("}]}]}])");
  }
  ASSERT_TRUE(awaitCalls(2));
  std::promise<void> walked;  // every walk has ended once this task runs
  session->callbackThread()->executeTask([&] { walked.set_value(); });
  walked.get_future().wait();
  for (auto& one : trio) EXPECT_EQ(one.calls.load(), 1) << "called once, then gone";
  std::lock_guard<std::mutex> guard(listener.mutex);
  EXPECT_EQ(listener.calls.size(), 2u) << "the listener that stays hears each change once";
}

// A store that refuses a message row's rewrite for good (a trigger stands for the damage): that
// message keeps the reactions its row holds and no change of it is reported, and messaging is
// asked to withhold the download. A message the store holds no row of is no refusal.
TEST_F(ReactionNotificationTest, AMessageWhoseRowTheStoreRefusesKeepsItsReactionsAndIsNotReported) {
  auto m1 = storeMessage("m1", R"([{"reaction": "up", "count": 1, "userList": ["alice"], "state": true}])");
  auto unstored = XQMessage::createReceiveMessage("bob", "alice", nullptr, XQMessage::SINGLE, "m2");
  {
    std::lock_guard<std::mutex> guard(messages.mutex);
    messages.messages["m2"] = unstored;
  }
  const std::string before = storedReactions("m1");
  ASSERT_EQ(XQDatabasePeer::connection(*store)->StepSql(
                "CREATE TRIGGER refused BEFORE UPDATE ON message BEGIN SELECT RAISE(ABORT, 'damaged'); END"),
            SQLITE_DONE);
  const auto changes = XQReactionManager::applyReactionNotification(R"({"type": "reaction", "data": [
      {"messageId": "m1", "from": "bob", "to": "alice", "reactions": [
        {"reaction": "up", "count": 2, "userList": ["alice", "bob"], "op": [{"operator": "bob", "reactionType": "create"}]}]},
      {"messageId": "m2", "from": "bob", "to": "alice", "reactions": [
        {"reaction": "up", "count": 1, "userList": ["bob"], "op": [{"operator": "bob", "reactionType": "create"}]}]}]})",
      "alice", &messages, store.get());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->messageId(), "m2");
  EXPECT_EQ(reactionsOf(unstored->reactionList()), (std::vector<Reaction>{{"up", 1, {"bob"}, false}}));
  EXPECT_EQ(reactionsOf(m1->reactionList()), (std::vector<Reaction>{{"up", 1, {"alice"}, true}}));
  EXPECT_EQ(storedReactions("m1"), before);
  std::lock_guard<std::mutex> guard(messages.mutex);
  EXPECT_EQ(messages.withheld, (std::vector<std::string>{"reaction notice of m1"}));
}

// The same refusal for want of space, on the real messaging manager: nothing is told while the
// disk is full, and the notice, whose download was not confirmed, comes again once the disk has
// room; then it is stored and told, once.
class FullDiskReactionNotificationTest : public FullDiskChatManagerTest {};

TEST_F(FullDiskReactionNotificationTest, ANoticeWhoseRowTheStoreRefusesIsTakenWhenItComesAgain) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  useQuickRetries();
  XQReactionManager reactions(manager, session, chatManager.get(), store);
  ChangeRecorder told;
  reactions.addListener(&told);
  login();
  chat.deliver("alice", fromPeer("bob", 7001, "liked")->pb());
  ASSERT_TRUE(heard("received 7001"));
  const auto message = chatManager->getMessage("7001");
  ASSERT_NE(message, nullptr);
  const auto stored = [&] {
    return XQMessageEncoder::decodeReactionListFromJson(
        scalar(*XQDatabasePeer::connection(*store), "SELECT reaction FROM message WHERE msgid = '7001'"));
  };
  const auto calls = [&] {
    std::lock_guard<std::mutex> guard(told.mutex);
    return told.calls.size();
  };
  pb::Meta notice;
  notice.set_ns(pb::Meta::NOTIFY);
  notice.mutable_from()->set_name("admin");
  notice.set_payload(R"({"type": "reaction", "data": [{"messageId": "7001", "from": "bob", "to": "alice",
      "reactions": [{"reaction": "up", "count": 1, "userList": ["bob"],
                     "op": [{"operator": "bob", "reactionType": "create"}]}]}]})");

  ASSERT_NO_FATAL_FAILURE(fillDisk());
  TestLogCapture log;
  chat.deliver("alice", notice);
  // Handled: refused, or (wrongly) told.
  ASSERT_TRUE(eventually([&] {
    drain(*session->callbackThread());
    return calls() > 0 ||
           log.text().find("reaction notice of 7001 not written: the download is not confirmed") != std::string::npos;
  }));
  EXPECT_EQ(calls(), 0u);
  EXPECT_TRUE(message->reactionList().empty());
  EXPECT_TRUE(stored().empty());

  disk.free();
  ASSERT_TRUE(told.waitForCalls(1, 15s));
  const std::vector<Reaction> up{{"up", 1, {"bob"}, false}};
  EXPECT_EQ(reactionsOf(message->reactionList()), up);
  EXPECT_EQ(reactionsOf(stored()), up);
  // Told once: a message that comes after it is told after any second telling would have been.
  chat.deliver("alice", fromPeer("bob", 7002, "after the notice")->pb());
  ASSERT_TRUE(heard("received 7002"));
  drain(*session->callbackThread());
  EXPECT_EQ(calls(), 1u);
}

TEST(ReactionNotificationParseTest, UnreadablePayloadsChangeNothing) {
  StoredMessages stored;
  auto message = XQMessage::createReceiveMessage("bob", "alice", nullptr, XQMessage::SINGLE, "m1");
  message->setReactionList(
      XQMessageEncoder::decodeReactionListFromJson(R"([{"reaction": "up", "count": 1, "userList": ["bob"]}])"));
  stored.messages["m1"] = message;
  for (const char* payload : {"", "nope", "[]", R"({"data": {}})", R"({"type": "reaction"})",
                              R"({"data": [{"messageId": "m1", "from": 1, "to": "a", "reactions": []}]})"}) {
    SCOPED_TRACE(payload);
    EXPECT_TRUE(XQReactionManager::applyReactionNotification(payload, "alice", &stored, nullptr).empty());
    EXPECT_EQ(message->reactionList().size(), 1u);
  }
}

}  // namespace
}  // namespace tenvik::test
