// The client's threads at their edges: a process that returns from main with the shared client
// (destroyed by the host or not) ends cleanly, and the callback thread never waits for itself (a
// friend request handled while the connection is down is accepted once it is back, and later
// callbacks still arrive), and new options the host gives while the core's threads read them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/platform/QuaroChatGlobalQueue.h"
#include "quarochat/QuaroChat.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/LoopbackServiceTest.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPeerProcess.h"

namespace quarochat::test::client_threads {
namespace {

using namespace std::chrono_literals;
using MessagePtr = std::shared_ptr<QuaroChatMessage>;

constexpr auto kPeerWait = 30s;

std::string peerEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void peerEvent(const char* text) {
  std::printf("PEER-EVENT %s\n", text);
  std::fflush(stdout);
}

// A text from |from| to |to|, awaited; the error's text, empty when it was sent.
std::string sendText(IQuaroChatManager& chat, const std::string& from, const std::string& to, const std::string& text) {
  auto sent = std::make_shared<std::promise<std::string>>();
  chat.sendMessage(QuaroChatMessage::initWithConversationID(to, from, to, QuaroChatTextMessageBody::initWithText(text), {}),
                   nullptr, [sent](QuaroChatResult<MessagePtr> result) {
                     sent->set_value(result.hasValue() ? "" : errorText(result.error()));
                   });
  auto done = sent->get_future();
  if (done.wait_for(kPeerWait) != std::future_status::ready) return "no completion";
  return done.get();
}

// ---- The shared client at the end of the process ---------------------------------------------------

struct ExitCase {
  const char* name;
  bool destroyedByHost;
};

class QuaroChatSharedClientExitTest : public ::testing::TestWithParam<ExitCase> {};

// Alice, in a process of her own: the shared client logs in and sends a text; then the process
// returns from main, with the shared client still alive unless the host destroys it.
TEST(QuaroChatSharedClientExitPeer, DISABLED_ReturnsFromMain) {
  QuaroChatClient& client = QuaroChatClient::sharedClient();
  const auto refused = client.initializeSDKWithOptions(loopbackClientOptions(
      peerEnv("QC_EXIT_WORK"), static_cast<uint16_t>(std::stoi(peerEnv("QC_EXIT_CHAT_PORT"))), peerEnv("QC_EXIT_REST_URL")));
  ASSERT_FALSE(refused) << refused->errorDescription();
  const auto login = client.loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  auto chat = client.chatManager();
  ASSERT_TRUE(chat.hasValue());
  ASSERT_EQ(sendText(*chat.value(), "alice", "bob", "before the end"), "");
  if (peerEnv("QC_EXIT_DESTROY") == "1") QuaroChatClient::destroySharedClient();
  peerEvent("returning");
}

TEST_P(QuaroChatSharedClientExitTest, ProcessEndsWithExitCodeZero) {
  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  service.addUser("bob", "bob-password");
  ASSERT_TRUE(service.start());
  xqtest::TempDir work;
  xqtest::TestPeerProcess alice(xqtest::TestPeerProcess::selfPath(),
                                {"--gtest_filter=QuaroChatSharedClientExitPeer.DISABLED_ReturnsFromMain",
                                 "--gtest_also_run_disabled_tests"},
                                {{"QC_EXIT_WORK", work.path().string()},
                                 {"QC_EXIT_CHAT_PORT", std::to_string(service.chatPort())},
                                 {"QC_EXIT_REST_URL", service.restUrl()},
                                 {"QC_EXIT_DESTROY", GetParam().destroyedByHost ? "1" : "0"}});
  ASSERT_TRUE(alice.waitForLine("PEER-EVENT returning", kPeerWait).has_value()) << alice.output();
  EXPECT_EQ(alice.wait(kPeerWait), std::optional<int>(0)) << alice.output();
}

INSTANTIATE_TEST_SUITE_P(Hosts, QuaroChatSharedClientExitTest,
                         ::testing::Values(ExitCase{"LeavesItToTheLibrary", false}, ExitCase{"DestroysIt", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// ---- A client still running when the process ends ----------------------------------------------------

// What a host leaves running when its process ends. Alice, in a process of her own, logs in,
// sets it up and ends the process.
enum class EndCase {
  // A namespace-scope object of the host writes to the client's log as it ends: after the main
  // thread's own objects and every static object made later. The client is never destroyed.
  kLogFromANamespaceScopeObject,
  // exit() with the client alive and an attachment download still running after the static
  // objects made with the client have ended (asked from an at-exit function of the host's).
  kExitDuringDownload,
  // exit() with more reads queued than the global queue runs at once, the running ones held
  // by the server until the queued ones are dropped; the client never destroyed.
  kExitWithQueuedReads,
};

struct ProcessEndCase {
  const char* name;
  EndCase what;
};

// Alice's reads at the end, held by the server until the test lets them go.
constexpr size_t kQueuedReads = 3 * quaro::QuaroChatGlobalQueue::kMaxWorkers;
constexpr char kReadGroupPrefix[] = "process-end-group-";

// The namespace-scope object of the first case (without a client in any other process).
struct LogsAtItsEnd {
  QuaroChatClient* client = nullptr;
  ~LogsAtItsEnd() {
    if (client != nullptr) client->log("the host's static object ends");
  }
} gLogsAtItsEnd;

// The message whose attachment the second case downloads again from an at-exit function (made
// before the library's own static objects, so it runs after they have ended); never freed.
struct LateDownload {
  QuaroChatClient* client = nullptr;
  MessagePtr message;
  std::filesystem::path folder;  // where downloads of the message land
};
LateDownload* gLateDownload = nullptr;
constexpr auto kLateDownloadWait = 10s;
constexpr int kLateDownloadNeverCame = 4;

size_t filesIn(const std::filesystem::path& folder) {
  std::error_code failed;
  auto entries = std::filesystem::directory_iterator(folder, failed);
  return failed ? 0 : static_cast<size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

void downloadAgainAtExit() {
  if (gLateDownload == nullptr) return;
  auto chat = gLateDownload->client->chatManager();
  if (!chat.hasValue()) std::_Exit(3);
  const size_t before = filesIn(gLateDownload->folder);
  chat.value()->downloadMessageAttachment(gLateDownload->message, nullptr, nullptr);
  // The download brings one more copy of the file; the process ends once it is there, or with
  // 4 when it never comes: after the library's own static objects ended nothing promises it will
  // (on a loaded machine it sometimes does not), but nothing may crash either way.
  const auto deadline = std::chrono::steady_clock::now() + kLateDownloadWait;
  while (filesIn(gLateDownload->folder) == before) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(kLateDownloadNeverCame);
    std::this_thread::sleep_for(20ms);
  }
}

class QuaroChatProcessEndTest : public ::testing::TestWithParam<ProcessEndCase> {};

TEST(QuaroChatProcessEndPeer, DISABLED_EndsTheProcess) {
  const EndCase what = static_cast<EndCase>(std::stoi(peerEnv("QC_END_CASE")));
  if (what == EndCase::kExitDuringDownload) std::atexit(downloadAgainAtExit);
  auto* client = new QuaroChatClient();  // never destroyed
  const auto refused = client->initializeSDKWithOptions(loopbackClientOptions(
      peerEnv("QC_END_WORK"), static_cast<uint16_t>(std::stoi(peerEnv("QC_END_CHAT_PORT"))), peerEnv("QC_END_REST_URL")));
  ASSERT_FALSE(refused) << refused->errorDescription();
  const auto login = client->loginWithUsername("alice", "alice-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  auto chat = client->chatManager();
  ASSERT_TRUE(chat.hasValue());

  if (what == EndCase::kLogFromANamespaceScopeObject) {
    ASSERT_EQ(sendText(*chat.value(), "alice", "bob", "before the end"), "");
    gLogsAtItsEnd.client = client;
    peerEvent("returning");
    return;
  }

  if (what == EndCase::kExitDuringDownload) {
    auto message = QuaroChatMessage::initWithConversationID(
        "bob", "alice", "bob", QuaroChatFileMessageBody::initWithData(std::string(256 * 1024, 'f'), "end.bin"), {});
    auto sent = std::make_shared<std::promise<bool>>();
    chat.value()->sendMessage(message, nullptr, [sent](QuaroChatResult<MessagePtr> result) { sent->set_value(result.hasValue()); });
    ASSERT_TRUE(sent->get_future().get());
    // One download before the end makes the library's download bookkeeping.
    auto downloaded = std::make_shared<std::promise<bool>>();
    chat.value()->downloadMessageAttachment(message, nullptr, [downloaded](QuaroChatResult<MessagePtr> result) {
      downloaded->set_value(result.hasValue());
    });
    ASSERT_TRUE(downloaded->get_future().get());
    const auto file = std::dynamic_pointer_cast<QuaroChatFileMessageBody>(message->body());
    gLateDownload = new LateDownload{client, message, std::filesystem::path(file->localPath()).parent_path()};
    peerEvent("exiting");
    std::exit(0);
  }

  auto groups = client->groupManager();
  ASSERT_TRUE(groups.hasValue());
  for (size_t i = 0; i < kQueuedReads; ++i) {
    groups.value()->getGroupSpecificationFromServerWithId(kReadGroupPrefix + std::to_string(i), false,
                                                          [](QuaroChatResult<QuaroChatGroupPtr>) {});
  }
  // Queued behind the reads: tells the test when it is let go without having run.
  struct Dropped {
    bool ran = false;
    ~Dropped() {
      if (!ran) peerEvent("dropped");
    }
  };
  quaro::QuaroChatGlobalQueue::async([marker = std::make_shared<Dropped>()] { marker->ran = true; });
  peerEvent("exiting");
  std::exit(0);
}

TEST_P(QuaroChatProcessEndTest, EndsWithExitCodeZero) {
  tenvik::test::LoopbackChatService service;
  service.addUser("alice", "alice-password");
  service.addUser("bob", "bob-password");
  // Alice's group reads wait until the test lets them go.
  service.rest().setResponder([&service](const tenvik::test::TestHttpRequest& request) {
    if (request.uri.find(kReadGroupPrefix) == std::string::npos) return service.dispatch(request);
    auto held = tenvik::test::reply(404, R"({"error":"resource_not_found"})");
    held.holdUntil = "reads";
    return held;
  });
  ASSERT_TRUE(service.start());
  xqtest::TempDir work;
  xqtest::TestPeerProcess alice(xqtest::TestPeerProcess::selfPath(),
                                {"--gtest_filter=QuaroChatProcessEndPeer.DISABLED_EndsTheProcess",
                                 "--gtest_also_run_disabled_tests"},
                                {{"QC_END_WORK", work.path().string()},
                                 {"QC_END_CHAT_PORT", std::to_string(service.chatPort())},
                                 {"QC_END_REST_URL", service.restUrl()},
                                 {"QC_END_CASE", std::to_string(static_cast<int>(GetParam().what))}});
  const char* last = GetParam().what == EndCase::kLogFromANamespaceScopeObject ? "PEER-EVENT returning" : "PEER-EVENT exiting";
  ASSERT_TRUE(alice.waitForLine(last, kPeerWait).has_value()) << alice.output();
  if (GetParam().what == EndCase::kExitWithQueuedReads) {
    // The calls that have not started are let go at once; the running ones may finish.
    ASSERT_TRUE(alice.waitForLine("PEER-EVENT dropped", kPeerWait).has_value()) << alice.output();
    service.rest().release("reads");
  }
  const std::optional<int> code = alice.wait(kPeerWait);
  ASSERT_TRUE(code.has_value()) << alice.output();
  if (GetParam().what == EndCase::kExitDuringDownload && *code == kLateDownloadNeverCame) {
    std::cout << "the download asked at exit never came; the process ended without a crash\n";
  } else {
    EXPECT_EQ(*code, 0) << alice.output();
  }
  service.rest().release("reads");
}

INSTANTIATE_TEST_SUITE_P(Hosts, QuaroChatProcessEndTest,
                         ::testing::Values(ProcessEndCase{"LogFromANamespaceScopeObject", EndCase::kLogFromANamespaceScopeObject},
                                           ProcessEndCase{"ExitDuringDownload", EndCase::kExitDuringDownload},
                                           ProcessEndCase{"ExitWithQueuedReads", EndCase::kExitWithQueuedReads}),
                         [](const ::testing::TestParamInfo<ProcessEndCase>& info) { return std::string(info.param.name); });

// ---- The callback thread -----------------------------------------------------------------------------

// Connection states and arrived texts of bob's client, awaitable; the first text's callback holds
// its thread until released.
class BobEvents : public QuaroChatClientDelegate, public QuaroChatManagerDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mStates.push_back(state);
    mChanged.notify_all();
  }

  void messagesDidReceive(const std::vector<MessagePtr>& messages) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mTexts += messages.size();
    mChanged.notify_all();
    if (mHeld) return;
    mHeld = true;
    mChanged.wait_for(lock, kPeerWait, [this] { return mReleased; });
  }

  // Waits until |condition| holds under the lock; false after |wait|.
  template <typename Condition>
  bool waitUntil(Condition condition, std::chrono::seconds wait = kPeerWait) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, wait, [&] { return condition(); });
  }

  bool held() const { return mHeld; }
  size_t texts() const { return mTexts; }
  size_t statesSeen(QuaroChatConnectionState state) const {
    size_t count = 0;
    for (const auto seen : mStates) count += seen == state ? 1 : 0;
    return count;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<QuaroChatConnectionState> mStates;
  size_t mTexts = 0;
  bool mHeld = false;
  bool mReleased = false;
};

class QuaroChatCallbackThreadTest : public LoopbackServiceTest {
 protected:
  QuaroChatCallbackThreadTest() : LoopbackServiceTest({"alice", "bob"}) {}
};

TEST_F(QuaroChatCallbackThreadTest, FriendRequestDuringDroppedConnectionIsAcceptedOnceBackAndCallbacksGoOn) {
  auto events = std::make_shared<BobEvents>();
  // Bob's delegates run at once where the library tells them, on its callback thread, so the
  // first text's callback holds that thread while the request arrives and the connection drops.
  const QuaroChatExecutor inPlace = [](std::function<void()> task) { task(); };
  auto bob = loggedIn("bob", clientOptions("bob").setAutoAcceptFriendInvitation(true), [&](QuaroChatClient& client) {
    client.addDelegate(events, inPlace);
    client.chatManager().value()->addDelegate(events, inPlace);
  });
  auto alice = loggedIn("alice");
  auto aliceChat = alice->chatManager();
  ASSERT_TRUE(aliceChat.hasValue());

  ASSERT_EQ(sendText(*aliceChat.value(), "alice", "bob", "hold on"), "");
  ASSERT_TRUE(events->waitUntil([&] { return events->held(); }));
  const int pulled = service.chat().pulledMetas("bob");
  const auto invited = alice->contactManager().value()->addContact("bob", "be my friend");
  ASSERT_FALSE(invited) << errorText(invited);
  // Bob pulls the request; its frame goes out before the drop, so he reads it, then the end of
  // the stream.
  ASSERT_TRUE(service.chat().waitUntil([&] { return service.chat().pulledMetas("bob") > pulled; }, kPeerWait));
  service.chat().setRefuseConnections(true);
  service.chat().dropConnections("bob");
  for (int i = 0; i < 3000 && bob->isConnected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(bob->isConnected());
  events->release();

  // The callback thread goes on: the disconnect, told after the request, reaches the host.
  EXPECT_TRUE(events->waitUntil([&] { return events->statesSeen(QuaroChatConnectionState::Disconnected) > 0; }));
  EXPECT_FALSE(service.account().areFriends("alice", "bob"));

  service.chat().setRefuseConnections(false);
  // The acceptance goes through the REST service, which the chat server's events do not mark.
  bool friends = false;
  for (int i = 0; i < 3000 && !friends; ++i) {
    friends = service.account().areFriends("alice", "bob");
    if (!friends) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(friends);
  EXPECT_TRUE(events->waitUntil([&] { return events->statesSeen(QuaroChatConnectionState::Connected) > 0; }));
  ASSERT_EQ(sendText(*aliceChat.value(), "alice", "bob", "still there?"), "");
  EXPECT_TRUE(events->waitUntil([&] { return events->texts() >= 2; }));
}

// ---- New options while the core reads them -----------------------------------------------------------

class QuaroChatOptionsWhileRunningTest : public LoopbackServiceTest {
 protected:
  QuaroChatOptionsWhileRunningTest() : LoopbackServiceTest({"alice"}) {}
};

// The host gives new options again and again (another login extension text each time, the same
// servers) while alice logs in and out: the login reads the extension text, the connection and
// the token request read the private chat and REST servers, each on its own thread (a data race
// the thread sanitizer reports, were the texts written or read outside the core's lock).
TEST_F(QuaroChatOptionsWhileRunningTest, NewOptionsBesideLoginsReadingThem) {
  auto client = started("alice");
  const QuaroChatOptions base = client->options();
  std::atomic<bool> done{false};
  std::atomic<int> updates{0};
  std::thread host([&] {
    for (int i = 0; !done; ++i) {
      const std::string extension = "an extension longer than a short string's buffer " + std::to_string(i);
      client->updateOptions(QuaroChatOptions(base).setLoginExtensionInfo(extension));
      ++updates;
    }
  });
  for (int round = 0; round < 3; ++round) {
    const auto login = client->loginWithUsername("alice", "alice-password");
    EXPECT_TRUE(login.hasValue()) << login.error().errorDescription();
    const auto refused = client->logout(false);
    EXPECT_FALSE(refused) << refused->errorDescription();
  }
  done = true;
  host.join();
  EXPECT_GT(updates.load(), 0);
  EXPECT_EQ(client->options().loginExtensionInfo(),
            "an extension longer than a short string's buffer " + std::to_string(updates.load() - 1));
}

}  // namespace
}  // namespace quarochat::test::client_threads
