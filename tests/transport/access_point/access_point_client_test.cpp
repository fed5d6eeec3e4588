// The access-point client on a virtual clock: the attempt schedule and its end (answer, time
// limit, strategy), what each attempt asks, what the caller hears of answers, silent servers and
// certificate failures, designated servers, and callers that stop, restart or destroy the client
// from inside a callback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/QuaroLogCapture.h"
#include "tests/transport/access_point/access_point_fakes.h"
#include "tests/transport/access_point/recording_client_callback.h"
#include "transport/access_point/access_point_client_impl.h"
#include "transport/access_point/access_point_manager.h"
#include "transport/access_point/tenvik_conf_request.h"
#include "transport/commons/desensitize.h"

namespace quaro::access_point::test {
namespace {

// Drives one access-point client through its manager while the test plays the network and the
// clock. A test usually calls Ask, which makes the fake factory record a transport for each
// transmission, then moves virtual time with AdvanceBy or feeds a reply through Answer, and checks
// what callback_ heard. Nothing happens in real time: retries and time limits run only inside
// AdvanceBy. The manager owns the factory, so factory_ is usable only while manager_ lives, and a
// test that destroys the client itself must set client_ to null.
class AccessPointClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This setting is not part of the fixture's objects, so it outlasts them; TearDown has to
    // switch it back on.
    commons::set_desensitize_ip(false);
    auto factory = std::make_unique<FakeAccessPointFactory>();
    // The raw pointer is taken before the move, since the manager owns the factory from the next
    // line on.
    factory_ = factory.get();
    manager_ = std::make_unique<AccessPointManager>(std::move(factory), &detector_);
    const std::vector<std::string> servers = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    manager_->AppendServerList(servers, kKvtCryptoServer);
    manager_->AppendServerList(servers, kTcpTlsServer);
    client_ = static_cast<AccessPointClient*>(manager_->CreateApClient(&callback_, "app-key", "7395160284", -1));
  }
  void TearDown() override {
    // The client goes before the manager. It is null here when the test has already destroyed it,
    // which avoids a second Destroy.
    if (client_ != nullptr) client_->Destroy();
    manager_.reset();
    commons::set_desensitize_ip(true);
  }

  // The two empty identifiers leave the app-key and requester given to CreateApClient in force.
  void Ask() { client_->SendRequest(31, protocol::kTenvikConfServiceId, "question", "", ""); }
  // Counts every transport of the type made so far, closed ones included, so the number never
  // falls during a test.
  size_t Made(AccessPointServerType type) const { return factory_->OfType(type).size(); }
  void AdvanceBy(uint64_t ms) { factory_->scheduler.AdvanceBy(ms); }
  ServerAddressCollection& Table(AccessPointServerType type) { return (*manager_->addressTable())[kIpStackV4][type]; }
  // Answers the transmission |record| carried with |response| (opId filled in).
  void Answer(const std::shared_ptr<FakeTransportRecord>& record, protocol::GenericResponse response) {
    if (record->Requests().empty()) record->Connected(true);  // TLS sends its request once connected
    ASSERT_FALSE(record->Requests().empty());
    // The reply must carry the operation id of the request it answers. That id is chosen by the
    // client, so it is read back from the bytes the transport carried.
    response.opId = UnpackRequest(record->Requests().front()).opId;
    commons::packer out;
    response.pack(out);
    record->Deliver(std::string(reinterpret_cast<const char*>(out.data()), out.length()));
  }
  // Sends a minimal reply with no detail entries; only the code varies.
  void Answer(const std::shared_ptr<FakeTransportRecord>& record, uint32_t code = 0) {
    protocol::GenericResponse response;
    response.code = code;
    response.serviceId = protocol::kTenvikConfServiceId;
    response.body = {32, "answer"};
    Answer(record, response);
  }

  // Declared first and so destroyed last: the virtual tick source stays installed while the other
  // members are torn down.
  VirtualClock clock_;
  // The manager holds a pointer to this detector, so it is declared before manager_ and outlives
  // it.
  FakeDetector detector_;
  FakeAccessPointFactory* factory_ = nullptr;
  std::unique_ptr<AccessPointManager> manager_;
  RecordingClientCallback callback_;
  AccessPointClient* client_ = nullptr;
};

TEST_F(AccessPointClientTest, UnansweredRequestRetriesEveryTwoSecondsUntilTheTimeLimit) {
  client_->SetTimeout(10000);
  Ask();
  EXPECT_EQ(Made(kKvtCryptoServer), 3u);
  EXPECT_EQ(Made(kTcpTlsServer), 1u);
  // The first attempt makes three KVT transports and one TLS, and each retry adds one of each. At
  // second 4, two retries have run, so the counts are 3 + 2 = 5 and 1 + 2 = 3.
  for (uint64_t second : {2, 4, 6, 8}) {
    // One millisecond short of the retry the KVT count must still be the previous one, which shows
    // that the retry is not early.
    AdvanceBy(1999);
    EXPECT_EQ(Made(kKvtCryptoServer), 3 + second / 2 - 1) << second;
    AdvanceBy(1);
    EXPECT_EQ(Made(kKvtCryptoServer), 3 + second / 2) << second;
    EXPECT_EQ(Made(kTcpTlsServer), 1 + second / 2) << second;
  }
  // The loop ended at 8000 ms, so this reaches exactly 10000 ms, the limit. The timeout may come
  // only after it.
  AdvanceBy(2000);
  EXPECT_EQ(callback_.timeouts, 0);  // never at exactly start + limit
  AdvanceBy(200);
  EXPECT_EQ(callback_.timeouts, 1);
  EXPECT_TRUE(client_->done());
  // Once the request has ended, more time must bring neither new transports nor a second timeout.
  const size_t made = factory_->records.size();
  AdvanceBy(5000);
  EXPECT_EQ(factory_->records.size(), made);
  EXPECT_EQ(callback_.timeouts, 1);
}

TEST_F(AccessPointClientTest, StrategyWithThreeAttemptsStopsQuietly) {
  xq::test::QuaroLogCapture log;
  // Strategy 4 allows three attempts. They end the request without a timeout or a packet, so the
  // caller learns of it only through done() and the log.
  client_->SetRequestStrategy(4);
  Ask();
  AdvanceBy(30000);
  EXPECT_EQ(client_->attempts(), 3);
  EXPECT_EQ(Made(kTcpTlsServer), 3u);
  EXPECT_TRUE(client_->done());
  EXPECT_TRUE(log.Contains(1, "client: DoProcess, already try 3 times, will stop request."));
  EXPECT_EQ(callback_.timeouts, 0);
  EXPECT_TRUE(callback_.packets.empty());
}

TEST_F(AccessPointClientTest, ForcedTcpAsksOnlyTcpKindServers) {
  client_->SetForceTcpTransport(true);
  Ask();
  // TLS takes over the three places that KVT servers have in an ordinary first attempt; the retry
  // then adds one more.
  EXPECT_EQ(Made(kTcpTlsServer), 3u);
  AdvanceBy(2000);
  EXPECT_EQ(Made(kTcpTlsServer), 4u);
  EXPECT_EQ(Made(kKvtCryptoServer), 0u);
}

TEST_F(AccessPointClientTest, NothingSelectableRetriesEachTickUntilTheTimeLimit) {
  for (AccessPointServerType type : {kKvtCryptoServer, kTcpTlsServer}) {
    for (const ServerAddress& address : Table(type).Addresses()) {
      // The failure is reported with port 1, not the server's own port. The test relies on the
      // table ruling out the address all the same.
      Table(type).ReportFailure(commons::ip::to_address(address.Address(), 1), VirtualClock::Now());
    }
  }
  client_->SetTimeout(1000);
  Ask();
  AdvanceBy(1200);
  EXPECT_TRUE(factory_->records.empty());
  // A tick that finds no server to ask does not count as an attempt, yet the time limit still
  // runs.
  EXPECT_EQ(client_->attempts(), 0);
  EXPECT_EQ(callback_.timeouts, 1);
}

TEST_F(AccessPointClientTest, AnswerEndsTheRequestAndCarriesEverythingTheCallerNeeds) {
  detector_.stacks = kIpStackV4;
  Ask();
  protocol::GenericResponse response;
  response.serviceId = protocol::kTenvikConfServiceId;
  response.auxValue2 = 99;
  // The caller receives this code in two parts, checked below as serverType 2 and code 3: 20003 is
  // 2 * 10000 + 3.
  response.code = 20003;
  // The four bytes become the text 203.0.113.5. FakeDetector prefers any IPv4 address, hence
  // preferredStack below.
  response.wanIpBytes = {203, 0, 113, 5};
  response.detail = {{502, "detail"}};
  response.body = {32, "configuration"};
  // The clock is moved directly rather than with AdvanceBy, so no timer fires and the cost comes
  // out as exactly 12 ms.
  VirtualClock::Now() += 12;
  Answer(factory_->OfType(kTcpTlsServer)[0], response);
  ASSERT_EQ(callback_.packets.size(), 1u);
  const AccessPointGenericResponse& answer = callback_.packets[0];
  EXPECT_EQ(commons::ip::to_string(answer.server), "10.0.0.1:443");
  EXPECT_TRUE(answer.overTcp);
  EXPECT_EQ(answer.wanIp, "203.0.113.5");
  EXPECT_EQ(answer.serviceId, protocol::kTenvikConfServiceId);
  EXPECT_EQ(answer.auxValue2, 99u);
  EXPECT_EQ(answer.cost, 12u);
  EXPECT_EQ(answer.uri, 32);
  EXPECT_EQ(answer.payload, "configuration");
  EXPECT_EQ(answer.serverType, 2);
  EXPECT_EQ(answer.code, 3);
  EXPECT_EQ(answer.detailValue, "detail");
  EXPECT_TRUE(answer.embeddedServer);
  EXPECT_TRUE(answer.preferredStack);
  EXPECT_TRUE(answer.nat64Prefix.empty());
  EXPECT_EQ(answer.requesterId, "7395160284");
  EXPECT_FALSE(answer.longConnection);
  EXPECT_TRUE(client_->done());
  // The other transmissions are closed: their answers reach nobody.
  Answer(factory_->OfType(kKvtCryptoServer)[0]);
  EXPECT_EQ(callback_.packets.size(), 1u);
}

TEST_F(AccessPointClientTest, AnswerWithoutDetailValueGivesEmptyText) {
  Ask();
  Answer(factory_->OfType(kKvtCryptoServer)[1]);
  ASSERT_EQ(callback_.packets.size(), 1u);
  EXPECT_TRUE(callback_.packets[0].detailValue.empty());
  EXPECT_FALSE(callback_.packets[0].overTcp);
  EXPECT_EQ(callback_.packets[0].code, 0);
}

TEST_F(AccessPointClientTest, CallerThatClearsStopHearsTheOtherAnswersOfTheAttempt) {
  // Clearing the flag keeps the request open after an answer, so all four transmissions of the
  // first attempt, three KVT and one TLS, can deliver theirs.
  callback_.on_packet = [](const AccessPointGenericResponse&, bool* stop) { *stop = false; };
  Ask();
  for (const auto& record : factory_->records) Answer(record);
  EXPECT_EQ(callback_.packets.size(), 4u);
  EXPECT_FALSE(client_->done());
}

TEST_F(AccessPointClientTest, AnswerOfIgnoredServiceTypeEndsNothing) {
  Ask();
  // An answer with this code is dropped without reaching the caller, and the request stays open
  // for the next transmission's answer.
  Answer(factory_->records[0], 1010000);
  EXPECT_TRUE(callback_.packets.empty());
  EXPECT_FALSE(client_->done());
  Answer(factory_->records[1]);
  EXPECT_EQ(callback_.packets.size(), 1u);
}

TEST_F(AccessPointClientTest, CallerMayDestroyTheClientInsideAnAnswer) {
  callback_.on_packet = [this](const AccessPointGenericResponse&, bool*) {
    // The client is destroyed while the transport is still delivering data to it, so the code that
    // unwinds afterwards must not touch the client.
    client_->Destroy();
    client_ = nullptr;
  };
  Ask();
  Answer(factory_->records[0]);
  EXPECT_EQ(client_, nullptr);
  Answer(factory_->records[1]);
  EXPECT_EQ(callback_.packets.size(), 1u);
  // Transports may be released later than Destroy returns, so time has to pass before their
  // records are checked.
  AdvanceBy(1000);
  for (const auto& record : factory_->records) EXPECT_TRUE(record->destroyed);
}

TEST_F(AccessPointClientTest, CallerMayDestroyTheClientWhenTheTimeLimitEnds) {
  client_->SetTimeout(500);
  // Here the destruction comes from within a timer callback, so the timer that is firing may
  // disappear along with the client.
  callback_.on_timeout = [this] {
    client_->Destroy();
    client_ = nullptr;
  };
  Ask();
  AdvanceBy(1000);
  EXPECT_EQ(callback_.timeouts, 1);
  EXPECT_EQ(client_, nullptr);
}

TEST_F(AccessPointClientTest, SilentAndFailedServersOfEarlierAttemptsAreReportedOnce) {
  Ask();
  ASSERT_EQ(callback_.silent.size(), 1u);
  // Every attempt reports the servers of earlier ones. The first has none before it, so its list
  // is empty.
  EXPECT_TRUE(callback_.silent[0].empty());
  // One KVT server fails outright while the other three servers stay silent. The next report must
  // name all four, the failed one only once.
  factory_->OfType(kKvtCryptoServer)[1]->Fail(0);
  AdvanceBy(2000);
  ASSERT_EQ(callback_.silent.size(), 2u);
  std::vector<std::string> named;
  for (const auto& server : callback_.silent[1]) named.push_back(commons::ip::to_string(server));
  // Sorting makes the comparison independent of the order in which the servers are reported.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"10.0.0.1:443", "10.0.0.1:8443", "10.0.0.2:8443", "10.0.0.3:8443"}));
}

// A transmission that failed while it was being sent is unknown to the connection layer by the
// next attempt: its server is listed once, and no empty address stands for it.
TEST_F(AccessPointClientTest, TransmissionFailedWhileSentListsOnlyItsServer) {
  // The factory reads this set when it creates a transport, so it must be filled before Ask. Each
  // KVT transport then reports its error before Connect returns.
  factory_->fail_at_connect.insert(kKvtCryptoServer);
  Ask();
  AdvanceBy(2000);
  ASSERT_GE(callback_.silent.size(), 2u);
  std::vector<std::string> named;
  for (const auto& server : callback_.silent[1]) {
    // Address family 0 is the unspecified family, which is what a zeroed address holds.
    EXPECT_NE(server.sa.sa_family, 0) << "an empty address is listed as a failed server";
    named.push_back(commons::ip::to_string(server));
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"10.0.0.1:443", "10.0.0.1:8443", "10.0.0.2:8443", "10.0.0.3:8443"}));
}

TEST_F(AccessPointClientTest, CertificateFailureIsReportedAtOnceAndTheRequestGoesOn) {
  Ask();
  const auto tls = factory_->OfType(kTcpTlsServer)[0];
  // The fake returns whatever code its record holds when asked, so the code must be in place
  // before the connection fails.
  tls->cert_code = 8;
  tls->Connected(false);
  ASSERT_EQ(callback_.cert_failures.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(callback_.cert_failures[0].first), "10.0.0.1:443");
  EXPECT_EQ(callback_.cert_failures[0].second, 8u);
  EXPECT_FALSE(client_->done());
  factory_->OfType(kKvtCryptoServer)[0]->Connected(false);  // code 0: only listed later
  EXPECT_EQ(callback_.cert_failures.size(), 1u);
}

TEST_F(AccessPointClientTest, QuestionsTravelInOrderAndServiceIdsOnlyNameThem) {
  xq::test::QuaroLogCapture log;
  // The last argument tags this client's log lines as CONN-5; the fixture's client passes -1.
  IAccessPointClient* tagged = manager_->CreateApClient(&callback_, "app-key", "7395160284", 5);
  auto carried = [&](const std::vector<uint32_t>& services) {
    const size_t before = factory_->records.size();
    tagged->SendRequest({{services[0], 31, "one"}, {services[1], 12, "two"}, {services[2], 20, "three"}}, "", "");
    // The first transport made by this call already carries its request without being connected,
    // so it can be unpacked at once.
    protocol::GenericRequest request = UnpackRequest(factory_->records[before]->Requests().front());
    // Operation id and connect time can differ from one send to the next. With both zeroed, any
    // remaining difference in the bytes would come from the service ids.
    request.opId = 0;
    request.connectTs = 0;
    return request;
  };
  const protocol::GenericRequest first = carried({1, 2, 3});
  const protocol::GenericRequest second = carried({4194311, 5, 14});
  ASSERT_EQ(first.bodies.size(), 3u);
  EXPECT_EQ(first.bodies[1].uri, 12);
  EXPECT_EQ(first.bodies[2].payload, "three");
  commons::packer a;
  commons::packer b;
  first.pack(a);
  second.pack(b);
  // Same questions under different service ids must pack to identical bytes: the ids show up in
  // the log tags, not in the request.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data()), a.length()),
            std::string(reinterpret_cast<const char*>(b.data()), b.length()));
  EXPECT_EQ(first.applicationId, "app-key");
  EXPECT_EQ(first.requesterId, "7395160284");
  EXPECT_TRUE(log.Contains(1, "[CONN-5][ap-1][voice] [ap-2][video] [ap-3][signaling] client: SendRequest"));
  tagged->Destroy();
}

TEST_F(AccessPointClientTest, CallerIdentifiersReplaceTheDefaults) {
  client_->SendRequest(31, protocol::kTenvikConfServiceId, "question", "other-app", "other-requester");
  const protocol::GenericRequest request = UnpackRequest(factory_->records[0]->Requests().front());
  EXPECT_EQ(request.applicationId, "other-app");
  EXPECT_EQ(request.requesterId, "other-requester");
  Answer(factory_->records[0]);
  // The reply built by Answer sets no requester, so this value comes from the request the client
  // remembers.
  EXPECT_EQ(callback_.packets[0].requesterId, "other-requester");
}

TEST_F(AccessPointClientTest, NewResolvedAddressesAreAskedAtOnce) {
  Ask();
  const int attempts = client_->attempts();
  // A newly resolved address is asked outside the retry schedule: one more TLS transport, no KVT,
  // and the attempt count unchanged.
  manager_->SetDnsResult("ap.example", {"10.0.0.9"}, kTcpTlsServer);
  ASSERT_EQ(Made(kTcpTlsServer), 2u);
  EXPECT_EQ(commons::ip::to_string(factory_->OfType(kTcpTlsServer)[1]->remote), "10.0.0.9:443");
  EXPECT_EQ(Made(kKvtCryptoServer), 3u);
  EXPECT_EQ(client_->attempts(), attempts);
  manager_->SetDnsResult("ap.example", {"10.0.0.9"}, kTcpTlsServer);  // unchanged: nobody is told
  manager_->SetDnsResult("ap.example", {"10.0.0.9"}, kRawTcpServer);  // not a woken type
  // Four transports from the first attempt plus one for the resolved address make five; the last
  // two calls added none.
  EXPECT_EQ(factory_->records.size(), 5u);
}

TEST_F(AccessPointClientTest, DesignatedServersReplaceTheManagersUntilCleared) {
  client_->SetDesignatedServers({"10.7.7.7", "ap.example"}, 9000, kTcpTlsServer);
  Ask();
  // Only the literal address can be asked, as the host name has no address yet. That gives one
  // transport instead of the usual four.
  ASSERT_EQ(factory_->records.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(factory_->records[0]->remote), "10.7.7.7:9000");
  manager_->SetDnsResult("ap.example", {"10.0.0.9"}, kTcpTlsServer);
  // Resolving the name through the manager does not wake a client that has designated servers.
  EXPECT_EQ(factory_->records.size(), 1u);
  client_->SetDesignatedServers({}, 0, kTcpTlsServer);
  Ask();
  // An empty list restores the manager's servers, so the new request adds its usual four
  // transports to the one already made.
  EXPECT_EQ(factory_->records.size(), 5u);
}

TEST_F(AccessPointClientTest, ClientOutlivingItsManagerOnlyWarns) {
  xq::test::QuaroLogCapture log;
  Ask();
  manager_.reset();  // the factory and its timers go with it
  // The factory was destroyed with the manager, so the pointer would dangle.
  factory_ = nullptr;
  EXPECT_TRUE(log.Contains(1, "OnConnectionManagerDestroyed, request stopped."));
  Ask();
  EXPECT_TRUE(log.Contains(2, "[ap-4194311][unknown] send request failed, since connection_manager is nullptr"));
  // The client outlives the manager and still has to be destroyed by its holder.
  client_->Destroy();
  client_ = nullptr;
}

TEST_F(AccessPointClientTest, NewRequestStartedInsideAnAnswerKeepsRunning) {
  bool restarted = false;
  callback_.on_packet = [&](const AccessPointGenericResponse&, bool*) {
    // The second answer must not start a third request, or done() could not become true at the
    // end.
    if (restarted) return;
    restarted = true;
    client_->SendRequest(35, protocol::kTenvikConfServiceId, "second question", "", "");
  };
  Ask();
  Answer(factory_->records[0]);
  // Ending the answered request after the callback returns must not end the one that the callback
  // started.
  EXPECT_FALSE(client_->done());
  // Each request makes four transports, so indexes 0 to 3 belong to the first and 4 to 7 to the
  // second.
  ASSERT_EQ(factory_->records.size(), 8u);
  Answer(factory_->records[4]);  // a transmission of the new request
  ASSERT_EQ(callback_.packets.size(), 2u);
  EXPECT_TRUE(client_->done());
}

TEST_F(AccessPointClientTest, StopInsideSilentServerReportClosesThatAttempt) {
  int reports = 0;
  callback_.on_transports_timeout = [&] {
    // The first report comes with the first attempt, so the second belongs to the retry at 2000
    // ms, and the stop falls inside that retry.
    if (++reports == 2) client_->StopRequest();
  };
  Ask();
  AdvanceBy(2000);
  // Four transports of the first attempt plus the two of the retry: stopping does not undo those
  // already made, but their answers must no longer arrive.
  ASSERT_EQ(factory_->records.size(), 6u);
  EXPECT_TRUE(client_->done());
  Answer(factory_->records[4]);  // sent by the attempt that was stopped
  EXPECT_TRUE(callback_.packets.empty());
}

}  // namespace
}  // namespace quaro::access_point::test
