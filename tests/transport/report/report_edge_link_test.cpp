// The report link: the report packet's wire layout, the link's states over an in-memory transport
// (the kvt transport it uses in production cannot be made in this build), the connect time-limit
// on a virtual clock, and acknowledgements read back.
#include "transport/report/report_edge_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/transport/kvt_transport.h"
#include "tests/support/FakeTransportHelper.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackKvtServer.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/OpenSslTool.h"
#include "tests/support/QuaroLogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "transport/report/report_client_utils.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::report::test {
namespace {

using xq::test::FromHex;
using xq::test::MemoryTransportRecord;

// One row of the layout table. The test adds the same payload, sequence, time and internal vid to
// every row, so these fields are what makes the expected bytes differ.
struct EncodeCase {
  const char* name;
  uint8_t type;
  uint8_t flag;
  // With 0 the internal vid given to Encode goes out; a non-zero value such as 0x01020304 takes
  // its place.
  uint32_t vid;
  // Expected bytes written field by field from the report packet layout (little-endian).
  const char* hex;
};

class ReportPacketLayoutTest : public ::testing::TestWithParam<EncodeCase> {};

// The length field counts the whole packet, its own two bytes included: 20 header bytes plus the 3
// of "abc" give 23 (0x17). Type 6 adds a two-byte payload length before the payload, which makes
// 25 (0x19).
TEST_P(ReportPacketLayoutTest, PacketIsHeaderThenPayload) {
  const EncodeCase& c = GetParam();
  ReportPacket packet;
  packet.type = c.type;
  packet.flag = c.flag;
  packet.vid = c.vid;
  packet.payload = "abc";
  EXPECT_EQ(ReportEdgeLink::Encode(5, packet, 1000, 9), FromHex(c.hex));
}

// The hex strings are split by field and the compiler joins the pieces. Little-endian order turns
// time 1000 (0x3e8) into e8030000. The flag goes out as flag*2+1, so 0 becomes 1 and 20 becomes 41
// (0x29), while 101 passes as it is (0x65).
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportPacketLayoutTest,
    ::testing::Values(
        // length 25, type 6, flag 20*2+1, sequence 5, time 1000, internal vid 9, value 0, payload length 3
        EncodeCase{"AnalyticsEnvelope", 6, 20, 0, "1900" "06" "29" "05000000" "e8030000" "09000000" "00000000" "0300" "616263"},
        // type 5 has no payload-length field: 23 bytes
        EncodeCase{"OtherType", 5, 20, 0, "1700" "05" "29" "05000000" "e8030000" "09000000" "00000000" "616263"},
        EncodeCase{"Flag101Unchanged", 5, 101, 0, "1700" "05" "65" "05000000" "e8030000" "09000000" "00000000" "616263"},
        // 200*2+1 = 401, kept to 8 bits: 145
        EncodeCase{"Flag200Wraps", 5, 200, 0, "1700" "05" "91" "05000000" "e8030000" "09000000" "00000000" "616263"},
        EncodeCase{"OwnVidWins", 5, 0, 0x01020304, "1700" "05" "01" "05000000" "e8030000" "04030201" "00000000" "616263"}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// Keeps each report of the link in arrival order. The tests compare whole vectors or their sizes,
// so a report made twice fails them just as a wrong one does.
class RecordingLinkCallback : public ReportEdgeLinkCalback {
 public:
  void OnConnect(ReportEdgeLinkInterface*, bool connected) override { connects.push_back(connected); }
  void OnError(ReportEdgeLinkInterface*, transport::TransportErrorType error) override { errors.push_back(error); }
  void OnPacketRecv(uint64_t sequence) override { acks.push_back(sequence); }
  std::vector<bool> connects;
  std::vector<int> errors;
  std::vector<uint64_t> acks;
};

// Puts a link on top of in-memory transports. Activating the link reaches the hook, which leaves
// one entry in records_ and one in cryptos_; the tests then act as the remote end through the
// record.
class ReportEdgeLinkTest : public ::testing::Test {
 protected:
  ReportEdgeLinkTest() {
    // Both vectors grow together, so index n in each belongs to the n-th transport made. The hook
    // captures this, so it may run only while the fixture is alive.
    helper_.kvt_hook = [this](transport::INetworkTransportObserver* observer, bool direct, bool share_link,
                              transport::CryptoConfig crypto) -> transport::INetworkTransport* {
      EXPECT_FALSE(direct);
      EXPECT_FALSE(share_link);
      cryptos_.push_back(crypto);
      // The record is shared rather than owned by the transport, so a test can still read its
      // destroyed flag after the link has dropped the transport.
      records_.push_back(std::make_shared<MemoryTransportRecord>());
      return new xq::test::MemoryTransport(records_.back(), observer);
    };
  }

  // Time moves only when a test advances it. The clock reads 1000 at the start, which is the time
  // expected in the packet sent below.
  std::shared_ptr<xq::test::VirtualTransportDelegate> delegate_ = std::make_shared<xq::test::VirtualTransportDelegate>();
  xq::test::FakeTransportHelper helper_{delegate_};
  ReportClientUtils utils_{&helper_};
  uint32_t internal_vid_ = 9;
  RecordingLinkCallback callback_;
  // Holds pointers to utils_ and callback_, so it is declared after them: members are destroyed in
  // reverse order, and the link goes first.
  ReportEdgeLink link_{&utils_, &callback_, internal_vid_};
  std::vector<std::shared_ptr<MemoryTransportRecord>> records_;
  std::vector<transport::CryptoConfig> cryptos_;
  xq::test::QuaroLogCapture log_;
  const commons::ip::sockaddr_t edge_ = commons::ip::to_address("10.0.0.1", 8130);
};

// Both kvt types must carry the edge name and refuse an unauthenticated server; they differ in
// enable_crypto alone. The name is set before activation because that is when the crypto
// configuration is built.
TEST_F(ReportEdgeLinkTest, TransportTypeChoosesEncryptionAndBothNameTheEdge) {
  utils_.SetEdgeSni("edge.example");
  link_.Activate(edge_, kReportKvtEncrypted);
  link_.Activate(edge_, kReportKvtPlain);
  // An ASSERT, because the lines below index both entries and would read past the end if an
  // activation had made no transport.
  ASSERT_EQ(cryptos_.size(), 2u);
  EXPECT_TRUE(cryptos_[0].enable_crypto);
  EXPECT_FALSE(cryptos_[1].enable_crypto);
  for (const transport::CryptoConfig& crypto : cryptos_) {
    EXPECT_EQ(crypto.sni, "edge.example");
    EXPECT_EQ(crypto.verify_domain, "edge.example");
    EXPECT_FALSE(crypto.allow_unauthenticated_server);
  }
  EXPECT_TRUE(records_[0]->destroyed) << "a new activation replaces the transport";

  // A type that is neither of the two kvt kinds never reaches the hook, so the count stays at two.
  // The link also ends up inactive, and the time-limit begun by the previous activation is gone
  // with it.
  link_.Activate(edge_, 2);
  EXPECT_EQ(cryptos_.size(), 2u);
  EXPECT_FALSE(link_.IsActivate());
  EXPECT_TRUE(log_.Contains(logging::kError, "[RS]activate failed, transport invalid"));
  EXPECT_EQ(delegate_->live_timers(), 0u) << "an inactive link has no connect time-limit";
}

// The name is used for both sni and verify_domain, so an empty default would leave both empty
// whenever SetEdgeSni was not called.
TEST_F(ReportEdgeLinkTest, DefaultEdgeNameIsNotEmpty) { EXPECT_FALSE(utils_.edge_sni().empty()); }

// Follows one link from activation through connect, send and acknowledgement. An activated link is
// not yet ready: IsReady turns true once the transport reports the connect.
TEST_F(ReportEdgeLinkTest, ConnectedLinkSendsAndReadsAcknowledgements) {
  link_.Activate(edge_, kReportKvtEncrypted);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(records_[0]->remote), "10.0.0.1:8130");
  EXPECT_TRUE(link_.IsActivate());
  EXPECT_FALSE(link_.IsReady());
  ReportPacket packet;
  packet.type = 6;
  packet.payload = "x";
  link_.SendPacket(1, packet);  // not connected: refused by the transport, nothing kept
  records_[0]->Connected(true);
  EXPECT_EQ(callback_.connects, std::vector<bool>{true});
  EXPECT_TRUE(link_.IsReady());
  link_.SendPacket(1, packet);
  // One packet, not two: the send tried before the connect is not replayed afterwards.
  ASSERT_EQ(records_[0]->sent.size(), 1u);
  // The packet has no vid of its own, so the link fills in the internal vid 9, along with the
  // clock's 1000.
  EXPECT_EQ(records_[0]->sent[0], ReportEdgeLink::Encode(1, packet, 1000, 9));

  // An acknowledgement: length 20, then the 18-byte header carrying sequence 7; a second, cut
  // short, reads its missing bytes as 0.
  const std::string ack = FromHex("1400" "06" "29" "07000000" "e8030000" "09000000" "00000000");
  const std::string cut = FromHex("0800" "06" "29" "0c000000");
  // Both packets arrive in one delivery and all 20 + 8 = 28 bytes must be taken. The link has to
  // step by the length field to find the second packet, whose sequence 0x0c is 12.
  EXPECT_EQ(records_[0]->Deliver(ack + cut), ack.size() + cut.size());
  EXPECT_EQ(callback_.acks, (std::vector<uint64_t>{7, 12}));

  // No time-limit after the connect.
  delegate_->AdvanceBy(kEdgeLinkConnectionTimeout);
  EXPECT_EQ(callback_.connects.size(), 1u);
}

// Pins the exact edge of the time-limit: nothing one tick before it, a failed connect on it. The
// transport is dropped at that point, so the link is inactive without any call from the owner.
TEST_F(ReportEdgeLinkTest, ConnectTimeLimitEndsTheAttemptOnce) {
  link_.Activate(edge_, kReportKvtEncrypted);
  delegate_->AdvanceBy(kEdgeLinkConnectionTimeout - 1);
  EXPECT_TRUE(callback_.connects.empty());
  delegate_->AdvanceBy(1);
  EXPECT_EQ(callback_.connects, std::vector<bool>{false});
  EXPECT_TRUE(log_.Contains(logging::kWarning, "[RS]connection timeout, remote: "));
  EXPECT_TRUE(records_[0]->destroyed);
  EXPECT_FALSE(link_.IsActivate());
  // Two more full periods pass without a second report, so the timer fires once per activation and
  // does not repeat.
  delegate_->AdvanceBy(kEdgeLinkConnectionTimeout * 2);
  EXPECT_EQ(callback_.connects.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(link_.Remote()), "10.0.0.1:8130") << "the address stays";
}

// A link can end in two ways here: a connect that fails is reported through OnConnect(false), and
// a transport that breaks after connecting is reported through OnError. Both leave the link
// inactive.
TEST_F(ReportEdgeLinkTest, FailedConnectAndBrokenTransportDeactivateTheLink) {
  link_.Activate(edge_, kReportKvtEncrypted);
  records_[0]->Connected(false);
  EXPECT_EQ(callback_.connects, std::vector<bool>{false});
  EXPECT_FALSE(link_.IsActivate());
  EXPECT_TRUE(log_.Contains(logging::kWarning, "[RS]connection abort, remote: "));

  // The same link can be activated again after a failure. It gets a new transport, hence
  // records_[1] from here on.
  link_.Activate(edge_, kReportKvtEncrypted);
  records_[1]->Connected(true);
  records_[1]->Fail(3);
  EXPECT_EQ(callback_.errors, std::vector<int>{3});
  EXPECT_FALSE(link_.IsActivate());
  EXPECT_TRUE(log_.Contains(logging::kError, "[RS]connection error, remote: "));
}


// ---- A real kvt link against a loopback edge that proves (or fails to prove) the edge name ----

// What certificate the loopback edge proves itself with.
enum class EdgeProof { kValid, kSelfSigned, kWrongName, kUnknownRoot };

// Runs the link over real kvt on an event loop. The parameter picks the server's certificate; the
// client side is the same for every value.
class ReportEdgeLinkLoopbackTest : public ::testing::TestWithParam<EdgeProof> {
 protected:
  static constexpr const char* kEdgeName = "edge.example";

  // Teardown runs on the loop the objects were made on, in dependency order: the link holds a raw
  // pointer to utils_, and utils_ one to helper_, so each user goes before what it uses.
  ~ReportEdgeLinkLoopbackTest() override {
    delegate_->Run([this] {
      link_.reset();
      utils_.reset();
      server_.reset();
      helper_.reset();
    });
  }

  // Puts the name in the DNS names as well as the common name, so the two can't disagree about
  // which host the certificate stands for.
  static xq::test::TestCertificate Leaf(const xq::test::TestCa& ca, const std::string& name) {
    xq::test::CertificateSpec spec;
    spec.common_name = name;
    spec.dns_names = {name};
    return ca.Issue(spec);
  }

  xq::test::TestCa ca_{"Report Edge Test Root"};
  // Makes ca_ a trusted root for the life of the fixture. It is built from ca_ and so must be
  // declared after it.
  xq::test::ScopedTrustedRoot trusted_{ca_};
  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_ =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<transport::NetworkTransportHelper> helper_;
  std::unique_ptr<xq::test::LoopbackKvtServer> server_;
  std::unique_ptr<ReportClientUtils> utils_;
  uint32_t internal_vid_ = 9;
  RecordingLinkCallback callback_;
  std::unique_ptr<ReportEdgeLink> link_;
};

TEST_P(ReportEdgeLinkLoopbackTest, TheLinkConnectsOnlyToAnEdgeThatProvesTheEdgeName) {
  // Never given to a ScopedTrustedRoot, so a chain ending here has no trusted root.
  const xq::test::TestCa stranger("Unknown Root");
  xq::test::CertificateSpec self_signed_spec;
  self_signed_spec.common_name = kEdgeName;
  self_signed_spec.dns_names = {kEdgeName};
  xq::test::TestCertificate leaf;
  std::vector<std::string> chain;
  // Each failing case breaks one link of the proof: kSelfSigned has the right name but no issuer,
  // kWrongName a trusted issuer but another name, kUnknownRoot the right name and a full chain
  // whose root is not trusted. Sending that root along in the chain must not help.
  switch (GetParam()) {
    case EdgeProof::kValid:
      leaf = Leaf(ca_, kEdgeName);
      chain = {leaf.cert_pem, ca_.certificate().cert_pem};
      break;
    case EdgeProof::kSelfSigned:
      leaf = xq::test::SelfSigned(self_signed_spec);
      chain = {leaf.cert_pem};
      break;
    case EdgeProof::kWrongName:
      leaf = Leaf(ca_, "wrong.example");
      chain = {leaf.cert_pem, ca_.certificate().cert_pem};
      break;
    case EdgeProof::kUnknownRoot:
      leaf = Leaf(stranger, kEdgeName);
      chain = {leaf.cert_pem, stranger.certificate().cert_pem};
      break;
  }
  xq::test::LoopbackKvtServer::Options options;
  options.chain = chain;
  options.key_pem = leaf.key_pem;
  // Everything is created on the loop. The order matters: the kvt transport is registered before
  // use, and the server must exist before Activate asks for its port.
  delegate_->Run([&] {
    transport::RegisterKvtTransport();
    helper_ = std::make_unique<transport::NetworkTransportHelper>(delegate_);
    server_ = std::make_unique<xq::test::LoopbackKvtServer>(delegate_, options);
    utils_ = std::make_unique<ReportClientUtils>(helper_.get());
    utils_->SetEdgeSni(kEdgeName);
    link_ = std::make_unique<ReportEdgeLink>(utils_.get(), &callback_, internal_vid_);
    link_->Activate(commons::ip::to_address("127.0.0.1", server_->port()), kReportKvtEncrypted);
  });
  // Waits for the first connect report, whichever way it went. The results are then read through
  // Call, since the loop is where the callback writes them.
  ASSERT_TRUE(xq::test::TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return !callback_.connects.empty(); }));
  const bool valid = GetParam() == EdgeProof::kValid;
  EXPECT_EQ(delegate_->Call([&] { return callback_.connects; }), std::vector<bool>{valid});
  EXPECT_EQ(delegate_->Call([&] { return link_->IsReady(); }), valid);
  if (valid) {
    // The data may reach the server after the client sees its connect, so this needs a wait of its
    // own.
    EXPECT_TRUE(
        xq::test::TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return !server_->early_data.empty(); }));
  } else {
    // An edge that failed its proof must have received no early data from the client.
    EXPECT_TRUE(delegate_->Call([&] { return server_->early_data.empty(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, ReportEdgeLinkLoopbackTest,
                         ::testing::Values(EdgeProof::kValid, EdgeProof::kSelfSigned, EdgeProof::kWrongName,
                                           EdgeProof::kUnknownRoot),
                         [](const ::testing::TestParamInfo<EdgeProof>& info) {
                           switch (info.param) {
                             case EdgeProof::kValid:
                               return std::string("Valid");
                             case EdgeProof::kSelfSigned:
                               return std::string("SelfSigned");
                             case EdgeProof::kWrongName:
                               return std::string("WrongName");
                             case EdgeProof::kUnknownRoot:
                               return std::string("UnknownRoot");
                           }
                           // Reached only by a value outside the four enumerators; without it that
                           // path would end with no return value.
                           return std::string();
                         });

}  // namespace
}  // namespace quaro::report::test
