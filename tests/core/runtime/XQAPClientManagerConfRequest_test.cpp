// The server configuration asked of the access point by the access-point client manager: the
// question a loopback access point receives over verified TLS, how answers reach the
// configuration listeners (each read by its own uri, only the first per question), the
// switch to the backup certificate name that lets a second attempt through, and the whole road
// from the server-configuration manager's download to its parsed configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/runtime/XQAPClientManager.h"
#include "tests/core/support/APClientManagerTestSupport.h"
#include "tests/core/support/ConfigTestSupport.h"
#include "tests/support/LoopbackAccessPointServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestLogCapture.h"
#include "transport/access_point/tenvik_conf_request.h"
#include "transport/access_point/tenvik_conf_response.h"
#include "transport/utils/crypto/root_certificates.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;
using quaro::access_point::AccessPointGenericResponse;
using quaro::access_point::protocol::TenvikConfResponse;
using xq::test::LoopbackAccessPointServer;

// The length is passed explicitly because packed data contains zero bytes, which would end a C
// string early.
std::string packed(const quaro::commons::packet& packet) {
  quaro::commons::packer out;
  packet.pack(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// The uri given here is the one inside the packet. It is separate from the uri of the response
// that carries it, and some tests make the two differ.
std::string answerPayload(uint16_t uri, int32_t code, const std::string& config, std::map<int, std::string> detail) {
  TenvikConfResponse answer(uri);
  answer.code = code;
  answer.config = config;
  answer.detail = std::move(detail);
  return packed(answer);
}

// ---- Answers handed to the manager on its loop ------------------------------------------------

class ConfAnswerTest : public ::testing::Test {
 protected:
  ConfAnswerTest() {
    manager.setDeployment(emptyDeployment());
    manager.addListener(&listener);
  }
  // Clearing comes first, so the manager has stopped its work before the listener is taken away.
  ~ConfAnswerTest() override {
    manager.clear();
    manager.removeListener(&listener);
  }

  // Starts the runtime as |appKey| / |appId| and sends the question (to no access point).
  void ask(const std::string& appKey, const std::string& appId) {
    manager.init(appKey, XQChatConfigs::AREA_NA, appId);
    manager.sendConfRequest();
    // Both drains let the question's queued work finish, so that an answer handed in afterwards
    // meets a manager that has already recorded the question.
    XQAPClientManagerPeer::drainLoop(manager);
    XQAPClientManagerPeer::drainAttempts(manager);
  }
  // Hands the answer straight to OnPacket on the manager's loop, without a network. The response
  // carries one uri and its payload another, and the manager sees both.
  void answer(uint16_t uri, const std::string& payload) {
    AccessPointGenericResponse response;
    response.uri = uri;
    response.payload = payload;
    XQAPClientManagerPeer::onLoop(manager, [&] {
      // Starts as true, so the check after the call shows that OnPacket didn't turn it to false.
      bool stop = true;
      manager.OnPacket(response, &stop);
      EXPECT_TRUE(stop);
    });
  }

  // Declared before the manager, so it is still alive while the manager is being destroyed.
  RecordingApListener listener;
  XQAPClientManager manager{"/tmp", "install-1"};
};

TEST_F(ConfAnswerTest, AnswerByAppKeyNamesTheAppIdAndKeepsTheKey) {
  ask("org#app", "old-id");
  // Detail entry 1 becomes the vid and entry 3 the cid. Entry 2, which would name the app id, is
  // absent, so the "old-id" from the question is replaced by an empty id and not kept.
  answer(32, answerPayload(32, 0, "T", {{1, "42"}, {3, "7"}}));
  const auto answers = listener.answersNow();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].config, "T");
  EXPECT_EQ(answers[0].vid, 42);
  EXPECT_EQ(answers[0].cid, 7);
  EXPECT_EQ(answers[0].appId, "");
  EXPECT_EQ(answers[0].appKey, "org#app");
  EXPECT_EQ(answers[0].thread, "ap");
  const auto state = XQAPClientManagerPeer::state(manager);
  EXPECT_EQ(state.appId, "");
  EXPECT_EQ(state.appKey, "org#app");
  EXPECT_EQ(state.config, "T");
  EXPECT_EQ(state.vid, 42);
  EXPECT_EQ(state.cid, 7);
}

TEST_F(ConfAnswerTest, AnswerByAppIdNamesTheAppKey) {
  ask("", "the-id");
  // A packet with uri 36 is read the other way round: entry 4 supplies the app key, while entry 2
  // is ignored and the app id stays "the-id" as asked.
  answer(36, answerPayload(36, 0, "T", {{1, "9"}, {2, "other-id"}, {3, "8"}, {4, "o#k"}}));
  const auto answers = listener.answersNow();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].appId, "the-id");
  EXPECT_EQ(answers[0].appKey, "o#k");
  EXPECT_EQ(XQAPClientManagerPeer::state(manager).appKey, "o#k");
}

struct IgnoredCase {
  const char* name;
  uint16_t uri;
  std::string payload;
  const char* logLine;  // null: nothing about the answer is logged
};

class IgnoredAnswerTest : public ConfAnswerTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredAnswerTest, ReachesNoListener) {
  ask("org#app", "");
  // Capturing starts after the question, so lines logged by init and sendConfRequest can't satisfy
  // or spoil the checks below.
  TestLogCapture log;
  answer(GetParam().uri, GetParam().payload);
  EXPECT_TRUE(listener.answersNow().empty());
  // A refused answer must leave the identity as it was, besides reaching no listener.
  EXPECT_EQ(XQAPClientManagerPeer::state(manager).appKey, "org#app");
  const std::string text = log.text();
  if (GetParam().logLine != nullptr) {
    EXPECT_NE(text.find(GetParam().logLine), std::string::npos) << text;
  } else {
    EXPECT_EQ(text.find("OnPacket"), std::string::npos) << text;
  }
}

// The first answer is complete and differs from an accepted one only in its code 3, which is
// logged. The second has a good code but uri 40, which is neither 32 nor 36, so it is passed over
// without a log line.
INSTANTIATE_TEST_SUITE_P(
    Answers, IgnoredAnswerTest,
    ::testing::Values(IgnoredCase{"FailureCode", 32, answerPayload(32, 3, "T", {{1, "1"}}), "OnPacket:code = 3,uri = 32"},
                      IgnoredCase{"AnotherService", 40, answerPayload(40, 0, "T", {}), nullptr}),
    [](const ::testing::TestParamInfo<IgnoredCase>& info) { return std::string(info.param.name); });

TEST_F(ConfAnswerTest, OnlyTheFirstAnswerPerQuestionCountsAndANewQuestionAcceptsOneAgain) {
  ask("org#app", "");
  answer(32, answerPayload(32, 0, "first", {{1, "1"}}));
  TestLogCapture log;
  // Dropped because a configuration is already held: the listener count stays at one and its text
  // stays "first".
  answer(32, answerPayload(32, 0, "second", {{1, "2"}}));
  EXPECT_NE(log.text().find("XQAPClientManager already have dnsconfig"), std::string::npos);
  ASSERT_EQ(listener.answersNow().size(), 1u);
  EXPECT_EQ(listener.answersNow()[0].config, "first");

  // Asking again clears the held configuration, which is what lets the next answer in. The drain
  // is needed because the clearing happens on the loop; without it the state could be read too
  // early.
  manager.sendConfRequest();
  XQAPClientManagerPeer::drainLoop(manager);
  EXPECT_EQ(XQAPClientManagerPeer::state(manager).config, "");
  answer(32, answerPayload(32, 0, "third", {}));
  ASSERT_EQ(listener.answersNow().size(), 2u);
  EXPECT_EQ(listener.answersNow()[1].config, "third");
}

TEST_F(ConfAnswerTest, AnswerEndingAfterItsUriGivesAnEmptyConfiguration) {
  ask("org#app", "");
  // Six bytes in little-endian order: the packet length 6 in four bytes, then the uri 0x20, which
  // is 32. Nothing follows, so code, config and detail keep their defaults; the code counts as
  // success and the answer is accepted. The explicit length keeps the zero bytes.
  answer(32, std::string("\x06\x00\x00\x00\x20\x00", 6));
  const auto answers = listener.answersNow();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].config, "");
  EXPECT_EQ(answers[0].vid, 0);
}

// Any answer of the two kinds is taken while no configuration is held, whatever was asked; the
// packet's own uri says which detail entry names the identity the access point gives.
struct OwnUriCase {
  const char* name;
  const char* appKey;  // the question's app key and app id (both empty: nothing is asked)
  const char* appId;
  // The uri of the enclosing response, which only has to be one of the two accepted kinds.
  uint16_t responseUri;
  // The uri inside the payload, which decides whether entry 2 (app id) or entry 4 (app key) is
  // read.
  uint16_t packetUri;
  const char* expectedAppId;
  const char* expectedAppKey;
};

class OwnUriAnswerTest : public ConfAnswerTest, public ::testing::WithParamInterface<OwnUriCase> {};

TEST_P(OwnUriAnswerTest, ReachesTheListenersReadByThePacketsOwnUri) {
  const OwnUriCase& c = GetParam();
  ask(c.appKey, c.appId);
  // Every case sends all four detail entries, so a wrong choice of entry shows up as a wrong
  // identity and not as a missing one.
  answer(c.responseUri, answerPayload(c.packetUri, 0, "T", {{1, "9"}, {2, "other-id"}, {3, "8"}, {4, "o#k"}}));
  const auto answers = listener.answersNow();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].appId, c.expectedAppId);
  EXPECT_EQ(answers[0].appKey, c.expectedAppKey);
  EXPECT_EQ(answers[0].vid, 9);
  EXPECT_EQ(answers[0].cid, 8);
}

// In the second row the response says 36 but the packet says 32, so entry 2 gives "other-id" and
// the asked key stays. In the third the two are swapped, so entry 4 replaces the key with "o#k"
// and the app id stays empty. In the last row the key was never set and remains empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, OwnUriAnswerTest,
    ::testing::Values(OwnUriCase{"ByAppIdToAQuestionByAppKey", "org#app", "", 36, 36, "", "o#k"},
                      OwnUriCase{"ByAppKeyPacketUnderTheOtherUri", "org#app", "", 36, 32, "other-id", "org#app"},
                      OwnUriCase{"ByAppIdPacketUnderTheOtherUri", "org#app", "", 32, 36, "", "o#k"},
                      OwnUriCase{"ByAppKeyToAQuestionByAppId", "", "the-id", 32, 32, "other-id", ""},
                      OwnUriCase{"WithNothingAsked", "", "", 32, 32, "other-id", ""}),
    [](const ::testing::TestParamInfo<OwnUriCase>& info) { return std::string(info.param.name); });

// ---- Against a loopback access point over TLS --------------------------------------------------

class LoopbackConfTest : public ::testing::Test {
 protected:
  // The test authority is trusted before any question is sent. EXPECT is used because ASSERT
  // macros can't be used in a constructor.
  LoopbackConfTest() {
    EXPECT_TRUE(quaro::utils::crypto::internal::SetOnPremisesRootCA(ca.certificate().cert_pem));
    manager->addListener(&listener);
  }
  // The manager is cleared before the listener is removed and before the root is written again, so
  // no attempt is running while either changes.
  ~LoopbackConfTest() override {
    manager->clear();
    manager->removeListener(&listener);
    quaro::utils::crypto::internal::SetOnPremisesRootCA("");
  }

  // A TLS-only access point presenting |certificate|, the only one of the area NA.
  void serve(const xq::test::TestCertificate& certificate, const std::string& primaryName,
             const std::string& backupName) {
    // UDP and plain TCP are switched off, so an answer can have come over TLS and in no other way.
    LoopbackAccessPointServer::Options options;
    options.udp = false;
    options.tcp = false;
    options.tls = true;
    options.certificatePem = certificate.cert_pem;
    options.keyPem = certificate.key_pem;
    server = std::make_unique<LoopbackAccessPointServer>(options);
    ASSERT_TRUE(server->ok());
    XQAPClientManager::Deployment deployment = emptyDeployment();
    deployment.tlsAddresses = {{2, {server->ip()}}};
    deployment.tlsPorts = {server->tlsPort()};
    // The two names are what the tests vary: the server keeps its certificate while the manager is
    // told which name to expect first and which to fall back to.
    deployment.primaryCertificateName = primaryName;
    deployment.backupCertificateName = backupName;
    manager->setDeployment(deployment);
    server->SetScript([](const LoopbackAccessPointServer::Request& request) {
      LoopbackAccessPointServer::Answer answer;
      answer.serviceId = quaro::access_point::protocol::kTenvikConfServiceId;
      // The second byte is zero, so the length 4 must be given or the string would stop after one
      // byte.
      answer.wanIpBytes = std::string("\xcb\x00\x71\x05", 4);
      answer.uri = 32;
      // The configuration is sent only for a question with uri 31. Anything else gets an empty
      // payload, so a wrong question shows up as a missing configuration in the test.
      answer.payload = request.questions.empty() || request.questions[0].uri != 31
                           ? std::string()
                           : answerPayload(32, 0, imConfig(), {{1, "42"}, {3, "7"}, {2, "id-1"}});
      return LoopbackAccessPointServer::Reply::With(answer);
    });
  }
  // Used by both the server's script and the expectations, so the configuration text is compared
  // whole and unparsed.
  static std::string imConfig() { return R"({"plexo-im": {"hosts": [{"ip": "10.0.0.1"}]}})"; }

  xq::test::TestCa ca;
  std::unique_ptr<LoopbackAccessPointServer> server;
  RecordingApListener listener;
  std::shared_ptr<XQAPClientManager> manager = std::make_shared<XQAPClientManager>("/tmp", "install-1");
};

TEST_F(LoopbackConfTest, TheAccessPointAnswersTheQuestionOverVerifiedTls) {
  // The certificate is issued for the primary name, so this test passes without the backup name
  // coming into play.
  serve(ca.Localhost(), "localhost", "backup.localhost");
  manager->init("a#b", XQChatConfigs::AREA_NA, "");
  manager->sendConfRequest();
  ASSERT_TRUE(listener.waitFor([&] { return !listener.answers.empty(); }));
  const auto answers = listener.answersNow();
  EXPECT_EQ(answers[0].config, imConfig());
  EXPECT_EQ(answers[0].vid, 42);
  EXPECT_EQ(answers[0].cid, 7);
  // The app id was empty at init; this one comes from detail entry 2 of the answer, while the key
  // stays the one asked with.
  EXPECT_EQ(answers[0].appId, "id-1");
  EXPECT_EQ(answers[0].appKey, "a#b");
  EXPECT_EQ(answers[0].thread, "ap");

  const auto requests = server->requests();
  // The client may have asked more than once, so the number of requests is left open and only the
  // first is examined.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].link, "tls");
  EXPECT_EQ(requests[0].applicationId, "a#b");
  EXPECT_EQ(requests[0].requesterId, XQAPClientManager::kRequesterId);
  ASSERT_EQ(requests[0].questions.size(), 1u);
  EXPECT_EQ(requests[0].questions[0].uri, 31);
  // The question as it travels: total length 15 in four bytes, uri 31 in two, then the app key
  // with its two-byte length 3 and the characters "a#b", and four zero bytes at the end. The
  // length is explicit because of those zeros.
  EXPECT_EQ(requests[0].questions[0].payload,
            std::string("\x0f\x00\x00\x00\x1f\x00\x03\x00\x61\x23\x62\x00\x00\x00\x00", 15));

  // The answering server settled the IP stacks; a network change starts the detection over.
  EXPECT_EQ(XQAPClientManagerPeer::onLoop(*manager, [&] { return XQAPClientManagerPeer::selector(*manager)->state(); }),
            quaro::access_point::IpStackSelectorImpl::kDetected);
  manager->onNetworkChanged();
  // Only leaving kDetected is checked, since the new detection may have reached any other state
  // when the loop is asked. The selector is read on the loop because that is where it is used.
  EXPECT_NE(XQAPClientManagerPeer::onLoop(*manager, [&] { return XQAPClientManagerPeer::selector(*manager)->state(); }),
            quaro::access_point::IpStackSelectorImpl::kDetected);
}

TEST_F(LoopbackConfTest, ACertificateForAnotherNameIsRefusedUntilTheBackupNameMatches) {
  // The certificate names localhost, so the primary name fails and the backup name fits. The
  // authority is trusted in both attempts; the name alone makes the difference.
  serve(ca.Localhost(), "wrong.example", "localhost");
  TestLogCapture log;
  manager->init("a#b", XQChatConfigs::AREA_NA, "");
  manager->sendConfRequest();
  // The test asks just once: the switch of names and the new attempt come from the manager itself
  // while that question is open.
  ASSERT_TRUE(listener.waitFor([&] { return !listener.answers.empty(); }));
  EXPECT_EQ(listener.answersNow()[0].config, imConfig());
  // The flag stays false after the success, so the manager goes on using the backup name and does
  // not return to the primary one.
  EXPECT_FALSE(XQAPClientManagerPeer::onLoop(*manager, [&] { return XQAPClientManagerPeer::primaryDomain(*manager); }));
  const std::string text = log.text();
  // The two spaces are part of the logged text, and the search needs an exact match.
  EXPECT_NE(text.find("code  8"), std::string::npos) << text;
  EXPECT_NE(text.find("set backup domain"), std::string::npos) << text;
}

TEST_F(LoopbackConfTest, AnUntrustedAccessPointIsNeverAsked) {
  xq::test::TestCa stranger("Stranger CA");
  // The certificate carries the right name but is signed by an authority that isn't the trusted
  // one, so trust is the only thing missing.
  serve(stranger.Localhost(), "localhost", "backup.localhost");
  XQAPClientManager::Timeouts timeouts;
  // A short limit for the question makes it give up after 1.5 seconds, well inside the ten seconds
  // the test waits for the log line.
  timeouts.requestMs = 1500;
  manager->setTimeouts(timeouts);
  TestLogCapture log;
  // Created before the question is sent, so the timeout line can't pass unnoticed.
  LogLineWaiter timedOut("OnTimeout");
  manager->init("a#b", XQChatConfigs::AREA_NA, "");
  manager->sendConfRequest();
  ASSERT_TRUE(timedOut.wait(10s));
  // The server saw no question at all: nothing is sent until the certificate has been accepted.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(listener.answersNow().empty());
  // The change of name answers a name mismatch only; an untrusted issuer must not trigger it, as
  // another name wouldn't help.
  EXPECT_EQ(log.text().find("set backup domain"), std::string::npos);
}

// The server-configuration manager asks the runtime; the access point's answer becomes the
// configuration in force (its HTTP and TCP sources are closed ports here).
class ConfigurationRoadTest : public ConfigTest {
 protected:
  // The configuration manager uses the runtime, so it is destroyed before the runtime is cleared.
  ~ConfigurationRoadTest() override {
    manager.reset();
    runtime->clear();
    quaro::utils::crypto::internal::SetOnPremisesRootCA("");
  }
  xq::test::TestCa ca;
  // Works in the test's own directory; the base class is constructed first, so the path already
  // exists here.
  std::shared_ptr<XQAPClientManager> runtime = std::make_shared<XQAPClientManager>(work.path().string(), "install-1");
};

TEST_F(ConfigurationRoadTest, TheAccessPointsAnswerIsTheConfigurationInForce) {
  ASSERT_TRUE(quaro::utils::crypto::internal::SetOnPremisesRootCA(ca.certificate().cert_pem));
  LoopbackAccessPointServer::Options options;
  options.udp = false;
  options.tcp = false;
  options.tls = true;
  const xq::test::TestCertificate certificate = ca.Localhost();
  options.certificatePem = certificate.cert_pem;
  options.keyPem = certificate.key_pem;
  LoopbackAccessPointServer server(options);
  ASSERT_TRUE(server.ok());
  // The script answers whatever is asked, because this test is about what becomes of the answer
  // and not about the question.
  server.SetScript([](const LoopbackAccessPointServer::Request&) {
    LoopbackAccessPointServer::Answer answer;
    answer.serviceId = quaro::access_point::protocol::kTenvikConfServiceId;
    answer.uri = 32;
    answer.payload = answerPayload(32, 0, R"({"plexo-im": {"hosts": [{"ip": "10.0.0.3"}]}})", {{1, "5"}, {3, "6"}});
    return LoopbackAccessPointServer::Reply::With(answer);
  });
  XQAPClientManager::Deployment deployment = emptyDeployment();
  deployment.tlsAddresses = {{2, {server.ip()}}};
  deployment.tlsPorts = {server.tlsPort()};
  runtime->setDeployment(deployment);
  runtime->init("org#app", XQChatConfigs::AREA_NA, "");
  // The manager is given the runtime after its deployment and init, so its first download can
  // already ask the access point.
  makeManager(makeOptions(), runtime);
  XQDNSManager::Timeouts timeouts;
  // The access point gets the longest wait; the limits below bound the other sources, so a failing
  // run ends soon instead of hanging.
  timeouts.confWait = 10s;
  timeouts.httpTimeoutSeconds = 5;
  timeouts.tcpConnectSeconds = 2;
  timeouts.tcpReceive = 3s;
  dns().setTimeouts(timeouts);

  TestLogCapture log;
  // The checks that follow read the configuration right after this call, so it must not return
  // before the answer has been received and parsed.
  EXPECT_EQ(dns().getDnsListFromServer(nullptr)->mErrorCode, 0);
  // An error code of 0 doesn't tell which source answered; this line shows that it was the access
  // point.
  EXPECT_NE(log.text().find("Get dnsconfig from ap success"), std::string::npos);
  const auto hosts = XQDNSManagerPeer::hosts(dns(), XQDNSManager::HOST_IM);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].address(), "10.0.0.3");
  // The vid and cid come from detail entries 1 and 3 of the answer, not from the configuration
  // text.
  EXPECT_EQ(dns().vid(), 5);
  EXPECT_EQ(dns().cid(), 6);
  // The configuration is also stored on disk exactly as received, without being parsed and written
  // out anew.
  EXPECT_EQ(readWholeFile(workFile("server.json")), R"({"plexo-im": {"hosts": [{"ip": "10.0.0.3"}]}})");
}

}  // namespace
}  // namespace tenvik::test
