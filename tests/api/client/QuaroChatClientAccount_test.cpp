// The client's account operations against the loopback chat service: a device token bound at
// login, bound again after a failed attempt, not sent twice, and unbound at logout; the retry
// delays; the logged-in devices listed and one kicked, which the kicked login hears of; a user
// registered and logged in, and the registration refusals with their codes.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client/QuaroChatTokenBinder.h"
#include "api/platform/QuaroChatGlobalQueue.h"
#include "api/platform/QuaroChatDeviceInfo.h"
#include "tests/api/ApiTestHelpers.h"
#include "tests/api/client/QuaroChatClientPeer.h"
#include "foundation/XQEncryptCalculateUtil.h"
#include "src/store/Connection.h"
#include "statisticsbody.pb.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tests/api/utils/LoopbackClientOptions.h"

namespace quaro {

class QuaroChatTokenBinderPeer {
 public:
  // Every retry step lasts |unit| instead of a second.
  static void setRetryUnit(std::chrono::microseconds unit) { QuaroChatTokenBinder::sRetryUnitMicros = unit.count(); }
  // Holds the binder's retry queue while it lives: a retry that comes due waits behind it. The
  // test holds no lock of the binder, so it may go on calling the client (which takes the
  // client's lock before the binder's).
  class RetryGate {
   public:
    explicit RetryGate(QuaroChatTokenBinder& binder) {
      std::promise<void> started;
      std::future<void> running = started.get_future();
      binder.mTimerQueue->async([&started, opened = open_.get_future().share()] {
        started.set_value();
        opened.wait();
      });
      running.wait();
    }
    ~RetryGate() { open_.set_value(); }
    RetryGate(const RetryGate&) = delete;
    RetryGate& operator=(const RetryGate&) = delete;

   private:
    std::promise<void> open_;
  };
  // Waits until a retry of the device token is scheduled; false when none came.
  static bool waitForPendingDeviceRetry(QuaroChatTokenBinder& binder) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::recursive_mutex> held(binder.mDevice.lock);
        if (binder.mDevice.timer) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

}  // namespace quaro

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

class ForcedLogoutRecorder : public QuaroChatClientDelegate {
 public:
  void userAccountDidForcedToLogout(const QuaroChatError& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(error.rawCode());
    changed.notify_all();
  }
  bool waitForOne() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return !codes.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> codes;
};

class AutoLoginRecorder : public QuaroChatClientDelegate {
 public:
  void autoLoginDidCompleteWithError(const std::optional<QuaroChatError>& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(error ? error->rawCode() : 0);
    descriptions.push_back(error ? error->errorDescription() : std::string());
    changed.notify_all();
  }
  // The first automatic login's code (0 for success), waited for; -1 when none came.
  int32_t waitForOne() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return !outcomes.empty(); }) ? outcomes[0] : -1;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int32_t> outcomes;
  std::vector<std::string> descriptions;
};

class QuaroChatClientAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quaro::QuaroChatTokenBinderPeer::setRetryUnit(2ms);
    service.addUser("alice", "alice-password");
    ASSERT_TRUE(service.start());
    client = std::make_unique<QuaroChatClient>();
    ASSERT_FALSE(client->initializeSDKWithOptions(options()));
  }
  // The options of the fixture's client: the loopback service, this test's work folder, no
  // automatic login, the device certificate "cert-a".
  QuaroChatOptions options() const {
    return quarochat::test::loopbackClientOptions(work.path().string(), service.chatPort(), service.restUrl())
        .setApnsCertName("cert-a");
  }
  // Replaces the fixture's client by one started with |withOptions|, which reports its
  // automatic login to |events| when given.
  void restart(const QuaroChatOptions& withOptions, const std::shared_ptr<QuaroChatClientDelegate>& events = nullptr) {
    client.reset();
    client = std::make_unique<QuaroChatClient>();
    if (events) client->addDelegate(events);
    const auto refused = client->initializeSDKWithOptions(withOptions);
    ASSERT_FALSE(refused) << refused->errorDescription();
  }
  void TearDown() override {
    client.reset();
    quaro::QuaroChatTokenBinderPeer::setRetryUnit(1s);
  }

  tenvik::test::LoopbackChatService service;
  xqtest::TempDir work;
  std::unique_ptr<QuaroChatClient> client;
};

TEST_F(QuaroChatClientAccountTest, ADeviceTokenIsBoundAtLoginAgainAfterAFailureAndUnboundAtLogout) {
  // Handed over before login: kept, and refused for now.
  const auto early = client->bindDeviceToken(std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->code(), QuaroChatErrorCode::UserNotLogin);

  service.account().failPushConfigUpdates(2);  // both REST hosts of the attempt
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  // The first binding fails; the retry binds the token.
  ASSERT_TRUE(service.account().waitForPushConfig("alice", "device_token", "\"deadbeef\"", 15s));
  EXPECT_EQ(service.account().pushConfig("alice", "notifier_name"), "\"cert-a\"");
  const int updates = service.account().pushConfigUpdates("alice");

  // The same token is not sent again; a new one is, at once.
  EXPECT_FALSE(client->bindDeviceToken("deadbeef"));
  EXPECT_EQ(service.account().pushConfigUpdates("alice"), updates);
  EXPECT_FALSE(client->bindDeviceToken("token-2"));
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"token-2\"");

  // A failed unbinding keeps the user logged in; the next logout unbinds.
  service.account().failPushConfigUpdates(2);  // both REST hosts of the attempt
  const auto refused = client->logout(true);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(client->isLoggedIn());
  ASSERT_FALSE(client->logout(true));
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"\"");
  EXPECT_FALSE(client->isLoggedIn());
}

// A device token handed over before the start-up is kept: its binding answers that the library has
// not started (the same token again answers nothing), and the first login after the start-up binds it.
TEST_F(QuaroChatClientAccountTest, ADeviceTokenHandedOverBeforeStartUpIsBoundByTheNextLogin) {
  client.reset();
  client = std::make_unique<QuaroChatClient>();
  const auto early = awaitCompletion<std::optional<QuaroChatError>>(
      [&](auto done) { client->registerForRemoteNotificationsWithCertName("cert-a", "<feed face>", done); });
  ASSERT_TRUE(early);
  EXPECT_EQ(early->errorDescription(), "SDK has not initialize.");
  EXPECT_FALSE(client->bindDeviceToken("feedface"));

  ASSERT_FALSE(client->initializeSDKWithOptions(options()));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_TRUE(service.account().waitForPushConfig("alice", "device_token", "\"feedface\"", 15s));
  EXPECT_EQ(service.account().pushConfig("alice", "notifier_name"), "\"cert-a\"");
}

// The same for a push-kit token: kept until the start-up stores it, then bound by the next login.
TEST_F(QuaroChatClientAccountTest, APushKitTokenHandedOverBeforeStartUpIsBoundByTheNextLogin) {
  client.reset();
  client = std::make_unique<QuaroChatClient>();
  const auto early = client->bindPushKitToken("<kit 1>");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->errorDescription(), "SDK has not initialize.");

  ASSERT_FALSE(client->initializeSDKWithOptions(options().setPushKitCertName("kit-cert")));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_TRUE(service.account().waitForPushConfig("alice", "device_token", "\"kit1\"", 15s));
  EXPECT_EQ(service.account().pushConfig("alice", "notifier_name"), "\"kit-cert\"");
}

// Before the start-up a token binding checks its own arguments first (certificate name, then the
// token); only a token with text meets the refusal of a client that has not started.
TEST(QuaroChatClientTokenTest, BindingsBeforeStartUpCheckTheirArgumentsFirst) {
  using Error = std::optional<QuaroChatError>;
  const auto inBackground = [](const std::function<void(QuaroChatClient::Completion)>& start) {
    return awaitCompletion<Error>([&](auto done) { start(done); });
  };
  struct Row {
    const char* what;
    std::function<Error(QuaroChatClient&)> call;
    std::optional<QuaroChatErrorCode> code;  // none: no error
    const char* text;
  };
  const auto noCertificate = QuaroChatErrorCode::UserIllegalArgument;
  const auto noToken = QuaroChatErrorCode::UserBindDeviceTokenFailed;
  const auto notStarted = QuaroChatErrorCode::GeneralError;
  // In order on one client: the third row names the certificate for the rows after it.
  const Row rows[] = {
      {"device token, no certificate name", [](auto& c) { return c.bindDeviceToken("deadbeef"); }, noCertificate,
       "Apns cert name is NULL"},
      {"device bytes, no certificate name", [](auto& c) { return c.bindDeviceToken(std::vector<uint8_t>{1, 2}); },
       noCertificate, "Apns cert name is NULL"},
      {"certificate named, empty token",
       [&](auto& c) {
         return inBackground([&](auto done) { c.registerForRemoteNotificationsWithCertName("cert-a", "", done); });
       },
       noToken, "Token is NULL"},
      {"empty device token", [](auto& c) { return c.bindDeviceToken(""); }, noToken, "Token is NULL"},
      {"no device bytes", [](auto& c) { return c.bindDeviceToken(std::vector<uint8_t>{}); }, noToken, "Token is NULL"},
      {"empty token in the background",
       [&](auto& c) {
         return inBackground([&](auto done) { c.registerForRemoteNotificationsWithDeviceToken("", done); });
       },
       noToken, "Token is NULL"},
      {"device token without text", [](auto& c) { return c.bindDeviceToken("< >"); }, std::nullopt, ""},
      {"device token", [](auto& c) { return c.bindDeviceToken("deadbeef"); }, notStarted, "SDK has not initialize."},
      {"empty push-kit token", [](auto& c) { return c.bindPushKitToken(""); }, std::nullopt, ""},
      {"push-kit token", [](auto& c) { return c.bindPushKitToken("kit"); }, notStarted, "SDK has not initialize."},
  };
  QuaroChatClient idle;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Error error = row.call(idle);
    ASSERT_EQ(error.has_value(), row.code.has_value()) << (error ? error->errorDescription() : "no error");
    if (!error) continue;
    EXPECT_EQ(error->code(), *row.code);
    EXPECT_EQ(error->errorDescription(), row.text);
  }
}

TEST(QuaroChatTokenBinderTest, RetryDelaysGrowPerKindAndStayInTheirRanges) {
  quaro::QuaroChatTokenBinder binder({});
  using Kind = quaro::QuaroChatTokenBinder::Kind;
  const std::pair<int64_t, int64_t> ranges[] = {{1000, 6000}, {6000, 60000}, {60000, 600000}, {60000, 600000}};
  for (const auto& [low, high] : ranges) {
    const auto delay = binder.nextRetryDelay(Kind::DeviceToken).count();
    EXPECT_GE(delay, low);
    EXPECT_LE(delay, high);
  }
  // The push-kit token keeps its own count.
  EXPECT_LE(binder.nextRetryDelay(Kind::PushKitToken).count(), 6000);
  EXPECT_EQ(quaro::QuaroChatTokenBinder::tokenText(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += "ab";
  EXPECT_EQ(quaro::QuaroChatTokenBinder::tokenText(std::vector<uint8_t>(40, 0xab)), first32);
  EXPECT_EQ(quaro::QuaroChatTokenBinder::tokenText(std::string("<0a1b 2c3d>")), "0a1b2c3d");
}

TEST_F(QuaroChatClientAccountTest, DevicesAreListedAndAKickedLoginHearsOfIt) {
  auto events = std::make_shared<ForcedLogoutRecorder>();
  client->addDelegate(events);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const auto devices = client->getLoggedInDevicesFromServerWithUsername(" alice ", "alice-password");
  ASSERT_TRUE(devices.hasValue()) << devices.error().errorDescription();
  ASSERT_EQ(devices.value().size(), 1u);
  const auto self = client->getDeviceConfig();
  ASSERT_TRUE(self.hasValue());
  EXPECT_EQ(devices.value()[0].resource, self.value().resource);
  EXPECT_EQ(devices.value()[0].deviceUUID, self.value().deviceUUID);

  const auto blank = client->kickDeviceWithUsername("alice", " ", devices.value()[0].resource);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->code(), QuaroChatErrorCode::InvalidPassword);
  ASSERT_FALSE(client->kickDeviceWithUsername("alice", "alice-password", devices.value()[0].resource));
  ASSERT_TRUE(events->waitForOne());
  std::lock_guard<std::mutex> lock(events->mutex);
  EXPECT_EQ(events->codes[0], static_cast<int32_t>(QuaroChatErrorCode::UserKickedByOtherDevice));
}

// The device texts become strings as every text of the server: a device name that is not UTF-8 (a
// lone surrogate escape in the reply decodes to such bytes) reads "".
TEST_F(QuaroChatClientAccountTest, DeviceTextsThatAreNotUtf8ReadAsEmpty) {
  restart(QuaroChatOptions(options()).setCustomDeviceName("box"));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    auto answer = service.dispatch(request);
    const std::string plain = R"("device_name":"box")";
    if (const size_t at = answer.body.find(plain); at != std::string::npos) {
      answer.body.replace(at, plain.size(), R"("device_name":"b\udcffx")");
    }
    return answer;
  });
  const auto devices = client->getLoggedInDevicesFromServerWithUsername("alice", "alice-password");
  ASSERT_TRUE(devices.hasValue()) << devices.error().errorDescription();
  ASSERT_EQ(devices.value().size(), 1u);
  EXPECT_EQ(devices.value()[0].deviceName, "");
  const auto self = client->getDeviceConfig();
  ASSERT_TRUE(self.hasValue());
  EXPECT_EQ(self.value().deviceName, "box");
  EXPECT_EQ(devices.value()[0].resource, self.value().resource);
}

// What localHistoryDidSetAside told, call by call.
class SetAsideRecorder : public QuaroChatClientDelegate {
 public:
  void localHistoryDidSetAside(const std::vector<std::string>& setAsideFiles) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(setAsideFiles);
    changed.notify_all();
  }
  std::vector<std::vector<std::string>> waitForCalls(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
    return calls;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> calls;
};

// A history that cannot be read at the login is moved aside and the host hears it once, with the
// name the file now has; the next login opens the new database and tells nothing.
TEST_F(QuaroChatClientAccountTest, AnUnreadableHistoryIsSetAsideAndTheHostHearsOnce) {
  auto events = std::make_shared<SetAsideRecorder>();
  client->addDelegate(events);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_FALSE(client->logout(false));
  const std::string name = tenvik::XQEncryptCalculateUtil::getHashName("alice", "org#app", nullptr, "") + ".db";
  std::string database;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
    if (entry.path().filename() == name && entry.path().parent_path().filename() == "tenvikDB") {
      database = entry.path().string();
    }
  }
  ASSERT_FALSE(database.empty());
  {
    std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(1024, '\x33');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const auto calls = events->waitForCalls(1, 10s);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].empty());
  const std::string& setAside = calls[0][0];
  EXPECT_TRUE(std::filesystem::exists(setAside)) << setAside;
  EXPECT_NE(setAside.find(".db.damaged"), std::string::npos) << setAside;
  ASSERT_FALSE(client->logout(false));

  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_EQ(events->waitForCalls(2, 500ms).size(), 1u);
}

// An automatic login's outcome, whether the connection came up and whether the history was set
// aside, awaitable.
class AutoLoginWatch : public AutoLoginRecorder {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (state == QuaroChatConnectionState::Connected) connected = true;
    changed.notify_all();
  }
  void localHistoryDidSetAside(const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    setAside = true;
    changed.notify_all();
  }
  bool waitFor(const bool& flag, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return flag; });
  }
  bool connected = false;
  bool setAside = false;
};

// The history holding the server's key is set aside while the application is not running: the
// next start's automatic login gets the key from the service and connects; with the service
// gone it fails and says so, rather than report a login that can never connect.
TEST_F(QuaroChatClientAccountTest, AnAutomaticLoginAfterTheHistoryWasSetAsideConnectsOrFails) {
  const auto quitAndDamageHistory = [&] {
    client.reset();  // the application quits while logged in
    const std::string name = tenvik::XQEncryptCalculateUtil::getHashName("alice", "org#app", nullptr, "") + ".db";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
      if (entry.path().filename() != name || entry.path().parent_path().filename() != "tenvikDB") continue;
      std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      const std::string garbage(1024, '\x33');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  };
  restart(QuaroChatOptions(options()).setIsAutoLogin(true));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  quitAndDamageHistory();

  auto events = std::make_shared<AutoLoginWatch>();
  restart(QuaroChatOptions(options()).setIsAutoLogin(true), events);
  ASSERT_EQ(events->waitForOne(), 0);
  EXPECT_TRUE(events->waitFor(events->setAside, 10s));
  EXPECT_TRUE(events->waitFor(events->connected, 10s)) << "the automatic login never connected";
  auto chat = client->chatManager();
  ASSERT_TRUE(chat.hasValue());
  const auto sent = awaitCompletion<QuaroChatResult<std::shared_ptr<QuaroChatMessage>>>([&](auto done) {
    chat.value()->sendMessage(QuaroChatMessage::initWithConversationID(
                                  "alice", "alice", "alice", QuaroChatTextMessageBody::initWithText("hello"), {}),
                              nullptr, done);
  });
  EXPECT_TRUE(sent.hasValue()) << sent.error().errorDescription();

  // Again, with the service out of reach: no key to be had.
  quitAndDamageHistory();
  service.stop();
  auto failed = std::make_shared<AutoLoginWatch>();
  restart(QuaroChatOptions(options()).setRestServer("http://127.0.0.1:1").setIsAutoLogin(true), failed);
  const int32_t code = failed->waitForOne();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_FALSE(client->isLoggedIn());
}

// The key store holding the saved login is damaged while the application is not running: the
// next start's automatic login fails and says that the saved login could not be read, not that
// the user gave a wrong one.
TEST_F(QuaroChatClientAccountTest, AnAutomaticLoginAfterTheKeyStoreWasDamagedSaysSo) {
  restart(QuaroChatOptions(options()).setIsAutoLogin(true));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  client.reset();  // the application quits while logged in
  std::string keyStore;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
    if (entry.path().filename() == "xq_keychain.db") keyStore = entry.path().string();
  }
  ASSERT_FALSE(keyStore.empty());
  const auto size = std::filesystem::file_size(keyStore);
  {
    std::ofstream damaged(keyStore, std::ios::binary | std::ios::trunc);
    damaged << std::string(size, '\x5a');
  }

  auto events = std::make_shared<AutoLoginRecorder>();
  restart(QuaroChatOptions(options()).setIsAutoLogin(true), events);
  ASSERT_EQ(events->waitForOne(), static_cast<int32_t>(QuaroChatErrorCode::UserIllegalArgument));
  std::lock_guard<std::mutex> lock(events->mutex);
  EXPECT_NE(events->descriptions[0].find("key store was damaged"), std::string::npos) << events->descriptions[0];
  EXPECT_FALSE(client->isLoggedIn());
}

// A logout while the key store can be neither read nor cut to nothing: here a link to itself
// stands at its name, which cannot be resolved, as a store that cannot be opened for the moment
// (no descriptor free, a folder without search right) could not. The login ends, and the host
// hears that the saved login is still there, rather than a success.
TEST_F(QuaroChatClientAccountTest, ALogoutThatCannotRemoveTheSavedLoginSaysSo) {
  restart(QuaroChatOptions(options()).setIsAutoLogin(true));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  std::filesystem::path keyStore;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
    if (entry.path().filename() == "xq_keychain.db") keyStore = entry.path();
  }
  ASSERT_FALSE(keyStore.empty());
  const std::filesystem::path kept = keyStore.string() + ".kept";
  std::filesystem::rename(keyStore, kept);
  std::filesystem::create_symlink(keyStore.filename(), keyStore);

  const auto failure = client->logout(false);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), QuaroChatErrorCode::GeneralError);
  EXPECT_NE(failure->errorDescription().find("saved login could not be removed"), std::string::npos)
      << failure->errorDescription();
  EXPECT_FALSE(client->isLoggedIn());

  std::filesystem::remove(keyStore);
  std::filesystem::rename(kept, keyStore);
  // Once it reads, a logout removes it.
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_FALSE(client->logout(false));
}

// A logout, or a logout and a login of another user, while the disk is too full for the key
// store to write: the earlier user's saved login must not sign that user in again at the next
// start, which fails its automatic login instead.
struct FullDiskAccountCase {
  const char* name;
  bool loginOfAnotherUser;
};

class QuaroChatClientSavedLoginOnAFullDiskTest : public QuaroChatClientAccountTest,
                                                 public ::testing::WithParamInterface<FullDiskAccountCase> {};

TEST_P(QuaroChatClientSavedLoginOnAFullDiskTest, TheEarlierUserIsNotSignedInAgainAtTheNextStart) {
  xqtest::SmallDisk disk(48 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  service.addUser("bob", "bob-password");
  const QuaroChatOptions onDisk = QuaroChatOptions(options()).setWorkPath(disk.file("work")).setIsAutoLogin(true);
  restart(onDisk);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(disk.fill());
  EXPECT_FALSE(client->logout(false));
  if (GetParam().loginOfAnotherUser) {
    ASSERT_TRUE(client->loginWithUsername("bob", "bob-password").hasValue());
  }
  client.reset();
  disk.free();

  auto events = std::make_shared<AutoLoginRecorder>();
  restart(onDisk, events);
  EXPECT_EQ(events->waitForOne(), static_cast<int32_t>(QuaroChatErrorCode::UserIllegalArgument));
  EXPECT_FALSE(client->isLoggedIn());
  if (!GetParam().loginOfAnotherUser) {
    std::lock_guard<std::mutex> lock(events->mutex);
    EXPECT_NE(events->descriptions[0].find("key store was damaged"), std::string::npos) << events->descriptions[0];
  }
  client.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, QuaroChatClientSavedLoginOnAFullDiskTest,
                         ::testing::Values(FullDiskAccountCase{"Logout", false},
                                           FullDiskAccountCase{"LoginOfAnotherUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps every worker of the global queue busy while it lives: a task queued meanwhile (the
// automatic login of a start-up) waits until it goes.
class HeldGlobalQueueWorkers {
 public:
  HeldGlobalQueueWorkers() {
    auto opened = mOpen.get_future().share();
    for (size_t i = 0; i < quaro::QuaroChatGlobalQueue::kMaxWorkers; ++i) {
      quaro::QuaroChatGlobalQueue::async([running = mRunning, opened] {
        {
          std::lock_guard<std::mutex> lock(running->mutex);
          ++running->count;
        }
        running->changed.notify_all();
        opened.wait();
      });
    }
    std::unique_lock<std::mutex> lock(mRunning->mutex);
    mHeld = mRunning->changed.wait_for(
        lock, 30s, [&] { return mRunning->count == quaro::QuaroChatGlobalQueue::kMaxWorkers; });
  }
  ~HeldGlobalQueueWorkers() { mOpen.set_value(); }
  HeldGlobalQueueWorkers(const HeldGlobalQueueWorkers&) = delete;
  HeldGlobalQueueWorkers& operator=(const HeldGlobalQueueWorkers&) = delete;
  bool held() const { return mHeld; }

 private:
  struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
  };
  std::promise<void> mOpen;
  std::shared_ptr<Running> mRunning = std::make_shared<Running>();
  bool mHeld = false;
};

// The host logs in at once after the start-up, and its login reaches the core before the automatic
// login of the saved user: the core refuses the automatic one (200 for the same user, 218 for
// another), which ends only that one: the host's login stays in place and saved.
struct LoginBesideAutomaticCase {
  const char* name;
  const char* user;
  const char* password;
  QuaroChatErrorCode automaticOutcome;
};
void PrintTo(const LoginBesideAutomaticCase& c, std::ostream* os) { *os << c.name; }

class QuaroChatClientLoginBesideAutomaticTest : public QuaroChatClientAccountTest,
                                                public ::testing::WithParamInterface<LoginBesideAutomaticCase> {};

TEST_P(QuaroChatClientLoginBesideAutomaticTest, TheHostsLoginStays) {
  service.addUser("bob", "bob-password");
  restart(QuaroChatOptions(options()).setIsAutoLogin(true));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  client.reset();  // the application quits while logged in: alice's login is saved

  auto events = std::make_shared<AutoLoginRecorder>();
  {
    HeldGlobalQueueWorkers automaticLoginWaits;
    ASSERT_TRUE(automaticLoginWaits.held());
    restart(QuaroChatOptions(options()).setIsAutoLogin(true), events);
    ASSERT_TRUE(client->loginWithUsername(GetParam().user, GetParam().password).hasValue());
  }
  ASSERT_EQ(events->waitForOne(), static_cast<int32_t>(GetParam().automaticOutcome));
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ(client->currentUsername(), GetParam().user);

  // The next start signs the host's user in.
  client.reset();
  auto next = std::make_shared<AutoLoginRecorder>();
  restart(QuaroChatOptions(options()).setIsAutoLogin(true), next);
  EXPECT_EQ(next->waitForOne(), 0);
  EXPECT_EQ(client->currentUsername(), GetParam().user);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuaroChatClientLoginBesideAutomaticTest,
    ::testing::Values(LoginBesideAutomaticCase{"SameUser", "alice", "alice-password", QuaroChatErrorCode::UserAlreadyLogin},
                      LoginBesideAutomaticCase{"AnotherUser", "bob", "bob-password",
                                               QuaroChatErrorCode::UserAlreadyLoginAnother}),
    [](const auto& info) { return std::string(info.param.name); });

// How a history's files are damaged: while its log still holds recent commits (as a crash leaves
// them), or after a clean logout folded the log back and removed it.
enum class Damage { None, EmptiedFile, LogFrameFailsChecksum, EmptiedFileWithoutLog, RemovedFile };

struct DamageCase {
  const char* name;
  Damage damage;
};

class QuaroChatClientDamagedHistoryTest : public QuaroChatClientAccountTest,
                                          public ::testing::WithParamInterface<DamageCase> {
 protected:
  // The path of alice's encrypted history.
  std::string aliceDatabase() const {
    const std::string name = tenvik::XQEncryptCalculateUtil::getHashName("alice", "org#app", nullptr, "") + ".db";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
      if (entry.path().filename() == name && entry.path().parent_path().filename() == "tenvikDB") {
        return entry.path().string();
      }
    }
    return {};
  }
  static void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

// Files as a crash leaves them (the history with its log, copied while alice is logged in) are
// damaged: a history that lost commits through the damage is set aside whole, its log unchanged,
// and the host hears it; so does one emptied or removed after a clean logout (nothing is left to
// keep of a removed one). An undamaged one is read whole, and nothing is told, also at the first
// login of a user who never had a history.
TEST_P(QuaroChatClientDamagedHistoryTest, AHistoryThatLostCommitsIsSetAsideWithItsLogAndReported) {
  constexpr int kTexts = 50;
  service.addUser("bob", "bob-password");
  auto events = std::make_shared<SetAsideRecorder>();
  client->addDelegate(events);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  auto chat = client->chatManager();
  ASSERT_TRUE(chat.hasValue());
  for (int i = 0; i < kTexts; ++i) {
    auto message = QuaroChatMessage::initWithConversationID(
        "bob", "alice", "bob", QuaroChatTextMessageBody::initWithText("text " + std::to_string(i)), {});
    const auto sent = awaitCompletion<QuaroChatResult<std::shared_ptr<QuaroChatMessage>>>(
        [&](auto done) { chat.value()->sendMessage(message, nullptr, done); });
    ASSERT_TRUE(sent.hasValue()) << sent.error().errorDescription();
  }
  const std::string database = aliceDatabase();
  ASSERT_FALSE(database.empty());
  const std::string file = xqtest::readFile(database);
  std::string log = xqtest::readFile(database + "-wal");
  ASSERT_GT(log.size(), 32u * 1024) << "the texts' commits are in the log";
  ASSERT_FALSE(client->logout(false));

  const Damage damage = GetParam().damage;
  const bool withoutLog = damage == Damage::EmptiedFileWithoutLog || damage == Damage::RemovedFile;
  if (withoutLog) {
    EXPECT_FALSE(std::filesystem::exists(database + "-wal")) << "the logout removed the log";
  }
  switch (damage) {
    case Damage::None:
      writeBytes(database, file);
      break;
    case Damage::EmptiedFile:
    case Damage::EmptiedFileWithoutLog:
      writeBytes(database, "");
      break;
    case Damage::LogFrameFailsChecksum:
      writeBytes(database, file);
      for (size_t at = log.size() / 2; at < log.size() / 2 + 64; ++at) log[at] = static_cast<char>(~log[at]);
      break;
    case Damage::RemovedFile:
      std::filesystem::remove(database);
      break;
  }
  if (!withoutLog) writeBytes(database + "-wal", log);
  std::filesystem::remove(database + "-shm");

  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  auto conversation = client->chatManager().value()->getConversation("bob", QuaroChatConversationType::Chat, false);
  if (GetParam().damage == Damage::None) {
    EXPECT_TRUE(events->waitForCalls(1, 500ms).empty());
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messagesCount(), kTexts);
    return;
  }
  const auto calls = events->waitForCalls(1, 10s);
  ASSERT_EQ(calls.size(), 1u);
  if (damage == Damage::RemovedFile) {
    EXPECT_TRUE(calls[0].empty()) << "nothing was left to keep aside";
    return;
  }
  ASSERT_FALSE(calls[0].empty());
  const std::string& setAside = calls[0][0];
  EXPECT_NE(setAside.find(".db.damaged"), std::string::npos) << setAside;
  EXPECT_TRUE(std::filesystem::exists(setAside)) << setAside;
  if (!withoutLog) {
    EXPECT_EQ(xqtest::readFile(setAside + "-wal"), log) << "the damaged log is kept as it was";
  }
  EXPECT_TRUE(!conversation || conversation->messagesCount() == 0);
}

INSTANTIATE_TEST_SUITE_P(Damages, QuaroChatClientDamagedHistoryTest,
                         ::testing::Values(DamageCase{"Undamaged", Damage::None},
                                           DamageCase{"EmptiedFile", Damage::EmptiedFile},
                                           DamageCase{"LogFrameFailsChecksum", Damage::LogFrameFailsChecksum},
                                           DamageCase{"EmptiedFileWithoutLog", Damage::EmptiedFileWithoutLog},
                                           DamageCase{"RemovedFile", Damage::RemovedFile}),
                         RowName());

// Every step the service check reported, in order, with its error code (0 for none).
class ServiceCheckSteps {
 public:
  QuaroChatClient::ServiceCheckProgress progress() {
    return [this](int step, std::optional<QuaroChatError> error) {
      std::lock_guard<std::mutex> lock(mutex);
      steps.emplace_back(step, error ? error->rawCode() : 0);
      changed.notify_all();
    };
  }
  // Waits up to |timeout| until |step| was reported; whether it was.
  bool waitForStep(int step, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      return std::any_of(steps.begin(), steps.end(), [&](const auto& reported) { return reported.first == step; });
    });
  }
  // Waits until the step |last| or a failing step was reported.
  std::vector<std::pair<int, int32_t>> waitUntilDone(int last) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 15s, [&] {
      return !steps.empty() && (steps.back().first == last || steps.back().second != 0);
    });
    return steps;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int32_t>> steps;
};

// Steps are reported in order from |first|; every step before the last passed; the check ends at
// step |last| or at its first failure.
void expectServiceCheckShape(const std::vector<std::pair<int, int32_t>>& steps, int first, int last) {
  ASSERT_FALSE(steps.empty());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].first, first + static_cast<int>(i));
    if (i + 1 < steps.size()) {
      EXPECT_EQ(steps[i].second, 0) << "step " << steps[i].first;
    }
  }
  EXPECT_TRUE(steps.back().first == last || steps.back().second != 0);
}

TEST_F(QuaroChatClientAccountTest, TheServiceCheckReportsItsStepsInOrderUntilTheFirstFailure) {
  // Logged out, every step passes: the account, the configuration, the REST token, a login of
  // its own (with the password) and the logout that ends it. A wrong password stops at the token.
  using Steps = std::vector<std::pair<int, int32_t>>;
  const Steps passing = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
  ServiceCheckSteps loggedOut;
  client->serviceCheckWithUsername("alice", "alice-password", loggedOut.progress());
  EXPECT_EQ(loggedOut.waitUntilDone(4), passing);
  EXPECT_FALSE(client->isLoggedIn());
  ServiceCheckSteps wrongPassword;
  client->serviceCheckWithUsername("alice", "wrong-password", wrongPassword.progress());
  const Steps refused = wrongPassword.waitUntilDone(4);
  expectServiceCheckShape(refused, 0, 4);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused.back().first, 2);
  EXPECT_NE(refused.back().second, 0);
  EXPECT_FALSE(client->isLoggedIn());

  // While logged in the current login is checked from step 1 on, and it stays logged in.
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ServiceCheckSteps loggedIn;
  client->serviceCheckWithUsername("ignored", "ignored", loggedIn.progress());
  EXPECT_EQ(loggedIn.waitUntilDone(3), (Steps{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_TRUE(client->isLoggedIn());
}

TEST_F(QuaroChatClientAccountTest, TheServiceCheckLeavesALoginTheHostMadeWhileItRan) {
  // Started logged out, the check has its token request for bob held; the host logs alice in
  // meanwhile. The login step answers from alice's login, and the check's closing step leaves it.
  service.addUser("bob", "bob-password");
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    tenvik::test::TestHttpReply answer = service.dispatch(request);
    if (request.uri == "/org/app/token" && request.body.find(R"("username":"bob")") != std::string::npos) {
      answer.holdUntil = "check-token";
    }
    return answer;
  });
  ServiceCheckSteps steps;
  client->serviceCheckWithUsername("bob", "bob-password", steps.progress());
  ASSERT_TRUE(service.rest().waitForHeld("check-token", 1, 15s));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  service.rest().release("check-token");
  EXPECT_EQ(steps.waitUntilDone(4), (std::vector<std::pair<int, int32_t>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ(client->currentUsername(), "alice");
  EXPECT_TRUE(service.chat().isOnline("alice"));
  EXPECT_FALSE(service.chat().isOnline("bob"));
}

// Whether |condition| holds within |timeout|, looked at every few milliseconds.
bool holdsWithin(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The lines of the SDK log, for a test that looks for one.
class SdkLogLines : public QuaroChatLogDelegate {
 public:
  void logDidOutput(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  bool has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(QuaroChatClientAccountTest, TheServiceCheckLeavesAHostLoginItsLoginStepWaitedFor) {
  // Started logged out, the check's login step waits behind a password login of the host's that
  // is still under way, and answers from it. The check's closing step comes while the client has
  // not yet counted that login as logged in (its record is held): the login stays.
  service.addUser("bob", "bob-password");
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    tenvik::test::TestHttpReply answer = service.dispatch(request);
    if (request.uri == "/org/app/token") {
      if (request.body.find(R"("username":"bob")") != std::string::npos) answer.holdUntil = "check-token";
      if (request.body.find(R"("username":"alice")") != std::string::npos) answer.holdUntil = "host-token";
    }
    return answer;
  });
  auto logs = std::make_shared<SdkLogLines>();
  client->addLogDelegate(logs);
  ServiceCheckSteps steps;
  client->serviceCheckWithUsername("bob", "bob-password", steps.progress());
  ASSERT_TRUE(service.rest().waitForHeld("check-token", 1, 15s));
  std::promise<QuaroChatResult<std::string>> hostLogin;
  std::jthread host([&] { hostLogin.set_value(client->loginWithUsername("alice", "alice-password")); });
  ASSERT_TRUE(service.rest().waitForHeld("host-token", 1, 15s));
  {
    QuaroChatClientPeer::HeldLoginRecord record(*client);
    service.rest().release("check-token");
    service.rest().release("host-token");
    // Until the closing step is reported, or a logout of it has begun.
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!steps.waitForStep(4, 20ms) && !logs->has("SDK logout") && std::chrono::steady_clock::now() < until) {
    }
  }
  const QuaroChatResult<std::string> login = hostLogin.get_future().get();
  EXPECT_TRUE(login.hasValue()) << (login.hasValue() ? std::string() : login.error().errorDescription());
  EXPECT_EQ(steps.waitUntilDone(4), (std::vector<std::pair<int, int32_t>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  QuaroChatClientPeer::settleQueues(*client);
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ(client->currentUsername(), "alice");
  EXPECT_TRUE(service.chat().isOnline("alice"));
  EXPECT_FALSE(service.chat().isOnline("bob"));
}

TEST_F(QuaroChatClientAccountTest, TheServiceCheckEndsItsOwnLoginAfterAHostLogoutDuringIt) {
  // Started logged in, the check has its token request held while the host logs out. Its login
  // step then logs in on its own; that login ends with the check: the host's logout stands, and
  // the user can log in again.
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  service.rest().setResponder([this](const tenvik::test::TestHttpRequest& request) {
    tenvik::test::TestHttpReply answer = service.dispatch(request);
    if (request.uri == "/org/app/token") answer.holdUntil = "check-token";
    return answer;
  });
  ServiceCheckSteps steps;
  client->serviceCheckWithUsername("ignored", "ignored", steps.progress());
  ASSERT_TRUE(service.rest().waitForHeld("check-token", 1, 15s));
  ASSERT_FALSE(client->logout(false));
  service.rest().release("check-token");
  // The login step's own login connected before step 3 was reported; it ends after.
  EXPECT_EQ(steps.waitUntilDone(3), (std::vector<std::pair<int, int32_t>>{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_TRUE(holdsWithin([&] { return !client->isConnected(); }, 15s));
  EXPECT_FALSE(client->isLoggedIn());
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_TRUE(service.chat().isOnline("alice"));
  QuaroChatClientPeer::settleQueues(*client);
  EXPECT_EQ(steps.waitUntilDone(3).size(), 3u) << "no closing step is reported for a check begun logged in";
}

// The device description of the first statistics upload the service received.
std::string firstDeviceDescription(tenvik::test::LoopbackChatService& service) {
  std::string location;
  EXPECT_TRUE(service.chat().waitUntil(
      [&] {
        for (const auto& meta : service.chat().uploads()) {
          tenvik::pb::StatisticsBody body;
          if (meta.ns() != tenvik::pb::Meta::STATISTIC || !body.ParseFromString(meta.payload())) continue;
          if (body.operation() != tenvik::pb::StatisticsBody::INFORMATION) continue;
          location = body.location();
          return true;
        }
        return false;
      },
      15s));
  return location;
}

// The login tells the server the system this library runs on (Linux, 2 of the login's OS types)
// or, when the host names one, its own OS type; the OS version is Linux's with the system's
// version.
TEST_F(QuaroChatClientAccountTest, ALoginTellsTheServerItRunsOnLinuxOrTheHostsOwnOsType) {
  struct Case {
    const char* user;
    int32_t customOSType;
    tenvik::pb::Provision::OsType sent;
    uint32_t customValue;
  };
  const Case cases[] = {{"linda", -1, tenvik::pb::Provision::OS_LINUX, 0},
                        {"cora", 7, tenvik::pb::Provision::OS_CUSTOM, 7}};
  const std::string version = quaro::QuaroChatDeviceInfo::current().systemVersion;
  std::mutex mutex;
  std::map<std::string, tenvik::pb::Provision> logins;
  service.chat().setLoginScript([&](const tenvik::test::ChatTestServer::LoginRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    logins[request.user] = request.record;
    return std::optional<tenvik::test::ChatTestServer::LoginReply>();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    service.addUser(c.user, "pw");
    restart(QuaroChatOptions(options()).setCustomOSType(c.customOSType));
    ASSERT_TRUE(client->loginWithUsername(c.user, "pw").hasValue());
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(logins.count(c.user), 1u);
    EXPECT_EQ(logins[c.user].os_type(), c.sent);
    EXPECT_EQ(logins[c.user].os_custom_value(), c.customValue);
    EXPECT_EQ(QuaroChatClientPeer::coreOsVersion(*client), version.empty() ? "Linux" : "Linux_" + version);
  }
}

TEST_F(QuaroChatClientAccountTest, AManualLoginSendsTheDescriptionOfThisDevice) {
  // The name the host gives the client is not the device's own name.
  restart(options().setCustomDeviceName("host-chosen-name"));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const std::string location = firstDeviceDescription(service);
  rapidjson::Document sent;
  sent.Parse(location.c_str(), location.size());
  ASSERT_TRUE(sent.IsObject()) << location;
  struct utsname system {};
  ASSERT_EQ(uname(&system), 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  // The plain system version (os-release VERSION_ID), left out when the system has none.
  const std::string version = quaro::QuaroChatDeviceInfo::current().systemVersion;
  const std::pair<const char*, std::string> expected[] = {{"hid", "alice"},
                                                          {"os", system.sysname},
                                                          {"os-version", version},
                                                          {"model", system.machine},
                                                          {"device_name", host},
                                                          {"app-id", program_invocation_short_name}};
  for (const auto& [key, value] : expected) {
    if (value.empty()) {
      EXPECT_FALSE(sent.HasMember(key)) << key << " in " << location;
      continue;
    }
    ASSERT_TRUE(sent.HasMember(key) && sent[key].IsString()) << key << " in " << location;
    EXPECT_EQ(sent[key].GetString(), value) << key;
  }
  // No host supplies a device id here, so there is none, and nothing is sent empty.
  EXPECT_FALSE(sent.HasMember("deviceid"));
  for (const auto& member : sent.GetObject()) EXPECT_GT(member.value.GetStringLength(), 0u) << member.name.GetString();
}

TEST_F(QuaroChatClientAccountTest, AHostsDeviceIdGoesWithTheDescriptionOfThisDevice) {
  XQIDFAPlugin::install([] { return std::string("host-device-7"); });
  const auto login = client->loginWithUsername("alice", "alice-password");
  XQIDFAPlugin::install(nullptr);
  ASSERT_TRUE(login.hasValue());
  const std::string location = firstDeviceDescription(service);
  rapidjson::Document sent;
  sent.Parse(location.c_str(), location.size());
  ASSERT_TRUE(sent.IsObject() && sent.HasMember("deviceid") && sent["deviceid"].IsString()) << location;
  EXPECT_STREQ(sent["deviceid"].GetString(), "host-device-7");
}

TEST_F(QuaroChatClientAccountTest, TheAppKeyAndAppIdSwitchOnlyWhileLoggedOutAndAreKeptInTheOptions) {
  struct Row {
    std::function<std::optional<QuaroChatError>()> change;
    std::optional<QuaroChatErrorCode> refusal;
  };
  const Row refusals[] = {
      {[&] { return client->changeAppkey(""); }, QuaroChatErrorCode::InvalidParam},
      {[&] { return client->changeAppkey("no-hash"); }, QuaroChatErrorCode::InvalidParam},
      {[&] { return client->changeAppkey("a#b#c"); }, QuaroChatErrorCode::InvalidParam},
      {[&] { return client->changeAppId(""); }, QuaroChatErrorCode::InvalidParam},
  };
  for (const Row& row : refusals) {
    const auto error = row.change();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), *row.refusal);
  }
  EXPECT_EQ(client->options().appkey(), "org#app");

  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const auto whileLoggedIn = client->changeAppkey("org#other");
  ASSERT_TRUE(whileLoggedIn);
  EXPECT_EQ(whileLoggedIn->code(), QuaroChatErrorCode::UserAlreadyLogin);
  ASSERT_FALSE(client->logout(false));

  ASSERT_FALSE(client->changeAppkey("org#other"));
  EXPECT_EQ(client->options().appkey(), "org#other");
  ASSERT_FALSE(client->changeAppId("app-7"));
  EXPECT_EQ(client->options().appId(), "app-7");
  // A client that never started answers with a clear error instead of touching a core.
  QuaroChatClient idle;
  const auto notStarted = idle.changeAppkey("org#app");
  ASSERT_TRUE(notStarted);
  EXPECT_EQ(notStarted->code(), QuaroChatErrorCode::GeneralError);
}

// ---- Operations end to end --------------------------------------------------------------------------
// One row per public operation, alice logged in: the row's call runs, and its result and the
// forced logout alice's login hears of (or not) are checked.

struct ClientOperation {
  const char* name;
  std::function<std::string(QuaroChatClient&, tenvik::test::LoopbackChatService&)> call;  // the result as text
  std::string result;
  bool kicked;  // whether alice's login is forced out
};

std::string clientTestCompletion(const std::function<void(QuaroChatClient::Completion)>& start) {
  const auto error = awaitCompletion<std::optional<QuaroChatError>>(start);
  return error ? "error " + std::to_string(error->rawCode()) : "ok";
}

// Counts the log lines that mention a text.
class ClientTestLogLines : public QuaroChatLogDelegate {
 public:
  explicit ClientTestLogLines(std::string text) : mText(std::move(text)) {}
  void logDidOutput(const std::string& line) override {
    if (line.find(mText) != std::string::npos) ++count;
  }
  std::atomic<int> count{0};

 private:
  std::string mText;
};

const std::vector<ClientOperation>& clientOperations() {
  static const std::vector<ClientOperation> operations = {
      {"fetchTokenWithUsername",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService& service) {
         const auto token = client.fetchTokenWithUsername("alice", "alice-password");
         if (!token.hasValue()) return "error " + std::to_string(token.error().rawCode());
         return "a token of " + service.userOfToken(token.value());
       },
       "a token of alice", false},
      {"fetchTokenWithUsername with a completion",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService& service) {
         // The call blocks until the server answered; the completion then waits for the main queue.
         DrainedMainQueue main;
         std::vector<QuaroChatResult<std::string>> got;
         client.fetchTokenWithUsername(" alice ", "alice-password",
                                       [&got](QuaroChatResult<std::string> result) { got.push_back(std::move(result)); });
         const size_t before = got.size();
         main.drain();
         main.drain();
         std::string text = "before " + std::to_string(before) + ", calls " + std::to_string(got.size());
         if (got.size() == 1) {
           text += got[0].hasValue() ? ", a token of " + service.userOfToken(got[0].value())
                                     : ", error " + std::to_string(got[0].error().rawCode());
         }
         return text;
       },
       "before 0, calls 1, a token of alice", false},
      {"kickDeviceWithUserId",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService& service) {
         const std::string resource = client.getDeviceConfig().value().resource;
         return clientTestCompletion([&](auto done) {
           client.kickDeviceWithUserId("alice", service.issueToken("alice"), resource, done);
         });
       },
       "ok", true},
      {"kickAllDevicesWithUsername",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService&) {
         return clientTestCompletion(
             [&](auto done) { client.kickAllDevicesWithUsername("alice", "alice-password", done); });
       },
       "ok", true},
      {"kickAllDevicesWithUserId",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService& service) {
         return clientTestCompletion(
             [&](auto done) { client.kickAllDevicesWithUserId("alice", service.issueToken("alice"), done); });
       },
       "ok", true},
      {"kickAllDevicesWithUserId with a foreign token",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService&) {
         const std::string result =
             clientTestCompletion([&](auto done) { client.kickAllDevicesWithUserId("alice", "not-a-token", done); });
         return result == "ok" ? result : std::string("refused");
       },
       "refused", false},
      {"removeLogDelegate",
       [](QuaroChatClient& client, tenvik::test::LoopbackChatService&) {
         auto kept = std::make_shared<ClientTestLogLines>("log-delegate-check");
         auto removed = std::make_shared<ClientTestLogLines>("log-delegate-check");
         client.addLogDelegate(kept);
         client.addLogDelegate(removed);
         client.removeLogDelegate(removed.get());
         client.log("log-delegate-check");
         for (int i = 0; i < 500 && kept->count == 0; ++i) std::this_thread::sleep_for(10ms);
         client.removeLogDelegate(kept.get());
         return "kept " + std::to_string(kept->count.load()) + ", removed " + std::to_string(removed->count.load());
       },
       "kept 1, removed 0", false},
  };
  return operations;
}

class QuaroChatClientOperationTest : public QuaroChatClientAccountTest,
                                     public ::testing::WithParamInterface<ClientOperation> {};

TEST_P(QuaroChatClientOperationTest, DrivesTheOperationEndToEnd) {
  const ClientOperation& operation = GetParam();
  auto events = std::make_shared<ForcedLogoutRecorder>();
  client->addDelegate(events);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_EQ(operation.call(*client, service), operation.result);
  if (operation.kicked) {
    ASSERT_TRUE(events->waitForOne());
    std::lock_guard<std::mutex> lock(events->mutex);
    EXPECT_EQ(events->codes[0], static_cast<int32_t>(QuaroChatErrorCode::UserKickedByOtherDevice));
  } else {
    EXPECT_TRUE(client->isLoggedIn());
    std::lock_guard<std::mutex> lock(events->mutex);
    EXPECT_TRUE(events->codes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, QuaroChatClientOperationTest, ::testing::ValuesIn(clientOperations()),
                         RowName());

// ---- Account gaps: automatic login, options, registration, unbinding, push options ------------------

TEST_F(QuaroChatClientAccountTest, AnAutomaticLoginBindsTheDeviceTokenAgainOnlyWhenTheLastLoginWasElsewhere) {
  // The server says at the connect whether the user's previous login was made on another device
  // (the provision's reason); only then does it push to that device, and this one takes it back.
  struct Case {
    const char* reason;
    std::string tokenAfter;
  };
  const Case cases[] = {{"", "\"other-device\""}, {"last login on another device", "\"deadbeef\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    service.chat().setLoginScript(nullptr);
    restart(options());
    ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
    ASSERT_FALSE(client->bindDeviceToken("deadbeef"));
    // Bound by the call, or (when the store kept it from the first case) by the login.
    ASSERT_TRUE(service.account().waitForPushConfig("alice", "device_token", "\"deadbeef\"", 15s));
    // Meanwhile the user logs in on another device, whose token the server now holds.
    service.account().setPushConfig("alice", "device_token", "\"other-device\"");
    if (c.reason[0] != '\0') {
      service.chat().setLoginScript([reason = std::string(c.reason)](const tenvik::test::ChatTestServer::LoginRequest&) {
        tenvik::test::ChatTestServer::LoginReply reply;
        reply.reason = reason;
        return std::optional<tenvik::test::ChatTestServer::LoginReply>(reply);
      });
    }
    const int updates = service.account().pushConfigUpdates("alice");

    // The application quits while logged in and starts again.
    auto events = std::make_shared<AutoLoginRecorder>();
    restart(QuaroChatOptions(options()).setIsAutoLogin(true), events);
    ASSERT_EQ(events->waitForOne(), 0);
    // The binding, when there is one, comes before the automatic login is reported.
    EXPECT_EQ(service.account().pushConfig("alice", "device_token"), c.tokenAfter);
    EXPECT_EQ(service.account().pushConfigUpdates("alice"), updates + (c.tokenAfter == "\"deadbeef\"" ? 1 : 0));
    ASSERT_FALSE(client->logout(false));
  }
  service.chat().setLoginScript(nullptr);
}

TEST_F(QuaroChatClientAccountTest, AutomaticLoginTurnedOffByALogoutCanBeTurnedOnAgain) {
  restart(QuaroChatOptions(options()).setIsAutoLogin(true));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_TRUE(client->isAutoLogin());
  ASSERT_FALSE(client->logout(false));
  EXPECT_FALSE(client->options().isAutoLogin());

  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_FALSE(client->isAutoLogin());  // off until the host turns it on
  client->updateOptions(client->options().setIsAutoLogin(true));
  EXPECT_TRUE(client->options().isAutoLogin());
  EXPECT_TRUE(client->isAutoLogin());

  // And the next start does log the user in again.
  auto events = std::make_shared<AutoLoginRecorder>();
  restart(QuaroChatOptions(options()).setIsAutoLogin(true), events);
  EXPECT_EQ(events->waitForOne(), 0);
  EXPECT_EQ(client->currentUsername(), "alice");
}

// A logout from another thread while a login waits for the server's answer: the logout waits for
// the login and then logs the core out, so the login that the server then lets in takes no login
// state and saves nothing (the next start would not log the user in), and a new login gets in.
TEST_F(QuaroChatClientAccountTest, ALoginALogoutCameDuringLeavesTheClientLoggedOutWithNothingSaved) {
  restart(QuaroChatOptions(options()).setIsAutoLogin(true));
  struct Gate {
    std::atomic<bool> seen{false};
    std::promise<void> attempted;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  auto attempted = gate->attempted.get_future();
  std::unique_ptr<Gate, std::function<void(Gate*)>> openAtEnd(gate.get(), [](Gate* g) {
    try {
      g->open.set_value();
    } catch (const std::future_error&) {
    }
  });
  service.chat().setLoginScript([gate](const tenvik::test::ChatTestServer::LoginRequest&) {
    if (!gate->seen.exchange(true)) gate->attempted.set_value();
    gate->opened.wait_for(20s);
    return std::optional<tenvik::test::ChatTestServer::LoginReply>();  // the service's own answer
  });
  auto login = std::async(std::launch::async, [&] { return client->loginWithUsername("alice", "alice-password"); });
  ASSERT_EQ(attempted.wait_for(20s), std::future_status::ready) << "the login never reached the service";
  auto logout = std::async(std::launch::async, [&] { return client->logout(false); });
  // The logout has cleared the login state and waits for the login.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (client->options().isAutoLogin() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(client->options().isAutoLogin()) << "the logout never began";
  openAtEnd.reset();

  const auto loggedIn = login.get();
  EXPECT_FALSE(logout.get());
  EXPECT_FALSE(loggedIn.hasValue());
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ(client->currentUsername(), "");
  service.chat().setLoginScript(nullptr);

  // Nothing was saved for the next start's automatic login.
  client->updateOptions(client->options().setIsAutoLogin(true));
  EXPECT_FALSE(client->isAutoLogin());
  // The core was logged out too: a new login gets in.
  const auto again = client->loginWithUsername("alice", "alice-password");
  EXPECT_TRUE(again.hasValue()) << again.error().errorDescription();
  EXPECT_TRUE(client->isLoggedIn());
}

TEST_F(QuaroChatClientAccountTest, UpdatedOptionsAreTheClientsOwnButTheApplicationStays) {
  const std::string appkey = client->options().appkey();
  client->updateOptions(QuaroChatOptions(client->options()).setApnsCertName("second-cert").setupAppkey("other#app"));
  EXPECT_EQ(client->options().apnsCertName(), "second-cert");  // read at the next push binding
  EXPECT_EQ(client->options().appkey(), appkey);               // changeAppkey's alone
}

TEST_F(QuaroChatClientAccountTest, RegistrationInTheBackgroundAnswersAsTheBlockingForm) {
  // Each row once blocking, once in the background with another new name where the name counts.
  struct Case {
    std::string blockingName;
    std::string backgroundName;
    std::string password;
  };
  const Case cases[] = {{" ", "\t", "secret"}, {"carol", "carol", " "}, {"carol1", "carol2", "secret"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backgroundName);
    const auto blocking = client->registerWithUsername(c.blockingName, c.password);
    const auto background = awaitCompletion<QuaroChatResult<std::string>>(
        [&](auto done) { client->registerWithUsername(c.backgroundName, c.password, done); });
    ASSERT_EQ(background.hasValue(), !blocking.has_value());
    if (blocking) {
      EXPECT_EQ(background.error().rawCode(), blocking->rawCode());
    } else {
      EXPECT_EQ(background.value(), c.backgroundName);
    }
  }
}

TEST_F(QuaroChatClientAccountTest, ALoginInTheBackgroundHandsBackTheUserNameAsGiven) {
  using Start = std::function<void(const std::string&, QuaroChatClient::LoginCompletion)>;
  const std::pair<const char*, Start> forms[] = {
      {"password", [&](const std::string& name, auto done) { client->loginWithUsername(name, "alice-password", done); }},
      {"token",
       [&](const std::string& name, auto done) {
         client->loginWithUsername(name, QuaroChatToken{service.issueToken("alice")}, done);
       }},
  };
  for (const auto& [form, start] : forms) {
    SCOPED_TRACE(form);
    const auto login = awaitCompletion<QuaroChatResult<std::string>>([&](auto done) { start(" alice\t", done); });
    ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
    EXPECT_EQ(login.value(), " alice\t");
    EXPECT_EQ(client->currentUsername(), "alice");  // the account itself is the trimmed name
    ASSERT_FALSE(client->logout(false));
  }
}

TEST_F(QuaroChatClientAccountTest, ALogoutStopsAtTheFirstUnbindingThatFails) {
  restart(QuaroChatOptions(options()).setPushKitCertName("cert-kit"));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_FALSE(client->bindDeviceToken("deadbeef"));
  ASSERT_FALSE(client->bindPushKitToken("kit-token"));
  ASSERT_EQ(service.account().pushConfig("alice", "notifier_name"), "\"cert-kit\"");
  const int updates = service.account().pushConfigUpdates("alice");

  // The device token's unbinding fails: the push-kit token stays bound, the user logged in.
  service.account().failPushConfigUpdates(2);  // both REST hosts of the attempt
  ASSERT_TRUE(client->logout(true));
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ(service.account().pushConfigUpdates("alice"), updates);
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"kit-token\"");

  // The next logout unbinds both, the device token first.
  ASSERT_FALSE(client->logout(true));
  EXPECT_EQ(service.account().pushConfigUpdates("alice"), updates + 2);
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"\"");
  EXPECT_EQ(service.account().pushConfig("alice", "notifier_name"), "\"cert-kit\"");
}

// A logout whose unbinding fails leaves the login as it was: the binding the login started in the
// background binds what the logout had unbound. Once a logout has gone on, it sends nothing.
TEST_F(QuaroChatClientAccountTest, TheLoginsBackgroundBindingSendsNothingOnceALogoutHasUnbound) {
  restart(QuaroChatOptions(options()).setPushKitCertName("cert-kit"));
  const auto binder = QuaroChatClientPeer::tokenBinder(*client);
  ASSERT_TRUE(binder);
  const uint64_t loginGeneration = binder->generation();
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_FALSE(client->bindDeviceToken("deadbeef"));
  ASSERT_FALSE(client->bindPushKitToken("kit-token"));

  // The device token is unbound, the push-kit token's unbinding fails: the user stays logged in.
  service.account().failPushConfigUpdates(2, 1);
  ASSERT_TRUE(client->logout(true));
  ASSERT_TRUE(client->isLoggedIn());
  ASSERT_EQ(service.account().pushConfig("alice", "device_token"), "\"\"");

  // The binding the login started in the background arrives only now: the login is still on,
  // so the device token is bound again.
  binder->loggedIn(loginGeneration);
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"deadbeef\"");

  // This logout goes on; the login's binding arriving after it sends nothing.
  ASSERT_FALSE(client->logout(true));
  ASSERT_FALSE(client->isLoggedIn());
  const int updates = service.account().pushConfigUpdates("alice");
  binder->loggedIn(loginGeneration);
  EXPECT_EQ(service.account().pushConfigUpdates("alice"), updates);
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"\"");
}

// Every form that takes a token takes its raw bytes too, bound as their lower-case hex text.
TEST_F(QuaroChatClientAccountTest, EveryTokenFormTakesRawBytesAsTheirHexText) {
  using Error = std::optional<QuaroChatError>;
  using Bytes = std::vector<uint8_t>;
  restart(QuaroChatOptions(options()).setPushKitCertName("cert-kit"));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  struct Row {
    const char* what;
    std::function<Error(QuaroChatClient&)> call;
    const char* sent;  // the device token the server holds after it
  };
  const auto inBackground = [](const std::function<void(QuaroChatClient::Completion)>& start) {
    return awaitCompletion<Error>([&](auto done) { start(done); });
  };
  const Row rows[] = {
      {"device token", [](auto& c) { return c.bindDeviceToken(Bytes{0x01, 0xab}); }, "\"01ab\""},
      {"registered device token",
       [&](auto& c) {
         return inBackground([&](auto done) { c.registerForRemoteNotificationsWithDeviceToken(Bytes{0x02, 0xcd}, done); });
       },
       "\"02cd\""},
      {"registered with a certificate",
       [&](auto& c) {
         return inBackground(
             [&](auto done) { c.registerForRemoteNotificationsWithCertName("cert-b", Bytes{0x03, 0xef}, done); });
       },
       "\"03ef\""},
      {"FCM token", [&](auto& c) { return inBackground([&](auto done) { c.bindFCMToken(Bytes{0x04, 0x10}, done); }); },
       "\"0410\""},
      {"registered push-kit token",
       [&](auto& c) { return inBackground([&](auto done) { c.registerPushKitToken(Bytes{0xfe, 0x01}, done); }); },
       "\"fe01\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Error error = row.call(*client);
    EXPECT_FALSE(error) << error->errorDescription();
    EXPECT_EQ(service.account().pushConfig("alice", "device_token"), row.sent);
  }
  EXPECT_EQ(service.account().pushConfig("alice", "notifier_name"), "\"cert-kit\"");

  // A push-kit token is bound once a login: the bytes handed over now are kept for the next one,
  // whose binding sends the push-kit token last.
  ASSERT_FALSE(client->bindPushKitToken(Bytes{0x0a, 0x0b}));
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"fe01\"");
  ASSERT_FALSE(client->logout(false));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_TRUE(service.account().waitForPushConfig("alice", "device_token", "\"0a0b\"", 15s));
}

// A retry the login scheduled still binds after a logout whose unbinding failed kept the login.
TEST_F(QuaroChatClientAccountTest, ALoginKeptByAFailedUnbindingKeepsItsBindingRetries) {
  quaro::QuaroChatTokenBinderPeer::setRetryUnit(200ms);
  const auto binder = QuaroChatClientPeer::tokenBinder(*client);
  ASSERT_TRUE(binder);
  ASSERT_TRUE(client->bindDeviceToken("deadbeef"));  // kept for the login: "Not login"
  service.account().failPushConfigUpdates(2);        // both REST hosts of the login's binding
  {
    // The login's binding fails and its retry waits behind the gate while the logout's
    // unbinding fails.
    quaro::QuaroChatTokenBinderPeer::RetryGate gate(*binder);
    ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
    ASSERT_TRUE(quaro::QuaroChatTokenBinderPeer::waitForPendingDeviceRetry(*binder));
    service.account().failPushConfigUpdates(2);
    ASSERT_TRUE(client->logout(true));
    ASSERT_TRUE(client->isLoggedIn());
  }
  EXPECT_TRUE(service.account().waitForPushConfig("alice", "device_token", "\"deadbeef\"", 15s));
}

TEST_F(QuaroChatClientAccountTest, PushOptionForwardersAnswerAsThePushManagerAndRefuseBeforeStartUp) {
  using Options = QuaroChatResult<QuaroChatPushOptions>;
  // Without a completion the test fails on the exception the wait throws.
  const auto awaitOptions = [](QuaroChatClient& from) {
    return awaitCompletion<Options>([&](auto done) { from.getPushNotificationOptionsFromServerWithCompletion(done); });
  };
  {
    QuaroChatClient idle;
    EXPECT_EQ(idle.pushOptions(), std::nullopt);
    // Before start-up the non-blocking form completes at once, on the caller's thread.
    std::optional<Options> early;
    std::thread::id ranOn;
    idle.getPushNotificationOptionsFromServerWithCompletion([&](Options result) {
      early.emplace(std::move(result));
      ranOn = std::this_thread::get_id();
    });
    ASSERT_TRUE(early.has_value()) << "not completed within the call";
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    const std::optional<QuaroChatError> refusals[] = {
        idle.setApnsNickname("A"), idle.getPushOptionsFromServerWithError().error(), early->error()};
    for (const auto& refusal : refusals) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->code(), QuaroChatErrorCode::GeneralError);
      EXPECT_EQ(refusal->errorDescription(), "SDK has not initialize.");
    }
  }
  const auto loggedOut = client->setApnsNickname("A");
  ASSERT_TRUE(loggedOut);
  EXPECT_EQ(loggedOut->code(), QuaroChatErrorCode::UserNotLogin);

  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_FALSE(client->setApnsNickname("Alice N"));
  EXPECT_EQ(service.account().pushConfig("alice", "nickname"), "\"Alice N\"");
  EXPECT_EQ(client->pushOptions()->displayName, "Alice N");
  service.account().setPushConfig("alice", "nickname", "\"Set Elsewhere\"");
  const Options blocking = client->getPushOptionsFromServerWithError();
  ASSERT_TRUE(blocking.hasValue()) << blocking.error().errorDescription();
  EXPECT_EQ(blocking.value().displayName, "Set Elsewhere");
  const Options background = awaitOptions(*client);
  ASSERT_TRUE(background.hasValue()) << background.error().errorDescription();
  EXPECT_EQ(background.value(), blocking.value());
  EXPECT_EQ(client->pushOptions(), blocking.value());
}

TEST_F(QuaroChatClientAccountTest, TheNextUsersDisplayNameIsSentEvenWhenThePreviousUserHadTheSame) {
  service.addUser("bob", "bob-password");
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_FALSE(client->setApnsNickname("Night Shift"));
  EXPECT_EQ(client->pushOptions()->displayName, "Night Shift");
  ASSERT_FALSE(client->logout(false));
  EXPECT_EQ(client->pushOptions()->displayName, "");

  ASSERT_TRUE(client->loginWithUsername("bob", "bob-password").hasValue());
  ASSERT_FALSE(client->setApnsNickname("Night Shift"));
  EXPECT_EQ(service.account().pushConfig("bob", "nickname"), "\"Night Shift\"");
}

TEST_F(QuaroChatClientAccountTest, TheDefaultWorkFolderIsLeftOutOfBackupsUnlessCopiable) {
  // The default folder lives under the data folder, here a scratch one.
  xqtest::TempDir data;
  const std::string probe = data.file("probe");
  std::ofstream(probe).put('x');
  if (::setxattr(probe.c_str(), "user.test", "1", 1, 0) != 0) {
    GTEST_SKIP() << "the scratch folder's file system keeps no user attributes";
  }
  // No library thread runs while the environment changes.
  client.reset();
  const char* oldData = std::getenv("XDG_DATA_HOME");
  const std::string kept = oldData ? oldData : "";
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  struct Case {
    bool copiable;
    std::optional<std::string> attribute;
  };
  const Case cases[] = {{false, "false"}, {true, std::nullopt}, {false, "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copiable);
    restart(QuaroChatOptions(options()).setWorkPath("").setWorkPathCopiable(c.copiable));
    const std::string folder = data.file("SorvaneSDK");
    EXPECT_EQ(client->options().resolvedWorkPath(), folder);
    char value[16] = {};
    const ssize_t length = ::getxattr(folder.c_str(), "user.xdg.robots.backup", value, sizeof(value) - 1);
    if (c.attribute) {
      EXPECT_EQ(std::string(value, length > 0 ? static_cast<size_t>(length) : 0), *c.attribute);
    } else {
      EXPECT_EQ(length, -1);
      EXPECT_EQ(errno, ENODATA);
    }
  }
  // A folder the host names is the host's: the library leaves its attributes alone.
  restart(options());
  EXPECT_EQ(::getxattr(work.path().c_str(), "user.xdg.robots.backup", nullptr, 0), -1);
  client.reset();
  if (oldData) {
    setenv("XDG_DATA_HOME", kept.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

// Without HOME and XDG_DATA_HOME (a service) the default work folder is in the user's home as the
// password database names it, never in a folder other users share.
TEST_F(QuaroChatClientAccountTest, TheDefaultWorkFolderOfAServiceIsInTheUsersOwnHome) {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') GTEST_SKIP() << "no home folder";
  std::map<std::string, std::optional<std::string>> kept;
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* value = std::getenv(name);
    kept[name] = value ? std::optional<std::string>(value) : std::nullopt;
    unsetenv(name);
  }
  const std::string resolved = QuaroChatOptions(options()).setWorkPath("").resolvedWorkPath();
  for (const auto& [name, value] : kept) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
  }
  EXPECT_EQ(resolved, std::string(entry->pw_dir) + "/.local/share/SorvaneSDK");
}

// The library's own work folder is taken only when it is the user's alone: one of another user,
// or one shared with others (a sticky temp folder), is refused; one of the user's own that others
// may write is closed to 0700. A folder the host names is taken as it is.
TEST_F(QuaroChatClientAccountTest, ADefaultWorkFolderOfAnotherUserOrSharedWithOthersIsRefused) {
  client.reset();
  xqtest::TempDir data;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool hostNamed;
    mode_t mode;
    bool otherOwner;
    std::optional<mode_t> modeAfter;  // none: refused
  };
  const Case cases[] = {
      // A folder the host named is the host's choice: taken as it is.
      {"host-open", true, 0777, false, 0777},
      {"host-shared", true, 01777, false, 01777},
      {"host-other-user", true, 0700, true, 0700},
      {"default-open", false, 0777, false, 0700},
      {"default-shared", false, 01777, false, std::nullopt},
      {"default-other-user", false, 0700, true, std::nullopt},
  };
  const char* oldData = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> keptData = oldData ? std::optional<std::string>(oldData) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && !root) continue;  // only root can hand a folder to another user
    const std::filesystem::path base = data.path() / c.name;
    const std::filesystem::path folder = c.hostNamed ? base : base / "SorvaneSDK";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    QuaroChatOptions withFolder(options());
    withFolder.setWorkPath(c.hostNamed ? folder.string() : "");
    if (!c.hostNamed) setenv("XDG_DATA_HOME", base.c_str(), 1);
    auto started = std::make_unique<QuaroChatClient>();
    const auto refused = started->initializeSDKWithOptions(withFolder);
    started.reset();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    if (c.modeAfter) {
      EXPECT_FALSE(refused) << refused->errorDescription();
      EXPECT_EQ(info.st_mode & 07777, *c.modeAfter);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code(), QuaroChatErrorCode::UserPermissionDenied);
      // Nothing of the user's was put there.
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
  }
  if (keptData) {
    setenv("XDG_DATA_HOME", keptData->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

// The logged-in flag is the client's: a host may set it; it counts only while the library runs,
// and the core's login stays as it is.
TEST_F(QuaroChatClientAccountTest, TheHostSetsTheClientsLoggedInFlag) {
  QuaroChatClient fresh;
  fresh.setIsLoggedIn(true);
  EXPECT_FALSE(fresh.isLoggedIn());

  EXPECT_FALSE(client->isLoggedIn());
  client->setIsLoggedIn(true);
  EXPECT_TRUE(client->isLoggedIn());
  client->setIsLoggedIn(false);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_TRUE(client->isLoggedIn());
  client->setIsLoggedIn(false);
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(client->currentUsername(), "alice");
}

// The device token the client holds: the one set (also before start-up), else the one last bound,
// read from the secure store, also by the next client on the same work folder. One set is not
// bound, and handed over again it counts as unchanged.
TEST_F(QuaroChatClientAccountTest, TheDeviceTokenIsTheOneHeldElseTheOneLastBound) {
  client.reset();
  client = std::make_unique<QuaroChatClient>();
  EXPECT_EQ(client->deviceToken(), "");
  client->setDeviceToken("early");
  EXPECT_EQ(client->deviceToken(), "early");
  ASSERT_FALSE(client->initializeSDKWithOptions(options()));
  EXPECT_EQ(client->deviceToken(), "early");
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  EXPECT_FALSE(client->bindDeviceToken("bound"));
  EXPECT_EQ(service.account().pushConfig("alice", "device_token"), "\"bound\"");

  client->setDeviceToken("held");
  EXPECT_EQ(client->deviceToken(), "held");
  const int updates = service.account().pushConfigUpdates("alice");
  EXPECT_FALSE(client->bindDeviceToken("held"));
  EXPECT_EQ(service.account().pushConfigUpdates("alice"), updates);

  client->setDeviceToken("");
  EXPECT_EQ(client->deviceToken(), "bound");
  restart(options());
  EXPECT_EQ(client->deviceToken(), "bound");
}

TEST_F(QuaroChatClientAccountTest, ARegisteredUserLogsInAndTheServiceRefusalsKeepTheirCodes) {
  struct Row {
    std::string name;
    std::string password;
    std::optional<QuaroChatErrorCode> refusal;
  };
  const std::vector<Row> rows = {
      {"  Carol ", "carol-password", std::nullopt},  // registered trimmed, in lower case
      {"carol", "other-password", QuaroChatErrorCode::UserAlreadyExist},
      {std::string(tenvik::test::LoopbackChatService::kMaxUserNameLength + 1, 'd'), "pw",
       QuaroChatErrorCode::UserNameTooLong},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = client->registerWithUsername(row.name, row.password);
    if (!row.refusal) {
      EXPECT_FALSE(error) << error->errorDescription();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), *row.refusal);
    }
  }
  const auto login = client->loginWithUsername("carol", "carol-password");
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  EXPECT_EQ(login.value(), "carol");
}

// The user name also names the user's files in the store folder, and the store is opened before
// the server sees the name: a name that climbs out of that folder is refused without opening,
// moving or removing the database it would name elsewhere.
TEST_F(QuaroChatClientAccountTest, AUserNameThatClimbsOutOfTheStoreFolderTouchesNoFileThere) {
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_FALSE(client->logout(false));
  std::filesystem::path store;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
    if (entry.is_directory() && entry.path().filename() == "tenvikDB") store = entry.path();
  }
  ASSERT_FALSE(store.empty());
  const std::filesystem::path outside = store.parent_path() / "outside";
  std::filesystem::create_directories(outside);
  const std::filesystem::path foreign = outside / "data.db";
  {
    tenvik::Connection database;
    ASSERT_TRUE(database.open(foreign.string()));
    ASSERT_EQ(database.StepSql("CREATE TABLE other (x)"), 101);  // SQLITE_DONE
    ASSERT_EQ(database.StepSql("INSERT INTO other VALUES (42)"), 101);
  }
  const auto bytes = [&] {
    std::ifstream in(foreign, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();
  ASSERT_FALSE(before.empty());
  for (const bool byToken : {false, true}) {
    SCOPED_TRACE(byToken ? "token" : "password");
    const auto login = byToken ? client->loginWithUsername("../outside/data", QuaroChatToken{"some-token"})
                               : client->loginWithUsername("../outside/data", "pw");
    ASSERT_FALSE(login.hasValue());
    EXPECT_EQ(login.error().code(), QuaroChatErrorCode::InvalidUserName);
    ASSERT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(bytes(), before);
  }
}

}  // namespace
}  // namespace quarochat::test
