// One-shot access-point transports on a virtual clock: which transports a request opens, how the
// request travels on each, how answers and failures reach the caller, how servers are credited
// and benched, and how transports are recycled.
#include "transport/access_point/short_connection_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/QuaroLogCapture.h"
#include "tests/transport/access_point/access_point_fakes.h"
#include "tests/transport/access_point/recording_connection_callback.h"
#include "transport/commons/desensitize.h"

namespace quaro::access_point::test {
namespace {

class ShortConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log expectations below match whole server addresses, so masking is off during each test;
    // TearDown turns it on again for whatever runs next.
    commons::set_desensitize_ip(false);
    table_ = std::make_shared<ServerCollectionMap>();
    ServerCollecions::InitializeServerAddresses(table_.get());
    // Only these four types are given known servers. One port per type makes each remote address
    // predictable, since a selection otherwise starts at a random port.
    for (AccessPointServerType type : {kRawUdpServer, kRawTcpServer, kKvtCryptoServer, kTcpTlsServer}) {
      (*table_)[kIpStackV4][type].SetEmbeddedServers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
      (*table_)[kIpStackV4][type].SetPortList({1080});
      (*table_)[kIpStackV6][type].SetEmbeddedServers({"2001:db8::1", "2001:db8::2", "2001:db8::3"});
      (*table_)[kIpStackV6][type].SetPortList({1080});
    }
    manager_ = std::make_unique<ShortConnectionManager>(&helper_);
  }
  void TearDown() override {
    // callback_ is declared after manager_ and would be destroyed before it. Resetting the manager
    // here lets it go while the callback, helper and factory still exist.
    manager_.reset();
    commons::set_desensitize_ip(true);
  }

  // udp and tcp are the numbers of links wanted per IP stack. A link type of -1 leaves the choice
  // to the type set on the manager. The request shares table_, so a test can change or inspect the
  // servers it uses.
  ConnectionRequest Request(int udp, int tcp, int link_type = -1) {
    ConnectionRequest request;
    request.udpLinkCount = udp;
    request.tcpLinkCount = tcp;
    request.apLinkType = link_type;
    request.logPrefix = "[test] ";
    request.bodies = {{31, "question"}};
    request.servers = table_;
    return request;
  }

  // Looks in the IPv4 table only, and returns the live entry, so its counters show what the
  // manager has reported.
  ServerAddress* Record(const std::string& ip, AccessPointServerType type) {
    return (*table_)[kIpStackV4][type].FindServerByIp(ip);
  }

  VirtualClock clock_;
  FakeAccessPointFactory factory_;
  FakeDetector detector_;
  // Holds pointers to the factory and detector, which are declared earlier and so outlive it.
  FakeConnectionHelper helper_{&factory_, &detector_};
  std::shared_ptr<ServerCollectionMap> table_;
  std::unique_ptr<ShortConnectionManager> manager_;
  RecordingConnectionCallback callback_;
};

TEST_F(ShortConnectionManagerTest, OpensTransportsPerUsableStackIpv4First) {
  // The value 3 makes both stacks usable, so two UDP links per stack give four transports.
  detector_.stacks = 3;
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(2, 0, kLinkUdpTcp));
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_EQ(factory_.records.size(), 4u);
  EXPECT_EQ(commons::ip::to_string(factory_.records[0]->remote), "10.0.0.1:1080");
  EXPECT_EQ(commons::ip::to_string(factory_.records[1]->remote), "10.0.0.2:1080");
  EXPECT_EQ(commons::ip::to_string(factory_.records[2]->remote), "[2001:db8::1]:1080");
  EXPECT_EQ(commons::ip::to_string(factory_.records[3]->remote), "[2001:db8::2]:1080");
  // The ids come back in the order the transports were opened, so ids[i] belongs to records[i];
  // other tests rely on this pairing.
  EXPECT_EQ(ids, (std::vector<uint64_t>{100, 101, 102, 103}));
}

TEST_F(ShortConnectionManagerTest, ProxyModeKeepsIndirectRequestsOnIpv4) {
  detector_.stacks = 3;
  factory_.proxy_mode = true;
  // Both stacks are usable, but behind a proxy only the two IPv4 links are opened. A direct
  // request is not held to that and gets all four, with the flag passed on in each checked
  // transport's config.
  EXPECT_EQ(manager_->SendRequest(&callback_, Request(2, 0, kLinkUdpTcp)).size(), 2u);
  ConnectionRequest direct = Request(2, 0, kLinkUdpTcp);
  direct.direct = true;
  EXPECT_EQ(manager_->SendRequest(&callback_, direct).size(), 4u);
  EXPECT_TRUE(factory_.records.back()->config.direct);
  EXPECT_FALSE(factory_.records.front()->config.direct);
}

// One row of the link table: the manager's setting, the request's own setting or -1, and the
// server type expected for the UDP and the TCP link.
struct LinkCase {
  int manager_link;
  int request_link;
  AccessPointServerType udp_type;
  AccessPointServerType tcp_type;
};

class ShortConnectionLinkTest : public ShortConnectionManagerTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ShortConnectionLinkTest, LinkTypePicksServerTypeOfEachLink) {
  const LinkCase& c = GetParam();
  manager_->SetApLinkType(static_cast<ApLinkType>(c.manager_link));
  manager_->SendRequest(&callback_, Request(1, 1, c.request_link));
  ASSERT_EQ(factory_.records.size(), 2u);
  // The UDP link is opened before the TCP link, which fixes the record each expectation reads.
  EXPECT_EQ(factory_.records[0]->type, c.udp_type);
  EXPECT_EQ(factory_.records[1]->type, c.tcp_type);
}

// The first four rows leave the choice to the manager: 0 keeps both links raw, 1 changes only the
// UDP link to kvt, 2 only the TCP link to TLS, and 3 changes both. The last two rows show that the
// request's own type wins over the manager's.
INSTANTIATE_TEST_SUITE_P(
    Links, ShortConnectionLinkTest,
    ::testing::Values(LinkCase{3, -1, kKvtCryptoServer, kTcpTlsServer}, LinkCase{0, -1, kRawUdpServer, kRawTcpServer},
                      LinkCase{1, -1, kKvtCryptoServer, kRawTcpServer}, LinkCase{2, -1, kRawUdpServer, kTcpTlsServer},
                      LinkCase{3, 0, kRawUdpServer, kRawTcpServer}, LinkCase{0, 3, kKvtCryptoServer, kTcpTlsServer}));

TEST_F(ShortConnectionManagerTest, KvtCarriesRequestWithHandshakeAndRawLinksSendOnConnect) {
  const std::vector<uint64_t> kvt = manager_->SendRequest(&callback_, Request(1, 0, kLinkKvtTcpTls));
  ASSERT_EQ(kvt.size(), 1u);
  // Copied, not referenced, because the second request below adds further records to the factory.
  const auto record = factory_.records[0];
  ASSERT_FALSE(record->early_data.empty());
  const protocol::GenericRequest carried =
      UnpackRequest(std::string(record->early_data.begin(), record->early_data.end()));
  EXPECT_EQ(carried.opId, kvt[0]);
  EXPECT_EQ(carried.connectTs, VirtualClock::Now());
  ASSERT_EQ(carried.bodies.size(), 1u);
  EXPECT_EQ(carried.bodies[0].payload, "question");
  record->Connected(true);
  // The request already travelled with the handshake; sending it on connect as well would ask the
  // server twice.
  EXPECT_TRUE(record->sent.empty());

  const std::vector<uint64_t> raw = manager_->SendRequest(&callback_, Request(1, 1, kLinkUdpTcp));
  ASSERT_EQ(raw.size(), 2u);
  // Record 0 is the kvt link from above, so the raw links are records 1 and 2 and their ids are
  // raw[0] and raw[1].
  for (size_t i = 1; i < 3; ++i) {
    const auto& link = factory_.records[i];
    EXPECT_TRUE(link->early_data.empty());
    EXPECT_TRUE(link->sent.empty());
    link->Connected(true);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(UnpackRequest(link->sent[0]).opId, raw[i - 1]);
  }
}

// A question whose body the u16 length cannot describe is never put on the wire: it would be
// read back as a shorter body followed by garbage.
TEST_F(ShortConnectionManagerTest, RequestTooLargeForItsLengthFieldsIsNotSent) {
  xq::test::QuaroLogCapture log;
  ConnectionRequest request = Request(1, 1, kLinkUdpTcp);
  // A u16 holds at most 65535, so a length of 70000 would wrap to 4464 on the wire.
  request.bodies = {{31, std::string(70000, 'q')}};
  EXPECT_TRUE(manager_->SendRequest(&callback_, request).empty());
  // Transports may have been created before the size was found out; what matters is that none of
  // them carried any bytes.
  for (const auto& record : factory_.records) {
    EXPECT_TRUE(record->sent.empty());
    EXPECT_TRUE(record->early_data.empty());
  }
  EXPECT_TRUE(log.Contains(logging::kError, "[test] request too large to send to 10.0.0."));
}

TEST_F(ShortConnectionManagerTest, AnswerReachesCallbackWithLinkAndCostAndCreditsServer) {
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(0, 1, kLinkUdpTcp));
  ASSERT_EQ(ids.size(), 1u);
  const auto record = factory_.records[0];
  record->Connected(true);
  // The clock moves only here, between connecting and the answer, so the cost is exactly 35. The
  // same value becomes the server's best time in place of the initial 65535.
  VirtualClock::Now() += 35;
  record->Deliver(PackedResponse(ids[0], 0, 9, {203, 0, 113, 5}));
  ASSERT_EQ(callback_.responses.size(), 1u);
  const ConnectionResponse& response = callback_.responses[0].second;
  EXPECT_EQ(callback_.responses[0].first, ids[0]);
  EXPECT_TRUE(response.overTcp);
  EXPECT_EQ(response.cost, 35u);
  EXPECT_FALSE(response.longConnection);
  EXPECT_EQ(response.linkState, 0u);
  EXPECT_EQ(response.wanIp, "203.0.113.5");
  EXPECT_FALSE(response.fromDns);
  EXPECT_TRUE(response.preferredStack);
  EXPECT_EQ(commons::ip::to_string(response.server), "10.0.0.1:1080");
  EXPECT_EQ(response.body.payload, "answer");
  EXPECT_EQ(Record("10.0.0.1", kRawTcpServer)->BestTime(), 35);
  // The public address in the answer is also handed to the detector, once per answer.
  ASSERT_EQ(detector_.reached.size(), 1u);
  EXPECT_EQ(detector_.reached[0].second, "203.0.113.5");
}

TEST_F(ShortConnectionManagerTest, PublicAddressTextNeedsFourOrSixteenBytes) {
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{203, 0, 113, 5}, "203.0.113.5"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "2001:db8::9"},
      {{1, 2, 3, 4, 5}, ""}};
  for (const auto& [bytes, text] : cases) {
    const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
    // Every pass sends a new request, so the newest record and ids[0] belong to the same
    // operation.
    factory_.records.back()->Deliver(PackedResponse(ids[0], 0, 9, bytes));
    ASSERT_FALSE(callback_.responses.empty());
    // Four bytes are written as IPv4 and sixteen as IPv6. With five bytes the text is empty, but
    // the answer is still delivered.
    EXPECT_EQ(callback_.responses.back().second.wanIp, text);
  }
}

TEST_F(ShortConnectionManagerTest, AnswerForAnotherOperationIsDropped) {
  xq::test::QuaroLogCapture log;
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
  // An answer must carry the id of the transport it arrives on. A foreign id reaches neither the
  // callback nor the server's best time, which stays at 65535, and the transport remains open for
  // the right answer below.
  factory_.records[0]->Deliver(PackedResponse(ids[0] + 1000));
  EXPECT_TRUE(callback_.responses.empty());
  EXPECT_EQ(Record("10.0.0.1", kRawUdpServer)->BestTime(), 65535);
  EXPECT_TRUE(log.Contains(2, "unmatched opid: " + std::to_string(ids[0] + 1000)));
  factory_.records[0]->Deliver(PackedResponse(ids[0]));
  EXPECT_EQ(callback_.responses.size(), 1u);
}

TEST_F(ShortConnectionManagerTest, PacketOfOtherUriIsDroppedWithErrorLine) {
  xq::test::QuaroLogCapture log;
  manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
  protocol::GenericRequest other;  // a whole packet, but not an answer
  commons::packer out;
  other.pack(out);
  // The packet is well formed, so it gets as far as the uri check and is turned away there, with
  // the server described in the error line.
  factory_.records[0]->Deliver(std::string(reinterpret_cast<const char*>(out.data()), out.length()));
  EXPECT_TRUE(callback_.responses.empty());
  EXPECT_TRUE(log.Contains(3,
                           "[ap] response invalid uri: 88, server_type: 0, server: 10.0.0.1:1080(predefined, raw-udp, "
                           "transport: udp)"));
}

TEST_F(ShortConnectionManagerTest, SilentServerIsBenchedAfterTwoSecondsAndRecycledAfterAMinute) {
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
  const auto record = factory_.records[0];
  record->Connected(true);
  factory_.scheduler.AdvanceBy(2000);
  EXPECT_EQ(Record("10.0.0.1", kRawUdpServer)->FailureCount(), 0);  // not yet more than 2000 ms
  // The limit is exceeded only after 2000 ms, so the check at exactly 2000 does nothing and the
  // one at 2500 benches the server. The transport itself stays open, and a late answer can still
  // clear the failure.
  factory_.scheduler.AdvanceBy(500);
  EXPECT_EQ(Record("10.0.0.1", kRawUdpServer)->FailureCount(), 1);
  record->Deliver(PackedResponse(ids[0]));
  EXPECT_EQ(Record("10.0.0.1", kRawUdpServer)->FailureCount(), 0);  // a success follows a failure
  factory_.scheduler.AdvanceBy(57500);                              // 60000 ms since the request
  EXPECT_TRUE(callback_.failures.empty());
  // The total is now 2000 + 500 + 57500 + 500 = 60500 ms. The minute is exceeded, so the operation
  // fails with code 0 although it was answered, and its id is forgotten.
  factory_.scheduler.AdvanceBy(500);
  ASSERT_EQ(callback_.failures.size(), 1u);
  EXPECT_EQ(callback_.failures[0].op_id, ids[0]);
  EXPECT_EQ(callback_.failures[0].code, 0u);
  EXPECT_TRUE(record->destroyed);
  commons::ip::sockaddr_t out{};
  EXPECT_FALSE(manager_->GetServerAddress(ids[0], &out));
}

TEST_F(ShortConnectionManagerTest, AnswersKeepComingUntilDoneThenAreIgnored) {
  xq::test::QuaroLogCapture log;
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
  const auto record = factory_.records[0];
  record->Deliver(PackedResponse(ids[0]));
  record->Deliver(PackedResponse(ids[0]));
  EXPECT_EQ(callback_.responses.size(), 2u);
  commons::ip::sockaddr_t server{};
  EXPECT_TRUE(manager_->GetServerAddress(ids[0], &server));
  // Done takes effect at once for the caller: the id no longer resolves and later answers are
  // ignored. An unknown id, as on the next line, changes nothing.
  manager_->SetDone(ids[0]);
  manager_->SetDone(ids[0] + 77);
  EXPECT_FALSE(manager_->GetServerAddress(ids[0], &server));
  record->Deliver(PackedResponse(ids[0]));
  EXPECT_EQ(callback_.responses.size(), 2u);
  EXPECT_TRUE(log.Contains(1, "ignore response success"));
  // Finishing an operation does not destroy its transport on the spot; the next timer pass, 500 ms
  // later, does.
  EXPECT_FALSE(record->destroyed);
  factory_.scheduler.AdvanceBy(500);
  EXPECT_TRUE(record->destroyed);
}

TEST_F(ShortConnectionManagerTest, ConnectFailureAndSocketErrorFailTheOperationOnce) {
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 1, kLinkUdpTcp));
  // The certificate code of the transport is what the failed connect passes to the callback; the
  // socket error on the other link arrives as 0.
  factory_.records[0]->cert_code = 8;
  factory_.records[0]->Connected(false);
  factory_.records[1]->Connected(true);
  factory_.records[1]->Fail(0);
  // The second error on the same transport must add neither a callback nor a failure of the
  // server.
  factory_.records[1]->Fail(0);
  ASSERT_EQ(callback_.failures.size(), 2u);
  EXPECT_EQ(callback_.failures[0].op_id, ids[0]);
  EXPECT_EQ(callback_.failures[0].code, 8u);
  EXPECT_EQ(callback_.failures[1].op_id, ids[1]);
  EXPECT_EQ(callback_.failures[1].code, 0u);
  EXPECT_EQ(Record("10.0.0.1", kRawUdpServer)->FailureCount(), 1);
  EXPECT_EQ(Record("10.0.0.1", kRawTcpServer)->FailureCount(), 1);
  // By now the 2000 ms bench is over, so a further report from the silence check would be counted.
  // A count of 1 therefore proves that none was made.
  factory_.scheduler.AdvanceBy(2500);  // reported once per transport only
  EXPECT_EQ(Record("10.0.0.1", kRawUdpServer)->FailureCount(), 1);
}

TEST_F(ShortConnectionManagerTest, ServerWithoutTransportIsSkippedWithErrorLine) {
  xq::test::QuaroLogCapture log;
  factory_.refused = {kKvtCryptoServer};
  // Both kvt servers are refused, each with its own error line, and give no id. The TCP link is
  // still opened and is the only record.
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(2, 1, kLinkKvtTcpTls));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(factory_.records[0]->type, kTcpTlsServer);
  EXPECT_EQ(log.Count("[test] failed to create transport to 10.0.0."), 2u);
  EXPECT_TRUE(log.Contains(3, ", server type: kvt-crypto"));
}

TEST_F(ShortConnectionManagerTest, TimerLivesOnlyWhileThereAreTransports) {
  // A request for no links opens nothing and so must not start a timer either.
  EXPECT_TRUE(manager_->SendRequest(&callback_, Request(0, 0)).empty());
  EXPECT_EQ(factory_.scheduler.live(), 0u);
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
  EXPECT_EQ(factory_.scheduler.live(), 1u);
  manager_->SetDone(ids[0]);
  factory_.scheduler.AdvanceBy(500);
  // The pass that recycles the last transport also ends the timer. The next request makes a new
  // one, hence two made in total but never more than one live at the points checked.
  EXPECT_EQ(factory_.scheduler.live(), 0u);
  manager_->SendRequest(&callback_, Request(1, 0, kLinkUdpTcp));
  EXPECT_EQ(factory_.scheduler.live(), 1u);
  EXPECT_EQ(factory_.scheduler.made(), 2);
}

TEST_F(ShortConnectionManagerTest, DescriptionNamesServerOriginTypeAndTransport) {
  xq::test::QuaroLogCapture log;
  (*table_)[kIpStackV4][kRawTcpServer].SetDnsServers("ap.example", {"10.0.0.9"});
  // Only the raw-tcp collection got a resolved address, which sorts first there and is logged as
  // dns; the kvt link still uses an embedded server, logged as predefined. The line says "early
  // data" just for the link that sends its request with the handshake.
  manager_->SendRequest(&callback_, Request(1, 1, kLinkKvtTcp));
  EXPECT_TRUE(
      log.Contains(1, "[test] early data server: 10.0.0.1:1080(predefined, kvt-crypto, transport: kvt), opid: "));
  EXPECT_TRUE(log.Contains(1, "[test] server: 10.0.0.9:1080 (dns, raw-tcp, transport: tcp), opid: "));
}

}  // namespace
}  // namespace quaro::access_point::test
