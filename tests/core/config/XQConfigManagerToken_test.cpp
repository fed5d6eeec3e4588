// The configuration manager's REST calls against loopback REST hosts (priority 1 and a backup of
// priority 2): the token with its reuse window, its store and its error mapping, the token's
// expiry, the encryption information, the logged-in devices and their forced logout.
#include "src/config/XQConfigManager.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <functional>
#include <thread>

#include "foundation/XQRequestReport.h"
#include "src/config/XQDNSManager.h"
#include "src/store/XQDatabase.h"
#include "tests/core/report/ReportFakes.h"
#include "tests/core/report/XQRequestReportPeer.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/TestHttpServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// The instant at which the fixture's clock stands; token ages are written as offsets from it.
constexpr int64_t kNow = 1'700'000'000'000;

// Gives each test a configuration manager with a clock it can move, a user "u" with a password,
// and two loopback hosts whose answers it scripts. Tests set a token through the peer when they
// need one cached.
class RestCallTest : public ConfigTest {
 protected:
  void SetUp() override {
    makeManager(makeOptions());
    // The ports are known here because both servers are members and are constructed before SetUp
    // runs.
    applyConfig(R"({"plexo-im": {}, "rest": {"hosts": [
        {"ip": "127.0.0.1", "port": ")" + std::to_string(primary.port()) + R"(", "protocol": "http", "priority": "1"},
        {"ip": "127.0.0.1", "port": ")" + std::to_string(backup.port()) + R"(", "protocol": "http", "priority": "2"}]}})");
    // The clock reads the member each time it is asked, so a test moves time by changing now.
    XQConfigManagerPeer::setClock(*manager, [this] { return now; });
    XQConfigManager::RestTimeouts timeouts;
    timeouts.token = timeouts.encryptionInfo = timeouts.tokenExpiry = timeouts.devices = 5;
    manager->setRestTimeouts(timeouts);
    // The user and password are written straight into the login information, without a setLogin
    // call, and no token is set with them.
    manager->loginInfo().loginUser() = "u";
    manager->loginInfo().loginPassword() = "pw";
    // Until a test scripts a host, that host answers 500, so a request that goes to the wrong host
    // fails and does not pass by accident.
    primary.setReply(reply(500));
    backup.setReply(reply(500));
  }
  // Answers "/org/app/token" with a fresh token |token| and every other path with |other|.
  static std::function<TestHttpReply(const TestHttpRequest&)> tokenThen(const std::string& token,
                                                                        std::function<TestHttpReply()> other) {
    // The token and the other answer are captured by value, because the returned function is used
    // after this call's parameters are gone.
    return [token, other](const TestHttpRequest& request) {
      if (request.uri == "/org/app/token") return reply(200, R"({"access_token": ")" + token + R"("})");
      return other();
    };
  }
  // Turns a report's events into short texts that can be compared as a list, in the form
  // name#sub-request:description. A first token request that met a 503 reads
  // "User_fetchToken#1:Server is unreachable".
  static std::vector<std::string> names(XQRequestReport& report) {
    std::vector<std::string> out;
    for (const auto& event : XQRequestReportPeer::events(report)) {
      out.push_back(event.requestName + "#" + std::to_string(event.subRequestId) + ":" + event.codeDesc);
    }
    return out;
  }

  int64_t now = kNow;
  TestHttpServer primary;
  TestHttpServer backup;
};

struct AgeCase {
  int64_t ageMs;
  bool reused;
};

class TokenAgeTest : public RestCallTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(TokenAgeTest, CachedTokenIsReusedUntilTheLimit) {
  // The clock stands at kNow, so setting the token's time to kNow minus the age gives it exactly
  // that age.
  XQConfigManagerPeer::setToken(*manager, "cached", kNow - GetParam().ageMs);
  primary.setReply(reply(200, R"({"access_token": "fresh"})"));
  std::string token;
  EXPECT_EQ(manager->token(token, false, nullptr)->mErrorCode, 0);
  // On reuse nothing is sent and the cached text comes back; otherwise one request fetches
  // "fresh", which restToken then returns as well.
  EXPECT_EQ(token, GetParam().reused ? "cached" : "fresh");
  EXPECT_EQ(primary.requests().size(), GetParam().reused ? 0u : 1u);
  EXPECT_EQ(manager->restToken(), GetParam().reused ? "Bearer cached" : "Bearer fresh");
}

// The limit itself still counts as reusable. One millisecond more makes the token stale.
INSTANTIATE_TEST_SUITE_P(Ages, TokenAgeTest,
                         ::testing::Values(AgeCase{XQConfigManager::kTokenReuseMs, true},
                                           AgeCase{XQConfigManager::kTokenReuseMs + 1, false}));

// With no token in memory, the lookup reads the user's stored row before it asks the server. The
// token keeps the time at which it was saved, an hour ago here, so loading it does not make it
// look new.
TEST_F(RestCallTest, FirstTokenLookupTakesTheStoredToken) {
  store->rows["u"] = {"stored", kNow - 3600000};
  EXPECT_EQ(manager->token(false, nullptr), "stored");
  EXPECT_EQ(XQConfigManagerPeer::tokenTime(*manager), kNow - 3600000);
  EXPECT_TRUE(primary.requests().empty());
}

TEST_F(RestCallTest, TokenRequestSendsTheCredentialsAndStoresTheToken) {
  primary.setReply(reply(200, R"({"access_token": "T1"})"));
  EXPECT_EQ(manager->fetchToken("u", "pw", nullptr), 0);
  const auto requests = primary.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/org/app/token");
  // The body is compared as whole text, so the order of the keys is part of what is checked.
  EXPECT_EQ(requests[0].body, R"({"grant_type":"password","password":"pw","username":"u"})");
  EXPECT_EQ(manager->loginInfo().loginToken(), "T1");
  EXPECT_EQ(XQConfigManagerPeer::tokenTime(*manager), kNow);
  // The fetched token goes to both places: the login information for the next call, and the user's
  // stored row with the same time stamp.
  EXPECT_EQ(store->rows["u"].token, "T1");
  EXPECT_EQ(store->rows["u"].savedTimeMs, kNow);
}

TEST_F(RestCallTest, ServerErrorSendsTheTokenRequestToTheBackupHost) {
  primary.setReply(reply(503));
  backup.setReply(reply(200, R"({"access_token": "T2"})"));
  // The report gets one event per attempt, numbered from 1, so both the failed request to the
  // primary host and the good one to the backup can be read from it.
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_TOKEN);
  std::string token;
  EXPECT_EQ(manager->fetchTokenForUser("u", "pw", token, report), 0);
  EXPECT_EQ(token, "T2");
  EXPECT_EQ(names(*report), (std::vector<std::string>{"User_fetchToken#1:Server is unreachable",
                                                      "User_fetchToken#2:No error"}));
  EXPECT_EQ(backup.requests().at(0).uri, "/org/app/token");
}

// One server answer and what must follow from it: the error code, the number of requests over both
// hosts, and the number of events in the report.
struct TokenFailure {
  const char* name;
  TestHttpReply answer;
  int code;
  size_t requests;
  size_t events;
};

class TokenFailureTest : public RestCallTest, public ::testing::WithParamInterface<TokenFailure> {};

TEST_P(TokenFailureTest, MapsTheAnswerAndKeepsTheCachedToken) {
  // The cached token carries the odd time 5, so a failure that merely stamped it anew would be
  // noticed as well as one that replaced it.
  XQConfigManagerPeer::setToken(*manager, "kept", 5);
  // Both hosts give the same answer. The total of requests then tells whether the failure was
  // final at the first host or was tried again at the second.
  primary.setReply(GetParam().answer);
  backup.setReply(GetParam().answer);
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_TOKEN);
  EXPECT_EQ(manager->fetchToken("u", "pw", report), GetParam().code);
  EXPECT_EQ(primary.requests().size() + backup.requests().size(), GetParam().requests);
  EXPECT_EQ(XQRequestReportPeer::eventCount(*report), GetParam().events);
  EXPECT_EQ(manager->loginInfo().loginToken(), "kept");
  EXPECT_EQ(XQConfigManagerPeer::tokenTime(*manager), 5);
  EXPECT_TRUE(store->rows.empty());
}

// Only the 503 is worth a second host, hence two requests and two events. The 400 answers are told
// apart by their error text, 305 against 202, and a 200 without a usable token gives 303.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenFailureTest,
    ::testing::Values(TokenFailure{"UnknownUser", reply(404), 204, 1, 1},
                      TokenFailure{"NotActivated", reply(400, R"({"error": "user not activated"})"), 305, 1, 1},
                      TokenFailure{"WrongPassword", reply(400, R"({"error": "invalid_grant"})"), 202, 1, 1},
                      TokenFailure{"NoToken", reply(200, R"({"token": 1})"), 303, 1, 1},
                      TokenFailure{"NotJson", reply(200, "<html>"), 303, 1, 1},
                      // Escapes that decode to a lone surrogate: no text the host could be handed.
                      TokenFailure{"TokenNotUtf8", reply(200, R"({"access_token": "t\udc00k"})"), 303, 1, 1},
                      // A zero byte would end the token in a request's header line.
                      TokenFailure{"TokenWithAZeroByte", reply(200, R"({"access_token": "tok\u0000tail"})"), 303, 1,
                                   1},
                      TokenFailure{"ServerErrors", reply(503), 300, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Each missing condition ends the call with its own code before anything is sent, which the empty
// request list at the end confirms.
TEST_F(RestCallTest, TokenRequestNeedsCredentialsAServiceAndAUrl) {
  EXPECT_EQ(manager->fetchToken("", "pw", nullptr), 101);
  EXPECT_EQ(manager->fetchToken("u", "", nullptr), 101);
  // Both configured hosts are plain http, so with HTTPS required there is no URL left to use and
  // the call answers 308.
  options->usingHttpsOnly = true;
  EXPECT_EQ(manager->fetchToken("u", "pw", nullptr), 308);
  // Taken back first, so that the next code can only come from the serving configuration.
  options->usingHttpsOnly = false;
  dns().setServingConfig({2, 180, 180});
  EXPECT_EQ(manager->fetchToken("u", "pw", nullptr), 305);
  EXPECT_TRUE(primary.requests().empty());
}

TEST_F(RestCallTest, TokensTheSessionReceivesAreStampedAndStored) {
  manager->saveToken("S1");
  EXPECT_EQ(manager->loginInfo().loginToken(), "S1");
  EXPECT_EQ(store->rows["u"].token, "S1");
  // The clock moves on between saving the token and the login's success. The second call stamps
  // the same token with the later time, in memory and in the store, so its age counts from the
  // login.
  now += 10;
  manager->loginSuccessSaveToken();
  EXPECT_EQ(XQConfigManagerPeer::tokenTime(*manager), kNow + 10);
  EXPECT_EQ(store->rows["u"].savedTimeMs, kNow + 10);
}

TEST_F(RestCallTest, RefusedRequestGetsItsAuthorizationLineReplaced) {
  XQConfigManagerPeer::setToken(*manager, "old", kNow);
  primary.setReply(reply(200, R"({"access_token": "new"})"));
  // Two calls that must change nothing: one with no header lines at all, and one with lines but no
  // report. Neither may send a token request.
  XQVector<std::string> none;
  manager->resetRestToken(none, std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_TOKEN));
  XQVector<std::string> headers{"Authorization:Bearer old", "X:1"};
  manager->resetRestToken(headers, nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(headers.copy(), (std::vector<std::string>{"Authorization:Bearer old", "X:1"}));
  EXPECT_TRUE(primary.requests().empty());

  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_TOKEN);
  // With lines and a report the token is fetched anew, although "old" has age zero: the server has
  // refused it, so its age says nothing. The old line is removed and the new one is added at the
  // end, which is why "X:1" moves to the front.
  manager->resetRestToken(headers, report);
  EXPECT_EQ(headers.copy(), (std::vector<std::string>{"X:1", "Authorization:Bearer new"}));
  EXPECT_EQ(names(*report), std::vector<std::string>{"User_fetchToken#1:No error"});
}

// The token passed in is used for the request, while the user in the path comes from the login
// information.
TEST_F(RestCallTest, TokenExpiryIsAskedWithTheGivenToken) {
  primary.setReply(reply(200, R"({"expire_timestamp": 1800000000000})"));
  int64_t expiry = 0;
  XQError error;
  manager->getTokenExpireTs("tok", expiry, error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(expiry, 1800000000000);
  const auto requests = primary.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].uri, "/org/app/sdk/users/u/token/expires");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer tok");

  primary.setReply(reply(401));
  manager->getTokenExpireTs("tok", expiry, error);
  EXPECT_EQ(error.mErrorCode, 104);
  // An empty token gives the same 104 as the server's 401, but without a request. A missing user
  // gives 101, also without one, so the final count of two stands for the 200 and the 401.
  manager->getTokenExpireTs("", expiry, error);
  EXPECT_EQ(error.mErrorCode, 104);
  manager->loginInfo().loginUser().clear();
  manager->getTokenExpireTs("tok", expiry, error);
  EXPECT_EQ(error.mErrorCode, 101);
  EXPECT_EQ(primary.requests().size(), 2u);
}

TEST_F(RestCallTest, EncryptionInformationIsTakenAndStored) {
  XQConfigManagerPeer::setToken(*manager, "tok", kNow);
  primary.setReply(reply(200, R"({"data": {"public_key": "PK", "app_security_enabled": true}})"));
  std::string key;
  // Starts at -1, so the 1 checked below must have been written from the answer's
  // app_security_enabled.
  int type = -1;
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_FETCH_TOKEN);
  EXPECT_EQ(manager->fetchEncryptionInfo(key, type, report), 0);
  EXPECT_EQ(key, "PK");
  EXPECT_EQ(type, 1);
  EXPECT_EQ(store->publicKey, std::optional<std::string>("PK"));
  EXPECT_EQ(primary.requests().at(0).uri, "/org/app/security");
  EXPECT_EQ(primary.requests().at(0).header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(XQRequestReportPeer::eventCount(*report), 1u);
  std::string stored;
  int storedType = 0;
  // The fetched information stays with the manager and can be read back through this call.
  EXPECT_TRUE(manager->encryptionInfo(stored, storedType));
  EXPECT_EQ(stored, "PK");

  // The backup already answers 500 from SetUp, so now both hosts fail and the call ends with 303.
  primary.setReply(reply(500));
  EXPECT_EQ(manager->fetchEncryptionInfo(key, type, nullptr), 303);
}

TEST_F(RestCallTest, RefusedLoginTokenIsReplacedForTheSecondDeviceListAttempt) {
  XQConfigManagerPeer::setToken(*manager, "stale", kNow);
  // Counts the device list requests only; tokenThen answers the token request before this function
  // is reached. The first list request is refused and the second gets the data.
  std::atomic<int> listRequests{0};
  primary.setResponder(tokenThen("fresh", [&] {
    return ++listRequests == 1
               ? reply(401)
               : reply(200, R"({"data": [{"res": "r1", "device_uuid": "d1", "device_name": "n1"}, 3, {"res": "r2"}]})");
  }));
  // Starts with an error set, so the 0 below shows that the call cleared it.
  XQError error(7);
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::USER_LOGGEDIN_OTHER_PLATFORM);
  const auto devices = manager->getLoggedInDevicesFromServer("u", "pw", error, report);
  EXPECT_EQ(error.mErrorCode, 0);
  // The data array has three entries, but the number 3 is not an object and is passed over. The
  // entry with only a "res" still makes a device.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->resource, "r1");
  EXPECT_EQ(devices[0]->deviceUUID, "d1");
  EXPECT_EQ(devices[0]->deviceName, "n1");
  EXPECT_EQ(devices[1]->resource, "r2");
  const auto requests = primary.requests();
  // The sequence is list with "stale", token request, list with "fresh". The middle one is not
  // looked at here but appears in the report between the two list attempts.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].uri, "/org/app/users/u/resources");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer stale");
  EXPECT_EQ(requests[2].header("Authorization").value_or(""), "Bearer fresh");
  EXPECT_EQ(names(*report), (std::vector<std::string>{"User_LogginedDevices#1:", "User_fetchToken#1:No error",
                                                      "User_LogginedDevices#2:"}));
  EXPECT_EQ(manager->loginInfo().loginToken(), "fresh");
}

TEST_F(RestCallTest, DeviceListFailingOnBothHostsReportsTheSecondFailure) {
  // The primary host is unavailable, the backup refuses the reused login token: both attempts
  // failed, so the call answers an error, not an empty success.
  XQConfigManagerPeer::setToken(*manager, "stale", kNow);
  primary.setReply(reply(503));
  // The refusal comes on the second attempt. One request at each host means that no token was
  // fetched and no third attempt was made, even though a 401 on the first attempt would have led
  // to a renewal.
  backup.setReply(reply(401));
  XQError error;
  const auto devices = manager->getLoggedInDevicesFromServer("u", "pw", error, nullptr);
  EXPECT_EQ(error.mErrorCode, XQError::SERVER_UNKNOWN_ERROR);
  EXPECT_TRUE(devices.empty());
  ASSERT_EQ(primary.requests().size(), 1u);
  ASSERT_EQ(backup.requests().size(), 1u);
  EXPECT_EQ(backup.requests()[0].header("Authorization").value_or(""), "Bearer stale");
}

// The device list of a user who is not the logged-in one needs a token of that user's, fetched
// with the password given. It serves the list request and is then dropped: the login keeps "mine"
// and nothing is saved.
TEST_F(RestCallTest, TokenOfAnotherUserServesOnlyThatCall) {
  XQConfigManagerPeer::setToken(*manager, "mine", kNow);
  primary.setResponder(tokenThen("theirs", [] { return reply(200, R"({"data": []})"); }));
  XQError error;
  manager->getLoggedInDevicesFromServer("other", "pw2", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto requests = primary.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("username":"other")"), std::string::npos);
  EXPECT_EQ(requests[1].header("Authorization").value_or(""), "Bearer theirs");
  EXPECT_EQ(manager->loginInfo().loginToken(), "mine");
  EXPECT_TRUE(store->savedUsers.empty());
}

// A token supplied by the caller is not renewed on a 401; the call goes on to the backup host with
// its second attempt. There the data is an object where a list is needed, which gives 303.
TEST_F(RestCallTest, DeviceListWithTheCallersTokenFailsOverToTheBackupHost) {
  primary.setReply(reply(401));
  backup.setReply(reply(200, R"({"data": {}})"));
  XQError error;
  const auto devices = manager->getLoggedInDevicesFromServerWithToken("u", "given", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(primary.requests().at(0).header("Authorization").value_or(""), "Bearer given");
  EXPECT_EQ(backup.requests().at(0).uri, "/org/app/users/u/resources");
}

// A call that reads the login while another thread is changing it waits for the change: it
// names the user and tells its own login from another as the change leaves them, never from a
// name set halfway.
struct LoginReader {
  const char* name;
  std::function<void(XQConfigManager&)> call;
  const char* uri;            // its one request
  const char* authorization;  // that request's
};
// GoogleTest finds this by argument type and prints the case by name. Without it the parameter
// would be printed as raw bytes.
void PrintTo(const LoginReader& c, std::ostream* os) { *os << c.name; }

class LoginChangeReaderTest : public RestCallTest, public ::testing::WithParamInterface<LoginReader> {};

TEST_P(LoginChangeReaderTest, ReadsTheLoginAsTheChangeLeavesIt) {
  XQConfigManagerPeer::setToken(*manager, "CACHED", kNow);
  primary.setResponder([](const TestHttpRequest& request) {
    if (request.uri == "/org/app/users/u/resources") return reply(200, R"({"data": []})");
    return reply(200, R"({"expire_timestamp": 1800000000000})");
  });
  // Declared outside the block, so the thread can be joined after the login has been let go.
  // Joining inside would wait for a call that itself waits for the login.
  std::thread call;
  {
    auto changing = XQConfigManagerPeer::holdLogin(*manager);
    // A name that must never appear in a request. A call that did not wait would put it in its
    // path, or would take "u" for somebody else.
    manager->loginInfo().loginUser() = "halfway";
    call = std::thread([&] { GetParam().call(*manager); });
    // Time for the call to read the login, were it not to wait.
    primary.waitForRequests(1, 500ms);
    // The name is put right before the block ends and the hold is dropped, so the waiting call can
    // only see "u".
    manager->loginInfo().loginUser() = "u";
  }
  call.join();
  const auto requests = primary.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, GetParam().uri);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), GetParam().authorization);
}

// The expiry call shows which user was read, through its path. The device list shows the
// comparison with the own login: only if "u" is recognized as the logged-in user does it use
// CACHED without a token request.
INSTANTIATE_TEST_SUITE_P(
    Readers, LoginChangeReaderTest,
    ::testing::Values(LoginReader{"TokenExpiry",
                                  [](XQConfigManager& manager) {
                                    int64_t expiry = 0;
                                    XQError error;
                                    manager.getTokenExpireTs("tok", expiry, error);
                                    EXPECT_EQ(error.mErrorCode, 0);
                                  },
                                  "/org/app/sdk/users/u/token/expires", "Bearer tok"},
                      LoginReader{"OwnDeviceList",
                                  [](XQConfigManager& manager) {
                                    XQError error;
                                    manager.getLoggedInDevicesFromServer("u", "pw", error, nullptr);
                                    EXPECT_EQ(error.mErrorCode, 0);
                                  },
                                  "/org/app/users/u/resources", "Bearer CACHED"}),
    [](const auto& info) { return std::string(info.param.name); });

// A token asked for the logged-in user whose answer comes after that user logged out and another
// logged in does not become the next user's cached token: the manager's REST calls (a stale token
// renewed), the device list (a refused token replaced) and the host's own token request alike.
struct EndedLoginFetch {
  const char* name;
  std::function<void(XQConfigManager&)> call;  // runs until the token answer comes
};
// Prints the case by its name in test output.
void PrintTo(const EndedLoginFetch& c, std::ostream* os) { *os << c.name; }

class EndedLoginTokenTest : public RestCallTest, public ::testing::WithParamInterface<EndedLoginFetch> {};

// Holds the token answer back at the server, changes the login from "u" to "b" meanwhile, then
// lets the answer go. The late token must not take the place of b's.
TEST_P(EndedLoginTokenTest, TokenOfAnEndedLoginIsNotCachedForTheNext) {
  XQConfigManager::RestTimeouts timeouts;
  // Longer than the 20 seconds allowed for the token request to arrive, so the held request does
  // not time out while the test is still waiting to change the login.
  timeouts.token = timeouts.encryptionInfo = timeouts.tokenExpiry = timeouts.devices = 30;
  manager->setRestTimeouts(timeouts);
  primary.setResponder([](const TestHttpRequest& request) {
    // Everything but the token request is refused, which is what drives the device list case to
    // ask for a new token.
    if (request.uri != "/org/app/token") return reply(401);
    TestHttpReply answer = reply(200, R"({"access_token": "TOKEN_OF_U"})");
    answer.holdUntil = "token";
    return answer;
  });
  std::thread call([&] { GetParam().call(*manager); });
  // The result is kept and checked only after the join. A failing assertion here would leave the
  // test with the thread still running, and destroying a joinable std::thread ends the process.
  const bool held = primary.waitForHeld("token", 1, 20s);
  manager->clearLoginInfo();
  // With true the second argument is taken as a token, not a password, so b has a token of its own
  // at once and needs no request.
  manager->setLogin("b", "TOKEN_OF_B", true);
  manager->loginSuccessSaveToken();
  primary.release("token");
  call.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(manager->loginInfo().loginUser(), "b");
  EXPECT_EQ(manager->restToken(false, nullptr), "Bearer TOKEN_OF_B");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EndedLoginTokenTest,
    ::testing::Values(EndedLoginFetch{"RestCall",
                                      [](XQConfigManager& manager) {
                                        std::string token;
                                        manager.token(token, false, nullptr);
                                      }},
                      EndedLoginFetch{"DeviceList",
                                      [](XQConfigManager& manager) {
                                        // The token is stamped with the current time, so the
                                        // device list uses it without asking. The 401 then makes
                                        // the call fetch its replacement, and that is the answer
                                        // being held.
                                        XQConfigManagerPeer::setToken(manager, "stale", kNow);
                                        XQError error;
                                        manager.getLoggedInDevicesFromServer("u", "pw", error, nullptr);
                                      }},
                      EndedLoginFetch{"HostsRequest",
                                      [](XQConfigManager& manager) {
                                        std::string token;
                                        // The host's request reports that the login is gone and
                                        // hands back no token, although the server granted one.
                                        EXPECT_EQ(manager.fetchTokenForHost("u", "pw", token),
                                                  XQError::USER_NOT_LOGIN);
                                        EXPECT_EQ(token, "");
                                      }},
                      EndedLoginFetch{"HostsRequestWhileLoggedOut",
                                      [](XQConfigManager& manager) {
                                        // Here nobody is logged in when the request starts. The
                                        // login of "b" that follows is still a change, so the
                                        // answer is refused in the same way.
                                        manager.clearLoginInfo();
                                        std::string token;
                                        EXPECT_EQ(manager.fetchTokenForHost("u", "pw", token),
                                                  XQError::USER_NOT_LOGIN);
                                        EXPECT_EQ(token, "");
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A token the host fetched while nobody was logged in, then a login with a password that fetches
// no token of its own (an automatic login): only a login of the same user takes it over.
struct HostTokenCase {
  const char* name;
  const char* loginUser;
  const char* storedToken;  // the login user's token in the store, "" for none
  const char* bearer;       // what the login's REST calls carry
  size_t tokenRequests;     // the host's and the login's
};
// Prints the case by its name in test output.
void PrintTo(const HostTokenCase& c, std::ostream* os) { *os << c.name; }

class HostTokenThenLoginTest : public RestCallTest, public ::testing::WithParamInterface<HostTokenCase> {};

TEST_P(HostTokenThenLoginTest, OnlyTheSameUsersLoginTakesTheHostsToken) {
  primary.setResponder([](const TestHttpRequest& request) {
    if (request.uri != "/org/app/token") return reply(401);
    // The answer depends on the user named in the request body, so the token's text tells for whom
    // it was asked.
    const bool bob = request.body.find(R"("username":"bob")") != std::string::npos;
    return reply(200, bob ? R"({"access_token": "TOKEN_OF_BOB"})" : R"({"access_token": "TOKEN_OF_ALICE"})");
  });
  // The fixture starts with "u" logged in, and the host's token has to be fetched while nobody is.
  manager->clearLoginInfo();
  std::string token;
  ASSERT_EQ(manager->fetchTokenForHost("bob", "pwb", token), 0);
  EXPECT_EQ(token, "TOKEN_OF_BOB");
  // An empty string means no stored row, tested by its first character. A stored token is one
  // second old, recent enough to be used without a request.
  if (*GetParam().storedToken) store->rows[GetParam().loginUser] = {GetParam().storedToken, kNow - 1000};
  manager->setLogin(GetParam().loginUser, "pw", false);
  EXPECT_EQ(manager->restToken(false, nullptr), GetParam().bearer);
  // Another user without a stored token needs a request besides the host's, which makes two. With
  // a stored token, or as the same user, the login adds none.
  EXPECT_EQ(primary.requests().size(), GetParam().tokenRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, HostTokenThenLoginTest,
    ::testing::Values(HostTokenCase{"AnotherUser", "alice", "", "Bearer TOKEN_OF_ALICE", 2},
                      HostTokenCase{"AnotherUserWithAStoredToken", "alice", "STORED_OF_ALICE",
                                    "Bearer STORED_OF_ALICE", 1},
                      HostTokenCase{"TheSameUser", "bob", "", "Bearer TOKEN_OF_BOB", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The service check's token step asks for the token of the user it checks; a host that logs
// another user in with a password while that request runs keeps its own user's token: the
// checked user's is neither cached for it nor written to its store.
TEST_F(RestCallTest, TokenOfAnotherUserAnsweredAfterALoginIsNotKeptForIt) {
  // The answer for "u" is held while bob logs in, so the timeouts exceed the 20 seconds that the
  // test may wait for the request.
  XQConfigManager::RestTimeouts timeouts;
  timeouts.token = timeouts.encryptionInfo = timeouts.tokenExpiry = timeouts.devices = 30;
  manager->setRestTimeouts(timeouts);
  primary.setResponder([](const TestHttpRequest& request) {
    if (request.uri != "/org/app/token") return reply(401);
    // Bob's request is answered at once and only the one for "u" is held, so his login can get its
    // token whatever became of the other.
    if (request.body.find(R"("username":"bob")") != std::string::npos) {
      return reply(200, R"({"access_token": "TOKEN_OF_BOB"})");
    }
    TestHttpReply answer = reply(200, R"({"access_token": "TOKEN_OF_U"})");
    answer.holdUntil = "token";
    return answer;
  });
  manager->clearLoginInfo();
  // The call still answers 0: the token was granted, and only keeping it is refused because
  // another login has begun.
  std::thread check([&] { EXPECT_EQ(manager->fetchToken("u", "pw", nullptr), 0); });
  const bool held = primary.waitForHeld("token", 1, 20s);
  // A login with a password brings no token along, so a wrongly kept TOKEN_OF_U would be picked up
  // by restToken below.
  manager->setLogin("bob", "pwb", false);
  primary.release("token");
  check.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(manager->restToken(false, nullptr), "Bearer TOKEN_OF_BOB");
  // The store's lists are shared with the threads that save tokens, so they are read under its
  // mutex.
  std::lock_guard<std::mutex> guard(store->mutex);
  // One entry, made when restToken fetched bob's token. A save for "u" would have added another.
  EXPECT_EQ(store->savedUsers, std::vector<std::string>{"bob"});
}

// A token the host asks for while nobody is logged in, answered once the next login has opened
// its user's store but before it sets its login, stays out of that user's row (the store writes
// the row of the user it is open for): that login's REST calls carry its own token.
TEST_F(RestCallTest, HostsTokenAnsweredAsTheNextLoginOpensItsStoreStaysOutOfIt) {
  primary.setResponder([](const TestHttpRequest& request) {
    if (request.uri != "/org/app/token") return reply(401);
    const bool bob = request.body.find(R"("username":"bob")") != std::string::npos;
    return reply(200, bob ? R"({"access_token": "TOKEN_OF_BOB"})" : R"({"access_token": "TOKEN_OF_CAROL"})");
  });
  // A real database takes the place of the fake store, because the rule under test depends on
  // which user the database is open for.
  auto profiles = std::make_shared<XQDatabase>(std::make_shared<XQPathUtil>(workFolder(), "", ""));
  profiles->setConfigManager(manager);
  manager->clearLoginInfo();
  // The state in the middle of a login: carol's store is open and handed to the manager, but
  // setLogin has not been called yet. The host's token for bob arrives in just this gap.
  ASSERT_TRUE(profiles->open("carol", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  manager->setDatabase(profiles);
  std::string token;
  ASSERT_EQ(manager->fetchTokenForHost("bob", "pwb", token), 0);
  EXPECT_EQ(token, "TOKEN_OF_BOB");
  manager->setLogin("carol", "pwc", false);
  // Had bob's token been written to carol's row, her login would load it here as her own stored
  // token.
  EXPECT_EQ(manager->restToken(false, nullptr), "Bearer TOKEN_OF_CAROL");
  // The manager gives up the database before it is closed, so it holds no closed store during the
  // rest of the teardown.
  manager->setDatabase(nullptr);
  profiles->close();
  profiles->setConfigManager(nullptr);
}

// Runs |onOperation| when the first closed operation is reported.
class HookedReportService final : public IXQReportService {
 public:
  void sendReportItem(const XQDataReportInterface::XQSysProperty&) override {}
  void sendReportItem(const XQRequestReport::Operation&) override {
    // The flag is set before the function runs, so an operation reported because of the function
    // itself, or a later one, does not run it again.
    if (!ran.exchange(true)) onOperation();
  }
  std::function<void()> onOperation;
  std::atomic<bool> ran{false};
};

TEST_F(RestCallTest, CallGetsTheTokenItFetchedNotTheNextLogins) {
  // The fetch closes its own report after the token is kept; a logout and the next login that
  // land there must not hand the next user's token to the call that fetched.
  primary.setReply(reply(200, R"({"access_token": "TOKEN_OF_U"})"));
  auto service = std::make_shared<HookedReportService>();
  auto config = std::make_shared<FakeReportConfig>();
  // Runs within the token call, after the token was kept and before the call returns. The login
  // then belongs to "b", and reading the token back from it would give TOKEN_OF_B.
  service->onOperation = [this] {
    manager->clearLoginInfo();
    manager->setLogin("b", "TOKEN_OF_B", true);
  };
  // The data report is one object for the whole process. It is reset before use, and again right
  // after the call so that later tests do not report to this service, whose function refers to
  // this fixture.
  XQDataReportPeer::reset(*XQDataReport::get_instance());
  XQDataReport::get_instance()->setConfigManage(config, service);
  std::string token;
  const int code = manager->token(token, true, nullptr)->mErrorCode;
  XQDataReportPeer::reset(*XQDataReport::get_instance());
  // Without this check the test would also pass if the login had never changed.
  ASSERT_TRUE(service->ran);
  EXPECT_EQ(code, 0);
  // The caller gets the token that its own request fetched, while the login information already
  // holds the next user's.
  EXPECT_EQ(token, "TOKEN_OF_U");
  EXPECT_EQ(manager->loginInfo().loginToken(), "TOKEN_OF_B");
}

struct KickCase {
  const char* name;
  std::vector<TestHttpReply> answers;  // in order, over both hosts
  int code;
};

class KickDeviceTest : public RestCallTest, public ::testing::WithParamInterface<KickCase> {};

TEST_P(KickDeviceTest, SucceedsOnlyWithATrueResult) {
  // One counter for both hosts, so the answers are given in the order the requests come, whichever
  // host gets them. A request beyond the list makes at() throw.
  std::atomic<size_t> next{0};
  const auto answer = [&](const TestHttpRequest&) { return GetParam().answers.at(next++); };
  primary.setResponder(answer);
  backup.setResponder(answer);
  XQError error;
  manager->kickDeviceWithToken("u", "tok", "res1", error);
  EXPECT_EQ(error.mErrorCode, GetParam().code);
  // All the listed answers were used, so the call stopped neither early nor late: one request for
  // a final answer, two when the first was a 503.
  EXPECT_EQ(next, GetParam().answers.size());
  for (const auto& request : primary.requests()) {
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.uri, "/org/app/users/u/disconnect/res1");
  }
  for (const auto& request : backup.requests()) EXPECT_EQ(request.uri, "/org/app/users/u/disconnect/res1");
}

// A 200 alone is not success: a false or missing result gives 303 and is not tried at the backup.
// A 503 is, and a true result there brings the code back to 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, KickDeviceTest,
    ::testing::Values(KickCase{"ResultFalse", {reply(200, R"({"data": {"result": false}})")}, 303},
                      KickCase{"EmptyData", {reply(200, R"({"data": {}})")}, 303},
                      KickCase{"TwoServerErrors", {reply(503), reply(503)}, 303},
                      KickCase{"BackupSucceeds", {reply(503), reply(200, R"({"data": {"result": true}})")}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestCallTest, LoggingOutEveryDeviceUsesTheBareDisconnectPath) {
  XQConfigManagerPeer::setToken(*manager, "tok", kNow);
  primary.setReply(reply(200, R"({"data": {"result": true}})"));
  // Starts with an error set, so the 0 below must come from the call.
  XQError error(9);
  manager->kickAllDevices("u", "pw", error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(primary.requests().size(), 1u);
  // Without a resource the path ends at "disconnect". The user is the logged-in one, so the cached
  // token serves and this is the only request.
  EXPECT_EQ(primary.requests()[0].uri, "/org/app/users/u/disconnect");
  EXPECT_EQ(primary.requests()[0].header("Authorization").value_or(""), "Bearer tok");
}

// An empty resource would give the path that logs out every device, so the single-device calls
// refuse it with 205 and send nothing.
TEST_F(RestCallTest, SingleDeviceLogoutNeedsAResource) {
  XQError error;
  manager->kickDevice("u", "pw", "", error);
  EXPECT_EQ(error.mErrorCode, 205);
  // A second error object, so the code of the first call cannot stand in for the second's.
  XQError other;
  manager->kickDeviceWithToken("u", "tok", "", other);
  EXPECT_EQ(other.mErrorCode, 205);
  EXPECT_TRUE(primary.requests().empty());
}

// A slash in a user name would split the path, and "." or ".." as a segment is commonly resolved
// away, which would address something else. Each is percent-encoded: "a/b" becomes a%2Fb and ".."
// becomes %2E%2E.
TEST_F(RestCallTest, UserAndResourceStayOnePathSegment) {
  primary.setReply(reply(200, R"({"data": {"result": true}})"));
  XQError error;
  manager->kickDeviceWithToken("a/b", "tok", "..", error);
  manager->kickDeviceWithToken("x y", "tok", ".", error);
  const auto requests = primary.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].uri, "/org/app/users/a%2Fb/disconnect/%2E%2E");
  EXPECT_EQ(requests[1].uri, "/org/app/users/x%20y/disconnect/%2E");
}

TEST_F(RestCallTest, DisabledServiceRefusesTheAccountCalls) {
  // The same serving configuration that stopped the token request with 305 must stop the account
  // calls, before any of them reaches a host.
  dns().setServingConfig({2, 180, 180});
  XQError error;
  manager->getLoggedInDevicesFromServerWithToken("u", "tok", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 305);
  manager->kickAllDevicesWithToken("u", "tok", error);
  EXPECT_EQ(error.mErrorCode, 305);
  std::string key;
  int type = 0;
  EXPECT_EQ(manager->fetchEncryptionInfoForUser(key, type, nullptr), 305);
  EXPECT_TRUE(primary.requests().empty());
}

}  // namespace
}  // namespace tenvik::test
