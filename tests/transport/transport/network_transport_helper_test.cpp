// The transport helper, factory and group: which transports a request gets, and how a group
// reuses and sweeps its members.
#include "transport/transport/network_transport_helper.h"

#include <gtest/gtest.h>

#include <memory>

#include "kvt/crypto/cert_holder.h"
#include "kvt/transport/kvt_transport.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "tests/transport/transport/tls_test_server.h"
#include "transport/transport/network_transport_group.h"
#include "transport/utils/qmo_util.h"

namespace quaro::transport::test {

// Drives the transport helper, its factory and its groups on a libevent loop, with the test thread
// issuing work and waiting for results. The helper, and the transports and groups made from it,
// are created, used and released inside Run, and the lambdas capture locals by reference, so the
// tests rely on Run having finished when it returns. Outcomes that arrive later come through an
// event recorder, which is waited on outside Run. The peer opens a group's private member map, so
// idle time can be simulated by moving timestamps back instead of waiting.
class NetworkTransportGroupPeer {
 public:
  static size_t Members(NetworkTransportGroup& group) { return group.members_.size(); }
  // Moves the last use of each member back by ms, so the next sweep sees it idle that much longer.
  // Calls add up until a connect reuses the member and refreshes its time.
  static void Age(NetworkTransportGroup& group, int64_t ms) {
    for (auto& [transport, item] : group.members_) item.last_use -= ms;
  }
  // First and LastUse dereference begin(), so the group must hold at least one member. With
  // exactly one member, both speak of the same transport.
  static INetworkTransport* First(NetworkTransportGroup& group) { return group.members_.begin()->first; }
  static int64_t LastUse(NetworkTransportGroup& group) { return group.members_.begin()->second.last_use; }
};

namespace {

using commons::ip::sockaddr_t;
using xq::test::LibeventTransportDelegate;
using xq::test::TransportEventRecorder;

class NetworkTransportHelperTest : public ::testing::Test {
 protected:
  NetworkTransportHelperTest() {
    RegisterKvtTransport();
    delegate_->Run([this] { helper_ = std::make_unique<NetworkTransportHelper>(delegate_); });
  }
  // Releasing the helper here keeps its destruction on the loop. Left to the member destructors,
  // it would be destroyed on the test thread.
  ~NetworkTransportHelperTest() override { delegate_->Run([this] { helper_.reset(); }); }

  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  TransportEventRecorder recorder_;
};

TEST_F(NetworkTransportHelperTest, FactoryRefusesRequestsItCannotServe) {
  delegate_->Run([&] {
    NetworkTransportConfiguration config;
    config.delegate = delegate_;
    NetworkTransportFactory& factory = *helper_->GetFactory();
    config.client_type = 3;
    EXPECT_EQ(factory.CreateNetworkTransportClient(&recorder_, config), nullptr);
    config.client_type = NetworkTransportFactory::kKvtClientType;  // no registry for its paths
    EXPECT_EQ(factory.CreateNetworkTransportClient(&recorder_, config), nullptr);
    config.client_type = 1;
    EXPECT_EQ(factory.CreateNetworkTransportClient(nullptr, config), nullptr);
    // The flag stays set for both requests below. The configuration carries no proxy client, so a
    // required proxy means no transport at all, rather than a direct one.
    config.proxy_required = true;
    EXPECT_EQ(factory.CreateNetworkTransportClient(&recorder_, config), nullptr);
    config.client_type = 0;
    EXPECT_EQ(factory.CreateNetworkTransportClient(&recorder_, config), nullptr);
    // A kvt transport is made unconnected, with the client's default options.
    NetworkTransportPtr kvt(helper_->CreateKvtTransport(&recorder_, false, true, CryptoConfig{}, nullptr));
    ASSERT_NE(kvt, nullptr);
    EXPECT_EQ(kvt->Type(), kTransportKvt);
    EXPECT_FALSE(kvt->IsConnected());
    // Sending before Connect reports an error code instead of 0, the value the loopback proxy
    // tests expect for accepted bytes.
    EXPECT_EQ(kvt->SendBuffer("x", 1), -14);
    EXPECT_EQ(static_cast<KvtTransport*>(kvt.get())->config().max_packet_size.value(), 1280u);
  });
}

// A registry loads the kvt certificate holder from the platform's cache and has every later
// change of the holder stored back there.
TEST_F(NetworkTransportHelperTest, KeepsTheKvtCertificateCacheInThePlatform) {
  // The holder is shared by the whole process, so its contents are serialized first and loaded
  // back at the end; otherwise the test certificates would stay for later tests.
  kvt::CertHolder* holder = kvt::CertHolder::SharedInstance();
  std::vector<uint8_t> saved;
  ASSERT_TRUE(holder->SerializeTo(&saved));
  auto source = kvt::CertHolder::Create();
  source->UpdateCachedCerts({"cert-one", "cert-two"});
  std::vector<uint8_t> blob;
  ASSERT_TRUE(source->SerializeTo(&blob));
  // The cache has to be filled before the new helper is made, because the stored certificates are
  // read while it is being set up.
  delegate_->set_kvt_cert_cache(std::string(blob.begin(), blob.end()));
  delegate_->Run([this] { helper_ = std::make_unique<NetworkTransportHelper>(delegate_); });
  EXPECT_EQ(holder->CachedCerts(), (std::vector<std::string>{"cert-one", "cert-two"}));

  // An update adds to what the holder has: two loaded certificates and one new one give three in
  // the platform's cache, in that order.
  holder->UpdateCachedCerts({"cert-three"});
  std::vector<std::string> stored;
  ASSERT_TRUE(kvt::CertHolder::SerializeFrom(delegate_->kvt_cert_cache(), &stored));
  EXPECT_EQ(stored, (std::vector<std::string>{"cert-one", "cert-two", "cert-three"}));

  // The callback is removed before the old contents are loaded, so that this change is not written
  // to the test's platform and the shared holder keeps no link to it.
  holder->SetCallbackFunction(nullptr);
  holder->LoadCachedCerts(std::string_view(reinterpret_cast<const char*>(saved.data()), saved.size()));
}

TEST_F(NetworkTransportHelperTest, TcpRequestGetsATlsTransportOverRawTcp) {
  delegate_->Run([&] {
    NetworkTransportPtr transport(helper_->CreateTcpTransport(&recorder_, false, CryptoConfig{}));
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->Type(), kTransportTcp);
    EXPECT_FALSE(transport->IsConnected());
  });
}

TEST_F(NetworkTransportHelperTest, IgnoringTheVerifyDomainStillChecksTheAddressDialled) {
  // The emptied verify domain falls back to the address connected to: a certificate for
  // 127.0.0.1 passes whatever name was configured, one for another name does not.
  struct Case {
    bool certificate_for_the_address;
    bool connects;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    xqtest::TempDir dir;
    xq::test::TestCa ca;
    // Both certificates come from the same CA, which is also the configured root, so the name in
    // the certificate alone decides between the two cases.
    const std::string cert = (c.certificate_for_the_address ? ca.Localhost() : ca.WrongName())
                                 .WriteTo(dir.path().string(), "server");
    TlsTestServer server({"-cert", cert, "-key", dir.file("server.key"), "-rev"});
    ASSERT_NE(server.port(), 0);
    CryptoConfig crypto;
    crypto.enable_crypto = true;
    crypto.ignore_verify_domain = true;
    crypto.verify_domain = "wrong.example";
    crypto.root_certs.push_back(ca.certificate().cert_pem);
    TransportEventRecorder recorder;
    NetworkTransportPtr transport;
    delegate_->Run([&] {
      transport.reset(helper_->CreateTcpTransport(&recorder, false, crypto));
      // Connect returns true in both cases because it only starts the attempt; the certificate
      // check shows up later in the recorded connect result.
      EXPECT_TRUE(transport->Connect(commons::ip::to_address("127.0.0.1", server.port()), sockaddr_t{}));
    });
    ASSERT_TRUE(recorder.WaitForConnect());
    EXPECT_EQ(recorder.connects, std::vector<bool>{c.connects});
    delegate_->Run([&] { transport.reset(); });
  }
}

// Transport kinds and proxy types are separate number ranges: 5 names a transport kind, while
// ProxyTypeConvert maps 10009 to 6 and gives 0 for 7.
TEST(TransportTypeTest, NamesAndClassifiesKinds) {
  EXPECT_STREQ(TransportTypeName(5), "kvt");
  EXPECT_STREQ(TransportTypeName(6), "");
  EXPECT_TRUE(TransportTypeIsUdp(3));
  EXPECT_FALSE(TransportTypeIsUdp(1));
  EXPECT_TRUE(TransportTypeIsTcp(4));
  EXPECT_EQ(ProxyTypeConvert(10009), 6);
  EXPECT_EQ(ProxyTypeConvert(7), 0);
}

// Numbers a connect request, so that a test can tell which request a popped context belongs to.
struct Tag : NetworkTransportGroup::CustomizedContext {
  explicit Tag(int v) : value(v) {}
  int value;
};

// The second connect to the same remote joins the existing member, aged by 30,000 ms, and
// refreshes it, so the first sweep keeps it. Aged by another 61,001 ms, it is removed by the next
// sweep.
TEST_F(NetworkTransportHelperTest, GroupReusesUdpMemberAndSweepsIdleOnes) {
  const sockaddr_t remote = commons::ip::to_address("127.0.0.1", 9);
  std::unique_ptr<NetworkTransportGroup> group;
  delegate_->Run([&] {
    group.reset(helper_->CreateTransportGroup(&recorder_));
    group->SetDirectTransport(true, false);
    EXPECT_TRUE(group->ConnectUdpTransport(remote, std::make_unique<Tag>(1)));
    NetworkTransportGroupPeer::Age(*group, 30000);
    EXPECT_TRUE(group->ConnectUdpTransport(remote, std::make_unique<Tag>(2)));
    EXPECT_EQ(NetworkTransportGroupPeer::Members(*group), 1u);
    INetworkTransport* reused = NetworkTransportGroupPeer::First(*group);
    // Both requests share one transport, so their contexts queue up on it and come out in the
    // order of the connects: 1, then 2.
    auto first = group->PopCustomizedContext(reused);
    auto second = group->PopCustomizedContext(reused);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(static_cast<Tag*>(first.get())->value, 1);
    EXPECT_EQ(static_cast<Tag*>(second.get())->value, 2);
    // Without the refresh on reuse, the last use would still lie about 30,000 ms back and miss
    // this one-second margin.
    EXPECT_GE(NetworkTransportGroupPeer::LastUse(*group), qmo_current_time() - 1000);
    EXPECT_FALSE(group->HasTcpTransport());
    INetworkTransport* member = nullptr;
    group->OnSweepTimer();
    EXPECT_EQ(NetworkTransportGroupPeer::Members(*group), 1u);
    NetworkTransportGroupPeer::Age(*group, 60001 + 1000);
    group->OnSweepTimer();
    EXPECT_EQ(NetworkTransportGroupPeer::Members(*group), 0u);
    EXPECT_EQ(group->PopCustomizedContext(member), nullptr);
  });
  // An ASSERT that fails in the lambda above leaves only that lambda, so this separate step still
  // releases the group on the loop.
  delegate_->Run([&] { group.reset(); });
}

TEST_F(NetworkTransportHelperTest, GroupKeepsANewTcpMemberPerConnectUntilClosed) {
  const sockaddr_t remote = commons::ip::to_address("127.0.0.1", 9);
  std::unique_ptr<NetworkTransportGroup> group;
  delegate_->Run([&] {
    group.reset(helper_->CreateTransportGroup(&recorder_));
    group->SetDirectTransport(true, false);
    EXPECT_TRUE(group->ConnectTcpTransport(remote, std::make_unique<Tag>(7)));
    EXPECT_TRUE(group->HasTcpTransport());
  });
  // The wait runs on the test thread, since blocking the loop would keep the event from arriving.
  // Whether the connect succeeded is not checked: the member has to stay until CloseAll either
  // way.
  ASSERT_TRUE(recorder_.WaitForConnect());
  delegate_->Run([&] {
    EXPECT_EQ(NetworkTransportGroupPeer::Members(*group), 1u);
    group->CloseAll();
    EXPECT_EQ(NetworkTransportGroupPeer::Members(*group), 0u);
    group.reset();
  });
}

}  // namespace
}  // namespace quaro::transport::test
