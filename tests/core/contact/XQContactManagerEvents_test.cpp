// Roster events and the contact changes of the user's other devices, delivered by the loopback
// chat server to a logged-in session: what they change in the contact list, the block list, the
// store and the roster version, and what the contact listeners and the multi-device receiver hear.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/contact/XQContactManager.h"
#include "tests/core/contact/ContactTestSupport.h"
#include "tests/core/session/SessionTestSupport.h"
#include "tests/core/store/FailingVfs.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// Every call of a listener or receiver as one line, awaitable.
class EventLines {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(mMutex);
    mLines.push_back(line);
    mChanged.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 10s, [&] { return mLines.size() >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLines;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
};

class RecordingContactListener : public XQContactListener {
 public:
  explicit RecordingContactListener(EventLines& lines, std::string name) : mLines(lines), mName(std::move(name)) {}
  void onContactAdded(const std::string& user) override { mLines.add(mName + " added " + user); }
  void onContactDeleted(const std::string& user) override { mLines.add(mName + " deleted " + user); }
  void onContactInvited(const std::string& user, std::string& reason) override {
    mLines.add(mName + " invited " + user + " " + reason);
    reason = "changed";  // the listeners share one copy: the next one sees this
  }
  void onContactAgreed(const std::string& user) override { mLines.add(mName + " agreed " + user); }
  void onContactRefused(const std::string& user) override { mLines.add(mName + " refused " + user); }

 private:
  EventLines& mLines;
  std::string mName;
};

class RecordingMultiDevices : public XQMultiDevicesCallbackInterface {
 public:
  explicit RecordingMultiDevices(EventLines& lines) : mLines(lines) {}
  void onContactMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation operation,
                                     const std::string& user, const std::string& version) override {
    mLines.add(std::to_string(static_cast<int>(operation)) + " " + user + " " + version);
  }
  void onGroupMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                   const std::vector<std::string>&) override {}
  void onThreadMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                    const std::vector<std::string>&) override {}
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                          XQConversation::XQConversationType) override {}

 private:
  EventLines& mLines;
};

class ContactEventsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    startPrivateSession();
    ASSERT_EQ(session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
    database = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    database->setConfigManager(manager);
    ASSERT_TRUE(database->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    ASSERT_TRUE(database->saveToken("alice", "t", 1));  // the user's profile row
    contacts = std::make_unique<XQContactManager>(session->chatClient(), manager, database, &removals, session);
  }
  void TearDown() override {
    SessionTest::TearDown();  // logs out: no more events
    contacts.reset();
    database->setConfigManager(nullptr);
  }

  // Delivers a roster event |op| from |from|; |toResource| addresses it to another device of
  // alice, which makes it a multi-device event.
  void deliver(protocol::RosterOperation op, const std::string& from, const std::string& version = "",
               const std::string& reason = "", const std::string& toResource = "") {
    pb::RosterBody body;
    body.set_operation(static_cast<pb::RosterBody::Operation>(op));
    body.mutable_from()->set_name(from);
    if (!toResource.empty()) {
      pb::JID* to = body.add_to();
      to->set_name("alice");
      to->set_client_resource(toResource);
    }
    if (!version.empty()) body.set_roster_ver(version);
    if (!reason.empty()) body.set_reason(reason);
    pb::Meta meta;
    meta.set_ns(pb::Meta::ROSTER);
    meta.mutable_from()->set_name(from);
    meta.set_payload(body.SerializeAsString());
    chat.deliver("alice", meta);
  }

  std::shared_ptr<XQDatabase> database;
  ConversationRemovals removals;
  std::unique_ptr<XQContactManager> contacts;
  EventLines lines;
  XQError error;
};

TEST_F(ContactEventsTest, RosterEventsUpdateTheListAndReachTheListenersInOrder) {
  RecordingContactListener first(lines, "1");
  RecordingContactListener second(lines, "2");
  contacts->registerContactListener(&first);
  contacts->registerContactListener(&second);
  contacts->registerContactListener(&first);  // kept once
  ASSERT_TRUE(database->saveRosterVersion("v1"));

  using R = protocol::RosterBody;
  deliver(R::ADD, "bob", "", "hello");
  deliver(R::ACCEPT, "carl", "v2");
  deliver(R::REMOTE_ACCEPT, "dan", "v3");
  deliver(R::ACCEPT, "carl", "v4");  // already a contact: nothing
  deliver(R::REMOVE, "eve");         // not cached: still announced
  for (auto op : {R::DECLINE, R::BAN, R::ALLOW, R::GET_ROSTER, R::GET_BLACKLIST}) deliver(op, "zed", "v9");
  deliver(R::REMOTE_DECLINE, "fay");
  ASSERT_TRUE(lines.waitFor(12));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"1 invited bob hello", "2 invited bob changed", "1 added carl",
                                                     "2 added carl", "1 agreed dan", "2 agreed dan", "1 added dan",
                                                     "2 added dan", "1 deleted eve", "2 deleted eve", "1 refused fay",
                                                     "2 refused fay"}));
  EXPECT_EQ(database->loadContacts(), (std::vector<std::string>{"carl", "dan"}));
  EXPECT_EQ(database->getRosterVersion(), "v3");
  EXPECT_EQ(contacts->allContacts(error), (std::vector<std::string>{"carl", "dan"}));
  EXPECT_TRUE(database->getBlackList().empty());

  // A removal of a contact clears it everywhere; a removed listener hears nothing more.
  contacts->removeContactListener(&second);
  contacts->removeContactListener(&second);
  deliver(R::REMOVE, "carl");
  ASSERT_TRUE(lines.waitFor(13));
  EXPECT_EQ(lines.lines().back(), "1 deleted carl");
  EXPECT_EQ(contacts->allContacts(error), std::vector<std::string>{"dan"});
  EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"dan"});
  EXPECT_TRUE(removals.taken().empty());
  contacts->removeContactListener(&first);
}

TEST_F(ContactEventsTest, AcceptWithoutAStoredVersionWritesNoVersion) {
  RecordingContactListener listener(lines, "l");
  contacts->registerContactListener(&listener);
  deliver(protocol::RosterBody::ACCEPT, "carl", "v2");
  ASSERT_TRUE(lines.waitFor(1));
  EXPECT_EQ(database->getRosterVersion(), "");
  EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"carl"});
  contacts->removeContactListener(&listener);
}

TEST_F(ContactEventsTest, InvitationsAreAcceptedAutomaticallyWhenTheOptionIsOn) {
  options->autoAcceptFriendInvitation = true;
  std::atomic<int> accepts{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/contacts/accept/users/bob") == std::string::npos) return std::nullopt;
    ++accepts;
    return reply(200, R"({"data": {}})");
  });
  RecordingContactListener listener(lines, "l");
  contacts->registerContactListener(&listener);
  deliver(protocol::RosterBody::ADD, "bob", "", "hi");
  deliver(protocol::RosterBody::REMOTE_DECLINE, "fay");
  ASSERT_TRUE(lines.waitFor(1));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"l refused fay"});
  // The acceptance runs on the manager's own worker, not on the callback thread.
  for (int i = 0; i < 1000 && accepts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(accepts, 1);
  contacts->removeContactListener(&listener);
}

// Roster events still queued on the callback thread when the user logs out reach neither the
// next user's store and listeners nor the server as the next user's acceptance; the next user's
// own events go on as before.
TEST_F(ContactEventsTest, QueuedRosterEventsOfAnEndedLoginAreDropped) {
  options->autoAcceptFriendInvitation = true;
  std::mutex mutex;
  std::vector<std::string> accepted;
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    const auto at = request.uri.find("/contacts/accept/users/");
    if (at == std::string::npos) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex);
    accepted.push_back(request.uri.substr(at + 23, request.uri.find('?') - at - 23));
    return reply(200, R"({"data": {}})");
  });
  RecordingContactListener listener(lines, "l");
  contacts->registerContactListener(&listener);
  {
    HeldWorker held(session->callbackThread());
    deliver(protocol::RosterBody::ADD, "bob", "", "hi");
    deliver(protocol::RosterBody::ACCEPT, "carl", "v2");
    // A block made on another device, behind them on the same connection, is stored where events
    // are received: once it is there, both events wait behind the held task. (A count of queued
    // tasks would also count the login's own listener rounds, still coming on a loaded machine.)
    deliver(protocol::RosterBody::BAN, "marker", "", "", "pad");
    ASSERT_TRUE(eventually([&] { return database->getBlackList() == std::vector<std::string>{"marker"}; }));
    XQSessionManagerPeer::nextLogin(*session);
  }
  deliver(protocol::RosterBody::ADD, "dan", "", "hi");
  deliver(protocol::RosterBody::ACCEPT, "eve", "v3");
  ASSERT_TRUE(lines.waitFor(1));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!accepted.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(accepted, std::vector<std::string>{"dan"});
  }
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"l added eve"});
  EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"eve"});
  contacts->removeContactListener(&listener);
}

// A change of another device whose notice to the multi-device receiver is still queued when its
// login ends is not passed on to the next user's receiver; the change itself was made.
TEST_F(ContactEventsTest, QueuedOtherDeviceNoticeOfAnEndedLoginIsDropped) {
  RecordingMultiDevices receiver(lines);
  contacts->setMultiDevicesCallback(&receiver);
  {
    HeldWorker held(session->callbackThread());
    deliver(protocol::RosterBody::BAN, "carl", "", "", "pad");
    // Stored where the event is received, in the receive round that queues the notice; the next
    // login begins only after that round.
    ASSERT_TRUE(eventually([&] { return database->getBlackList() == std::vector<std::string>{"carl"}; }));
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_EQ(lines.lines(), std::vector<std::string>{});
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"carl"});
  contacts->setMultiDevicesCallback(nullptr);
}

// Holds the callback thread in onContactRefused until opened.
class GateListener : public XQContactListener {
 public:
  void onContactAdded(const std::string&) override {}
  void onContactDeleted(const std::string&) override {}
  void onContactInvited(const std::string&, std::string&) override {}
  void onContactAgreed(const std::string&) override {}
  void onContactRefused(const std::string&) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mEntered = true;
    mChanged.notify_all();
    mChanged.wait_for(lock, 20s, [&] { return mOpen; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, 10s, [&] { return mEntered; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mEntered = false;
  bool mOpen = false;
};

TEST_F(ContactEventsTest, AutomaticAcceptanceReconnectsWhenTheConnectionIsDown) {
  options->autoAcceptFriendInvitation = true;
  std::atomic<int> accepts{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/contacts/accept/users/bob") == std::string::npos) return std::nullopt;
    ++accepts;
    return reply(200, R"({"data": {}})");
  });
  GateListener gate;
  contacts->registerContactListener(&gate);
  deliver(protocol::RosterBody::REMOTE_DECLINE, "fay");
  ASSERT_TRUE(gate.waitEntered());
  // The invitation waits behind the held callback thread; a change of another device, handled
  // at once on arrival, shows that it has arrived.
  deliver(protocol::RosterBody::ADD, "bob", "", "hi");
  deliver(protocol::RosterBody::BAN, "marker", "", "", "pad");
  ASSERT_TRUE(eventually([&] { return database->getBlackList() == std::vector<std::string>{"marker"}; }));
  session->disconnect();
  ASSERT_TRUE(eventually([&] { return session->connectState() == 0; }));

  gate.open();
  EXPECT_TRUE(eventually([&] { return accepts == 1; }, 20s));
  EXPECT_EQ(session->connectState(), 2);
  contacts->removeContactListener(&gate);
}

TEST_F(ContactEventsTest, ChangesOfOtherDevicesUpdateTheCachesAndReachTheReceiver) {
  RecordingMultiDevices receiver(lines);
  database->saveContact("a");
  ASSERT_TRUE(database->saveRosterVersion("v1"));
  contacts->allContacts(error);
  contacts->blacklist(error);

  // Before a receiver is set the change is still made. Events are handled in order on one
  // thread, so once the listener hears of the later roster event the earlier one is done.
  using R = protocol::RosterBody;
  RecordingContactListener listener(lines, "l");
  contacts->registerContactListener(&listener);
  deliver(R::BAN, "early", "", "", "pad");
  deliver(R::REMOTE_DECLINE, "fay");
  ASSERT_TRUE(lines.waitFor(1));
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"early"});
  contacts->removeContactListener(&listener);
  contacts->setMultiDevicesCallback(&receiver);

  deliver(R::REMOVE, "a", "v2", "", "pad");
  deliver(R::ACCEPT, "b", "", "", "pad");
  deliver(R::BAN, "c", "", "", "pad");
  deliver(R::BAN, "c", "", "", "pad");
  deliver(R::ALLOW, "early", "", "", "pad");
  deliver(R::DECLINE, "d", "", "", "pad");
  deliver(R::ADD, "e", "v7", "", "pad");
  ASSERT_TRUE(lines.waitFor(8));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"l refused fay", "2 a v2", "3 b ", "5 c ", "5 c ", "6 early ", "4 d ",
                                                     "-1 e v7"}));
  EXPECT_EQ(contacts->allContacts(error), std::vector<std::string>{"b"});
  EXPECT_EQ(database->loadContacts(), std::vector<std::string>{"b"});
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"c"});
  EXPECT_EQ(database->getRosterVersion(), "v7");
  contacts->setMultiDevicesCallback(nullptr);
}

// A contact the store refuses (a full disk) leaves the roster version where it was, on both
// roads: the next download, not answered "unchanged", brings the contact to the store.
TEST_F(ContactEventsTest, AContactTheStoreRefusesLeavesTheVersionBehind) {
  RecordingMultiDevices receiver(lines);
  ASSERT_TRUE(database->saveRosterVersion("v1"));
  contacts->setMultiDevicesCallback(&receiver);
  RecordingContactListener listener(lines, "l");
  contacts->registerContactListener(&listener);
  ASSERT_EQ(XQDatabasePeer::connection(*database)->StepSql(
                "CREATE TRIGGER refused BEFORE INSERT ON contact BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  using R = protocol::RosterBody;
  deliver(R::ACCEPT, "carl", "v2");
  deliver(R::ACCEPT, "dan", "v3", "", "pad");
  ASSERT_TRUE(lines.waitFor(2));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"l added carl", "3 dan v3"}));
  EXPECT_EQ(database->getRosterVersion(), "v1");
  EXPECT_TRUE(database->loadContacts().empty());
  contacts->removeContactListener(&listener);
  contacts->setMultiDevicesCallback(nullptr);
}

// A block or unblock of another device that the store refuses is not taken: the lists and the
// roster version stay as they were and the receiver hears nothing. A store that refuses it for a
// cause more room cannot cure (here a trigger) does not withhold the download, which would come
// back and be refused for ever; the next one applies as usual.
TEST_F(ContactEventsTest, ABlockOfAnotherDeviceTheStoreRefusesIsNotTaken) {
  RecordingMultiDevices receiver(lines);
  ASSERT_TRUE(database->saveBlackList(XQVector<std::string>({"a"})));
  ASSERT_TRUE(database->saveRosterVersion("v1"));
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"a"});
  contacts->setMultiDevicesCallback(&receiver);
  Connection* db = XQDatabasePeer::connection(*database);
  for (const char* change : {"INSERT", "DELETE"}) {
    ASSERT_EQ(db->StepSql(std::string("CREATE TRIGGER refused_") + change + " BEFORE " + change +
                          " ON blacklist BEGIN SELECT RAISE(ABORT, 'damaged'); END"),
              SQLITE_DONE);
  }
  using R = protocol::RosterBody;
  deliver(R::BAN, "b", "v2", "", "pad");
  deliver(R::ALLOW, "a", "v3", "", "pad");
  deliver(R::DECLINE, "d", "", "", "pad");
  ASSERT_TRUE(lines.waitFor(1));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"4 d "});
  EXPECT_TRUE(removals.withheldDownloads().empty());
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"a"});
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"a"});
  EXPECT_EQ(database->getRosterVersion(), "v1");

  for (const char* change : {"INSERT", "DELETE"}) {
    ASSERT_EQ(db->StepSql(std::string("DROP TRIGGER refused_") + change), SQLITE_DONE);
  }
  deliver(R::BAN, "b", "v2", "", "pad");
  deliver(R::ALLOW, "a", "v3", "", "pad");
  ASSERT_TRUE(lines.waitFor(3));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"4 d ", "5 b v2", "6 a v3"}));
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"b"});
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"b"});
  EXPECT_EQ(database->getRosterVersion(), "v3");
  EXPECT_TRUE(removals.withheldDownloads().empty());
  contacts->setMultiDevicesCallback(nullptr);
}

// The events fixture with its store on a disk that fills up when told.
struct EventsDisk {
  FailingVfs disk;
};
class ContactEventsFullDiskTest : public EventsDisk, public ContactEventsTest {};

// Refused for want of space, the block or unblock is not taken and its download is withheld, so
// it comes again and applies once the disk has room.
TEST_F(ContactEventsFullDiskTest, ABlockOfAnotherDeviceRefusedForWantOfSpaceWithholdsItsDownload) {
  RecordingMultiDevices receiver(lines);
  ASSERT_TRUE(database->saveBlackList(XQVector<std::string>({"a"})));
  ASSERT_TRUE(database->saveRosterVersion("v1"));
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"a"});
  contacts->setMultiDevicesCallback(&receiver);
  using R = protocol::RosterBody;
  disk.failAfter(0);
  deliver(R::BAN, "b", "v2", "", "pad");
  deliver(R::ALLOW, "a", "v3", "", "pad");
  deliver(R::DECLINE, "d", "", "", "pad");
  ASSERT_TRUE(lines.waitFor(1));
  disk.heal();
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"4 d "});
  EXPECT_EQ(removals.withheldDownloads().size(), 2u);
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"a"});
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"a"});
  EXPECT_EQ(database->getRosterVersion(), "v1");

  deliver(R::BAN, "b", "v2", "", "pad");
  deliver(R::ALLOW, "a", "v3", "", "pad");
  ASSERT_TRUE(lines.waitFor(3));
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"b"});
  EXPECT_EQ(database->getRosterVersion(), "v3");
  EXPECT_EQ(removals.withheldDownloads().size(), 2u);
  contacts->setMultiDevicesCallback(nullptr);
}

}  // namespace
}  // namespace tenvik::test
