// The public client against the loopback chat service, through the public headers only (the
// peer aside): the options' defaults, start-up refusals, login and logout with a password and a
// token, the automatic login of the next start, token expiry and a REST token the server refuses,
// the user's REST token, the log upload, the callback executor, secrets kept out of the log bridge
// and the user defaults, and a shutdown that joins every thread, also from inside a completion.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/api/client/QuaroChatClientPeer.h"
#include "tests/api/utils/LoopbackClientOptions.h"
#include "tests/api/utils/ProcessThreads.h"
#include "foundation/XQApiClientInterface.h"
#include "kvt/crypto/cert_compressor.h"
#include "src/platform/XQKeyChainUtil.h"
#include "tests/support/LoopbackChatService.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "transport/utils/crypto/qmo_cert.h"

namespace quarochat::test {
namespace {

using namespace std::chrono_literals;

// Every call a delegate received, as text lines, awaitable.
class RecordingClientDelegate : public QuaroChatClientDelegate {
 public:
  void connectionStateDidChange(QuaroChatConnectionState state) override {
    add(state == QuaroChatConnectionState::Connected ? "connected" : "disconnected");
  }
  void autoLoginDidCompleteWithError(const std::optional<QuaroChatError>& error) override {
    add(error ? "autologin " + std::to_string(error->rawCode()) : "autologin ok");
  }
  void tokenWillExpire(QuaroChatErrorCode code) override { add("will expire " + std::to_string(int(code))); }
  void tokenDidExpire(QuaroChatErrorCode code) override { add("did expire " + std::to_string(int(code))); }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 15s) { return waitForCount(line, 1, timeout); }
  // Waits until |line| was recorded |count| times.
  bool waitForCount(const std::string& line, long count, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return std::count(recorded.begin(), recorded.end(), line) >= count; });
  }

  std::function<void()> onCall;

 private:
  void add(const std::string& line) {
    if (onCall) onCall();
    std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(line);
    changed.notify_all();
  }
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> recorded;
};

class RecordingLogDelegate : public QuaroChatLogDelegate {
 public:
  void logDidOutput(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  // Waits until a line containing |text| arrived.
  bool waitForLineWith(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    });
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class QuaroChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.addUser("alice", "alice-password");
    service.addUser("bob", "bob-password");
    ASSERT_TRUE(service.start());
  }

  // Options of the loopback service with the work folder of this test and, as by default, the
  // automatic login of the saved user at the next start.
  QuaroChatOptions loopbackOptions() const {
    return loopbackClientOptions(work.path().string(), service.chatPort(), service.restUrl()).setIsAutoLogin(true);
  }

  std::unique_ptr<QuaroChatClient> startClient(const QuaroChatOptions& options) {
    auto client = std::make_unique<QuaroChatClient>();
    client->addDelegate(delegate);
    const auto error = client->initializeSDKWithOptions(options);
    EXPECT_FALSE(error) << error->errorDescription();
    return client;
  }

  tenvik::test::LoopbackChatService service;
  xqtest::TempDir work;
  std::shared_ptr<RecordingClientDelegate> delegate = std::make_shared<RecordingClientDelegate>();
};

TEST(QuaroChatOptionsTest, DefaultsAreTheDocumentedOnes) {
  const QuaroChatOptions options = QuaroChatOptions::optionsWithAppkey("org#app");
  struct Row {
    const char* name;
    bool actual;
    bool expected;
  };
  const Row rows[] = {
      {"enableConsoleLog", options.enableConsoleLog(), false},
      {"usingHttpsOnly", options.usingHttpsOnly(), true},
      {"isAutoLogin", options.isAutoLogin(), true},
      {"deleteMessagesOnLeaveGroup", options.deleteMessagesOnLeaveGroup(), true},
      {"deleteMessagesOnLeaveChatroom", options.deleteMessagesOnLeaveChatroom(), true},
      {"canChatroomOwnerLeave", options.canChatroomOwnerLeave(), true},
      {"autoAcceptGroupInvitation", options.autoAcceptGroupInvitation(), true},
      {"autoAcceptFriendInvitation", options.autoAcceptFriendInvitation(), false},
      {"autoDownloadThumbnail", options.autoDownloadThumbnail(), true},
      {"enableRequireReadAck", options.enableRequireReadAck(), true},
      {"enableDeliveryAck", options.enableDeliveryAck(), false},
      {"sortMessageByServerTime", options.sortMessageByServerTime(), true},
      {"isAutoTransferMessageAttachments", options.isAutoTransferMessageAttachments(), true},
      {"enableStatistics", options.enableStatistics(), false},
      {"loadEmptyConversations", options.loadEmptyConversations(), false},
      {"useReplacedMessageContents", options.useReplacedMessageContents(), false},
      {"includeSendMessageInMessageListener", options.includeSendMessageInMessageListener(), false},
      {"regardImportMessagesAsRead", options.regardImportMessagesAsRead(), false},
      {"autoLoadConversations", options.autoLoadConversations(), true},
      {"workPathCopiable", options.workPathCopiable(), false},
      {"enableDnsConfig", options.enableDnsConfig(), true},
      {"enableTLSConnection", options.enableTLSConnection(), false},
      {"drainsMainQueue", options.drainsMainQueue(), false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
  EXPECT_EQ(options.appkey(), "org#app");
  EXPECT_EQ(options.appId(), "");
  EXPECT_EQ(options.logLevel(), QuaroChatLogLevel::All);
  EXPECT_EQ(options.area(), QuaroChatAreaCode::Global);
  EXPECT_EQ(options.customOSType(), -1);
  EXPECT_EQ(options.chatPort(), -1);
  for (const std::string& text : {options.apnsCertName(), options.pushKitCertName(), options.customDeviceName(),
                                  options.loginExtensionInfo(), options.chatServer(), options.restServer(),
                                  options.dnsURL(), options.workPath()}) {
    EXPECT_EQ(text, "");
  }
  EXPECT_TRUE(options.deployment().empty());
  EXPECT_FALSE(options.callbackExecutor());
}

TEST_F(QuaroChatClientTest, StartUpRefusesOptionsWithoutAKey) {
  struct Case {
    const char* what;
    QuaroChatOptions options;
  };
  const Case cases[] = {
      {"no key", QuaroChatOptions().setWorkPath(work.file("a"))},
      {"app key with two #", QuaroChatOptions::optionsWithAppkey("a#b#c").setWorkPath(work.file("a"))},
  };
  for (const Case& c : cases) {
    QuaroChatClient client;
    const auto error = client.initializeSDKWithOptions(c.options);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, QuaroChatError(QuaroChatErrorCode::InvalidParam, "Param is error")) << c.what;
    EXPECT_FALSE(client.isInitialized()) << c.what;
    const auto login = client.loginWithUsername("alice", "alice-password");
    ASSERT_FALSE(login.hasValue());
    EXPECT_EQ(login.error(), QuaroChatError(QuaroChatErrorCode::GeneralError, "SDK has not initialize."));
  }
}

TEST_F(QuaroChatClientTest, OptionsWithoutServersStartWithTheBuiltInConfiguration) {
  const QuaroChatOptions cases[] = {
      QuaroChatOptions::optionsWithAppkey("org#app").setWorkPath(work.file("b")),
      QuaroChatOptions::optionsWithAppkey("org#app").setWorkPath(work.file("c")).setEnableDnsConfig(false)
          .setChatServer("127.0.0.1").setChatPort(1),
  };
  for (const QuaroChatOptions& options : cases) {
    QuaroChatClient client;
    EXPECT_EQ(client.initializeSDKWithOptions(options), std::nullopt);
    EXPECT_TRUE(client.isInitialized());
  }
}

TEST_F(QuaroChatClientTest, AWorkFolderThatCannotBeMadeIsRefusedWithFileNotFound) {
  // A regular file where the folder's parent would be: nothing can be made beneath it.
  const std::string blocker = work.file("plain");
  std::ofstream(blocker) << "not a folder";
  const std::string folder = blocker + "/work";
  QuaroChatClient client;
  const auto error =
      client.initializeSDKWithOptions(QuaroChatOptions::optionsWithAppkey("org#app").setWorkPath(folder));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, QuaroChatError(QuaroChatErrorCode::FileNotFound, "The work folder " + folder + " cannot be made."));
  EXPECT_FALSE(client.isInitialized());
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Nothing of the refused start stays: the same client starts with a folder it can make.
  EXPECT_EQ(client.initializeSDKWithOptions(QuaroChatOptions::optionsWithAppkey("org#app").setWorkPath(work.file("d"))),
            std::nullopt);
  EXPECT_TRUE(client.isInitialized());
}

// The deployment's own root certificate is trusted from the start, also for a host that runs
// private servers and names nothing else in its deployment; a text that holds no certificate is
// refused before anything starts.
TEST_F(QuaroChatClientTest, TheDeploymentsOwnRootIsTrustedFromTheStart) {
  const xq::test::TestCa ca("Host Deployment Root");
  const std::string leaf = ca.Localhost().cert_pem;
  const auto evaluate = [&] {
    const char* chain[] = {leaf.c_str()};
    qmo_trust_t* trust = qmo_trust_create(chain, 1, "localhost", 9);
    const int32_t outcome = qmo_trust_evaluate(trust);
    qmo_trust_destroy(trust);
    return outcome;
  };
  ASSERT_NE(evaluate(), 0);

  QuaroChatDeployment garbled;
  garbled.onPremisesRootCertificate = "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n";
  QuaroChatClient refused;
  const auto error = refused.initializeSDKWithOptions(
      QuaroChatOptions::optionsWithAppkey("org#app").setWorkPath(work.file("g")).setDeployment(garbled));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), QuaroChatErrorCode::InvalidParam);
  EXPECT_FALSE(refused.isInitialized());
  EXPECT_NE(evaluate(), 0);

  QuaroChatDeployment deployment;
  deployment.onPremisesRootCertificate = ca.certificate().cert_pem;
  QuaroChatClient client;
  EXPECT_EQ(client.initializeSDKWithOptions(
                loopbackClientOptions(work.file("r"), 1, "http://127.0.0.1:1").setDeployment(deployment)),
            std::nullopt);
  EXPECT_EQ(evaluate(), 0);
  qmo_cert_set_on_premises_root_ca(nullptr);
}

// The on-premises root is trusted for the whole process: a client started beside a running one
// must name the same root (in whatever form of text), else it is refused and the running client's
// root stays trusted alone.
TEST_F(QuaroChatClientTest, AClientBesideARunningOneMayNotChangeTheTrustedOnPremisesRoot) {
  const xq::test::TestCa caA("Deployment Root A");
  const xq::test::TestCa caB("Deployment Root B");
  const auto trusted = [](const xq::test::TestCa& ca) {
    const std::string leaf = ca.Localhost().cert_pem;
    const char* chain[] = {leaf.c_str()};
    qmo_trust_t* trust = qmo_trust_create(chain, 1, "localhost", 9);
    const int32_t outcome = qmo_trust_evaluate(trust);
    qmo_trust_destroy(trust);
    return outcome == 0;
  };
  const auto optionsWithRoot = [&](const std::string& folder, const std::string& root) {
    QuaroChatDeployment deployment;
    deployment.onPremisesRootCertificate = root;
    return loopbackClientOptions(work.file(folder), 1, "http://127.0.0.1:1").setDeployment(deployment);
  };
  auto first = std::make_unique<QuaroChatClient>();
  ASSERT_EQ(first->initializeSDKWithOptions(optionsWithRoot("a", caA.certificate().cert_pem)), std::nullopt);
  ASSERT_TRUE(trusted(caA));

  const std::string rootA = caA.certificate().cert_pem;
  std::string crlfA;
  for (const char ch : rootA) crlfA += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string unendedA = rootA;
  while (!unendedA.empty() && unendedA.back() == '\n') unendedA.pop_back();
  struct Case {
    const char* what;
    std::string root;
    bool starts;
  };
  for (const Case& c : {Case{"no root", "", false}, Case{"another root", caB.certificate().cert_pem, false},
                        Case{"no certificate", "not a certificate\n", false}, Case{"same root", rootA, true},
                        Case{"same root with CRLF line ends", crlfA, true},
                        Case{"same root without final newline", unendedA, true},
                        Case{"same root followed by a chain", rootA + caB.certificate().cert_pem, true}}) {
    QuaroChatClient second;
    const auto error = second.initializeSDKWithOptions(optionsWithRoot(std::string("b-") + c.what, c.root));
    if (c.starts) {
      EXPECT_EQ(error, std::nullopt) << c.what;
    } else {
      ASSERT_TRUE(error) << c.what;
      EXPECT_EQ(error->code(), QuaroChatErrorCode::GeneralError) << c.what;
      EXPECT_FALSE(second.isInitialized()) << c.what;
    }
    EXPECT_TRUE(trusted(caA)) << c.what;
    EXPECT_FALSE(trusted(caB)) << c.what;
  }
  first.reset();
  // Alone, a client trusts its own root.
  QuaroChatClient alone;
  EXPECT_EQ(alone.initializeSDKWithOptions(optionsWithRoot("alone", caB.certificate().cert_pem)), std::nullopt);
  EXPECT_TRUE(trusted(caB));
  EXPECT_FALSE(trusted(caA));
  alone.shutdown();
  qmo_cert_set_on_premises_root_ca(nullptr);
}

// The peers' certificate-substrings table is refused at start-up unless it is the published one,
// as a root certificate that is no certificate is; without one the client starts and inflates
// the kvt proofs against the certificates alone.
TEST_F(QuaroChatClientTest, OnlyThePublishedCertificateSubstringsTableIsTaken) {
  using quaro::kvt::CertCompressor;
  const std::string wrongTables[] = {std::string(CertCompressor::kCommonCertSubstringsSize, 'x'),
                                     std::string("\x04\x02\x30\x00\x30\x1d", 6)};
  for (const std::string& table : wrongTables) {
    QuaroChatDeployment wrong;
    wrong.commonCertSubstrings = table;
    QuaroChatClient refused;
    const auto error = refused.initializeSDKWithOptions(
        QuaroChatOptions::optionsWithAppkey("org#app").setWorkPath(work.file("w")).setDeployment(wrong));
    ASSERT_TRUE(error) << table.size();
    EXPECT_EQ(error->code(), QuaroChatErrorCode::InvalidParam);
    EXPECT_FALSE(refused.isInitialized());
    EXPECT_TRUE(CertCompressor::CommonCertSubstrings().empty());
  }

  QuaroChatClient client;
  EXPECT_EQ(client.initializeSDKWithOptions(
                loopbackClientOptions(work.file("e"), 1, "http://127.0.0.1:1").setDeployment(QuaroChatDeployment())),
            std::nullopt);
  EXPECT_TRUE(client.isInitialized());
  EXPECT_TRUE(CertCompressor::CommonCertSubstrings().empty());
}

TEST(QuaroChatOptionsTest, EachOptionsCarryTheKeyTheyWereMadeWith) {
  // Several clients of one process may serve several applications: a later key is never
  // replaced by the first one asked for.
  EXPECT_EQ(QuaroChatOptions::optionsWithAppkey("first#app").appkey(), "first#app");
  EXPECT_EQ(QuaroChatOptions::optionsWithAppkey("second#app").appkey(), "second#app");
  EXPECT_EQ(QuaroChatOptions::optionsWithAppId("id-1").appId(), "id-1");
  EXPECT_EQ(QuaroChatOptions::optionsWithAppId("id-2").appId(), "id-2");
}

TEST_F(QuaroChatClientTest, ManagersAnswerNotInitialisedBeforeTheStartAndExistAfterIt) {
  QuaroChatClient client;
  EXPECT_EQ(client.chatManager().error().code(), QuaroChatErrorCode::GeneralError);
  EXPECT_EQ(client.groupManager().error().code(), QuaroChatErrorCode::GeneralError);
  EXPECT_EQ(client.roomManager().error().code(), QuaroChatErrorCode::GeneralError);
  EXPECT_EQ(client.threadManager().error().code(), QuaroChatErrorCode::GeneralError);
  auto started = startClient(loopbackOptions());
  EXPECT_TRUE(started->chatManager().hasValue());
  EXPECT_TRUE(started->groupManager().hasValue());
  EXPECT_TRUE(started->roomManager().hasValue());
  EXPECT_TRUE(started->threadManager().hasValue());
}

TEST_F(QuaroChatClientTest, PasswordLoginChecksItsInputThenLogsInAndOut) {
  auto client = startClient(loopbackOptions());
  const std::pair<std::pair<const char*, const char*>, QuaroChatErrorCode> refusals[] = {
      {{"  ", "alice-password"}, QuaroChatErrorCode::InvalidUserName},
      {{"alice", " \t"}, QuaroChatErrorCode::InvalidPassword},
  };
  for (const auto& [input, code] : refusals) {
    const auto result = client->loginWithUsername(input.first, input.second);
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().code(), code);
  }
  EXPECT_FALSE(client->loginWithUsername("alice", "wrong-password").hasValue());
  EXPECT_FALSE(client->isLoggedIn());

  const auto result = client->loginWithUsername("  alice ", "alice-password");
  ASSERT_TRUE(result.hasValue()) << result.error().errorDescription();
  EXPECT_EQ(result.value(), "alice");
  EXPECT_TRUE(client->isLoggedIn());
  EXPECT_EQ(client->currentUsername(), "alice");
  EXPECT_TRUE(client->isAutoLogin());
  EXPECT_FALSE(client->accessUserToken().empty());
  EXPECT_TRUE(delegate->waitFor("connected"));
  EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(work.path().string()).objectForKey("xqUsername"), "alice");
  EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(work.path().string()).objectForKey("xqPassword"), "alice-password");

  EXPECT_FALSE(client->logout(true));
  EXPECT_FALSE(client->isLoggedIn());
  EXPECT_EQ(client->currentUsername(), "");
  EXPECT_FALSE(client->isAutoLogin());
  EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(work.path().string()).objectForKey("xqPassword"), std::nullopt);
}

TEST_F(QuaroChatClientTest, NextStartLogsTheSavedUserInUntilALogout) {
  {
    auto first = startClient(loopbackOptions());
    EXPECT_TRUE(delegate->waitFor("autologin 205"));  // a fresh installation has nothing saved
    const auto login = first->loginWithUsername("bob", "bob-password");
    ASSERT_TRUE(login.hasValue()) << login.error().errorDescription() << " " << login.error().rawCode();
  }  // destroyed while logged in, as a host that quits
  auto second = std::make_shared<RecordingClientDelegate>();
  delegate = second;
  {
    auto client = startClient(loopbackOptions());
    ASSERT_TRUE(second->waitFor("autologin ok")) << ::testing::PrintToString(second->lines());
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername(), "bob");
    EXPECT_TRUE(second->waitFor("connected"));
    std::promise<std::optional<QuaroChatError>> loggedOut;
    client->logout(false, [&](std::optional<QuaroChatError> error) { loggedOut.set_value(error); });
    EXPECT_FALSE(loggedOut.get_future().get());
  }
  auto third = std::make_shared<RecordingClientDelegate>();
  delegate = third;
  auto client = startClient(loopbackOptions());
  EXPECT_TRUE(third->waitFor("autologin 205"));
  EXPECT_FALSE(client->isLoggedIn());
}

TEST_F(QuaroChatClientTest, ALoginPreLoadsTheStoredConversationsWhenTheOptionsAskForIt) {
  // The manual and the automatic login share the step that fills the core's caches.
  struct Case {
    bool automatic;
    bool autoLoadConversations;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "automatic " << c.automatic << ", load " << c.autoLoadConversations);
    auto events = std::make_shared<RecordingClientDelegate>();
    delegate = events;
    const QuaroChatOptions options = loopbackOptions().setAutoLoadConversations(c.autoLoadConversations);
    if (c.automatic) {
      // Saved by a login of an earlier start, which ended without a logout.
      ASSERT_TRUE(startClient(options)->loginWithUsername("alice", "alice-password").hasValue());
    }
    auto client = startClient(options);
    if (c.automatic) {
      ASSERT_TRUE(events->waitFor("autologin ok")) << ::testing::PrintToString(events->lines());
    } else {
      ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
    }
    EXPECT_EQ(QuaroChatClientPeer::conversationsLoaded(*client), c.autoLoadConversations);
    ASSERT_FALSE(client->logout(false));
  }
}

TEST_F(QuaroChatClientTest, RenewedTokenWarnsAtHalfItsLifeThenExpiresAndLogsOut) {
  auto client = startClient(loopbackOptions());
  auto logs = std::make_shared<RecordingLogDelegate>();
  client->addLogDelegate(logs);
  QuaroChatClientPeer::setShortestTokenTimer(*client, 10ms);
  const auto login = client->loginWithUsername("alice", QuaroChatToken{service.issueToken("alice")});
  ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
  service.setTokenLifetime(3s);
  const std::string shortLived = service.issueToken("alice");
  std::promise<std::optional<QuaroChatError>> renewed;
  client->renewToken(shortLived, [&](std::optional<QuaroChatError> error) { renewed.set_value(error); });
  EXPECT_FALSE(renewed.get_future().get());
  ASSERT_TRUE(delegate->waitFor("will expire 109"));
  ASSERT_TRUE(delegate->waitFor("did expire 108"));
  EXPECT_FALSE(client->isLoggedIn());
  // The expiry runs the client's own logout, its line included, before the host hears of it.
  EXPECT_TRUE(logs->waitForLineWith("SDK logout"));
  const auto lines = delegate->lines();
  EXPECT_LT(std::find(lines.begin(), lines.end(), "will expire 109"),
            std::find(lines.begin(), lines.end(), "did expire 108"));
  // The expiry data is typed in the user defaults file; the token itself is not there.
  const std::string defaults = fileText(work.file("xq_user_defaults.json"));
  EXPECT_NE(defaults.find("\"xqLoginWithQuaroToken\":true"), std::string::npos) << defaults;
  EXPECT_EQ(defaults.find(shortLived), std::string::npos);
}

// A renewed token's times stay in the user defaults after the login that stored them ends (a
// logout, the end of the process) and are read at every token login's ping: they warn and end
// that token's login when it logs in again, and never another token's, whether another user's or
// the same user's.
TEST_F(QuaroChatClientTest, StoredTokenTimesJudgeOnlyTheTokenTheyWereStoredFor) {
  enum class Next { AfterLogout, AtNextStart, AutomaticLoginAtNextStart };
  struct Case {
    const char* what;
    Next next;
    const char* user;   // who logs in next (none for the automatic login)
    bool renewedToken;  // with the token whose times were stored, or with a fresh one
    std::chrono::hours ahead;  // of the renewed token's day-long life, when the ping comes
    const char* told;   // what the ping's check tells the host, if anything
  };
  const Case cases[] = {
      {"another user after a logout", Next::AfterLogout, "bob", false, 48h, nullptr},
      {"another user while the earlier token is half spent", Next::AfterLogout, "bob", false, 18h, nullptr},
      {"a new token of the same user after a logout", Next::AfterLogout, "alice", false, 48h, nullptr},
      {"a new token of the same user at the next start", Next::AtNextStart, "alice", false, 48h, nullptr},
      {"the same token after a logout", Next::AfterLogout, "alice", true, 48h, "did expire 108"},
      {"the saved token's automatic login at the next start", Next::AutomaticLoginAtNextStart, "", true, 48h,
       "did expire 108"},
      {"the saved token half spent at the next start", Next::AutomaticLoginAtNextStart, "", true, 18h,
       "will expire 109"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QuaroChatOptions options = loopbackOptions().setWorkPath(work.file(c.what));
    delegate = std::make_shared<RecordingClientDelegate>();
    auto client = startClient(options);
    ASSERT_TRUE(client->loginWithUsername("alice", QuaroChatToken{service.issueToken("alice")}).hasValue());
    ASSERT_TRUE(delegate->waitFor("connected"));
    const std::string renewed = service.issueToken("alice");
    ASSERT_FALSE(client->renewToken(renewed));
    long connectedBefore = 0;
    if (c.next == Next::AfterLogout) {
      ASSERT_FALSE(client->logout(false));
      const auto lines = delegate->lines();
      connectedBefore = std::count(lines.begin(), lines.end(), "connected");
    } else {
      client.reset();  // ends while logged in, as a host that quits
      delegate = std::make_shared<RecordingClientDelegate>();
      client = startClient(QuaroChatOptions(options).setIsAutoLogin(c.next == Next::AutomaticLoginAtNextStart));
    }
    if (c.next == Next::AutomaticLoginAtNextStart) {
      ASSERT_TRUE(delegate->waitFor("autologin ok")) << ::testing::PrintToString(delegate->lines());
    } else {
      const std::string token = c.renewedToken ? renewed : service.issueToken(c.user);
      const auto login = client->loginWithUsername(c.user, QuaroChatToken{token});
      ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
    }
    ASSERT_TRUE(delegate->waitForCount("connected", connectedBefore + 1));
    QuaroChatClientPeer::moveTokenClock(*client, c.ahead);
    QuaroChatClientPeer::firePing(*client);
    QuaroChatClientPeer::settleQueues(*client);
    const auto lines = delegate->lines();
    for (const char* line : {"did expire 108", "will expire 109"}) {
      const bool expected = c.told != nullptr && std::string(c.told) == line;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), expected ? 1 : 0)
          << line << " " << ::testing::PrintToString(lines);
    }
    const bool ended = c.told != nullptr && std::string(c.told) == "did expire 108";
    EXPECT_EQ(client->isLoggedIn(), !ended);
    if (client->isLoggedIn()) {
      ASSERT_FALSE(client->logout(false));
    }
  }
}

// A renewal on a host thread and a countdown on the client's queue may start the token check timer
// at the same moment: one timer stays, and the next stop ends it, so no check fires afterwards.
TEST_F(QuaroChatClientTest, TokenTimerStartsAtTheSameMomentLeaveOneTimerThatTheStopEnds) {
  auto client = startClient(loopbackOptions());
  constexpr auto kInterval = 20ms;
  QuaroChatClientPeer::setShortestTokenTimer(*client, kInterval);
  // An hour left of ten: every check warns and keeps the timer repeating.
  QuaroChatClientPeer::storeTokenTimes(*client, 3600 * 1000, 10 * 3600 * 1000);
  std::barrier together(2);
  auto starter = [&] {
    together.arrive_and_wait();
    for (int round = 0; round < 5000; ++round) QuaroChatClientPeer::startTokenExpireTimer(*client, kInterval);
  };
  std::thread first(starter);
  std::thread second(starter);
  first.join();
  second.join();
  QuaroChatClientPeer::stopTokenExpireTimer(*client);
  QuaroChatClientPeer::settleQueues(*client);
  const auto warnings = [&] {
    const auto lines = delegate->lines();
    return std::count(lines.begin(), lines.end(), "will expire 109");
  };
  const auto warnedBeforeTheStop = warnings();
  // A timer left running would fire before a later one-shot of twice its interval.
  ASSERT_TRUE(QuaroChatClientPeer::waitForQueueTimer(*client, 2 * kInterval));
  QuaroChatClientPeer::settleQueues(*client);
  EXPECT_EQ(warnings(), warnedBeforeTheStop);
}

// A server may give a token an expiry centuries ahead: the check timer then waits that long
// (as far as the clock reaches) instead of wrapping round and firing without pause, and the
// queue's other timers (the ping's) keep running.
TEST_F(QuaroChatClientTest, ATokenExpiringCenturiesAheadIsCheckedNoSoonerAndLeavesTheQueuesOtherTimers) {
  const std::chrono::milliseconds lifetimes[] = {std::chrono::milliseconds(100'000'000'000'000'000LL),
                                                 std::chrono::milliseconds(9'000'000'000'000'000'000LL)};
  for (const auto lifetime : lifetimes) {
    SCOPED_TRACE(lifetime.count());
    auto client = startClient(loopbackOptions());
    auto logs = std::make_shared<RecordingLogDelegate>();
    client->addLogDelegate(logs);
    const auto login = client->loginWithUsername("alice", QuaroChatToken{service.issueToken("alice")});
    ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
    service.setTokenLifetime(lifetime);
    ASSERT_FALSE(client->renewToken(service.issueToken("alice")));
    EXPECT_TRUE(logs->waitForLineWith("start check token availability, time interval =  "));
    ASSERT_TRUE(QuaroChatClientPeer::waitForQueueTimer(*client, 100ms, 10s));
    QuaroChatClientPeer::settleQueues(*client);
    const auto lines = logs->all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("checkTokenAvailability") != std::string::npos; }),
              0);
    EXPECT_TRUE(client->isLoggedIn());
    ASSERT_FALSE(client->logout(false));
    client.reset();
    service.setTokenLifetime(std::chrono::hours(1));
  }
}

TEST_F(QuaroChatClientTest, ARefusedRestTokenEndsOnlyATokenLoginWhoseRefusalSaysItExpired) {
  struct Case {
    const char* what;
    bool tokenLogin;
    const char* refusal;  // the body of every REST answer once logged in, all with status 401
    bool endsLogin;
  };
  const Case cases[] = {
      {"has expired", true, R"({"error":"unauthorized","error_description":"The token has expired"})", true},
      {"milliseconds ago", true, R"({"error_description":"Token expired 1200 milliseconds ago"})", true},
      {"expired access token", true,
       R"({"error_description":"Unable to authenticate due to expired access token"})", true},
      {"another reason", true, R"({"error":"unauthorized","error_description":"invalid token"})", false},
      {"not a JSON object", true, "The token has expired", false},
      {"password login", false, R"({"error_description":"The token has expired"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tenvik::test::LoopbackChatService own;
    own.addUser("alice", "alice-password");
    ASSERT_TRUE(own.start());
    delegate = std::make_shared<RecordingClientDelegate>();
    auto client = startClient(loopbackOptions()
                                  .setWorkPath(work.file(c.what))
                                  .setChatPort(own.chatPort())
                                  .setRestServer(own.restUrl()));
    const auto login = c.tokenLogin ? client->loginWithUsername("alice", QuaroChatToken{own.issueToken("alice")})
                                    : client->loginWithUsername("alice", "alice-password");
    ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
    ASSERT_TRUE(delegate->waitFor("connected"));

    tenvik::test::TestHttpReply refusal;
    refusal.status = 401;
    refusal.body = c.refusal;
    own.rest().setReply(refusal);
    const size_t before = own.rest().requests().size();
    // The request is tried twice, so two refusals arrive for one expiry.
    std::promise<void> listed;
    client->getLoggedInDevicesFromServerWithUserId("alice", "some-token",
                                                   [&](auto result) {
                                                     EXPECT_FALSE(result.hasValue());
                                                     listed.set_value();
                                                   });
    listed.get_future().wait();
    const size_t refused = own.rest().requests().size() - before;
    EXPECT_GE(refused, 2u);
    QuaroChatClientPeer::settleQueues(*client);

    // Each refusal of a token login ends it and is reported, the later ones as the first.
    const auto lines = delegate->lines();
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), "did expire 401")),
              c.endsLogin ? refused : 0u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(client->isLoggedIn(), !c.endsLogin);
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(work.file(c.what)).objectForKey("xqUsername").has_value(),
              !c.endsLogin);
  }
}

// A refusal of a token waits on the client's own queue: when that login ended and another began
// meanwhile, the next login (another user's or the same user's with a new token) stays.
TEST_F(QuaroChatClientTest, ATokenRefusedForALoginThatEndedMeanwhileLeavesTheNextLogin) {
  for (const char* next : {"bob", "alice"}) {
    SCOPED_TRACE(next);
    delegate = std::make_shared<RecordingClientDelegate>();
    auto client = startClient(loopbackOptions().setWorkPath(work.file(next)));
    ASSERT_TRUE(client->loginWithUsername("alice", QuaroChatToken{service.issueToken("alice")}).hasValue());
    const std::string first = client->accessUserToken();
    ASSERT_FALSE(first.empty());
    // Only the first login's token is refused, as expired.
    service.rest().setResponder([this, first](const tenvik::test::TestHttpRequest& request) {
      if (request.header("Authorization").value_or("").find(first) == std::string::npos) {
        return service.dispatch(request);
      }
      tenvik::test::TestHttpReply refusal;
      refusal.status = 401;
      refusal.body = R"({"error_description":"The token has expired"})";
      return refusal;
    });
    {
      QuaroChatClientPeer::HeldQueue held(*client);
      std::promise<void> listed;
      client->getLoggedInDevicesFromServerWithUserId("alice", first, [&](auto result) {
        EXPECT_FALSE(result.hasValue());
        listed.set_value();
      });
      listed.get_future().wait();
      ASSERT_FALSE(client->logout(false));
      const auto login = client->loginWithUsername(next, QuaroChatToken{service.issueToken(next)});
      ASSERT_TRUE(login.hasValue()) << login.error().errorDescription();
    }
    QuaroChatClientPeer::settleQueues(*client);
    EXPECT_TRUE(client->isLoggedIn());
    EXPECT_EQ(client->currentUsername(), next);
    const auto lines = delegate->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "did expire 401"), 0) << ::testing::PrintToString(lines);
    ASSERT_FALSE(client->logout(false));
  }
}

// Two clients of one process, each in its own work folder: each login's secrets stay in its own
// folder's key store, a logout clears only its own, and each folder's next start logs its own
// user in again.
TEST_F(QuaroChatClientTest, ClientsRunningAtOnceKeepTheirSavedLoginsInTheirOwnFolders) {
  const std::string a = work.file("a");
  const std::string b = work.file("b");
  {
    auto first = startClient(loopbackOptions().setWorkPath(a));
    auto second = startClient(loopbackOptions().setWorkPath(b));
    ASSERT_TRUE(first->loginWithUsername("alice", "alice-password").hasValue());
    ASSERT_TRUE(second->loginWithUsername("bob", "bob-password").hasValue());
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(a).objectForKey("xqUsername"), "alice");
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(a).objectForKey("xqPassword"), "alice-password");
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(b).objectForKey("xqUsername"), "bob");
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(b).objectForKey("xqPassword"), "bob-password");
    ASSERT_FALSE(first->logout(false));
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(a).objectForKey("xqUsername"), std::nullopt);
    EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(b).objectForKey("xqUsername"), "bob");
  }  // both destroyed, bob still logged in, as a host that quits
  struct Restart {
    std::string folder;
    const char* autoLogin;
    const char* user;
  };
  for (const Restart& restart : {Restart{b, "autologin ok", "bob"}, Restart{a, "autologin 205", ""}}) {
    SCOPED_TRACE(restart.folder);
    delegate = std::make_shared<RecordingClientDelegate>();
    auto client = startClient(loopbackOptions().setWorkPath(restart.folder).setIsAutoLogin(true));
    ASSERT_TRUE(delegate->waitFor(restart.autoLogin)) << ::testing::PrintToString(delegate->lines());
    EXPECT_EQ(client->currentUsername(), restart.user);
  }
}

// Bodies made from bytes are kept in one running client's work folder: the oldest's, while it
// runs, then the next oldest's; while any client runs, never in the folder of one that has ended.
TEST_F(QuaroChatClientTest, BodiesMadeFromBytesAreKeptInTheOldestRunningClientsFolder) {
  const auto keptIn = [](const std::string& folder) {
    const auto body = QuaroChatImageMessageBody::initWithDataAndThumbnailData("picture", "thumbnail");
    const std::string buffer = folder + "/chatbuffer/";
    return body->localPath().rfind(buffer, 0) == 0 && body->thumbnailLocalPath().rfind(buffer, 0) == 0 &&
           fileText(body->localPath()) == "picture";
  };
  const QuaroChatOptions plain = loopbackOptions().setIsAutoLogin(false);
  const std::string a = work.file("a");
  const std::string b = work.file("b");
  auto first = startClient(QuaroChatOptions(plain).setWorkPath(a));
  auto second = startClient(QuaroChatOptions(plain).setWorkPath(b));
  EXPECT_TRUE(keptIn(a));
  second.reset();
  EXPECT_TRUE(keptIn(a));
  second = startClient(QuaroChatOptions(plain).setWorkPath(b));
  first.reset();
  EXPECT_TRUE(keptIn(b));
}

// Running clients share the process's main queue: a start beside a running client is refused
// when the two would run it otherwise (library thread, executor, drained), and the running client
// keeps its setup and works on; clients that agree both run.
TEST_F(QuaroChatClientTest, AClientStartedBesideARunningOneMayNotSetUpTheSharedMainQueue) {
  const QuaroChatExecutor inline_ = [](std::function<void()> call) { call(); };
  struct Case {
    const char* what;
    QuaroChatOptions first;
    QuaroChatOptions second;
    bool secondStarts;
  };
  const QuaroChatOptions plain = loopbackOptions().setIsAutoLogin(false);
  const Case cases[] = {
      {"neither sets it up", plain, plain, true},
      {"the second sets an executor", plain, QuaroChatOptions(plain).setCallbackExecutor(inline_), false},
      {"the second drains it", plain, QuaroChatOptions(plain).setDrainsMainQueue(true), false},
      {"the first set an executor", QuaroChatOptions(plain).setCallbackExecutor(inline_), plain, false},
      {"both set an executor", QuaroChatOptions(plain).setCallbackExecutor(inline_),
       QuaroChatOptions(plain).setCallbackExecutor(inline_), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = std::make_unique<QuaroChatClient>();
    ASSERT_FALSE(first->initializeSDKWithOptions(QuaroChatOptions(c.first).setWorkPath(work.file(c.what) + "-1")));
    QuaroChatClient second;
    const auto refused = second.initializeSDKWithOptions(QuaroChatOptions(c.second).setWorkPath(work.file(c.what) + "-2"));
    EXPECT_EQ(!refused, c.secondStarts);
    EXPECT_EQ(second.isInitialized(), c.secondStarts);
    if (refused) {
      EXPECT_EQ(refused->code(), QuaroChatErrorCode::GeneralError) << refused->errorDescription();
    }
    // The running client works on, its completions where it set them.
    std::promise<bool> loggedIn;
    first->loginWithUsername("alice", "alice-password",
                             [&](QuaroChatResult<std::string> result) { loggedIn.set_value(result.hasValue()); });
    auto outcome = loggedIn.get_future();
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    ASSERT_FALSE(first->logout(false));
    second.shutdown();
    first.reset();
    // Alone, the refused client's options start, in the folder it could not take before.
    QuaroChatClient alone;
    EXPECT_FALSE(alone.initializeSDKWithOptions(QuaroChatOptions(c.second).setWorkPath(work.file(c.what) + "-2")));
  }

  // With two executors the one given last serves both, and once its client ended the other
  // client's own serves it again.
  auto firstRan = std::make_shared<std::atomic<int>>(0);
  auto secondRan = std::make_shared<std::atomic<int>>(0);
  auto first = std::make_unique<QuaroChatClient>();
  ASSERT_FALSE(first->initializeSDKWithOptions(QuaroChatOptions(plain).setWorkPath(work.file("e1")).setCallbackExecutor(
      [firstRan](std::function<void()> call) { ++*firstRan, call(); })));
  auto second = std::make_unique<QuaroChatClient>();
  ASSERT_FALSE(second->initializeSDKWithOptions(QuaroChatOptions(plain).setWorkPath(work.file("e2")).setCallbackExecutor(
      [secondRan](std::function<void()> call) { ++*secondRan, call(); })));
  second.reset();
  const int before = firstRan->load();
  std::promise<void> loggedIn;
  first->loginWithUsername("alice", "alice-password", [&](QuaroChatResult<std::string>) { loggedIn.set_value(); });
  ASSERT_EQ(loggedIn.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_GT(firstRan->load(), before);
}

// An executor whose loop ended before it ran what the library handed it does not hold up the
// completions of a client started after its own.
TEST_F(QuaroChatClientTest, AClientAfterOneWhoseExecutorNeverRanItsCompletionsGetsItsOwn) {
  const QuaroChatOptions plain = loopbackOptions().setIsAutoLogin(false);
  auto handed = std::make_shared<std::vector<std::function<void()>>>();
  auto handedOnce = std::make_shared<std::promise<void>>();
  auto first = std::make_unique<QuaroChatClient>();
  ASSERT_FALSE(first->initializeSDKWithOptions(QuaroChatOptions(plain).setWorkPath(work.file("gone")).setCallbackExecutor(
      [handed, handedOnce](std::function<void()> call) {
        handed->push_back(std::move(call));  // the host's loop never comes back to it
        if (handed->size() == 1) handedOnce->set_value();
      })));
  first->loginWithUsername("alice", "alice-password", [](QuaroChatResult<std::string>) {});
  ASSERT_EQ(handedOnce->get_future().wait_for(30s), std::future_status::ready);
  first.reset();

  QuaroChatClient second;
  ASSERT_FALSE(second.initializeSDKWithOptions(QuaroChatOptions(plain).setWorkPath(work.file("next")).setCallbackExecutor(
      [](std::function<void()> call) { call(); })));
  auto loggedIn = std::make_shared<std::promise<bool>>();  // a late completion outlives a failed wait
  second.loginWithUsername("bob", "bob-password",
                           [loggedIn](QuaroChatResult<std::string> result) { loggedIn->set_value(result.hasValue()); });
  auto outcome = loggedIn->get_future();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  // What the ended loop kept, run late, takes nothing from the running client.
  for (auto& call : *handed) call();
}

// The shared main queue ends with the last client: one client ending, on a thread of its own,
// leaves the other's waiting completions to the host that drains the queue.
TEST_F(QuaroChatClientTest, OneClientEndingLeavesTheOthersCompletionsOnTheSharedMainQueue) {
  const QuaroChatOptions drained = loopbackOptions().setIsAutoLogin(false).setDrainsMainQueue(true);
  auto first = std::make_unique<QuaroChatClient>();
  ASSERT_FALSE(first->initializeSDKWithOptions(QuaroChatOptions(drained).setWorkPath(work.file("ends"))));
  QuaroChatClient second;
  ASSERT_FALSE(second.initializeSDKWithOptions(QuaroChatOptions(drained).setWorkPath(work.file("stays"))));
  std::atomic<bool> loggedIn{false};
  std::thread::id completedOn;
  second.loginWithUsername("bob", "bob-password", [&](QuaroChatResult<std::string> result) {
    EXPECT_TRUE(result.hasValue());
    completedOn = std::this_thread::get_id();
    loggedIn = true;
  });
  // The ending client waits for the background work queued before it, the login among it.
  std::thread([&] { first.reset(); }).join();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!loggedIn && std::chrono::steady_clock::now() < deadline) {
    if (second.drainMainQueue() == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(loggedIn);
  EXPECT_EQ(completedOn, std::this_thread::get_id());
}

// With several clients running, a REST refusal of an expired token ends the login whose token
// the request carried, and no other.
TEST_F(QuaroChatClientTest, ARefusedTokenEndsTheLoginOfTheClientWhoseRequestCarriedIt) {
  auto aliceEvents = std::make_shared<RecordingClientDelegate>();
  auto bobEvents = std::make_shared<RecordingClientDelegate>();
  auto alice = startClient(loopbackOptions().setWorkPath(work.file("a")));
  auto bob = startClient(loopbackOptions().setWorkPath(work.file("b")));
  alice->addDelegate(aliceEvents);
  bob->addDelegate(bobEvents);
  ASSERT_TRUE(alice->loginWithUsername("alice", QuaroChatToken{service.issueToken("alice")}).hasValue());
  ASSERT_TRUE(bob->loginWithUsername("bob", QuaroChatToken{service.issueToken("bob")}).hasValue());
  const std::string aliceToken = alice->accessUserToken();
  ASSERT_FALSE(aliceToken.empty());
  ASSERT_NE(aliceToken, bob->accessUserToken());

  // Every request is refused; only alice's token is called expired.
  service.rest().setResponder([aliceToken](const tenvik::test::TestHttpRequest& request) {
    tenvik::test::TestHttpReply refusal;
    refusal.status = 401;
    const bool hers = request.header("Authorization").value_or("").find(aliceToken) != std::string::npos;
    refusal.body = hers ? R"({"error_description":"The token has expired"})" : R"({"error_description":"invalid token"})";
    return refusal;
  });
  std::promise<void> listed;
  alice->getLoggedInDevicesFromServerWithUserId("alice", aliceToken, [&](auto result) {
    EXPECT_FALSE(result.hasValue());
    listed.set_value();
  });
  listed.get_future().wait();
  QuaroChatClientPeer::settleQueues(*alice);
  QuaroChatClientPeer::settleQueues(*bob);
  EXPECT_TRUE(aliceEvents->waitFor("did expire 401"));
  EXPECT_FALSE(alice->isLoggedIn());
  EXPECT_TRUE(bob->isLoggedIn());
  EXPECT_EQ(bob->currentUsername(), "bob");
  const auto bobLines = bobEvents->lines();
  EXPECT_EQ(std::count(bobLines.begin(), bobLines.end(), "did expire 401"), 0);
  EXPECT_EQ(tenvik::XQKeyChainUtil::forWorkFolder(work.file("b")).objectForKey("xqUsername"), "bob");
}

TEST(QuaroChatClientRestTest, TheCoreReachesTheClientOnlyWhileItLivesAndNeverAFreedOne) {
  auto client = std::make_unique<QuaroChatClient>();
  tenvik::XQApiClientInterface* registered = tenvik::XQApiClientInterface::shared();
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->version(), QuaroChatClient::version());
  client.reset();
  EXPECT_EQ(tenvik::XQApiClientInterface::shared(), nullptr);
  // A REST thread that read the pointer just before the client went away.
  registered->notifyTokenExpired(std::string(R"({"error_description":"The token has expired"})"));
}

TEST_F(QuaroChatClientTest, TheUserTokenIsGivenOnlyToALoginAndFetchedAfreshOnRequest) {
  {
    QuaroChatClient idle;
    EXPECT_EQ(idle.getUserToken(false), std::nullopt);
  }
  auto client = startClient(loopbackOptions());
  EXPECT_EQ(client->getUserToken(false), std::nullopt);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const auto kept = client->getUserToken(false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, client->accessUserToken());
  const int requests = service.tokenRequests();
  const auto fetched = client->getUserToken(true);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(service.tokenRequests(), requests + 1);
  EXPECT_EQ(service.userOfToken(*fetched), "alice");
}

TEST_F(QuaroChatClientTest, TheLogIsUploadedOnlyForALoginAndAPlainHttpServerIsRefused) {
  auto logs = std::make_shared<RecordingLogDelegate>();
  auto client = startClient(loopbackOptions());
  client->addLogDelegate(logs);
  const QuaroChatError notLoggedIn(QuaroChatErrorCode::UserNotLogin, "Not login");
  EXPECT_EQ(client->uploadLogToServer(), notLoggedIn);
  std::promise<std::optional<QuaroChatError>> refused;
  client->uploadDebugLogToServerWithCompletion([&](std::optional<QuaroChatError> error) { refused.set_value(error); });
  EXPECT_EQ(refused.get_future().get(), notLoggedIn);

  // The loopback service speaks plain HTTP, to which the core sends no log: both forms say so
  // instead of reporting a success.
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const auto plain = client->uploadLogToServer();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->code(), QuaroChatErrorCode::InvalidUrl);
  std::promise<std::optional<QuaroChatError>> uploaded;
  client->uploadDebugLogToServerWithCompletion([&](std::optional<QuaroChatError> error) { uploaded.set_value(error); });
  EXPECT_EQ(uploaded.get_future().get(), plain);
  EXPECT_TRUE(logs->waitForLineWith("uploadLog: refused"));
}

TEST_F(QuaroChatClientTest, ATokenLoginOnAFreshWorkFolderConnectsAndTheNextStartLogsInWithTheToken) {
  {
    auto client = startClient(loopbackOptions());
    EXPECT_TRUE(delegate->waitFor("autologin 205"));
    const auto login = client->loginWithUsername("alice", QuaroChatToken{service.issueToken("alice")});
    ASSERT_TRUE(login.hasValue()) << login.error().errorDescription() << " " << login.error().rawCode();
    EXPECT_TRUE(delegate->waitFor("connected"));
    EXPECT_TRUE(client->isConnected());
  }  // destroyed while logged in
  auto next = std::make_shared<RecordingClientDelegate>();
  delegate = next;
  auto client = startClient(loopbackOptions());
  ASSERT_TRUE(next->waitFor("autologin ok")) << ::testing::PrintToString(next->lines());
  EXPECT_TRUE(next->waitFor("connected"));
  EXPECT_EQ(client->currentUsername(), "alice");
}

TEST_F(QuaroChatClientTest, ASecondClientInTheSameWorkFolderIsRefusedAndLeavesTheFirstLoggedIn) {
  auto first = startClient(loopbackOptions());
  ASSERT_TRUE(first->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(delegate->waitFor("connected"));

  // A second start there would log the saved user in again from the same device: it is refused
  // at once, naming the folder, and the first client stays on the server.
  auto secondDelegate = std::make_shared<RecordingClientDelegate>();
  QuaroChatClient second;
  second.addDelegate(secondDelegate);
  const auto refused = second.initializeSDKWithOptions(loopbackOptions());
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->errorDescription().find(work.path().string()), std::string::npos) << refused->errorDescription();
  EXPECT_FALSE(second.isInitialized());
  EXPECT_TRUE(first->isLoggedIn());
  EXPECT_TRUE(first->isConnected());
  EXPECT_EQ(service.chat().loginCount("alice"), 1);

  // Once the first client is gone the folder is free, and its saved login starts again.
  first.reset();
  QuaroChatClient next;
  next.addDelegate(secondDelegate);
  ASSERT_FALSE(next.initializeSDKWithOptions(loopbackOptions()));
  EXPECT_TRUE(secondDelegate->waitFor("autologin ok")) << ::testing::PrintToString(secondDelegate->lines());
}

class RecordingChatDelegate : public QuaroChatManagerDelegate {
 public:
  void messagesDidReceive(const MessageList& messages) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.insert(received.end(), messages.begin(), messages.end());
    changed.notify_all();
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return received.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  MessageList received;
};

std::string messageText(const std::shared_ptr<QuaroChatMessage>& message) {
  auto text = std::dynamic_pointer_cast<QuaroChatTextMessageBody>(message->body());
  return text ? text->text() : "<not text>";
}

TEST_F(QuaroChatClientTest, ATextMessageSentWhileTheReceiverIsAwayArrivesAtItsNextLogin) {
  {
    auto bob = startClient(loopbackOptions().setWorkPath(work.file("bob")));
    auto chat = bob->chatManager();
    ASSERT_TRUE(chat.hasValue());
    auto early = QuaroChatMessage::initWithConversationID("alice", "bob", "alice",
                                                          QuaroChatTextMessageBody::initWithText("too early"), {});
    std::promise<QuaroChatResult<std::shared_ptr<QuaroChatMessage>>> refused;
    chat.value()->sendMessage(early, nullptr, [&](auto result) { refused.set_value(result); });
    EXPECT_EQ(refused.get_future().get().error().code(), QuaroChatErrorCode::UserNotLogin);
    EXPECT_EQ(early->status(), QuaroChatMessageStatus::Failed);
    ASSERT_TRUE(bob->loginWithUsername("bob", "bob-password").hasValue());
    auto hello = QuaroChatMessage::initWithConversationID("alice", "bob", "alice",
                                                          QuaroChatTextMessageBody::initWithText("Hello Alice"), {});
    std::promise<QuaroChatResult<std::shared_ptr<QuaroChatMessage>>> sent;
    chat.value()->sendMessage(hello, nullptr, [&](auto result) { sent.set_value(result); });
    const auto result = sent.get_future().get();
    ASSERT_TRUE(result.hasValue()) << result.error().errorDescription();
    EXPECT_EQ(result.value(), hello);
    EXPECT_EQ(hello->status(), QuaroChatMessageStatus::Succeed);
    EXPECT_EQ(messageText(hello), "Hello Alice");
  }
  auto texts = std::make_shared<RecordingChatDelegate>();
  auto alice = startClient(loopbackOptions().setWorkPath(work.file("alice")));
  alice->chatManager().value()->addDelegate(texts);
  ASSERT_TRUE(alice->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(texts->waitForCount(1));
  std::lock_guard<std::mutex> lock(texts->mutex);
  EXPECT_EQ(texts->received[0]->from(), "bob");
  EXPECT_EQ(texts->received[0]->to(), "alice");
  EXPECT_EQ(messageText(texts->received[0]), "Hello Alice");
}

TEST_F(QuaroChatClientTest, SecretsNeverReachTheLogBridgeOrTheUserDefaults) {
  auto logs = std::make_shared<RecordingLogDelegate>();
  auto client = std::make_unique<QuaroChatClient>();
  client->addLogDelegate(logs);
  ASSERT_FALSE(client->initializeSDKWithOptions(loopbackOptions()));
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  const std::string token = client->accessUserToken();
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(client->logout(false));
  client->log("a line of the host");
  client.reset();  // every queued line has been delivered
  const auto lines = logs->all();
  ASSERT_FALSE(lines.empty());
  bool sawHostLine = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("alice-password"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    sawHostLine |= line.find("a line of the host") != std::string::npos;
  }
  EXPECT_TRUE(sawHostLine);
  const std::string defaults = fileText(work.file("xq_user_defaults.json"));
  EXPECT_EQ(defaults.find("alice-password"), std::string::npos);
  EXPECT_EQ(defaults.find(token), std::string::npos);
}

TEST_F(QuaroChatClientTest, TheCallbackExecutorReceivesEveryCompletionAndDelegateCall) {
  // A host loop on a thread of the test: every task handed to the executor runs there.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::atomic<int> executed{0};
  std::thread::id loopThread;
  std::thread loop([&] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stop || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      ++executed;
      task();
    }
  });
  loopThread = loop.get_id();
  const QuaroChatExecutor executor = [&](std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    wake.notify_one();
  };
  std::atomic<int> callbacksOffLoop{0};
  std::atomic<int> callbacksOnLoop{0};
  delegate->onCall = [&] {
    if (std::this_thread::get_id() != loopThread) {
      ++callbacksOffLoop;
    } else {
      ++callbacksOnLoop;
    }
  };
  {
    auto client = startClient(loopbackOptions().setCallbackExecutor(executor));
    ASSERT_TRUE(delegate->waitFor("autologin 205"));
    std::promise<std::thread::id> loggedIn;
    client->loginWithUsername("alice", "alice-password", [&](QuaroChatResult<std::string> result) {
      EXPECT_TRUE(result.hasValue());
      loggedIn.set_value(std::this_thread::get_id());
    });
    EXPECT_EQ(loggedIn.get_future().get(), loopThread);
    ASSERT_TRUE(delegate->waitFor("connected"));
    std::promise<std::thread::id> loggedOut;
    client->logout(false, [&](std::optional<QuaroChatError>) { loggedOut.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(loggedOut.get_future().get(), loopThread);
  }
  EXPECT_EQ(callbacksOffLoop.load(), 0);
  // The delegate calls (at least the automatic login's and the connection's) ran on the loop; one
  // executor task may carry several of them, so the tasks are only known to have run.
  EXPECT_GE(callbacksOnLoop.load(), 2);
  EXPECT_GE(executed.load(), 1);
  // The main queue is the process's: it gets its own thread back before this loop goes.
  quaro::QuaroChatDispatchQueue::mainQueue()->setExecutor({});
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  loop.join();
}

TEST_F(QuaroChatClientTest, AManagerCountsALoginOnlyWithThePublicClientsCurrentUser) {
  auto client = startClient(loopbackOptions());
  EXPECT_FALSE(client->contactManager().value()->getContacts().has_value());
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(delegate->waitFor("connected"));
  EXPECT_TRUE(client->contactManager().value()->getContacts().has_value());
  QuaroChatClientPeer::forgetCurrentUser(*client);
  EXPECT_FALSE(client->contactManager().value()->getContacts().has_value());
}

TEST_F(QuaroChatClientTest, BackgroundClosesTheConnectionAndForegroundMakesItAgain) {
  auto client = startClient(loopbackOptions());
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(delegate->waitFor("connected"));
  client->applicationDidEnterBackground();
  client->applicationDidEnterBackground();  // a second call in the same state does nothing
  ASSERT_TRUE(delegate->waitFor("disconnected"));
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(client->isLoggedIn());
  client->applicationWillEnterForeground();
  ASSERT_TRUE(delegate->waitForCount("connected", 2));
  EXPECT_TRUE(client->isConnected());
}

// A reachability change posted on the default notification centre by a monitor reaches the core as
// a change read from that monitor: a connected login connects again while the machine has a
// route, and is closed without one.
TEST_F(QuaroChatClientTest, APostedReachabilityChangeReachesTheCoreAsAChange) {
  auto client = startClient(loopbackOptions());
  auto logs = std::make_shared<RecordingLogDelegate>();
  client->addLogDelegate(logs);
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(delegate->waitFor("connected"));
  const auto monitor = QuaroChatReachability::reachabilityForInternetConnection();
  const bool reachable = monitor->isReachable();
  const std::string expected = reachable ? "XQSessionManager::reconnect" : "notify network broken";
  ASSERT_FALSE(logs->waitForLineWith(expected, 0ms));
  QuaroChatNotificationCenter::defaultCenter().postNotification(
      {kQuaroChatReachabilityChangedNotification, monitor});
  EXPECT_TRUE(logs->waitForLineWith(expected));
  if (reachable) {
    EXPECT_TRUE(delegate->waitForCount("connected", 2));
  }
}

// The host's application: records the background tasks it began and ended.
class RecordingApplication : public QuaroChatApplication {
 public:
  QuaroChatBackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler) override {
    std::lock_guard<std::mutex> lock(mutex);
    expirations.push_back(std::move(expirationHandler));
    events.push_back("begin " + std::to_string(++last));
    return last;
  }
  void endBackgroundTask(QuaroChatBackgroundTaskIdentifier task) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("end " + std::to_string(task));
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // The system ends the time of |task| (the n-th task begun, from 1).
  void expire(QuaroChatBackgroundTaskIdentifier task) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_GE(task, 1u);
      ASSERT_LE(size_t(task), expirations.size());
      handler = expirations[size_t(task) - 1];
    }
    ASSERT_TRUE(handler);
    handler();
  }

 private:
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::function<void()>> expirations;
  QuaroChatBackgroundTaskIdentifier last = kQuaroChatBackgroundTaskInvalid;
};

TEST_F(QuaroChatClientTest, TheBackgroundTaskEndsAtForegroundUnlessTheConnectionIsUpAgain) {
  struct Case {
    const char* what;
    bool login;
    bool upAgainInBackground;  // a push reconnects while in the background
    bool expires;              // the task's time runs out before the foreground
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"logged out", false, false, false, {"begin 1", "end 1"}},
      {"logged in and disconnected", true, false, false, {"begin 1", "end 1"}},
      {"logged in and connected again", true, true, false, {"begin 1"}},
      {"time ran out", true, false, true, {"begin 1", "end 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delegate = std::make_shared<RecordingClientDelegate>();
    auto client = startClient(loopbackOptions().setWorkPath(work.file(c.what)));
    if (c.login) {
      ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
      ASSERT_TRUE(delegate->waitFor("connected"));
    }
    auto application = std::make_shared<RecordingApplication>();
    client->applicationDidEnterBackground(application);
    client->applicationDidEnterBackground(application);  // the same state again: nothing more
    if (c.login) {
      ASSERT_TRUE(delegate->waitFor("disconnected"));
    }
    if (c.upAgainInBackground) {
      client->applicationDidReceiveRemoteNotification();
      ASSERT_TRUE(delegate->waitForCount("connected", 2));
    }
    if (c.expires) application->expire(1);
    client->applicationWillEnterForeground(application);
    EXPECT_EQ(application->taken(), c.events);
    if (c.login) {
      ASSERT_TRUE(delegate->waitForCount("connected", 2));
      EXPECT_TRUE(client->isConnected());
    }
  }
}

// A foreground while connected leaves the first task running and the next background begins a
// second: when the first task's time runs out, its handler ends the first task, not the second.
TEST_F(QuaroChatClientTest, AnExpiringBackgroundTaskEndsItselfNotALaterOne) {
  auto client = startClient(loopbackOptions());
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(delegate->waitFor("connected"));
  auto application = std::make_shared<RecordingApplication>();
  client->applicationDidEnterBackground(application);
  ASSERT_TRUE(delegate->waitFor("disconnected"));
  client->applicationDidReceiveRemoteNotification();
  ASSERT_TRUE(delegate->waitForCount("connected", 2));
  client->applicationWillEnterForeground(application);
  client->applicationDidEnterBackground(application);
  application->expire(1);
  EXPECT_EQ(application->taken(), (std::vector<std::string>{"begin 1", "begin 2", "end 1"}));
  application->expire(2);
  EXPECT_EQ(application->taken(), (std::vector<std::string>{"begin 1", "begin 2", "end 1", "end 2"}));
}

TEST_F(QuaroChatClientTest, AHostThatDrainsTheMainQueueRunsEveryCompletionOnItsOwnThread) {
  auto client = startClient(loopbackOptions().setDrainsMainQueue(true));
  std::atomic<bool> loggedIn{false};
  std::thread::id completedOn;
  client->loginWithUsername("alice", "alice-password", [&](QuaroChatResult<std::string> result) {
    EXPECT_TRUE(result.hasValue());
    completedOn = std::this_thread::get_id();
    loggedIn = true;
  });
  // The host's own loop: it runs what the library queued for it, between its other work.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!loggedIn && std::chrono::steady_clock::now() < deadline) {
    if (client->drainMainQueue() == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(loggedIn);
  EXPECT_EQ(completedOn, std::this_thread::get_id());
  // A completion still queued when the library shuts down runs then, once.
  std::atomic<int> loggedOut{0};
  client->logout(false, [&](std::optional<QuaroChatError>) { ++loggedOut; });
  client->shutdown();
  EXPECT_EQ(loggedOut.load(), 1);
}

TEST_F(QuaroChatClientTest, ShutdownCompletesPendingCallsOnceAndJoinsEveryThreadItStarted) {
  // A first client's shutdown also ends what earlier tests left running (the main queue's thread,
  // the log's writer), so the threads listed below are only the test's own and the service's.
  startClient(loopbackOptions().setWorkPath(work.file("warm-up"))).reset();
  const auto beforeNames = processThreadNames();
  auto client = startClient(loopbackOptions());
  ASSERT_TRUE(client->loginWithUsername("alice", "alice-password").hasValue());
  ASSERT_TRUE(delegate->waitFor("connected"));
  std::atomic<int> completions{0};
  for (int i = 0; i < 4; ++i) {
    client->logout(false, [&](std::optional<QuaroChatError>) { ++completions; });
  }
  EXPECT_GT(processThreadNames().size(), beforeNames.size());
  client->shutdown();
  EXPECT_EQ(completions.load(), 4);
  EXPECT_EQ(threadsOnceSettledAt(beforeNames), beforeNames);
  // Calls after the shutdown complete at once with its error.
  std::optional<QuaroChatError> late;
  client->logout(false, [&](std::optional<QuaroChatError> error) { late = error; });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->errorDescription(), "The SDK has shut down.");
  client.reset();
  EXPECT_EQ(threadsOnceSettledAt(beforeNames), beforeNames);
}

TEST_F(QuaroChatClientTest, DestroyingTheClientInsideItsOwnCompletionIsSafe) {
  auto client = startClient(loopbackOptions());
  std::promise<void> done;
  QuaroChatClient* raw = client.release();
  raw->loginWithUsername("alice", "alice-password", [&](QuaroChatResult<std::string> result) {
    EXPECT_TRUE(result.hasValue());
    delete raw;  // on the main queue's thread, inside the library's own task
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace
}  // namespace quarochat::test
