// The access-point connection layer: which manager carries each part of an attempt, who hears of
// new resolved addresses, and the notice to clients when the layer goes away.
#include "transport/access_point/connection_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/transport/access_point/access_point_fakes.h"
#include "tests/transport/access_point/recording_connection_callback.h"

namespace quaro::access_point::test {
namespace {

// Drives a ConnectionManager over a fake transport factory and detector, so a test can see which
// server type each link was created for and in what order. The fixture fills an address table
// first and then hands that shared table to the manager. SendRequest returns one id per link, and
// those ids are what GetServerAddress and SetDone take afterwards. DNS results and the end of the
// manager reach clients through the recording callback instead.
class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_shared<ServerCollectionMap>();
    ServerCollecions::InitializeServerAddresses(table_.get());
    // All three server types get the same two addresses, so a test tells links apart by type or
    // port, not by IP.
    for (AccessPointServerType type : {kKvtCryptoServer, kTcpTlsServer, kKvtLongConnectionServer}) {
      (*table_)[kIpStackV4][type].SetEmbeddedServers({"10.0.0.1", "10.0.0.2"});
    }
    manager_ = std::make_unique<ConnectionManager>(&helper_, table_);
  }

  ConnectionRequest Request(int udp, int tcp) {
    ConnectionRequest request;
    request.udpLinkCount = udp;
    request.tcpLinkCount = tcp;
    return request;
  }

  VirtualClock clock_;
  FakeAccessPointFactory factory_;
  FakeDetector detector_;
  // Takes pointers to the two fakes declared above it; members are destroyed in reverse order, so
  // both outlive the helper.
  FakeConnectionHelper helper_{&factory_, &detector_};
  std::shared_ptr<ServerCollectionMap> table_;
  RecordingConnectionCallback callback_;  // outlives the manager, which tells it when it goes
  std::unique_ptr<ConnectionManager> manager_;
};

TEST_F(ConnectionManagerTest, WithoutLongConnectionsEverythingGoesOverShortConnections) {
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 1));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(factory_.records[0]->type, kKvtCryptoServer);
  EXPECT_EQ(factory_.records[1]->type, kTcpTlsServer);
  EXPECT_EQ(commons::ip::address_to_ip(manager_->GetServerAddress(ids[1])), "10.0.0.1");
  // Closing an operation makes the manager forget its server: the lookup then yields family 0
  // instead of failing.
  manager_->SetDone(ids[1]);
  EXPECT_EQ(manager_->GetServerAddress(ids[1]).sa.sa_family, 0);
}

TEST_F(ConnectionManagerTest, LongConnectionsTakeTheUdpPartAndComeFirst) {
  manager_->EnableLongConnection(true);
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, Request(1, 1));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(factory_.records[0]->type, kKvtLongConnectionServer);
  EXPECT_EQ(factory_.records[1]->type, kTcpTlsServer);
  // Both links go to the same IPs, so the port shows which id belongs to which: 6443 for the long
  // connection, 443 for TLS.
  EXPECT_EQ(commons::ip::address_to_port(manager_->GetServerAddress(ids[0])), 6443);
  EXPECT_EQ(commons::ip::address_to_port(manager_->GetServerAddress(ids[1])), 443);
}

TEST_F(ConnectionManagerTest, DesignatedServersGoOverShortConnectionsOnly) {
  manager_->EnableLongConnection(true);
  ConnectionRequest request = Request(1, 0);
  request.servers = std::make_shared<ServerCollectionMap>();
  ServerCollecions::InitializeServerAddresses(request.servers.get());
  (*request.servers)[kIpStackV4][kKvtCryptoServer].SetEmbeddedServers({"10.9.9.9"});
  const std::vector<uint64_t> ids = manager_->SendRequest(&callback_, request);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(factory_.records[0]->type, kKvtCryptoServer);
  EXPECT_EQ(commons::ip::address_to_ip(factory_.records[0]->remote), "10.9.9.9");
}

TEST_F(ConnectionManagerTest, ResolvedTlsAndKvtAddressesWakeTheirLinkOnly) {
  RecordingConnectionCallback other;
  manager_->RegisterCallback(&callback_);
  // The second registration of the same callback must not double its notices: two results below
  // give two entries, not four.
  manager_->RegisterCallback(&callback_);
  manager_->RegisterCallback(&other);
  manager_->SetDnsResult(kTcpTlsServer);
  manager_->SetDnsResult(kKvtCryptoServer);
  // A raw TCP result concerns neither link kind, so it adds no entry for either client.
  manager_->SetDnsResult(kRawTcpServer);
  EXPECT_EQ(callback_.dns, (std::vector<NetLinkType>{kTcpKindLink, kUdpKindLink}));
  EXPECT_EQ(other.dns, callback_.dns);
  manager_->UnregisterCallback(&other);
  manager_->SetDnsResult(kTcpTlsServer);
  EXPECT_EQ(other.dns.size(), 2u);
}

TEST_F(ConnectionManagerTest, RegisteredClientsHearWhenTheLayerGoesAway) {
  RecordingConnectionCallback gone;
  manager_->RegisterCallback(&callback_);
  manager_->RegisterCallback(&gone);
  manager_->UnregisterCallback(&gone);
  // This request is still open when the manager goes: its transport is destroyed with it, but no
  // failure is reported for it.
  manager_->SendRequest(&callback_, Request(1, 0));
  manager_.reset();
  EXPECT_EQ(callback_.destroyed, 1);
  EXPECT_EQ(gone.destroyed, 0);
  EXPECT_TRUE(factory_.records[0]->destroyed);
  EXPECT_TRUE(callback_.failures.empty());
}

}  // namespace
}  // namespace quaro::access_point::test
