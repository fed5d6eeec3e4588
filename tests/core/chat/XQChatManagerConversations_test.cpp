// The chat manager's conversations and history against the loopback chat and REST servers:
// diagnostic commands obeyed only from the service, the log upload's safety, history roaming in
// both directions with concurrent fetches, conversation and pin events of the user's other
// device, translation and message reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "foundation/XQLog.h"
#include "protocol/MessageBodyContent.h"
#include "src/chat/XQEncryptProviderInterface.h"
#include "src/chat/XQMessagePool.h"
#include "src/message/XQMessageEncoder.h"
#include "src/message/XQTextMessageBody.h"
#include "src/session/XQMultiDevicesCallbackInterface.h"
#include <rapidjson/document.h>
#include <zlib.h>

#include "src/config/XQConfigManager.h"
#include "src/session/XQCryptoAdapter.h"
#include "tests/core/chat/ChatManagerTestSupport.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/core/report/ReportFakes.h"
#include "tests/core/store/StoreTestSupport.h"
#include "tests/support/TestLogCapture.h"
#include "tests/support/ChatRestService.h"
#include "tests/support/TempDir.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// A command message with |action| whose meta sender (set by the server) is |metaFrom| and whose
// body names |bodyFrom| as sender.
pb::Meta commandFrom(const std::string& metaFrom, const std::string& bodyFrom, uint64_t id,
                     const std::string& action) {
  auto content = std::make_unique<protocol::MessageBodyContent>(protocol::MessageBodyContent::COMMAND);
  content->setAction(action);
  auto item = receivedMessage(protocol::MessageBody::CHAT, bodyFrom, "alice", oneContent(std::move(content)), id,
                              1'700'000'000'000 + id, metaFrom);
  return item->pb();
}

// A one-to-one message of |from| to |to| with server id |id| as the server keeps it, with the body
// meta |bodyMeta| when given.
pb::Meta historyMeta(const std::string& from, const std::string& to, uint64_t id, const std::string& bodyMeta = "") {
  auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID(from),
                                                      protocol::JID(to), textContent("m" + std::to_string(id)));
  if (!bodyMeta.empty()) body->setMeta(bodyMeta);
  protocol::Message item(protocol::JID(to, "org#app", "tenvik.chat", ""), std::move(body), id);
  item.setFrom(protocol::JID(from, "org#app", "tenvik.chat", ""));
  item.setTimestamp(1'700'000'000'000 + id);
  return item.pb();
}

std::string messageIdsOf(const std::vector<std::shared_ptr<XQMessage>>& messages) {
  std::string out;
  for (const auto& message : messages) out += (out.empty() ? "" : " ") + message->msgId();
  return out;
}

class ConversationsTest : public ChatManagerTest {
 protected:
  void SetUp() override {
    ChatManagerTest::SetUp();
    previousLevel = XQLog::getInstance(XQLog::kSdkLog)->getLogLevel();
  }
  void TearDown() override {
    XQLog::getInstance(XQLog::kSdkLog)->setLogLevel(previousLevel);
    ChatManagerTest::TearDown();
  }
  // Whether a private-message line naming |id| was recorded within 10 s.
  bool heardPrivate(uint64_t id) {
    const std::string wanted = " " + std::to_string(id);
    return eventually([&] {
      for (const auto& line : listener.lines()) {
        if (line.rfind("private", 0) == 0 && (line + " ").find(wanted + " ") != std::string::npos) return true;
      }
      return false;
    });
  }
  // Sends REST to the secure server and the SDK log into a folder of this test's own, which it
  // returns. Left in the working folder, the log would share its files with every other test
  // process there, which rotate them, overwrite moved files of the same second and prune all but
  // the newest few: a line could be gone before an upload packs it.
  XQLog* logToOwnFolder() {
    options->privateConfigs->restServer = secureRestUrl();
    XQLog* sdkLog = XQLog::getInstance(XQLog::kSdkLog);
    const std::string folder = workFile("upload-log");
    EXPECT_TRUE(std::filesystem::create_directories(folder));
    sdkLog->setLogPath(folder);
    return sdkLog;
  }
  // Flushes |log| and waits (10 s at most) until |text| stands in one of its files.
  bool reachedALogFile(XQLog* log, const std::string& text) {
    log->flush();
    return eventually([&] {
      for (const std::string& name : log->getLogFiles(false, std::string())) {
        if (xqtest::readFile(log->logPath() + "/" + name).find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  XQLog::XQLogLevel previousLevel = XQLog::XQLOG_LEVEL_NO_WARNING;
};

// ---- Diagnostic commands ---------------------------------------------------------------------------

struct DiagnosticCase {
  const char* metaFrom;
  const char* bodyFrom;
  bool obeyed;
  bool taken;  // false: the item names another sender than its routing and is dropped
};

TEST_F(ConversationsTest, DiagnosticCommandIsObeyedOnlyFromTheServiceItself) {
  login();
  // An item that is not taken is followed by one of the same routing, which comes after it.
  const DiagnosticCase cases[] = {
      {"mallory", "admin", false, false},   // an ordinary user naming the service in the body
      {"mallory", "mallory", false, true},  // an ordinary user
      {"admin", "admin", true, true},       // the service
  };
  uint64_t id = 9100;
  std::vector<uint64_t> dropped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metaFrom + std::string("/") + c.bodyFrom);
    XQLog::getInstance(XQLog::kSdkLog)->setLogLevel(XQLog::XQLOG_LEVEL_NO_WARNING);
    manager->getChatConfigs()->setLogLevel(XQLog::XQLOG_LEVEL_NO_WARNING);
    ++id;
    chat.deliver("alice", commandFrom(c.metaFrom, c.bodyFrom, id, "xq_start_debug"));
    if (!c.taken) {
      dropped.push_back(id);
      continue;
    }
    const std::string expected = std::string(c.obeyed ? "private " : "cmd ") + std::to_string(id);
    ASSERT_TRUE(heard(expected));
    EXPECT_EQ(XQLog::getInstance(XQLog::kSdkLog)->getLogLevel(),
              c.obeyed ? XQLog::XQLOG_LEVEL_ALL : XQLog::XQLOG_LEVEL_NO_WARNING);
  }
  for (const uint64_t droppedId : dropped) {
    for (const auto& line : listener.lines()) {
      EXPECT_EQ((line + " ").find(" " + std::to_string(droppedId) + " "), std::string::npos) << line;
    }
  }
}

TEST_F(ConversationsTest, DiagnosticCommandIsObeyedOnlyWhenItArrivesNotFromFetchedHistory) {
  login();
  XQLog* sdkLog = XQLog::getInstance(XQLog::kSdkLog);
  const struct {
    bool roaming;
    bool obeyed;
  } cases[] = {{true, false}, {false, true}};
  uint64_t id = 9150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roaming ? "history" : "live");
    sdkLog->setLogLevel(XQLog::XQLOG_LEVEL_NO_WARNING);
    manager->getChatConfigs()->setLogLevel(XQLog::XQLOG_LEVEL_NO_WARNING);
    protocol::Message item(serviceCommand(++id, "xq_start_debug"));
    std::vector<protocol::Message*> items{&item};
    chatManager->handleMessageList(items, c.roaming, c.roaming ? "admin" : "");
    EXPECT_EQ(sdkLog->getLogLevel(), c.obeyed ? XQLog::XQLOG_LEVEL_ALL : XQLog::XQLOG_LEVEL_NO_WARNING);
  }
}

TEST_F(ConversationsTest, DiagnosticStopDebugRestoresTheLevelFromBeforeStartDebug) {
  login();
  XQLog* sdkLog = XQLog::getInstance(XQLog::kSdkLog);
  sdkLog->setLogLevel(XQLog::XQLOG_LEVEL_NO_DEBUG);
  chat.deliver("alice", serviceCommand(9201, "xq_start_debug"));
  ASSERT_TRUE(heard("private 9201"));
  EXPECT_EQ(sdkLog->getLogLevel(), XQLog::XQLOG_LEVEL_ALL);
  chat.deliver("alice", serviceCommand(9202, "xq_stop_debug"));
  ASSERT_TRUE(heard("private 9202"));
  EXPECT_EQ(sdkLog->getLogLevel(), XQLog::XQLOG_LEVEL_NO_DEBUG);
  // A word of the service that this client does not know is taken all the same, and changes nothing.
  chat.deliver("alice", serviceCommand(9203, "xq_unknown_word"));
  ASSERT_TRUE(heard("private 9203"));
  EXPECT_EQ(sdkLog->getLogLevel(), XQLog::XQLOG_LEVEL_NO_DEBUG);
  EXPECT_EQ(session->loginState(), 2);
}

TEST_F(ConversationsTest, DiagnosticDelayConnectPausesTheConnectionOrStopsServing) {
  login();
  const int logins = chat.loginCount("alice");
  // Short connection, for any idle time: the connection drops and is made again after a second.
  chat.deliver("alice", serviceCommand(9211, "xq_delay_connect",
                                       {{"serving_type", 1}, {"idle_seconds", -1}, {"delay_seconds", 1}}));
  ASSERT_TRUE(heard("private 9211"));
  ASSERT_TRUE(chat.waitUntil([&] { return chat.loginCount("alice") > logins && chat.isOnline("alice"); },
                             std::chrono::seconds(10)));
  EXPECT_EQ(session->loginState(), 2);
  // An unknown serving type changes nothing.
  chat.deliver("alice", serviceCommand(9212, "xq_delay_connect", {{"serving_type", 7}}));
  // (The command dropped the connection before its batch was taken, so the server may hand it
  // over again with the next one.)
  ASSERT_TRUE(heardPrivate(9212));
  EXPECT_EQ(session->loginState(), 2);
  // Serving disabled: the session logs out.
  chat.deliver("alice", serviceCommand(9213, "xq_delay_connect", {{"serving_type", 2}}));
  ASSERT_TRUE(heardPrivate(9213));
  EXPECT_TRUE(eventually([&] { return session->loginState() != 2; }));
}

TEST_F(ConversationsTest, LogUploadIsRefusedOverPlainHttp) {
  std::atomic<int> uploads{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/tenvik/logger/") != std::string::npos) {
      ++uploads;
      return reply(200, R"({"entities":[{"uuid":"u1"}]})");
    }
    return std::nullopt;
  });
  login();
  XQLog::error() << "a line to pack";
  XQError error;
  chatManager->uploadLog(error);
  EXPECT_EQ(uploads.load(), 0);
  // The refusal is the caller's to hear: nothing went out.
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_URL);
  EXPECT_FALSE(XQChatManager::isLogUploadUrlAllowed("http://127.0.0.1:80"));
  EXPECT_TRUE(XQChatManager::isLogUploadUrlAllowed("https://rest.example"));
}

TEST_F(ConversationsTest, LogUploadWithoutATokenOfTheUserIsRefused) {
  std::atomic<int> uploads{0};
  options->privateConfigs->restServer = secureRestUrl();
  login();
  // The user's token is gone and the REST host gives no new one.
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/tenvik/logger/") != std::string::npos) {
      ++uploads;
      return reply(200, R"({"entities":[{"uuid":"u1"}]})");
    }
    if (request.uri == "/org/app/token") return reply(400, R"({"error": "invalid_grant"})");
    return std::nullopt;
  });
  XQConfigManagerPeer::setToken(*manager, "", 0);
  XQLog::error() << "a line to pack";
  XQError error;
  chatManager->uploadLog(error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_AUTHENTICATION_FAILED) << error.mDescription;
  EXPECT_EQ(uploads.load(), 0);
}

// The text of the gzip stream |bytes|; empty when it does not inflate.
std::string gunzipText(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

TEST_F(ConversationsTest, LogUploadGoesOverHttpsWithTheUsersAuthorisationAndNoSecrets) {
  answerLogUploads();
  XQLog* sdkLog = logToOwnFolder();
  login();
  const std::string token = manager->restToken(false).substr(std::string("Bearer ").size());
  ASSERT_FALSE(token.empty());
  XQLog::error() << "diagnosis line: password secret-a token " << token << " key x'" << std::string(64, 'b') << "'";
  ASSERT_EQ(sdkLog->logPath(), workFile("upload-log"));
  // The line is in one of the log files before the upload packs them.
  ASSERT_TRUE(reachedALogFile(sdkLog, "diagnosis line"));

  XQError error(XQError::GENERAL_ERROR);
  chatManager->uploadLog(error);
  EXPECT_EQ(error.mErrorCode, XQError::EM_NO_ERROR) << error.mDescription;

  std::vector<TestHttpRequest> uploads;
  for (const auto& request : secureRest->requests()) {
    if (request.uri.find("/tenvik/logger/") != std::string::npos) uploads.push_back(request);
  }
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].uri.find("/tenvik/logger/chatfiles"), std::string::npos);
  EXPECT_EQ(uploads[0].header("Authorization").value_or(""), "Bearer " + token);
  const auto parts = uploads[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  const std::string packed = gunzipText(parts[0].data);
  EXPECT_NE(packed.find("diagnosis line: password *** token *** key x'***'"), std::string::npos);
  EXPECT_EQ(packed.find("secret-a"), std::string::npos);
  EXPECT_EQ(packed.find(token), std::string::npos);
  EXPECT_NE(uploads[1].body.find(R"("logfile_uuid":"log-1")"), std::string::npos);
}

// The record of an uploaded log names it by the whole id the service gave it.
TEST_F(ConversationsTest, LogRecordNamesTheUploadedLogByItsWholeId) {
  answerLogUploads(nullptr, R"("log-1\u0000x")");
  XQLog* sdkLog = logToOwnFolder();
  login();
  XQLog::error() << "a line to upload";
  ASSERT_TRUE(reachedALogFile(sdkLog, "a line to upload"));
  XQError error(XQError::GENERAL_ERROR);
  chatManager->uploadLog(error);
  ASSERT_EQ(error.mErrorCode, XQError::EM_NO_ERROR) << error.mDescription;
  std::vector<TestHttpRequest> registrations;
  for (const auto& request : secureRest->requests()) {
    if (request.uri.find("/tenvik/logger/devicelogs") != std::string::npos) registrations.push_back(request);
  }
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_NE(registrations[0].body.find(R"("logfile_uuid":"log-1\u0000x")"), std::string::npos) << registrations[0].body;
}

TEST_F(ConversationsTest, LogRegistrationLogsItsStatusAndReplyWithoutSecrets) {
  options->privateConfigs->restServer = secureRestUrl();
  login();
  const std::string token = manager->restToken(false).substr(std::string("Bearer ").size());
  ASSERT_FALSE(token.empty());
  // The registration's reply echoes the authorisation it was sent.
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/tenvik/logger/devicelogs") != std::string::npos) {
      return reply(201, R"({"registered":"log-7","auth":"Bearer )" + token + R"("})");
    }
    return std::nullopt;
  });
  TestLogCapture log;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOADLOG);
  chatManager->uploadLogUUID("log-7", report);
  const std::string lines = log.text();
  EXPECT_NE(lines.find(R"(uploadLogUUID status: 201, reply: {"registered":"log-7","auth":"Bearer ***"})"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find(token), std::string::npos);
  std::vector<TestHttpRequest> registrations;
  for (const auto& request : secureRest->requests()) {
    if (request.uri.find("/tenvik/logger/devicelogs") != std::string::npos) registrations.push_back(request);
  }
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].method, "POST");
  EXPECT_NE(registrations[0].body.find(R"("logfile_uuid":"log-7")"), std::string::npos);
  EXPECT_EQ(registrations[0].header("Authorization").value_or(""), "Bearer " + token);
}

// The registration's reply is the server's text, of any length: a mebibyte-long bearer token and
// database key in it are blanked out of the logged line like short ones.
TEST_F(ConversationsTest, LogRegistrationReplyWithAMebibyteTokenIsLoggedScrubbed) {
  options->privateConfigs->restServer = secureRestUrl();
  login();
  const std::string run(1 << 20, 'a');
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/tenvik/logger/devicelogs") != std::string::npos) {
      return reply(400, R"({"auth":"Bearer )" + run + R"(","key":"x')" + run + R"('"})");
    }
    return std::nullopt;
  });
  TestLogCapture log;
  chatManager->uploadLogUUID("log-9", std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOADLOG));
  const std::string lines = log.text();
  EXPECT_NE(lines.find(R"(uploadLogUUID status: 400, reply: {"auth":"Bearer ***","key":"x'***'"})"), std::string::npos);
  EXPECT_EQ(lines.find(run), std::string::npos);
}

TEST_F(ConversationsTest, LogRegistrationSendsTheOptionsOSTypeAsTheModel) {
  options->privateConfigs->restServer = secureRestUrl();
  login();
  struct Case {
    XQChatConfigs::OSType osType;
    int32_t customOSType;
    const char* model;
  };
  const Case cases[] = {
      {XQChatConfigs::OS_LINUX, -1, R"("model":2)"},
      {XQChatConfigs::OS_LINUX, 3, R"("model":2)"},
      {XQChatConfigs::OS_CUSTOM, -1, R"("model":5)"},
      {XQChatConfigs::OS_CUSTOM, -7, R"("model":5)"},
      {XQChatConfigs::OS_CUSTOM, 12, R"("model":5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + std::string(" custom ") + std::to_string(c.customOSType));
    options->osType = c.osType;
    options->customOSType = c.customOSType;
    const size_t before = secureRest->requests().size();
    chatManager->uploadLogUUID("log-8", std::make_shared<XQRequestReport>(XQReportEvent::REST_UPLOADLOG));
    const auto requests = secureRest->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_NE(requests.back().uri.find("/tenvik/logger/devicelogs"), std::string::npos);
    EXPECT_NE(requests.back().body.find(c.model), std::string::npos) << requests.back().body;
  }
}

TEST_F(ConversationsTest, LogUploadRefusedByTheServerIsReportedAsAFailure) {
  overrideRest([](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/tenvik/logger/") != std::string::npos) return reply(401, R"({"error":"unauthorized"})");
    return std::nullopt;
  });
  options->privateConfigs->restServer = secureRestUrl();
  login();
  XQLog::error() << "a line to pack";
  XQError error;
  chatManager->uploadLog(error);
  EXPECT_EQ(error.mErrorCode, XQError::USER_AUTHENTICATION_FAILED) << error.mDescription;
}

TEST(LogScrubbing, SecretsTokensAndDatabaseKeysAreBlankedOut) {
  const std::string key = "x'" + std::string(64, 'a') + "'";
  const std::string text = "login pw=hunter22 Authorization:Bearer abc.DEF-123 key " + key + " token tok-9876";
  const std::string scrubbed = XQChatManager::scrubSecrets(text, {"hunter22", "tok-9876", ""});
  EXPECT_EQ(scrubbed.find("hunter22"), std::string::npos);
  EXPECT_EQ(scrubbed.find("abc.DEF-123"), std::string::npos);
  EXPECT_EQ(scrubbed.find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(scrubbed.find("tok-9876"), std::string::npos);
  EXPECT_NE(scrubbed.find("login pw=***"), std::string::npos);
}

// Bearer tokens and database keys are found in a line of any length (a peer's text in a logged
// reply, say): a run of a mebibyte is blanked out like a short one, and what only looks like one
// stays as it is.
TEST(LogScrubbing, BearerTokensAndDatabaseKeysOfAnyLengthAreBlankedOut) {
  const std::string mebibyte(1 << 20, 'a');
  std::string bearers;
  while (bearers.size() < (1u << 20)) bearers += "Bearer";
  struct Case {
    const char* name;
    std::string text;
    std::string scrubbed;
  };
  const Case cases[] = {
      {"token after spaces and a tab", "Authorization:Bearer \t abc.D_~+/=-9,next", "Authorization:Bearer \t ***,next"},
      {"two tokens", "Bearer a Bearer b", "Bearer *** Bearer ***"},
      {"word ending in Bearer", "XBearer tok", "XBearer ***"},
      {"no space", "Bearertok", "Bearertok"},
      {"no token", "Bearer  !", "Bearer  !"},
      {"token holding the word", "BearerBearer tok", "BearerBearer ***"},
      {"key upper case", "X'" + std::string(32, 'F') + "'", "x'***'"},
      {"key after a stray x'", "x'x'" + std::string(40, '0') + "' end", "x'x'***' end"},
      {"key too short", "x'" + std::string(31, 'a') + "'", "x'" + std::string(31, 'a') + "'"},
      {"key not closed", "x'" + std::string(40, 'a') + " end", "x'" + std::string(40, 'a') + " end"},
      {"key with a non-hex digit", "x'" + std::string(40, 'a') + "g'", "x'" + std::string(40, 'a') + "g'"},
      {"mebibyte token", "{\"error\":\"Bearer " + mebibyte + "\"}", "{\"error\":\"Bearer ***\"}"},
      {"mebibyte key", "key x'" + mebibyte + "' end", "key x'***' end"},
      {"mebibyte key not closed", "x'" + mebibyte, "x'" + mebibyte},
      {"mebibyte of spaces after Bearer", "Bearer" + std::string(1 << 20, ' ') + "!",
       "Bearer" + std::string(1 << 20, ' ') + "!"},
      {"mebibyte of Bearer without a space", bearers, bearers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(XQChatManager::scrubSecrets(c.text, {}) == c.scrubbed);
  }
}

// ---- History roaming --------------------------------------------------------------------------------

class RoamingTest : public ConversationsTest {
 protected:
  // A pull and a query of the user's conversation with himself both return 101 and 102, and 102's
  // row stays filed under his conversation with his phone.
  void expectOwnPagesHold101And102FiledUnderThePhone() {
    XQError error;
    const auto pulled = chatManager->fetchHistoryMessages("alice", XQConversation::CHAT, error, "", 10, XQConversation::UP);
    EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
    EXPECT_EQ(messageIdsOf(pulled.result), "101 102");
    const auto queried = chatManager->fetchHistoryMessages("alice", XQConversation::CHAT, error, 10, "", nullptr);
    EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
    EXPECT_EQ(messageIdsOf(queried.result), "102 101");
    auto stored = store->loadMessage("102", false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->conversationId(), "alice/phone");
  }
  void SetUp() override {
    ConversationsTest::SetUp();
    std::vector<pb::Meta> history;
    for (uint64_t id = 101; id <= 105; ++id) {
      history.push_back(id % 2 ? historyMeta("bob", "alice", id) : historyMeta("alice", "bob", id));
    }
    chat.setRoamingHistory("alice", "bob", history);
  }
  XQChatManager::MessagePage fetch(const std::string& start, XQConversation::XQMessageSearchDirection direction,
                                   int code = 0) {
    XQError error;
    auto page = chatManager->fetchHistoryMessages("BOB", XQConversation::CHAT, error, start, 2, direction);
    EXPECT_EQ(error.mErrorCode, code) << error.mDescription;
    return page;
  }
};

TEST_F(RoamingTest, PagesTowardsOlderMessagesEndWithAnEmptyCursor) {
  login();
  auto first = fetch("", XQConversation::UP);
  EXPECT_EQ(messageIdsOf(first.result), "104 105");
  EXPECT_EQ(first.cursor, "104");
  auto second = fetch(first.cursor, XQConversation::UP);
  EXPECT_EQ(messageIdsOf(second.result), "102 103");
  auto last = fetch(second.cursor, XQConversation::UP);
  EXPECT_EQ(messageIdsOf(last.result), "101");
  EXPECT_EQ(last.cursor, "");
  EXPECT_TRUE(store->isMessageAlreadyExist("101", false));
  EXPECT_TRUE(store->isMessageAlreadyExist("104", false));
}

TEST_F(RoamingTest, PagesTowardsNewerMessagesAndKnownMessagesAreNotStoredTwice) {
  login();
  auto first = fetch("", XQConversation::DOWN);
  EXPECT_EQ(messageIdsOf(first.result), "101 102");
  EXPECT_EQ(first.cursor, "102");
  auto second = fetch(first.cursor, XQConversation::DOWN);
  EXPECT_EQ(messageIdsOf(second.result), "103 104");
  auto again = fetch("", XQConversation::DOWN);
  EXPECT_EQ(messageIdsOf(again.result), "101 102");
  auto last = fetch("104", XQConversation::DOWN);
  EXPECT_EQ(messageIdsOf(last.result), "105");
  EXPECT_EQ(last.cursor, "");
  auto own = store->loadMessage("102", false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->msgDirection(), XQMessage::SEND);
}

TEST_F(RoamingTest, ASecondFetchOfTheSameConversationWaitsAndGetsItsPage) {
  login();
  chat.setReplyDelay(200ms);
  auto one = std::async(std::launch::async, [&] { return fetch("", XQConversation::UP); });
  auto two = std::async(std::launch::async, [&] { return fetch("", XQConversation::UP); });
  EXPECT_EQ(messageIdsOf(one.get().result), "104 105");
  EXPECT_EQ(messageIdsOf(two.get().result), "104 105");
}

// The REST history query of a conversation waits for no pull of it over the chat connection:
// it answers while the chat server holds the pull.
TEST_F(RoamingTest, ARestHistoryQueryDoesNotWaitForAPullOfTheSameConversation) {
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  XQChatManager::Timings timings;
  timings.ackWait = 60s;  // the held pull must still be waiting when the query has its answer
  chatManager->setTimings(timings);
  login();
  chat.setHoldRoaming(true);
  auto pull = std::async(std::launch::async, [&] { return fetch("", XQConversation::UP); });
  struct Release {
    ChatTestServer& chat;
    ~Release() { chat.setHoldRoaming(false); }
  } release{chat};
  ASSERT_TRUE(chat.waitUntil([&] { return chat.roamingPullsArrived() >= 1; }, 10s));
  XQError error;
  auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 10, "", nullptr);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(page.result), "105 104 103 102 101");
  EXPECT_EQ(pull.wait_for(0s), std::future_status::timeout);
  chat.setHoldRoaming(false);
  EXPECT_EQ(messageIdsOf(pull.get().result), "104 105");
}

TEST_F(RoamingTest, EachPullIsAStepOfTheFetchsReport) {
  RecordingReporter reporter;
  login();
  fetch("", XQConversation::UP);
  EXPECT_EQ(reporter.steps("Plexo_RoamingReuqest"), (std::vector<std::string>{"1:0"}));
}

TEST_F(RoamingTest, ReconnectAfterAnUnansweredPullIsAStepOfTheFetchsReport) {
  RecordingReporter reporter;
  login();
  XQChatManager::Timings t;
  t.ackWait = std::chrono::milliseconds(500);
  t.connectWaitSeconds = 2;
  t.restTimeoutSeconds = 3;
  chatManager->setTimings(t);
  chat.setReplyDelay(3000ms);  // no pull is answered in time
  XQError error;
  chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_NE(error.mErrorCode, 0);
  std::lock_guard<std::mutex> lock(reporter.service->mutex);
  size_t fetches = 0;
  for (const auto& operation : reporter.service->operations) {
    std::vector<std::string> names;
    for (const auto& step : operation.subRequests) names.push_back(step.requestName);
    if (std::find(names.begin(), names.end(), "Plexo_RoamingReuqest") == names.end()) continue;
    ++fetches;
    EXPECT_NE(std::find(names.begin(), names.end(), "Plexo_ConnServer"), names.end());
  }
  EXPECT_EQ(fetches, 1u);
}

// A service whose answers never bring a message, a next key or the last-page flag: the fetch
// gives up with an error, never with an empty page that reads as the end of the history.
TEST_F(RoamingTest, AServiceThatNeverEndsItsAnswersFailsTheFetch) {
  login();
  chat.setRoamingScript([](const std::string&, pb::CommSyncDL& answer) {
    answer.clear_metas();
    answer.clear_next_key();
    answer.set_is_last(false);
  });
  const auto page = fetch("", XQConversation::UP, 303);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "");
  EXPECT_GT(chat.roamingPullCount(), 1u);
  // A service that ends its answers again is fetched as before.
  chat.setRoamingScript(nullptr);
  EXPECT_EQ(messageIdsOf(fetch("", XQConversation::UP).result), "104 105");
}

// A page of bob's history holds messages of bob's conversation alone: carol's message and alice's
// own to carol that the server puts in it, whether pulled over the chat connection or queried over
// REST, are neither in the page nor stored from it.
TEST_F(RoamingTest, AnotherConversationsMessagesInAPageAreDropped) {
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  chat.setRoamingHistory("alice", "bob",
                         {historyMeta("bob", "alice", 101), historyMeta("carol", "alice", 106),
                          historyMeta("alice", "carol", 107)});
  login();
  EXPECT_EQ(messageIdsOf(fetch("", XQConversation::UP).result), "101");
  XQError error;
  const auto queried = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 10, "", nullptr);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(queried.result), "101");
  EXPECT_TRUE(store->isMessageAlreadyExist("101", false));
  EXPECT_FALSE(store->isMessageAlreadyExist("106", false));
  EXPECT_FALSE(store->isMessageAlreadyExist("107", false));
}

// A page of the user's conversation with himself keeps what he sent himself from another device,
// filed under his name and that device's resource, whether pulled over the chat connection or
// queried over REST; another conversation's message in it is still dropped.
TEST_F(RoamingTest, APageOfTheUsersOwnConversationKeepsWhatHeSentHimselfFromAnotherDevice) {
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  auto fromPhone = historyMeta("alice", "alice", 102);
  fromPhone.mutable_from()->set_client_resource("phone");
  chat.setRoamingHistory("alice", "alice", {historyMeta("alice", "alice", 101), fromPhone, historyMeta("carol", "alice", 106)});
  login();
  expectOwnPagesHold101And102FiledUnderThePhone();
  EXPECT_FALSE(store->isMessageAlreadyExist("106", false));
}

// What the user sent this device's conversation with his phone is filed under "alice/phone"; the
// server keeps it as a message of alice to alice, which a page of his conversation with himself
// brings back from this device under "alice". It is the same message: the page returns it.
TEST_F(RoamingTest, APageOfTheUsersOwnConversationReturnsWhatHeSentHisOtherDeviceFromHere) {
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  chat.setRoamingHistory("alice", "alice", {historyMeta("alice", "alice", 101), historyMeta("alice", "alice", 102)});
  login();
  auto sent = XQMessage::createSendMessage("alice", "alice/phone", std::make_shared<XQTextMessageBody>("m102"),
                                           XQMessage::SINGLE);
  sent->setMsgId("102");
  sent->setStatus(XQMessage::SUCCEEDED);
  ASSERT_TRUE(store->insertMessage(sent, false));
  expectOwnPagesHold101And102FiledUnderThePhone();
}

// Server ids are unique: a copy of bob's conversation (a message or a command), in a page of his
// history or live from him, with the id of the user's stored message to carol is not that message.
// Carol's message keeps its receipts and reactions and the copy is neither returned nor told; a
// copy of the user's stored message to bob still merges its receipts.
TEST_F(RoamingTest, ACopyWithTheIdOfAnotherConversationsMessageLeavesThatMessage) {
  ChatRestService service(&chat);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  const std::string said =
      R"({"isRead":true,"isDelivered":true,"reaction":[{"reaction":"up","count":1,"userList":["bob"]}]})";
  auto command = receivedMessage(protocol::MessageBody::CHAT, "bob", "alice",
                                 oneContent(std::make_unique<protocol::MessageBodyContent>(
                                     protocol::MessageBodyContent::COMMAND)),
                                 108, 1'700'000'000'108, "bob");
  command->messageBody()->setMeta(said);
  chat.setRoamingHistory("alice", "bob",
                         {historyMeta("alice", "bob", 101, said), historyMeta("alice", "bob", 106, said), command->pb()});
  login();
  const auto storeSent = [&](const std::string& to, const std::string& id) {
    store->removeMessage(id, false);
    auto message = XQMessage::createSendMessage("alice", to, std::make_shared<XQTextMessageBody>("sent"), XQMessage::SINGLE);
    message->setMsgId(id);
    message->setStatus(XQMessage::SUCCEEDED);
    ASSERT_TRUE(store->insertMessage(message, false));
  };
  const auto row = [&](const std::string& id) {
    return scalar(*XQDatabasePeer::connection(*store),
                  "SELECT conversation || ' ' || isacked || ' ' || isdelivered || ' ' || ifnull(reaction, '') "
                  "FROM message WHERE msgid = '" + id + "'");
  };
  struct Road {
    const char* name;
    std::function<std::string()> fetch;  // the ids of the page it returns
    const char* page;
  };
  const Road roads[] = {
      {"pull",
       [&] {
         XQError error;
         auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 10, XQConversation::UP);
         EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
         return messageIdsOf(page.result);
       },
       "101"},
      {"rest",
       [&] {
         XQError error;
         auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 10, "", nullptr);
         EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
         return messageIdsOf(page.result);
       },
       "101"},
      {"live",
       [&] {
         chat.deliver("alice", historyMeta("bob", "alice", 106, said));
         chat.deliver("alice", historyMeta("bob", "alice", 107));
         EXPECT_TRUE(heard("received 107"));
         return std::string();
       },
       ""},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_NO_FATAL_FAILURE(storeSent("bob", "101"));
    ASSERT_NO_FATAL_FAILURE(storeSent("carol", "106"));
    ASSERT_NO_FATAL_FAILURE(storeSent("carol", "108"));
    const std::string carols = row("106");
    ASSERT_EQ(carols.substr(0, 10), "carol 0 0 ");
    EXPECT_EQ(road.fetch(), road.page);
    EXPECT_EQ(row("106"), carols);
    if (*road.page != '\0') {
      EXPECT_EQ(row("101").substr(0, 8), "bob 1 1 ");
    }
    for (const auto& line : listener.lines()) EXPECT_EQ(line.find("received 106"), std::string::npos) << line;
  }
}

// A page whose new messages the store refuses is a failure: nothing of it is returned or stored.
class FullDiskRoamingTest : public FullDiskChatManagerTest {};

TEST_F(FullDiskRoamingTest, APageTheStoreRefusesIsAFailureWithoutAResult) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  chat.setRoamingHistory("alice", "bob", {historyMeta("bob", "alice", 101), historyMeta("bob", "alice", 102)});
  login();
  ASSERT_NO_FATAL_FAILURE(fillDisk());
  XQError error;
  auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_NE(error.mDescription.find("history page: the local store refused the write"), std::string::npos)
      << error.mDescription;
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "");
  EXPECT_FALSE(store->isMessageAlreadyExist("101", false));

  disk.free();
  page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(page.result), "101 102");
  EXPECT_TRUE(store->isMessageAlreadyExist("101", false));
}

// A page that brings new reactions of a stored message whose row the store refuses to rewrite is a
// failure as well: the row keeps its reactions until the page is fetched again with room.
TEST_F(FullDiskRoamingTest, APageWhoseReactionsTheStoreRefusesToRewriteIsAFailure) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  chat.setRoamingHistory("alice", "bob", {historyMeta("bob", "alice", 101)});
  login();
  XQError error;
  auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_TRUE(store->isMessageAlreadyExist("101", false));
  const auto storedReactions = [&] {
    return scalar(*XQDatabasePeer::connection(*store), "SELECT reaction FROM message WHERE msgid = '101'");
  };
  const std::string before = storedReactions();
  chat.setRoamingHistory(
      "alice", "bob",
      {historyMeta("bob", "alice", 101, R"({"reaction":[{"reaction":"up","count":1,"userList":["bob"]}]})")});

  ASSERT_NO_FATAL_FAILURE(fillDisk());
  page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_NE(error.mDescription.find("history page: the local store refused the write"), std::string::npos)
      << error.mDescription;
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(storedReactions(), before);

  disk.free();
  page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(page.result), "101");
  const auto reactions = XQMessageEncoder::decodeReactionListFromJson(storedReactions());
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0]->reaction(), "up");
}


// A server copy that says a stored message was read, merged while the store refuses the row's
// rewrite: the stored message keeps what its row holds, so the next copy merges and writes it.
TEST_F(FullDiskRoamingTest, AReadAcknowledgementTheStoreRefusedToMergeIsWrittenWhenTheCopyComesAgain) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  chat.setRoamingHistory("alice", "bob", {historyMeta("alice", "bob", 101)});
  login();
  XQError error;
  auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  const auto rowReadAcked = [&] {
    return scalar(*XQDatabasePeer::connection(*store), "SELECT isacked FROM message WHERE msgid = '101'");
  };
  ASSERT_EQ(rowReadAcked(), "0");
  chat.setRoamingHistory("alice", "bob", {historyMeta("alice", "bob", 101, R"({"isRead":true})")});

  ASSERT_NO_FATAL_FAILURE(fillDisk());
  chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(rowReadAcked(), "0");
  const auto stored = chatManager->getMessage("101");
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->isReadAcked());

  disk.free();
  page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(rowReadAcked(), "1");
  EXPECT_TRUE(chatManager->getMessage("101")->isReadAcked());
}

TEST_F(RoamingTest, FetchWhileLoggedOutFailsWith201) {
  XQError error;
  auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, "", 2, XQConversation::UP);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(chat.roamingPullCount(), 0u);
}

// ---- Other devices' conversation and pin events ---------------------------------------------------

// Alice's second device: its own work folder, profile store, session, store and chat manager,
// logged in beside the first one against the same loopback servers.
class SecondDevice {
 public:
  SecondDevice(SessionTest& test, std::shared_ptr<XQChatConfigs> first, XQSessionManager::Timings timings) {
    options = std::make_shared<XQChatConfigs>(resources.path().string(), work.path().string(), "org#app", "", 0);
    options->privateConfigs = first->privateConfigs;
    options->deviceUuid = "device-2";
    options->clientResource = "device-2";
    manager = std::make_shared<XQConfigManager>(profiles, std::make_shared<XQPathUtil>(work.path().string(), "", ""),
                                                nullptr);
    manager->init(options);
    XQConfigManager::RestTimeouts rest;
    rest.token = rest.encryptionInfo = rest.tokenExpiry = rest.devices = 5;
    manager->setRestTimeouts(rest);
    session = std::make_shared<XQSessionManager>(manager);
    session->chatClient()->setCryptoHandler(&crypto);
    session->setTimings(timings);
    store = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(work.path().string(), "", ""));
    store->setConfigManager(manager);
    EXPECT_TRUE(store->open("alice", "0F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E8", false));
    chatManager = std::make_unique<XQChatManager>(manager, session, store);
    chatManager->setMultiDevicesCallback(&devices);
    session->addConnectionListener(chatManager.get());
    (void)test;
  }
  ~SecondDevice() {
    session->removeConnectionListener(chatManager.get());
    session->logout();
    chatManager.reset();
    store->setConfigManager(nullptr);
  }
  void login() {
    const auto error = session->login("alice", "secret-a", XQSessionManager::LOGIN_PASSWORD, false);
    ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
  }

  xqtest::TempDir work;
  xqtest::TempDir resources;
  std::shared_ptr<FakeProfileStore> profiles = std::make_shared<FakeProfileStore>();
  std::shared_ptr<XQChatConfigs> options;
  std::shared_ptr<XQConfigManager> manager;
  XQCryptoAdapter crypto;
  std::shared_ptr<XQSessionManager> session;
  std::shared_ptr<XQDatabase> store;
  std::unique_ptr<XQChatManager> chatManager;
  RecordingDevicesCallback devices;
};

TEST_F(ConversationsTest, PinDeleteAndMarkOnTheSecondDeviceReachTheFirstDevicesStoreAndListeners) {
  ChatRestService service(&chat);
  service.setClock(1'700'000'777'000);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  RecordingDevicesCallback devices;
  chatManager->setMultiDevicesCallback(&devices);
  options->clientResource = "device-1";
  login();
  SecondDevice second(*this, options, timings);

  // Both devices hold the conversations with bob and carol and their messages (the server's
  // queue goes to whichever device pulls it first: the second device logs in afterwards and is
  // given its copies).
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  chat.deliver("alice", fromPeer("carol", 5002, "hey")->pb());
  ASSERT_TRUE(heard("received 5001"));
  ASSERT_TRUE(heard("received 5002"));
  second.login();
  ASSERT_TRUE(second.chatManager->insertMessages({chatManager->getMessage("5001"), chatManager->getMessage("5002")}));
  ASSERT_NE(second.chatManager->conversationWithType("bob", XQConversation::CHAT, true, false), nullptr);
  ASSERT_NE(second.chatManager->conversationWithType("carol", XQConversation::CHAT, true, false), nullptr);

  XQError error;
  second.chatManager->pinConversation("bob", true, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  second.chatManager->markConversation({"bob"}, 3, true, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  second.chatManager->pinMessage("5001", true, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  auto deleted = second.chatManager->deleteConversationFromServer("carol", XQConversation::CHAT, true);
  ASSERT_EQ(deleted->mErrorCode, 0) << deleted->mDescription;

  ASSERT_TRUE(heard("pinned 5001 bob alice 1700000777000"));
  ASSERT_TRUE(eventually([&] { return devices.calls().size() >= 3; }));
  EXPECT_EQ(devices.calls(), (std::vector<std::string>{"60 bob 0", "63 bob 0", "62 carol 0"}));
  // The device that made the changes ignores their announcements.
  EXPECT_TRUE(second.devices.calls().empty());

  auto bob = chatManager->getConversation("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->isPinned());
  EXPECT_TRUE(bob->hasMark(3));
  EXPECT_EQ(chatManager->getConversation("carol"), nullptr);
  EXPECT_FALSE(store->isMessageAlreadyExist("5002", false));
  auto pinned = chatManager->getPinnedMessage("5001");
  ASSERT_NE(pinned, nullptr);
  // What the events changed is in the store: a fresh cache reads it back.
  chatManager->releaseConversationsCache();
  std::shared_ptr<XQConversation> stored;
  for (const auto& conversation : chatManager->loadAllConversationsFromDB(nullptr, true)) {
    if (conversation->conversationId() == "bob") stored = conversation;
    EXPECT_NE(conversation->conversationId(), "carol");
  }
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->isPinned());
  EXPECT_TRUE(stored->hasMark(3));
  EXPECT_EQ(service.pinnedMessages("bob"), (std::vector<std::string>{"5001"}));
  chatManager->setMultiDevicesCallback(nullptr);
}

TEST_F(ConversationsTest, EventsOfThisVeryDeviceAndUnusableEventsChangeNothing) {
  RecordingDevicesCallback devices;
  chatManager->setMultiDevicesCallback(&devices);
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  const std::string own = manager->clientResource();
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":")" + own + R"(","id":"bob","op":"top","type":"chat"}})");
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":"d2","id":"bob","op":"top","type":"chatroom"}})");
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":"d2","id":"bob","op":"mark","type":"chat","ext":"mark"}})");
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":"d2","id":"bob","op":"mark","type":"chat","ext":"mark_-2"}})");
  // A mark the 64-bit set has no bit for marks nothing: the host is not told of it, and no
  // conversation is made for it.
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":"d2","id":"carol","op":"mark","type":"chat","ext":"mark_64"}})");
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":"d2","id":"bob","op":"not_top","type":"chat"}})");
  ASSERT_TRUE(eventually([&] { return !devices.calls().empty(); }));
  EXPECT_EQ(devices.calls(), (std::vector<std::string>{"61 bob 0"}));
  EXPECT_FALSE(chatManager->getConversation("bob")->isPinned());
  EXPECT_EQ(chatManager->getConversation("bob")->markValue(), 0);
  EXPECT_EQ(chatManager->conversationManager()->getExistConversation("carol", XQConversation::CHAT), nullptr);
  chatManager->setMultiDevicesCallback(nullptr);
}

// A multi-device callback that signals when it is called and returns only when released.
class BlockingDevicesCallback : public RecordingDevicesCallback {
 public:
  void onConversationMultiDevicesCallback(XQMultiDevicesListener::MultiDevicesOperation, const std::string&,
                                          XQConversation::XQConversationType) override {
    std::shared_future<void> gate = released;  // this object may be gone once the gate opens
    entered.set_value();
    gate.wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(ConversationsTest, MultiDeviceCallbackCanBeReplacedFromAnotherThreadWhileItRuns) {
  BlockingDevicesCallback blocking;
  chatManager->setMultiDevicesCallback(&blocking);
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  chatManager->handleMultiDevicesConversationEvent(
      R"({"type":"conv","data":{"res":"d2","id":"bob","op":"not_top","type":"chat"}})");
  ASSERT_EQ(blocking.entered.get_future().wait_for(10s), std::future_status::ready);
  auto replaced = std::async(std::launch::async, [&] { chatManager->setMultiDevicesCallback(nullptr); });
  const bool replacedWhileRunning = replaced.wait_for(10s) == std::future_status::ready;
  blocking.release.set_value();
  replaced.wait();
  EXPECT_TRUE(replacedWhileRunning);
}

TEST_F(ConversationsTest, MarkEventsReadTheMarkAsANumberWrittenAfterTheUnderscore) {
  RecordingDevicesCallback devices;
  chatManager->setMultiDevicesCallback(&devices);
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  struct Case {
    const char* ext;
    int mark;
  };
  // Blanks and a sign before the digits, as a number read from the text takes them.
  const Case cases[] = {{"mark_-0", 0}, {"mark_+5", 5}, {"mark_ 63", 63}};
  size_t told = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    chatManager->handleMultiDevicesConversationEvent(
        R"({"type":"conv","data":{"res":"d2","id":"bob","op":"mark","type":"chat","ext":")" + std::string(c.ext) +
        R"("}})");
    ++told;
    ASSERT_TRUE(eventually([&] { return devices.calls().size() >= told; }));
    EXPECT_EQ(devices.calls().back(), "63 bob 0");
    EXPECT_TRUE(chatManager->getConversation("bob")->hasMark(c.mark));
  }
  chatManager->setMultiDevicesCallback(nullptr);
}

// ---- Server conversations and REST history -----------------------------------------------------

TEST_F(ConversationsTest, ServerConversationListPinAndRestHistoryRoundTrip) {
  ChatRestService service(&chat);
  ChatRestService::Conversation bob;
  bob.type = "chat";
  bob.pinned = true;
  bob.pinTime = 1234;
  bob.marks = {2};
  service.setConversation("alice", "bob", bob);
  ChatRestService::Conversation carol;
  carol.type = "chat";
  service.setConversation("alice", "carol", carol);
  service.setHistory("alice", "bob",
                     {historyMeta("bob", "alice", 201), historyMeta("alice", "bob", 202), historyMeta("bob", "alice", 203)});
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();

  XQError error;
  auto list = chatManager->getConversationsFromServer(false, "", 10, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_EQ(list.result.size(), 2u);
  auto local = chatManager->getConversation("bob");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->isPinned());
  EXPECT_TRUE(local->hasMark(2));

  chatManager->pinConversation("carol", true, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_TRUE(service.conversations("alice").at("carol").pinned);
  EXPECT_TRUE(chatManager->getConversation("carol")->isPinned());

  auto option = std::make_shared<XQFetchMessageOption>();
  option->isSave = true;
  auto first = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 2, "", option);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(first.result), "203 202");
  EXPECT_EQ(first.cursor, "202");
  EXPECT_TRUE(store->isMessageAlreadyExist("203", false));
  auto last = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 2, first.cursor, option);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(last.result), "201");
}

// The REST history form leaves the conversation id to the service: an empty one is asked for
// like any other, and the service's empty page is the answer.
TEST_F(ConversationsTest, RestHistoryFetchOfAnEmptyConversationIdAsksTheService) {
  ChatRestService service(&chat);
  std::mutex mutex;
  std::vector<std::string> queues;
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/messageroaming") != std::string::npos) {
      rapidjson::Document body;
      body.Parse(request.body.c_str());
      std::lock_guard<std::mutex> lock(mutex);
      queues.push_back(body.IsObject() && body.HasMember("queue") && body["queue"].IsString()
                           ? body["queue"].GetString()
                           : "?");
    }
    return service.answer(request);
  });
  login();
  XQError error;
  auto page = chatManager->fetchHistoryMessages("", XQConversation::CHAT, error, 10, "", nullptr);
  EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_TRUE(page.result.empty());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].front(), '@');
}

// Two fetches of one conversation's server history at once: each gets the whole page, the page
// is stored once and the conversation counts each new message once (their store writes take
// turns).
TEST_F(ConversationsTest, ConcurrentRestHistoryFetchesOfOneConversationCountEachMessageOnce) {
  ChatRestService service(&chat);
  const std::vector<std::string> peers = {"bob", "carol", "dave", "erin"};
  int id = 400;
  for (const auto& peer : peers) {
    service.setHistory("alice", peer,
                       {historyMeta(peer, "alice", id + 1), historyMeta(peer, "alice", id + 2),
                        historyMeta(peer, "alice", id + 3)});
    id += 10;
  }
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();
  auto option = std::make_shared<XQFetchMessageOption>();
  option->isSave = true;
  id = 400;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer);
    const auto fetch = [&, peer] {
      XQError error;
      auto page = chatManager->fetchHistoryMessages(peer, XQConversation::CHAT, error, 10, "", option);
      return error.mErrorCode == 0 ? messageIdsOf(page.result) : "error " + std::to_string(error.mErrorCode);
    };
    auto one = std::async(std::launch::async, fetch);
    auto two = std::async(std::launch::async, fetch);
    const std::string page =
        std::to_string(id + 3) + " " + std::to_string(id + 2) + " " + std::to_string(id + 1);
    EXPECT_EQ(one.get(), page);
    EXPECT_EQ(two.get(), page);
    auto conversation = chatManager->getConversation(peer);
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(conversation->unreadMessagesCount(), 3);
    id += 10;
  }
}

TEST_F(ConversationsTest, RoutedConversationsAreListedAndServerDeletionsAndReceiptsFollowTheService) {
  ChatRestService service(&chat);
  chat.setRoamingHistory("alice", "bob",
                         {historyMeta("bob", "alice", 301), historyMeta("alice", "bob", 302), historyMeta("bob", "alice", 303)});
  ChatRestService::Conversation group;
  group.type = "groupchat";
  group.marks = {4};
  service.setConversation("alice", "team", group);
  service.addGroupReadAck("team", "900", "carol", "seen", 1'700'000'000'900);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();

  XQError error;
  auto whole = chatManager->getConversationsFromServer(error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  std::vector<std::string> ids;
  for (const auto& conversation : whole) ids.push_back(conversation->conversationId());
  EXPECT_EQ(ids, (std::vector<std::string>{"bob", "team"}));
  auto paged = chatManager->getConversationsFromServerWithPage(error, 2, 1);
  ASSERT_EQ(paged.size(), 1u);
  EXPECT_EQ(paged[0]->conversationId(), "team");
  auto marked = chatManager->getConversationsFromServer("", std::make_unique<XQConversationFilter>(4, 10, true), error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_EQ(marked.result.size(), 1u);
  EXPECT_EQ(marked.result[0]->conversationId(), "team");

  auto removed = chatManager->removeMessagesFromServer("bob", XQConversation::CHAT, std::vector<std::string>{"302"});
  ASSERT_EQ(removed->mErrorCode, 0) << removed->mDescription;
  auto page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 10, "", nullptr);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(page.result), "303 301");
  auto onlyAlice = std::make_shared<XQFetchMessageOption>();
  onlyAlice->from = "alice";
  page = chatManager->fetchHistoryMessages("bob", XQConversation::CHAT, error, 10, "", onlyAlice);
  EXPECT_TRUE(page.result.empty());

  int total = 0;
  auto acks = chatManager->fetchGroupReadAcks("900", "team", error, 0, &total, "");
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(total, 1);
  ASSERT_EQ(acks.result.size(), 1u);
  EXPECT_EQ(acks.result[0]->mFrom, "carol");
  EXPECT_EQ(acks.result[0]->mContent, "seen");

  chatManager->deleteAllMessagesAndConversations(true, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_TRUE(service.conversations("alice").empty());
  EXPECT_TRUE(chat.roamingHistoryOf("alice").empty());
}

TEST_F(ConversationsTest, MessagePinsGoThroughTheServerAndTheConversationsPinnedListFollowsIt) {
  ChatRestService service(&chat);
  service.setClock(1'700'000'888'000);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));

  XQError error;
  chatManager->pinMessage("404", true, error);
  EXPECT_EQ(error.mErrorCode, 500);
  chatManager->pinMessage("5001", true, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(service.pinnedMessages("bob"), (std::vector<std::string>{"5001"}));
  bool pinned = false;
  std::string pinOperator;
  int64_t pinTime = 0;
  chatManager->getPinnedMessage("5001")->pinnedInfo(pinned, pinOperator, pinTime);
  EXPECT_TRUE(pinned);
  EXPECT_EQ(pinOperator, "alice");
  EXPECT_EQ(pinTime, 1'700'000'888'000);

  auto listed = chatManager->getPinnedMessagesFromServer("bob", error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(messageIdsOf(listed), "5001");
  EXPECT_EQ(messageIdsOf(chatManager->getConversation("bob")->pinnedMessages()), "5001");

  chatManager->pinMessage("5001", false, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_TRUE(service.pinnedMessages("bob").empty());
  EXPECT_TRUE(chatManager->getPinnedMessagesFromServer("bob", error).empty());
  EXPECT_TRUE(chatManager->getConversation("bob")->pinnedMessages().empty());
  // The announcements of this device's own pins changed nothing here and told no listener.
  for (const auto& line : listener.lines()) EXPECT_EQ(line.find("pinned"), std::string::npos) << line;
}

TEST_F(ConversationsTest, PinRequestsRecordEachAttemptAndAnErrorAnswerThatIsNotJsonEndsWith303) {
  RecordingReporter reporter;
  ChatRestService service(&chat);
  std::mutex answersMutex;
  std::vector<TestHttpReply> scripted;  // answered first, in order, to pin requests
  int pinRequests = 0;
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    std::lock_guard<std::mutex> lock(answersMutex);
    if (request.uri.find("/user_channel/pin") != std::string::npos) {
      ++pinRequests;
      if (!scripted.empty()) {
        TestHttpReply next = scripted.front();
        scripted.erase(scripted.begin());
        return next;
      }
    }
    return service.answer(request);
  });
  const auto script = [&](std::vector<TestHttpReply> replies) {
    std::lock_guard<std::mutex> lock(answersMutex);
    scripted = std::move(replies);
    pinRequests = 0;
  };
  const auto requestsMade = [&] {
    std::lock_guard<std::mutex> lock(answersMutex);
    return pinRequests;
  };
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));

  // A renewal after 401: both attempts of the list are steps of its report.
  script({reply(401, R"({"error_description":"token expired"})")});
  XQError error;
  chatManager->getPinnedMessagesFromServer("bob", error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(reporter.steps("Rest_getPinnedMessagesFromServer"), (std::vector<std::string>{"1:401", "2:200"}));
  // The renewed token is fetched as a step of the same report, between the two attempts.
  {
    std::lock_guard<std::mutex> lock(reporter.service->mutex);
    std::vector<std::string> listSteps;
    for (const auto& operation : reporter.service->operations) {
      std::vector<std::string> names;
      for (const auto& event : operation.subRequests) {
        names.push_back(event.requestName + "#" + std::to_string(event.subRequestId));
      }
      if (!names.empty() && names.front() == "Rest_getPinnedMessagesFromServer#1") listSteps = names;
    }
    EXPECT_EQ(listSteps, (std::vector<std::string>{"Rest_getPinnedMessagesFromServer#1", "User_fetchToken#1",
                                                   "Rest_getPinnedMessagesFromServer#2", "operationEnd#0"}));
  }

  // An error answer that is not JSON ends the operation with 303 after that one request.
  struct Case {
    const char* name;
    std::function<void(XQError&)> call;
  };
  const Case cases[] = {
      {"pin", [&](XQError& e) { chatManager->pinMessage("5001", true, e); }},
      {"unpin", [&](XQError& e) { chatManager->pinMessage("5001", false, e); }},
      {"pinned list", [&](XQError& e) { chatManager->getPinnedMessagesFromServer("bob", e); }},
  };
  for (const auto& c : cases) {
    for (const int status : {400, 401, 404, 502}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      script({reply(status, "<html>Bad gateway</html>"), reply(status, "<html>Bad gateway</html>")});
      XQError failed;
      c.call(failed);
      EXPECT_EQ(failed.mErrorCode, 303);
      EXPECT_EQ(requestsMade(), 1);
    }
  }
}

// Attachment removal empties the user's own folders only: a name that is not one plain folder
// name is refused, as it could lead to the work folder or out of it. (The names tried lead no
// higher than the test's own work folder, should the refusal ever be missing.)
TEST_F(ConversationsTest, AttachmentRemovalTakesOnlyAPlainUserFolder) {
  const std::filesystem::path root = manager->workPath();
  ASSERT_TRUE(root.is_absolute() && root.relative_path().has_parent_path()) << root;
  const auto put = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  };
  const std::filesystem::path sent = root / "appdata" / "carol" / "s.bin";
  const std::filesystem::path received = root / "carol" / "r.bin";
  const std::filesystem::path canaries[] = {root / "appdata" / "keep.bin", root / "keep.bin"};
  for (const auto& file : {sent, received}) put(file);
  for (const auto& file : canaries) put(file);
  const std::string self = "../" + root.filename().string();  // the work folder, seen from itself
  for (const std::string& name : {std::string(".."), std::string("."), std::string(), std::string("carol/.."), self}) {
    EXPECT_FALSE(chatManager->removeSendAttachments(name)) << name;
  }
  for (const std::string& name : {std::string("."), std::string(), std::string("carol/.."), self}) {
    EXPECT_FALSE(chatManager->removeReceivedAttachments(name)) << name;
  }
  for (const auto& file : canaries) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::exists(sent));
  EXPECT_TRUE(chatManager->removeSendAttachments("carol"));
  EXPECT_TRUE(chatManager->removeReceivedAttachments("carol"));
  EXPECT_FALSE(std::filesystem::exists(sent));
  EXPECT_FALSE(std::filesystem::exists(received));
  for (const auto& file : canaries) EXPECT_TRUE(std::filesystem::exists(file)) << file;

  // Without a work folder a user's folder would be named from the file-system root: refused.
  // (The test user is root in CI, so a folder there can stand for the one that must survive.)
  const std::string name = "xq-removal-canary-" + std::to_string(::getpid());
  const std::filesystem::path outside = std::filesystem::path("/") / name / "keep.bin";
  std::error_code made;
  std::filesystem::create_directories(outside.parent_path(), made);
  if (!made) {
    std::ofstream(outside) << "x";
  }
  const auto configs = manager->getChatConfigs();
  manager->updateChatConfigs(
      std::make_shared<XQChatConfigs>(configs->resourcePath, "", configs->appKey, configs->appId, configs->deviceId));
  EXPECT_FALSE(chatManager->removeSendAttachments(name));
  EXPECT_FALSE(chatManager->removeReceivedAttachments(name));
  manager->updateChatConfigs(configs);
  if (!made) {
    EXPECT_TRUE(std::filesystem::exists(outside));
  }
  std::filesystem::remove_all(outside.parent_path(), made);
}

// The work folder's own folders hold what is not a user's: a user named like one keeps them.
TEST_F(ConversationsTest, AttachmentRemovalLeavesTheWorkFoldersOwnFolders) {
  const std::filesystem::path root = manager->workPath();
  for (const std::string folder : {"appdata", "crash_dir", "tenvikLog", "tenvikDB", "tenvikDBPW", "tenvikTemp",
                                    "chatbuffer", "notification_icons"}) {
    const std::filesystem::path kept = root / folder / "alice" / "keep.bin";
    std::filesystem::create_directories(kept.parent_path());
    std::ofstream(kept) << "x";
    EXPECT_FALSE(chatManager->removeReceivedAttachments(folder)) << folder;
    EXPECT_TRUE(std::filesystem::exists(kept)) << folder;
  }
  // The SDK's own files there (saved logins, settings) are no user's folder either.
  for (const std::string file : {"xq_keychain.db", "xq_keychain.key", "xq_user_defaults.json"}) {
    std::ofstream(root / file) << "kept";
    EXPECT_FALSE(chatManager->removeReceivedAttachments(file)) << file;
    EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
  }
}

TEST_F(ConversationsTest, LocalMessageOperationsNeedALoginAndWorkOnTheStore) {
  EXPECT_EQ(chatManager->getMessagesCount(), -1);
  EXPECT_FALSE(chatManager->removeEarlierHistoryMessages(1));
  XQError error;
  chatManager->markAllConversationsAsRead(error, false);
  EXPECT_EQ(error.mErrorCode, 201);
  login();
  for (uint64_t id = 6001; id <= 6003; ++id) chat.deliver("alice", fromPeer("bob", id, "m")->pb());
  // The listeners are told after the conversation took the messages.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : listener.lines()) {
      if (line.find("6003") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_EQ(chatManager->getMessagesCount(), 3);
  EXPECT_EQ(chatManager->loadMoreMessages(-1, XQMessageBody::TEXT, 1000, "", XQConversation::UP).size(), 3u);
  EXPECT_EQ(chatManager->loadMoreMessages(-1, "m", 2, "bob", XQConversation::UP).size(), 2u);
  // Messages before 6002's time go from the store and from the conversation's latest message.
  ASSERT_TRUE(chatManager->removeMessagesBeforeTimestamp(1'700'000'000'000 + 6002));
  EXPECT_EQ(chatManager->getMessagesCount(), 2);
  EXPECT_EQ(chatManager->getMessage("6001"), nullptr);
  chatManager->markAllConversationsAsRead(error, false);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(chatManager->getConversation("bob")->unreadMessagesCount(), 0);
  // A provider is kept (and deleted by the manager) but none is used.
  chatManager->setEncryptProvider(new XQEncryptProviderInterface());
  EXPECT_EQ(chatManager->getEncryptProvider(true), nullptr);
}

// ---- Translation and reports ----------------------------------------------------------------------

TEST_F(ConversationsTest, TranslationAndReportRoundTrip) {
  RecordingReporter reporter;
  ChatRestService service(&chat);
  service.setTranslation("fr", "salut");
  service.setTranslation("de", "hallo");
  service.addSupportedLanguage("fr", "French", "Francais");
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  auto message = chatManager->getMessage("5001");
  ASSERT_NE(message, nullptr);

  auto translated = chatManager->translateMessage(message, {"fr", "de"});
  EXPECT_EQ(translated->mErrorCode, 0);
  auto text = std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front());
  EXPECT_EQ(text->getTranslations(), (std::map<std::string, std::string>{{"de", "hallo"}, {"fr", "salut"}}));
  auto reread = std::dynamic_pointer_cast<XQTextMessageBody>(store->loadMessage("5001", false)->bodies().front());
  EXPECT_EQ(reread->getTranslations().at("fr"), "salut");
  EXPECT_EQ(reporter.steps("Rest_TranslateText"), (std::vector<std::string>{"1:200"}));

  std::vector<std::tuple<std::string, std::string, std::string>> languages{{"en", "English", "English"}};
  EXPECT_EQ(chatManager->fetchSupportLanguages(languages)->mErrorCode, 0);
  ASSERT_EQ(languages.size(), 2u);
  EXPECT_EQ(std::get<0>(languages[1]), "fr");

  XQError error;
  chatManager->reportMessage("5001", "spam", "unwanted", error);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto reports = service.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("msg":{"msgId":"5001","type":"txt","msg":"hi"})"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(R"("reportedUsername":"bob")"), std::string::npos);
  EXPECT_NE(reports[0].find(R"("targetType":"users")"), std::string::npos);
  EXPECT_NE(reports[0].find(R"("reportType":"spam")"), std::string::npos);
}

// Translations and language names are any text, zero bytes included: they arrive whole.
TEST_F(ConversationsTest, TranslationsAndLanguageNamesWithZeroBytesArriveWhole) {
  const std::string translation("sa\0lut", 6);
  const std::string name("Fr\0ench", 7);
  ChatRestService service(&chat);
  service.setTranslation("fr", translation);
  service.addSupportedLanguage("fr", name, name);
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  auto message = chatManager->getMessage("5001");
  ASSERT_NE(message, nullptr);

  EXPECT_EQ(chatManager->translateMessage(message, {"fr"})->mErrorCode, 0);
  auto text = std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front());
  EXPECT_EQ(text->getTranslations(), (std::map<std::string, std::string>{{"fr", translation}}));

  std::vector<std::tuple<std::string, std::string, std::string>> languages;
  EXPECT_EQ(chatManager->fetchSupportLanguages(languages)->mErrorCode, 0);
  EXPECT_EQ(languages, (std::vector<std::tuple<std::string, std::string, std::string>>{{"fr", name, name}}));
}

// A translation the store refuses to write is a failure: the message shows what its row holds, so
// the translation is not lost at the next start unnoticed; with room the same call writes it.
class FullDiskTranslationTest : public FullDiskChatManagerTest {};

TEST_F(FullDiskTranslationTest, ATranslationTheStoreRefusesIsAFailureAndIsNotShown) {
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.error();
  ChatRestService service(&chat);
  service.setTranslation("fr", "salut");
  overrideRest([&](const TestHttpRequest& request) { return service.answer(request); });
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  auto message = chatManager->getMessage("5001");
  ASSERT_NE(message, nullptr);
  auto text = std::dynamic_pointer_cast<XQTextMessageBody>(message->bodies().front());
  const auto rowHoldsTheTranslation = [&] {
    return scalar(*XQDatabasePeer::connection(*store), "SELECT msgbody FROM message WHERE msgid = '5001'")
               .find("salut") != std::string::npos;
  };

  ASSERT_NO_FATAL_FAILURE(fillDisk());
  auto answer = chatManager->translateMessage(message, {"fr"});
  EXPECT_EQ(answer->mErrorCode, XQError::DATABASE_ERROR);
  EXPECT_NE(answer->mDescription.find("the translation could not be stored: the local store refused the write"),
            std::string::npos)
      << answer->mDescription;
  EXPECT_TRUE(text->getTranslations().empty());
  EXPECT_TRUE(text->targetLanguages().empty());
  EXPECT_FALSE(rowHoldsTheTranslation());

  disk.free();
  EXPECT_EQ(chatManager->translateMessage(message, {"fr"})->mErrorCode, 0);
  EXPECT_EQ(text->getTranslations(), (std::map<std::string, std::string>{{"fr", "salut"}}));
  EXPECT_TRUE(rowHoldsTheTranslation());
}

TEST_F(ConversationsTest, ReportFailuresMapToTheirCodes) {
  std::atomic<int> status{403};
  std::atomic<int> requests{0};
  overrideRest([&](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/moderation/report/message") == std::string::npos) return std::nullopt;
    ++requests;
    return reply(status.load(), "{}");
  });
  login();
  chat.deliver("alice", fromPeer("bob", 5001, "hi")->pb());
  ASSERT_TRUE(heard("received 5001"));
  const std::pair<int, int> cases[] = {{403, 505}, {404, 103}, {429, 4}, {400, 205}};
  for (const auto& [answer, code] : cases) {
    status = answer;
    XQError error;
    chatManager->reportMessage("5001", "spam", "r", error);
    EXPECT_EQ(error.mErrorCode, code) << answer;
  }
  XQError unknown;
  chatManager->reportMessage("404404", "spam", "r", unknown);
  EXPECT_EQ(unknown.mErrorCode, 500);
  EXPECT_EQ(unknown.mDescription, "message id is invalid");
}

// A translation or read count of alice's answered only after alice logged out and bob logged in:
// 205, and bob's message of the same id keeps its conversation, sender and count.
TEST_F(ConversationsTest, AnAnswerAfterTheLoginEndedLeavesTheNextUsersMessageAlone) {
  overrideRest([](const TestHttpRequest& request) -> std::optional<TestHttpReply> {
    if (request.uri.find("/translate") != std::string::npos) {
      TestHttpReply held = reply(200, R"([{"translations":[{"text":"salut","to":"fr"}]}])");
      held.holdUntil = "translation";
      return held;
    }
    if (request.uri.find("/acks/") != std::string::npos) {
      TestHttpReply held = reply(200, R"({"data":{"total":7,"next_key":"","userlist":[]}})");
      held.holdUntil = "read count";
      return held;
    }
    return std::nullopt;
  });
  const std::vector<std::pair<const char*, std::function<int(XQChatManager&, const std::shared_ptr<XQMessage>&)>>>
      cases = {
          {"translation",
           [](XQChatManager& m, const std::shared_ptr<XQMessage>& own) { return m.translateMessage(own, {"fr"})->mErrorCode; }},
          {"read count",
           [](XQChatManager& m, const std::shared_ptr<XQMessage>&) {
             XQError error;
             int total = 0;
             m.fetchGroupReadAcks("5001", "g1", error, 10, &total, "");
             return error.mErrorCode;
           }},
      };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    login();
    chat.deliver("alice", fromPeer("carol", 5001, "hi")->pb());
    ASSERT_TRUE(heard("received 5001"));
    const auto own = chatManager->getMessage("5001");
    ASSERT_NE(own, nullptr);
    int code = -1;
    std::thread caller([&, call = call] { code = call(*chatManager, own); });
    ASSERT_TRUE(rest.waitForHeld(name, 1, 10s));
    // The host's logout and bob's login with his own store; dave writes to bob with the same id.
    chatManager->onDestroy();
    session->logout();
    store->close();
    ASSERT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
    ASSERT_TRUE(store->open("bob", kUuid, false));
    chatManager->onInit();
    {
      std::vector<std::unique_ptr<protocol::Message>> items;
      auto body = std::make_unique<protocol::MessageBody>(protocol::MessageBody::CHAT, protocol::JID("dave"),
                                                          protocol::JID("bob"), textContent("to bob"));
      items.push_back(std::make_unique<protocol::Message>(protocol::JID("bob", "org#app", "tenvik.chat", ""),
                                                          std::move(body), 5001));
      items.back()->setFrom(protocol::JID("dave", "org#app", "tenvik.chat", ""));
      items.back()->setTimestamp(1'700'000'005'001);
      std::vector<protocol::Message*> pointers{items.back().get()};
      chatManager->handleMessageList(pointers, false, "");
      drain(*session->callbackThread());
    }
    ASSERT_TRUE(store->isMessageAlreadyExist("5001", false));
    rest.release(name);
    caller.join();
    EXPECT_EQ(code, 205);
    const auto stored = store->loadMessage("5001", false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->conversationId(), "dave");
    EXPECT_EQ(stored->from(), "dave");
    EXPECT_EQ(stored->groupAckCount(), 0);
    const auto cached = chatManager->getMessage("5001");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->groupAckCount(), 0);
    EXPECT_EQ(cached->from(), "dave");
    // Back to alice (a fresh store) for the next case.
    chatManager->onDestroy();
    session->logout();
    store->close();
    ASSERT_TRUE(store->open("alice", kUuid, false));
    chatManager->onInit();
  }
}

}  // namespace
}  // namespace tenvik::test
