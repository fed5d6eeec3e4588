// The core client object against the loopback chat and REST servers: start-up in order and its
// components, network changes, logins through the client (user-name normalisation, refusals,
// app key checks, database opening), logout and destruction while logged in, app key and app id
// changes, tokens, device input checks and the packed log file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/XQPathUtil.h"
#include "protocol/ChatTransport.h"
#include "src/chat/XQChatManager.h"
#include "src/message/XQCallback.h"
#include "src/message/XQCallbackObserverHandle.h"
#include "src/message/XQTextMessageBody.h"
#include "src/push/XQPushManager.h"
#include "src/reaction/XQReactionManager.h"
#include "src/store/XQDatabase.h"
#include "src/store/XQStatisticsManager.h"
#include "src/store/XQTranslateManager.h"
#include "src/user/XQUserInfoManager.h"
#include "statisticsbody.pb.h"
#include "tests/core/client/ClientTestSupport.h"
#include "tests/support/LoopbackStreamServer.h"
#include "tests/support/TestCertificates.h"
#include "transport/utils/crypto/root_certificates.h"

namespace tenvik::test::clienttest {
namespace {

using namespace std::chrono_literals;

// The recording runtime is handed in so the test can read what the client asked of it, and the
// client has to keep that very pointer rather than make its own. The checks then follow one
// session in order: components present after start-up, login, logout, and the server seeing the
// user go.
TEST_F(ClientTest, StartsEveryComponentAndLogsInAndOutThroughTheClient) {
  auto ap = std::make_shared<RecordingApClientManager>();
  startClient(clientOptions(), ap);
  EXPECT_NE(client->getPushManager(), nullptr);
  EXPECT_NE(client->getReactionManager(), nullptr);
  EXPECT_NE(client->getStatisticsManager(), nullptr);
  EXPECT_NE(client->getUserInfoManager(), nullptr);
  EXPECT_NE(client->getTranslateManager(), nullptr);
  EXPECT_NE(client->getDatabase(), nullptr);
  EXPECT_EQ(client->getDatabase()->getConfigManager(), client->getConfigManager());
  EXPECT_EQ(client->getChatConfigs(), options);
  // Server configuration by download is off: the runtime exists but is never started.
  EXPECT_EQ(XQChatClientImplPeer::apClientManager(*client), ap);
  EXPECT_TRUE(ap->initCalls().empty());
  EXPECT_EQ(XQChatClientImplPeer::crashMonitor(*client), nullptr);
  EXPECT_TRUE(client->isLogout());

  // Blanks around the name are cut and capitals lowered before the name is used: "  Alice\t" has
  // to reach both the chat server and the login info as "alice".
  const auto error = client->login("  Alice\t", "secret-a");
  ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(chat.isOnline("alice"));
  EXPECT_EQ(client->getLoginInfo().loginUser(), "alice");
  // These tests read the database version as the sign of an open database: above 0 while a user's
  // database is open, 0 when there is none to read.
  EXPECT_GT(client->getDatabase()->getDBVersion(), 0);
  // The comparison is with the whole list, so it asks for exactly one report with code 0; a failed
  // opening or a second report would break it. It waits because the report need not have reached
  // the recorder when login returns.
  EXPECT_TRUE(recorder.waitFor([](const auto& e) { return e.databaseOpened == std::vector<int>{0}; }));
  EXPECT_GE(XQChatClientImplPeer::lastLoginDuration(*client), 0);

  client->logout();
  EXPECT_TRUE(client->isLogout());
  EXPECT_FALSE(client->isConnected());
  // The server notices the closed connection in its own time, so this polls for up to 5 seconds
  // instead of checking once.
  EXPECT_TRUE(chat.waitUntil([&] { return !chat.isOnline("alice"); }, 5s));
}

TEST_F(ClientTest, DestroyingTheClientWhileLoggedInEndsTheSession) {
  startClient(clientOptions());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  client->removeConnectionListener(&recorder);
  // There is no logout call before this, so the server seeing alice go offline has to come from
  // the client's destruction.
  client.reset();
  EXPECT_TRUE(chat.waitUntil([&] { return !chat.isOnline("alice"); }, 5s));
}

// The factory the public API uses: a deployment given is the network runtime's before init
// builds the client, which comes back complete.
TEST_F(ClientTest, CreateGivesTheRuntimeTheDeploymentBeforeInit) {
  XQAPClientManager::Deployment deployment = XQAPClientManager::defaultDeployment();
  deployment.primaryCertificateName = "primary.example";
  // The client is not made through startClient here, so the test fills the fixture's options
  // itself; the check below compares them with what the client holds.
  options = clientOptions();
  client.reset(XQChatClient::create(options, deployment));
  // The client holds its runtime through the interface, while the deployment can be read only from
  // the concrete class. A null result would mean that create had built some other kind of runtime.
  const auto runtime = std::dynamic_pointer_cast<XQAPClientManager>(XQChatClientImplPeer::apClientManager(*client));
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(XQAPClientManagerPeer::deployment(*runtime).primaryCertificateName, "primary.example");
  EXPECT_EQ(client->getChatConfigs(), options);
  EXPECT_NE(client->getChatManager(), nullptr);
}

// Settles on the outcome of one chat transport's connection attempt.
class TransportOutcome : public protocol::ChatTransportCallback {
 public:
  size_t onData(protocol::ChatTransport*, const char*, size_t length) override { return length; }
  void onConnected(protocol::ChatTransport*, bool ok) override { settle(ok); }
  // An error counts as a refusal whether or not onConnected was called, so a failed handshake
  // settles the outcome by either route.
  void onError(protocol::ChatTransport*, int) override { settle(false); }
  // The predicate covers an outcome that was settled before the wait began. If nothing settles
  // within 20 seconds the result is empty, which equals neither true nor false, so a silent
  // transport fails the test with the root and without it.
  std::optional<bool> wait() {
    std::unique_lock<std::mutex> guard(mMutex);
    mChanged.wait_for(guard, 20s, [&] { return mOutcome.has_value(); });
    return mOutcome;
  }

 private:
  void settle(bool ok) {
    std::lock_guard<std::mutex> guard(mMutex);
    // The first outcome stands: after onConnected(true), a later onError, for instance from
    // closing the connection, leaves it at true.
    if (!mOutcome) mOutcome = ok;
    mChanged.notify_all();
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::optional<bool> mOutcome;
};

class OnPremisesRootTest : public ClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The client goes first, so nothing of it is still running when the root is reset. The root is
  // set through a free function and not through the client, so a value left behind could carry
  // over into the next case and let the one without a root connect.
  ~OnPremisesRootTest() override {
    client.reset();
    quaro::utils::crypto::internal::SetOnPremisesRootCA("");
  }
};

// A TLS server whose certificate comes from a root that only the deployment names: the runtime's
// TLS connection accepts it when the deployment given at start-up carries that root, and
// refuses it otherwise.
TEST_P(OnPremisesRootTest, TlsServerIsTrustedOnlyThroughTheDeploymentsOwnRoot) {
  const bool rootInDeployment = GetParam();
  const xq::test::TestCa ca("Deployment Test Root");
  const xq::test::TestCertificate leaf = ca.Localhost();
  // The root is made afresh for each case, so no list of known roots can contain it. The handler
  // reads and drops what arrives until the peer closes, which keeps the server's end open while
  // the client settles its outcome.
  xq::test::LoopbackStreamServer server({true, leaf.cert_pem, leaf.key_pem}, [](xq::test::LoopbackStream& stream) {
    char buffer[256];
    while (stream.Read(buffer, sizeof(buffer)) > 0) {
    }
  });
  ASSERT_TRUE(server.ok());

  // Starting from an empty deployment leaves the root certificate as the single difference between
  // the two cases.
  XQAPClientManager::Deployment deployment = emptyDeployment();
  if (rootInDeployment) deployment.onPremisesRootCertificate = ca.certificate().cert_pem;
  options = clientOptions();
  client.reset(XQChatClient::create(options, deployment));
  const auto runtime = std::dynamic_pointer_cast<XQAPClientManager>(XQChatClientImplPeer::apClientManager(*client));
  ASSERT_NE(runtime, nullptr);
  // With these options the client does not start its runtime, so the test starts it here and ends
  // it with clear() below. The transport is made in between, while the event loop is there to run
  // it.
  runtime->init("org#app", XQChatConfigs::AREA_NA, "");

  TransportOutcome outcome;
  // Making the transport, setting its observer and connecting all happen in one task on the
  // runtime's loop, so no result can arrive before the observer is in place. A null transport is
  // passed out and asserted outside, since a gtest ASSERT cannot be used in a function that
  // returns a value.
  protocol::ChatTransport* transport = XQAPClientManagerPeer::onLoop(*runtime, [&] {
    protocol::ChatTransport* made = runtime->createTcpTransport(true, "localhost");
    if (made != nullptr) {
      made->setObserver(&outcome);
      // The connection goes to the numeric address, while the host name was given when the
      // transport was made: "localhost", the name the leaf certificate is for.
      made->connect("127.0.0.1", server.port(), 10, "");
    }
    return made;
  });
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(outcome.wait(), std::optional<bool>(rootInDeployment));
  // Deleting on the loop keeps the deletion from running alongside one of the transport's own
  // callbacks. It has to come before clear() ends the runtime and before the observer, a local of
  // this test, goes out of scope.
  XQAPClientManagerPeer::onLoop(*runtime, [&] { delete transport; });
  runtime->clear();
}

INSTANTIATE_TEST_SUITE_P(Deployments, OnPremisesRootTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RootInDeployment" : "NoRoot");
                         });

// A send still waiting for the server's answer when a logged-in client is destroyed ends as at
// every logout: its sender hears that it failed, and the store, opened again, holds it failed.
TEST_F(ClientTest, DestroyingTheClientWhileLoggedInFailsTheSendStillInFlight) {
  startClient(clientOptions());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  XQChatManager::Timings timings;
  // Sixty seconds is far beyond the 10-second waits below, so the failure the sender hears cannot
  // be the answer running out of time; it has to come from the client's destruction.
  timings.ackWait = 60s;
  client->getChatManager()->setTimings(timings);
  // The server takes the message and never answers.
  chat.setAnswerScript([](const std::string&, const pb::Meta&, pb::CommSyncDL&) { return false; });
  auto message = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>("unanswered"),
                                              XQMessage::SINGLE);
  XQCallbackObserverHandle handle;
  // Both callbacks share the promise, and whichever runs settles it: 0 for success, the error's
  // code for failure. A promise can be set once, so a second report would throw instead of passing
  // unnoticed. The comma expression lets each lambda set it and still return true.
  auto failed = std::make_shared<std::promise<int>>();
  message->setCallback(std::make_shared<XQCallback>(
      handle, [failed] { return failed->set_value(0), true; },
      [failed](std::shared_ptr<XQError> error) { return failed->set_value(error->mErrorCode), true; }));
  client->getChatManager()->sendMessage(message);
  // The client may go only once the server has the message. Destroyed earlier, it could fail a
  // send that had not left yet, which is a different case from one in flight.
  ASSERT_TRUE(chat.waitUntil([&] { return chat.uploads().size() == 1; }, 10s));
  const std::string id = message->msgId();
  // The store and its configuration are held from here on, so they outlive the client and the
  // store can be opened again to read what the logout wrote.
  const std::shared_ptr<XQDatabase> store = client->getDatabase();
  const std::shared_ptr<XQConfigManager> configuration = client->getConfigManager();
  client->removeConnectionListener(&recorder);
  client.reset();

  auto outcome = failed->get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_NE(outcome.get(), 0);
  // What the store holds, not the message object the sender still has.
  message.reset();
  store->setConfigManager(configuration);
  ASSERT_TRUE(store->openEncrypt("alice", "install-1"));
  // With the cache left as it was, loadMessage could give back an object kept in memory, whose
  // status need not be the one written to the database.
  store->clearMessageCache();
  const auto stored = store->loadMessage(id, false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->status(), XQMessage::FAILED);
  store->close();
  store->setConfigManager(nullptr);
}

// The outcomes of that logout reach their senders even when the callback thread is still busy
// with an earlier task as the client goes: the send in flight and the one queued behind it.
TEST_F(ClientTest, DestroyingTheClientBehindABusyCallbackThreadStillTellsEverySend) {
  startClient(clientOptions());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  XQChatManager::Timings timings;
  timings.ackWait = 60s;
  client->getChatManager()->setTimings(timings);
  chat.setAnswerScript([](const std::string&, const pb::Meta&, pb::CommSyncDL&) { return false; });
  XQCallbackObserverHandle handle;
  std::vector<std::future<int>> outcomes;
  for (const char* text : {"in flight", "queued"}) {
    auto message = XQMessage::createSendMessage("alice", "bob", std::make_shared<XQTextMessageBody>(text),
                                                XQMessage::SINGLE);
    auto outcome = std::make_shared<std::promise<int>>();
    // The future is taken before the promise goes into the callbacks, so the test can wait for
    // each outcome after the client and the messages are gone.
    outcomes.push_back(outcome->get_future());
    message->setCallback(std::make_shared<XQCallback>(
        handle, [outcome] { return outcome->set_value(0), true; },
        [outcome](std::shared_ptr<XQError> error) { return outcome->set_value(error->mErrorCode), true; }));
    client->getChatManager()->sendMessage(message);
  }
  // Two messages were sent but one upload is expected: the second stays queued behind the first,
  // which gets no answer. That gives one send in flight and one waiting when the client goes.
  ASSERT_TRUE(chat.waitUntil([&] { return chat.uploads().size() == 1; }, 10s));
  // The callback thread stays busy until the teardown has queued both outcomes and, behind
  // them, its own marker task: the gate task, two outcomes and the marker.
  const auto callbackThread = client->getSessionManager()->callbackThread();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> busy = entered->get_future();
  // The promise "entered" tells that the task is running and not merely queued. From then on the
  // callback thread is stuck in it until the gate opens, and everything the teardown adds piles up
  // behind it.
  callbackThread->executeTask([entered, opened] {
    entered->set_value();
    opened.wait();
  });
  ASSERT_EQ(busy.wait_for(10s), std::future_status::ready);
  constexpr size_t kQueuedBehindTheLogout = 4;
  std::atomic<size_t> seenQueued{0};
  // The gate has to be opened from another thread, because this one is inside client.reset() while
  // the outcomes are being queued.
  std::thread release([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The deadline opens the gate after 10 seconds even if the count never reaches 4, so a
    // teardown that queues too little gives a failed check below instead of a test that hangs.
    while (callbackThread->taskCount() < kQueuedBehindTheLogout && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // The count is taken before the gate opens; afterwards the thread works the tasks off and the
    // number falls.
    seenQueued = callbackThread->taskCount();
    gate->set_value();
  });
  client->removeConnectionListener(&recorder);
  client.reset();
  // The join comes before the count is read, and before any later assertion can return: destroying
  // a thread that has not been joined ends the process.
  release.join();
  EXPECT_GE(seenQueued.load(), kQueuedBehindTheLogout) << "the teardown never queued the outcomes";
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_NE(outcome.get(), 0);
  }
}

// Notes what the listeners find when they first hear that the server ended the login.
class EndedLoginProbe : public XQConnectionListener {
 public:
  // The probe adds itself as a listener here and takes itself off in its destructor, so it has to
  // be destroyed before the client it refers to.
  explicit EndedLoginProbe(XQChatClient& client) : mClient(client) { mClient.addConnectionListener(this); }
  ~EndedLoginProbe() override { mClient.removeConnectionListener(this); }
  void onDisconnect(std::shared_ptr<XQError> error, const std::string&, const std::string&) override {
    // Only the first disconnect is noted. A later one would overwrite what was found and set the
    // promise a second time, which throws.
    if (mHeard.exchange(true)) return;
    code = error->mErrorCode;
    loggedOut = mClient.isLogout();
    databaseClosed = mClient.getDatabase()->getDBVersion() == 0;
    // This comes last on purpose: the test reads the plain fields once the future is ready, and
    // setting the promise after writing them makes those reads well ordered between the two
    // threads.
    heard.set_value();
  }
  std::promise<void> heard;
  int code = 0;
  bool loggedOut = false;
  bool databaseClosed = false;

 private:
  XQChatClient& mClient;
  std::atomic<bool> mHeard{false};
};

// A login the server ends is the client's whole logout (the user's database closed, as at every
// logout), and the listeners hear why once it is over: a host that logs in again on the news
// finds nothing in its way.
TEST_F(ClientTest, ALoginTheServerEndsIsTheWholeLogoutBeforeTheListenersHearIt) {
  startClient(clientOptions());
  EndedLoginProbe probe(*client);
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  ASSERT_TRUE(chat.kick("alice", 2, "other-phone", "ext"));
  ASSERT_EQ(probe.heard.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(probe.code, 206);
  EXPECT_TRUE(probe.loggedOut);
  EXPECT_TRUE(probe.databaseClosed);
  // Logging in again straight after the news is the point of the order. If part of the old logout
  // were still to come, it could refuse this login or close the database it has just opened.
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  EXPECT_GT(client->getDatabase()->getDBVersion(), 0);
}

// A runtime whose report of the stored crash records takes its time (it uploads each dump in
// turn), until the test lets it end.
class HeldCrashReportApClientManager : public RecordingApClientManager {
 public:
  void reportCrashEvent(const std::string& folder) override {
    // The call is recorded before the wait, so a test that sees the record knows the client's
    // queue is occupied by this report.
    RecordingApClientManager::reportCrashEvent(folder);
    // The limit lets the queue move on by itself after 30 seconds if no one releases it.
    mGate.wait_for(30s);
  }
  void release() {
    // The test calls this directly and its scope guard calls it again on the way out; without the
    // once flag the second call would set the promise twice and throw.
    std::call_once(mReleased, [this] { mRelease.set_value(); });
  }

 private:
  std::promise<void> mRelease;
  // Members are initialised in the order they are declared, so the gate has to stay below the
  // promise it is taken from.
  std::shared_future<void> mGate = mRelease.get_future().share();
  std::once_flag mReleased;
};

// The whole logout of a login the server ended waits its turn on the client's queue (here behind
// the crash report). Meanwhile the login is not made again: a connection check fails as after a
// logout, where a new login with the same credentials would have taken the user's place back
// from the other device. The queued logout still runs, and the listeners then hear why.
TEST_F(ClientTest, ALoginTheServerEndedIsNotMadeAgainWhileItsLogoutWaitsItsTurn) {
  auto ap = std::make_shared<HeldCrashReportApClientManager>();
  auto configs = clientOptions();
  configs->enableCrashReport = true;
  startClient(configs, ap);
  // A failed ASSERT returns from the test at once. This guard opens the gate on that path too, so
  // the client's teardown does not have to sit out the report's 30 seconds.
  struct Release {
    HeldCrashReportApClientManager& ap;
    ~Release() { ap.release(); }
  } release{*ap};
  // Once the report is recorded it is holding the queue, so the logout that the kick causes is
  // sure to land behind it.
  ASSERT_TRUE(ap->crashReports.waitForCount(1));
  EndedLoginProbe probe(*client);
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  ASSERT_TRUE(chat.kick("alice", 2, "other-phone", "ext"));
  const std::shared_ptr<XQTaskQueue> queue = XQChatClientImplPeer::taskQueue(*client);
  ASSERT_TRUE(eventually([&] { return queue->getThread()->taskCount() >= 2; }));  // the report, the logout
  const auto session = client->getSessionManager();
  XQError error;
  // The server has ended the login but the queued logout has not run. The check has to fail as if
  // the user were logged out, and the login count of 1 shows that it did not go to the server with
  // alice's credentials again.
  EXPECT_FALSE(session->checkConnect(error, nullptr));
  EXPECT_EQ(error.mErrorCode, XQError::USER_NOT_LOGIN);
  EXPECT_EQ(chat.loginCount("alice"), 1);
  ap->release();
  ASSERT_EQ(probe.heard.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(probe.code, 206);
  EXPECT_TRUE(probe.loggedOut);
  EXPECT_EQ(chat.loginCount("alice"), 1);
}

// An event of alice's login still queued on the callback thread when she logs out and bob logs
// in is dropped: bob's multi-device listeners hear only bob's own events.
TEST_F(ClientTest, AQueuedEventOfTheFirstLoginIsDroppedAfterLogoutAndTheNextLogin) {
  startClient(clientOptions());
  RecordingMultiDevicesListener listener;
  client->addMultiDevicesListener(&listener);
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  {
    HeldWorker held(client->getSessionManager()->callbackThread());
    ASSERT_TRUE(chat.pushConversationEvent("alice", R"({"id": "dan", "op": "top", "type": "chat", "res": "pad"})"));
    // Alice's event has to be on the callback thread's queue before she logs out. Otherwise the
    // logout could overtake it on the network, and the test would pass with nothing to drop.
    ASSERT_TRUE(held.waitQueued(1));
    client->logout();
    ASSERT_EQ(client->login("bob", "secret-b")->mErrorCode, 0);
  }
  // Bob's own event serves as the marker: the callback thread runs its tasks in order, so when
  // this one is heard, alice's earlier event has had its turn. The list holding erin alone then
  // shows that the event about dan was dropped.
  ASSERT_TRUE(chat.pushConversationEvent("bob", R"({"id": "erin", "op": "top", "type": "chat", "res": "pad"})"));
  ASSERT_TRUE(listener.calls.waitForCount(1));
  EXPECT_EQ(listener.texts(), std::vector<std::string>{"conversation 60 erin 0"});
  // The listener is a local of the test and the client lives on after it, so it is taken off
  // before it goes out of scope.
  client->removeMultiDevicesListener(&listener);
}

// Another device's history deletion and silent-mode change of the first login, still queued on
// the callback thread when the user logs out, reach no listener, nor that of the next login.
TEST_F(ClientTest, QueuedEventsOfAnotherDeviceOfTheFirstLoginAreDroppedAfterTheNextLogin) {
  startClient(clientOptions());
  RecordingMultiDevicesListener listener;
  client->addMultiDevicesListener(&listener);
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  {
    HeldWorker held(client->getSessionManager()->callbackThread());
    // Both handlers are called directly, without the server. Each has to queue one task, which the
    // wait for 2 confirms before the logout.
    XQChatClientImplPeer::impl(*client).handleMultiDevicesRoamingDeleteEvent(
        R"({"data":{"to":"dan","chatType":"chat","messageRoamingType":"deleteTime","resource":"pad","deleteTime":5}})");
    XQChatClientImplPeer::impl(*client).handleMultiDevicesUndisturbEvent("[]");
    ASSERT_TRUE(held.waitQueued(2));
    // Here the hold ends after the logout but before bob logs in, so the queued events may run
    // while no one is logged in at all; the test above covers the case where the next user is
    // already in.
    client->logout();
  }
  ASSERT_EQ(client->login("bob", "secret-b")->mErrorCode, 0);
  EXPECT_TRUE(listener.texts().empty());
  client->removeMultiDevicesListener(&listener);
}

// Hosts create and destroy clients: the configuration, the store, the DNS manager and the
// network runtime (with its event-loop thread) end with the client that made them, whatever
// process-wide reporter or collector saw them.
TEST_F(ClientTest, DestroyingTheClientAfterALoginReleasesItsParts) {
  startClient(clientOptions());
  // Weak pointers watch the parts without keeping them alive, so each one expires when the last
  // real owner lets go. Any owner left behind shows up as a pointer still valid after the reset.
  const std::weak_ptr<XQConfigManager> configManager = client->getConfigManager();
  const std::weak_ptr<XQDatabase> database = client->getDatabase();
  const std::weak_ptr<XQDNSManager> dnsManager = client->getConfigManager()->getDnsManager();
  const std::weak_ptr<XQAPClientManagerInterface> runtime = XQChatClientImplPeer::apClientManager(*client);
  // Without this check, a runtime that was already gone would make the last expectation pass for
  // no reason.
  ASSERT_FALSE(runtime.expired());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  client->removeConnectionListener(&recorder);
  client.reset();
  EXPECT_TRUE(configManager.expired());
  EXPECT_TRUE(database.expired());
  EXPECT_TRUE(dnsManager.expired());
  EXPECT_TRUE(runtime.expired());
}

TEST_F(ClientTest, DownloadedConfigurationStartsTheRuntimeWithTheOptionsKeys) {
  auto ap = std::make_shared<RecordingApClientManager>();
  auto options = clientOptions();
  // This switch is what sets the test apart from the first one, where the runtime is held but not
  // started. With it on, start-up has to start the runtime exactly once, with the key, area and
  // app id of the options.
  options->privateConfigs->enableDnsConfig = true;
  options->area = XQChatConfigs::AREA_GLOBAL;
  options->appId = "app-id-1";
  startClient(options, ap);
  const auto inits = ap->initCalls();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].appKey, "org#app");
  EXPECT_EQ(inits[0].area, XQChatConfigs::AREA_GLOBAL);
  EXPECT_EQ(inits[0].appId, "app-id-1");
}

// One row per case: crashReporting decides whether the client has a crash monitor at all, and
// runtimeCalls is how many network changes the runtime should have counted.
struct NetworkCase {
  const char* name;
  bool crashReporting;
  XQNetworkListener::XQNetworkType type;
  int runtimeCalls;
};

class ClientNetworkTest : public ClientTest, public testing::WithParamInterface<NetworkCase> {};

TEST_P(ClientNetworkTest, NetworkChangesReachTheCrashMonitorTheSessionAndWithANetworkTheRuntime) {
  auto ap = std::make_shared<RecordingApClientManager>();
  auto options = clientOptions();
  options->enableCrashReport = GetParam().crashReporting;
  startClient(options, ap);
  // The value is a static, so another test may have left something in it. Setting it to -7, which
  // is none of the types used here, after start-up means that a different value below can come
  // only from this network change.
  XQCrashMonitor::g_Net = -7;
  client->onNetworkChanged(GetParam().type, true);
  EXPECT_EQ(ap->networkChanges, GetParam().runtimeCalls);
  EXPECT_EQ(client->getSessionManager()->networkType(), GetParam().type);
  // With crash reporting on, the monitor takes the type, also when there is no network; in the
  // mobile case, which has no monitor, -7 has to be still there.
  EXPECT_EQ(XQCrashMonitor::g_Net, GetParam().crashReporting ? static_cast<int>(GetParam().type) : -7);
  EXPECT_EQ(XQChatClientImplPeer::crashMonitor(*client) != nullptr, GetParam().crashReporting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientNetworkTest,
    testing::Values(NetworkCase{"WifiWithCrashMonitor", true, XQNetworkListener::NETWORK_WIFI, 1},
                    NetworkCase{"MobileWithoutCrashMonitor", false, XQNetworkListener::NETWORK_MOBILE, 1},
                    NetworkCase{"NoNetworkSkipsTheRuntime", true, XQNetworkListener::NETWORK_NONE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, CrashReportingReportsStoredCrashRecordsOnTheClientsQueue) {
  auto ap = std::make_shared<RecordingApClientManager>();
  auto options = clientOptions();
  options->enableCrashReport = true;
  startClient(options, ap);
  // The report runs on the client's queue and not inside start-up, so the test waits for it before
  // reading the folder.
  ASSERT_TRUE(ap->crashReports.waitForCount(1));
  EXPECT_EQ(ap->crashReports.records().at(0), XQPathUtil(options->workPath, "", "").crashReportPath());
}

TEST_F(ClientTest, LoginNormalisesTheNameAndGivesTheCrashMonitorTheLowerCasedName) {
  auto options = clientOptions();
  options->enableCrashReport = true;
  startClient(options);
  ASSERT_EQ(client->login(" ALICE ", "secret-a")->mErrorCode, 0);
  // The monitor gets the name lower-cased but not trimmed, so " ALICE " becomes " alice ", while
  // the login itself uses "alice".
  EXPECT_EQ(XQCrashMonitor::g_UId, " alice ");
  EXPECT_EQ(client->getLoginInfo().loginUser(), "alice");
  client->logout();
  EXPECT_EQ(XQCrashMonitor::g_UId, "");

  ASSERT_EQ(client->autoLogin(" ALICE ", "secret-a", false)->mErrorCode, 0);
  // Automatic login passes the name to the monitor exactly as given, neither trimmed nor
  // lower-cased, yet the server still has to see "alice".
  EXPECT_EQ(XQCrashMonitor::g_UId, " ALICE ");
  EXPECT_TRUE(chat.waitUntil([&] { return chat.isOnline("alice"); }, 5s));
}

TEST_F(ClientTest, SecondLoginsAreRefusedWithoutTouchingTheSession) {
  startClient(clientOptions());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  // The name is normalised before it is compared, so " Alice" is the user already logged in and
  // gives 200, while bob is someone else and gives 218. The login counts below show that no
  // attempt reached the server.
  EXPECT_EQ(client->login(" Alice", "secret-a")->mErrorCode, 200);
  EXPECT_EQ(client->loginWithToken("bob", "token-bob-1")->mErrorCode, 218);
  EXPECT_EQ(client->autoLogin("ALICE", "secret-a", false)->mErrorCode, 200);
  EXPECT_EQ(client->autoLogin("bob", "secret-b", false)->mErrorCode, 218);
  EXPECT_EQ(chat.loginCount("alice"), 1);
  EXPECT_EQ(chat.loginCount("bob"), 0);
  EXPECT_EQ(client->getLoginInfo().loginUser(), "alice");
}

TEST_F(ClientTest, AutomaticLoginWhileLoggingInWithoutAStoredNameCountsAsAnotherUser) {
  startClient(clientOptions());
  // The state is forced without a real login, so there is no user name to compare with. "alice"
  // then matches nothing and the answer is 218, not the 200 for the same user.
  XQSessionManagerPeer::setLoginState(*client->getSessionManager(), 1);
  EXPECT_EQ(client->autoLogin("alice", "secret-a", false)->mErrorCode, 218);
  // The state is put back so that the client's teardown finds a logged-out session and not a login
  // that never happened.
  XQSessionManagerPeer::setLoginState(*client->getSessionManager(), 0);
}

TEST_F(ClientTest, LoginWithoutAppKeyOrAppIdIsRefusedBeforeTheSession) {
  auto options = clientOptions();
  options->appKey.clear();
  startClient(options);
  // With neither key nor id both kinds of login stop at 110, before the session; the login count
  // of 0 shows that nothing reached the chat server.
  EXPECT_EQ(client->login("alice", "secret-a")->mErrorCode, 110);
  EXPECT_EQ(client->autoLogin("alice", "secret-a", false)->mErrorCode, 110);
  EXPECT_EQ(chat.loginCount("alice"), 0);
  EXPECT_TRUE(client->isLogout());
}

TEST_F(ClientTest, LoginByAppIdWhoseConfigurationBringsNoAppKeyGives304) {
  auto ap = std::make_shared<RecordingApClientManager>();
  // The last value of the answer, the app key, is empty. The app id in the options gets the login
  // past the 110 check, so it fails later with 304, once the configuration has brought no key to
  // log in with.
  ap->answerWith({R"({"plexo-im": {"hosts": [{"ip": "127.0.0.1"}]}})", 1, 2, "app-id-1", ""});
  auto options = clientOptions();
  options->appKey.clear();
  options->appId = "app-id-1";
  options->privateConfigs->enableDnsConfig = true;
  startClient(options, ap);
  EXPECT_EQ(client->login("alice", "secret-a")->mErrorCode, 304);
  EXPECT_EQ(chat.loginCount("alice"), 0);
}

TEST_F(ClientTest, FailedLoginClosesTheDatabaseAndALaterLoginReopensIt) {
  startClient(clientOptions());
  const auto refused = client->login("alice", "wrong");
  EXPECT_NE(refused->mErrorCode, 0);
  EXPECT_TRUE(client->isLogout());
  // A refused login must not leave alice's database open, or data would stay readable with no one
  // logged in. The second login shows that the closed database can be opened again.
  EXPECT_EQ(client->getDatabase()->getDBVersion(), 0);  // nothing open to read
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  EXPECT_GT(client->getDatabase()->getDBVersion(), 0);
}

TEST_F(ClientTest, AppKeyAndAppIdChangeOnlyWhileLoggedOut) {
  auto ap = std::make_shared<RecordingApClientManager>();
  startClient(clientOptions(), ap);
  XQSessionManagerPeer::setLoginState(*client->getSessionManager(), 1);
  EXPECT_EQ(client->changeAppkey("org#other")->mErrorCode, 200);
  EXPECT_EQ(client->changeAppId("id-2")->mErrorCode, 200);
  XQSessionManagerPeer::setLoginState(*client->getSessionManager(), 0);
  // The refused changes must leave the options as they were and not reach the runtime; the counts
  // below would be higher if they had.
  EXPECT_EQ(options->appKey, "org#app");

  EXPECT_EQ(client->changeAppkey("org#other")->mErrorCode, 0);
  EXPECT_EQ(options->appKey, "org#other");
  // Key and id replace each other: setting the id empties the key, so the runtime's second start
  // gets "id-2" and no key, just as the first gets "org#other" and no id.
  EXPECT_EQ(client->changeAppId("id-2")->mErrorCode, 0);
  EXPECT_EQ(options->appId, "id-2");
  EXPECT_TRUE(options->appKey.empty());
  // Each accepted change clears the runtime and starts it again, hence 2 clears and 2 starts. None
  // of the starts comes from start-up, where configuration by download is off.
  EXPECT_EQ(ap->clears, 2);
  const auto inits = ap->initCalls();
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[0].appKey, "org#other");
  EXPECT_EQ(inits[0].appId, "");
  EXPECT_EQ(inits[1].appKey, "");
  EXPECT_EQ(inits[1].appId, "id-2");
}

TEST_F(ClientTest, UserTokenNeedsALogin) {
  startClient(clientOptions());
  std::string token;
  EXPECT_EQ(client->getUserToken(token, false)->mErrorCode, 201);
  // A login still under way is not enough: the answer is the same 201 as when logged out.
  XQSessionManagerPeer::setLoginState(*client->getSessionManager(), 1);
  EXPECT_EQ(client->getUserToken(token, false)->mErrorCode, 201);
  XQSessionManagerPeer::setLoginState(*client->getSessionManager(), 0);

  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  ASSERT_EQ(client->getUserToken(token, false)->mErrorCode, 0);
  EXPECT_EQ(token, client->getLoginInfo().loginToken());
  EXPECT_FALSE(token.empty());
}

TEST_F(ClientTest, AnotherUsersTokenFromTheServerDoesNotReplaceTheLoginsToken) {
  startClient(clientOptions());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  const std::string aliceToken = client->getLoginInfo().loginToken();
  std::string bobToken;
  ASSERT_EQ(client->getUserTokenFromServer("bob", "secret-b", bobToken)->mErrorCode, 0);
  // rfind with position 0 can match only at the start, so this asks that the token begins with
  // "rest-bob-".
  EXPECT_EQ(bobToken.rfind("rest-bob-", 0), 0u) << bobToken;
  EXPECT_EQ(client->getLoginInfo().loginToken(), aliceToken);

  std::string again;
  // For the logged-in user the same call does replace the login's token: the new one has to equal
  // the login info and differ from the one noted before.
  ASSERT_EQ(client->getUserTokenFromServer("alice", "secret-a", again)->mErrorCode, 0);
  EXPECT_EQ(again, client->getLoginInfo().loginToken());
  EXPECT_NE(again, aliceToken);
}

TEST_F(ClientTest, RenewedTokenBecomesTheLoginsToken) {
  startClient(clientOptions());
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  client->renewToken("renewed-token");
  EXPECT_EQ(client->getLoginInfo().loginToken(), "renewed-token");
}

// The call is held as a function object because the device methods differ in their parameters;
// each row fills in its own and passes on the client and the error.
struct DeviceInputCase {
  const char* name;
  std::function<void(XQChatClient&, XQError&)> call;
  int code;
};

class ClientDeviceInputTest : public ClientTest, public testing::WithParamInterface<DeviceInputCase> {};

TEST_P(ClientDeviceInputTest, MissingInputsAreRefusedWithoutARequest) {
  startClient(clientOptions());
  XQError error;
  GetParam().call(*client, error);
  EXPECT_EQ(error.mErrorCode, GetParam().code);
}

// The code tells which input was missing: 101 for the user, 102 for the password. A missing token
// gives 104 when listing devices but 102 when kicking them, so the two groups cannot share one
// expectation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientDeviceInputTest,
    testing::Values(
        DeviceInputCase{"DevicesNoUser",
                        [](XQChatClient& c, XQError& e) {
                          EXPECT_TRUE(c.getLoggedInDevicesFromServer("", "p", e).empty());
                        },
                        101},
        DeviceInputCase{"DevicesNoPassword",
                        [](XQChatClient& c, XQError& e) {
                          EXPECT_TRUE(c.getLoggedInDevicesFromServer("u", "", e).empty());
                        },
                        102},
        DeviceInputCase{"DevicesNoToken",
                        [](XQChatClient& c, XQError& e) {
                          EXPECT_TRUE(c.getLoggedInDevicesFromServerWithToken("u", "", e).empty());
                        },
                        104},
        DeviceInputCase{"DevicesWithTokenNoUser",
                        [](XQChatClient& c, XQError& e) { c.getLoggedInDevicesFromServerWithToken("", "t", e); },
                        101},
        DeviceInputCase{"KickNoUser", [](XQChatClient& c, XQError& e) { c.kickDevice("", "p", "r", e); }, 101},
        DeviceInputCase{"KickNoPassword", [](XQChatClient& c, XQError& e) { c.kickDevice("u", "", "r", e); }, 102},
        DeviceInputCase{"KickAllNoPassword", [](XQChatClient& c, XQError& e) { c.kickAllDevices("u", "", e); }, 102},
        DeviceInputCase{"KickWithTokenNoToken",
                        [](XQChatClient& c, XQError& e) { c.kickDeviceWithToken("u", "", "r", e); }, 102},
        DeviceInputCase{"KickAllWithTokenNoToken",
                        [](XQChatClient& c, XQError& e) { c.kickAllDevicesWithToken("u", "", e); }, 102},
        DeviceInputCase{"KickAllWithTokenNoUser",
                        [](XQChatClient& c, XQError& e) { c.kickAllDevicesWithToken("", "t", e); }, 101}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, PackedLogFileIsReplacedOnEveryRequest) {
  startClient(clientOptions());
  XQLog::info() << "a line to pack";
  // The client's start-up moved the log to the work folder; the move is done once the line is.
  XQLog::getInstance(XQLog::kSdkLog)->flush();
  XQError error;
  const std::string first = client->getLogFilesPath(error);
  ASSERT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(first, work.file("tenvikLog") + "/log.gz");
  ASSERT_TRUE(XQPathUtil::isFileExist(first));
  EXPECT_EQ(XQPathUtil::lastPathComponent(first), "log.gz");
  // Emptying the file makes the replacement visible: the path is the same both times, so a second
  // request that kept the old file would leave its size at 0.
  std::filesystem::resize_file(first, 0);

  const std::string second = client->getLogFilesPath(error);
  ASSERT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(second, first);
  EXPECT_GT(XQPathUtil::fileSize(second), 0);
}

TEST_F(ClientTest, PresenceGoesOutOnlyWhileConnectedWithTheLastLoginDuration) {
  startClient(clientOptions());
  // Sent before the login, this presence has to be dropped and not kept for later. Were it held
  // until the connection is up, two bodies would arrive below instead of one.
  client->setPresence("nowhere");
  ASSERT_EQ(client->login("alice", "secret-a")->mErrorCode, 0);
  client->setPresence("here");
  auto presences = [&] {
    std::vector<pb::StatisticsBody> bodies;
    // Uploads hold everything the server took, so the helper keeps what belongs to the statistics
    // namespace and parses. It reads the list afresh on each call, which lets the wait below poll
    // it.
    for (const pb::Meta& meta : chat.uploads()) {
      pb::StatisticsBody body;
      if (meta.ns() == pb::Meta::STATISTIC && body.ParseFromString(meta.payload())) bodies.push_back(body);
    }
    return bodies;
  };
  ASSERT_TRUE(chat.waitUntil([&] { return !presences().empty(); }, 5s));
  const auto bodies = presences();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].location(), "here");
  EXPECT_EQ(static_cast<int64_t>(bodies[0].chat_time()), XQChatClientImplPeer::lastLoginDuration(*client));
}

TEST_F(ClientTest, ServiceCheckGivesTheSessionsResult) {
  startClient(clientOptions());
  // An empty password gives 102, the same code the device calls use for it.
  EXPECT_EQ(client->check("alice", "", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 102);
  EXPECT_EQ(client->check("alice", "p", XQChatConfigs::CHECK_APPKEY_AND_CREDENTIALS)->mErrorCode, 0);
}

}  // namespace
}  // namespace tenvik::test::clienttest
