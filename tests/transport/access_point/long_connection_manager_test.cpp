// Persistent access-point connections on a virtual clock: which connections a request rides on,
// how requests travel (with the handshake, on connect, at once), answers matched by operation id,
// failures, and the recycling of silent, idle and failed connections.
#include "transport/access_point/long_connection_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/QuaroLogCapture.h"
#include "tests/transport/access_point/access_point_fakes.h"
#include "tests/transport/access_point/recording_connection_callback.h"
#include "transport/commons/desensitize.h"

namespace quaro::access_point::test {

// Plays the server's side of the long-connection manager. Tests send requests, then make the fake
// transport records connect, deliver or fail, and advance the scheduler to run the manager's
// upkeep. The operation id ties it together: it travels in the request, comes back in the answer
// and is closed with SetDone. This peer reads the manager's connection map directly, for the
// number of connections and the best answer time per server.
class LongConnectionManagerPeer {
 public:
  static size_t Connections(const LongConnectionManager& manager) { return manager.transports.size(); }
  static uint16_t MinRtt(const LongConnectionManager& manager, const std::string& ip) {
    for (const auto& [wrapper, item] : manager.transports) {
      if (commons::ip::address_to_ip(wrapper->Address()) == ip) return item.minRtt;
    }
    return 0;
  }
};

namespace {

class LongConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests look for plain addresses in the log. The setting is global, so TearDown has to
    // put it back.
    commons::set_desensitize_ip(false);
    table_ = std::make_shared<ServerCollectionMap>();
    ServerCollecions::InitializeServerAddresses(table_.get());
    Collection().SetEmbeddedServers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    manager_ = std::make_unique<LongConnectionManager>(&helper_, table_);
  }
  void TearDown() override {
    // callback_ is declared after manager_ and would be destroyed before it; resetting here ends
    // the manager while its callback is still alive.
    manager_.reset();
    commons::set_desensitize_ip(true);
  }

  ServerAddressCollection& Collection() { return (*table_)[kIpStackV4][kKvtLongConnectionServer]; }
  // Servers are matched by IP, so port 1 is a mere filler; connections really go to port 6443.
  void Bench(const std::string& ip) { Collection().ReportFailure(commons::ip::to_address(ip, 1), VirtualClock::Now()); }
  void Unbench(const std::string& ip) { Collection().ReportSuccess(commons::ip::to_address(ip, 1), 50); }

  std::vector<uint64_t> Send(int count) {
    ConnectionRequest request;
    request.udpLinkCount = count;
    request.logPrefix = "[long] ";
    request.bodies = {{31, "question"}};
    return manager_->SendRequest(&callback_, request);
  }

  // Returns the first record made for |ip|, even if it has since been destroyed, or null if there
  // was none. Tests use the null to show that no connection was opened.
  std::shared_ptr<FakeTransportRecord> To(const std::string& ip) {
    for (const auto& record : factory_.records) {
      if (commons::ip::address_to_ip(record->remote) == ip) return record;
    }
    return nullptr;
  }

  // A connected connection to |ip| with no open request left.
  void ConnectedTo(const std::string& ip) {
    for (const char* other : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      if (other != ip) Bench(other);
    }
    // With the other two servers benched, |ip| is the one left for the request to pick.
    const std::vector<uint64_t> ids = Send(1);
    To(ip)->Connected(true);
    // Closing the request leaves the connection open and idle. The other servers are then made
    // selectable again, so the next request chooses among all three.
    manager_->SetDone(ids[0]);
    for (const char* other : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Unbench(other);
  }

  VirtualClock clock_;
  FakeAccessPointFactory factory_;
  FakeDetector detector_;
  FakeConnectionHelper helper_{&factory_, &detector_};
  std::shared_ptr<ServerCollectionMap> table_;
  std::unique_ptr<LongConnectionManager> manager_;
  RecordingConnectionCallback callback_;
};

TEST_F(LongConnectionManagerTest, RequestWithoutUdpCountStartsNothing) {
  EXPECT_TRUE(Send(0).empty());
  EXPECT_TRUE(factory_.records.empty());
  // Without a connection there is nothing to look after, so no upkeep timer may be running either.
  EXPECT_EQ(factory_.scheduler.live(), 0u);
}

TEST_F(LongConnectionManagerTest, FirstRequestTravelsWithTheHandshake) {
  const std::vector<uint64_t> ids = Send(1);
  ASSERT_EQ(ids.size(), 1u);
  const auto record = To("10.0.0.1");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, kKvtLongConnectionServer);
  EXPECT_EQ(commons::ip::address_to_port(record->remote), 6443);
  EXPECT_EQ(UnpackRequest(std::string(record->early_data.begin(), record->early_data.end())).opId, ids[0]);
  record->Connected(true);
  // The request already went out as early data, so connecting must not send it a second time.
  EXPECT_TRUE(record->sent.empty());
  record->Deliver(PackedResponse(ids[0]));
  ASSERT_EQ(callback_.responses.size(), 1u);
  EXPECT_TRUE(callback_.responses[0].second.longConnection);
  EXPECT_FALSE(callback_.responses[0].second.overTcp);
  // linkState tells how the request travelled: 1 with the handshake, 2 held back until the
  // connection was up, 3 sent at once on an open connection. The tests below check the other two.
  EXPECT_EQ(callback_.responses[0].second.linkState, 1u);
}

// A request whose body the u16 length fields cannot describe goes on no connection: the caller
// gets no operation (and so waits for no answer), nothing travels, and the connection chosen for
// it is never opened and idles out; a request that fits goes out as usual.
TEST_F(LongConnectionManagerTest, RequestTooLargeForItsLengthFieldsIsNotSent) {
  xq::test::QuaroLogCapture log;
  ConnectionRequest request;
  request.udpLinkCount = 1;
  request.logPrefix = "[long] ";
  // A u16 length field ends at 65535, so a body of 70000 bytes cannot be described.
  request.bodies = {{31, std::string(70000, 'q')}};
  EXPECT_TRUE(manager_->SendRequest(&callback_, request).empty());
  EXPECT_TRUE(log.Contains(logging::kError, "[long] request too large to send to 10.0.0.1"));
  // A transport may have been created before the size was checked, so the test allows records but
  // demands that none was told to connect.
  for (const auto& record : factory_.records) {
    EXPECT_EQ(record->connects, 0);
    EXPECT_TRUE(record->sent.empty());
  }
  factory_.scheduler.AdvanceBy(5500);
  EXPECT_EQ(LongConnectionManagerPeer::Connections(*manager_), 0u);
  // Upkeep stops together with the last connection; the next request has to start both again.
  EXPECT_EQ(factory_.scheduler.live(), 0u);
  EXPECT_TRUE(callback_.failures.empty());
  EXPECT_TRUE(callback_.responses.empty());

  const std::vector<uint64_t> ids = Send(1);
  ASSERT_EQ(ids.size(), 1u);
  // The earlier connection has been recycled, so the newest record is the one carrying this
  // request.
  const auto& record = factory_.records.back();
  EXPECT_EQ(UnpackRequest(std::string(record->early_data.begin(), record->early_data.end())).opId, ids[0]);
}

TEST_F(LongConnectionManagerTest, ConnectedConnectionToSelectedServerIsReused) {
  ConnectedTo("10.0.0.1");
  const size_t made = factory_.records.size();
  const std::vector<uint64_t> ids = Send(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(factory_.records.size(), made);
  const auto record = To("10.0.0.1");
  // The request from ConnectedTo went as early data and does not appear in |sent|, so the one
  // entry is the new request.
  ASSERT_EQ(record->sent.size(), 1u);
  EXPECT_EQ(UnpackRequest(record->sent[0]).opId, ids[0]);
  record->Deliver(PackedResponse(ids[0]));
  ASSERT_EQ(callback_.responses.size(), 1u);
  EXPECT_EQ(callback_.responses[0].second.linkState, 3u);
}

TEST_F(LongConnectionManagerTest, ConnectedConnectionJoinsWhenNoSelectedServerIsConnected) {
  ConnectedTo("10.0.0.3");
  const std::vector<uint64_t> ids = Send(2);
  ASSERT_EQ(ids.size(), 2u);
  // 10.0.0.3 takes the place of 10.0.0.2; only 10.0.0.1 gets a new connection.
  EXPECT_EQ(To("10.0.0.2"), nullptr);
  ASSERT_NE(To("10.0.0.1"), nullptr);
  ASSERT_EQ(To("10.0.0.3")->sent.size(), 1u);
  // The connected server comes first and takes ids[0] at once, while the new connection takes
  // ids[1] along with its handshake.
  EXPECT_EQ(UnpackRequest(To("10.0.0.3")->sent[0]).opId, ids[0]);
  const auto fresh = To("10.0.0.1");
  EXPECT_EQ(UnpackRequest(std::string(fresh->early_data.begin(), fresh->early_data.end())).opId, ids[1]);
  commons::ip::sockaddr_t server{};
  ASSERT_TRUE(manager_->GetServerAddress(ids[0], &server));
  EXPECT_EQ(commons::ip::to_string(server), "10.0.0.3:6443");
}

TEST_F(LongConnectionManagerTest, SingleServerRequestNeverTakesAnotherConnectedServer) {
  ConnectedTo("10.0.0.3");
  const std::vector<uint64_t> ids = Send(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(To("10.0.0.1"), nullptr);
  EXPECT_TRUE(To("10.0.0.3")->sent.empty());
}

TEST_F(LongConnectionManagerTest, RequestAttachedWhileConnectingIsSentOnConnect) {
  const std::vector<uint64_t> first = Send(1);
  const std::vector<uint64_t> second = Send(1);
  // Both requests share one connection: the second joins the handshake already under way instead
  // of opening another.
  ASSERT_EQ(factory_.records.size(), 1u);
  const auto record = To("10.0.0.1");
  EXPECT_TRUE(record->sent.empty());
  record->Connected(true);
  // One packet and not two: the first request left with the handshake, so just the one that joined
  // later is sent on connect.
  ASSERT_EQ(record->sent.size(), 1u);
  EXPECT_EQ(UnpackRequest(record->sent[0]).opId, second[0]);
  record->Deliver(PackedResponse(second[0]));
  ASSERT_EQ(callback_.responses.size(), 1u);
  EXPECT_EQ(callback_.responses[0].second.linkState, 2u);
}

TEST_F(LongConnectionManagerTest, ConnectionIsCreditedWithItsBestAnswerTime) {
  const std::vector<uint64_t> first = Send(1);
  const auto record = To("10.0.0.1");
  record->Connected(true);
  // Moves the clock without running the scheduler, so the answer time is exactly 80 and no upkeep
  // comes in between.
  VirtualClock::Now() += 80;
  record->Deliver(PackedResponse(first[0]));
  const std::vector<uint64_t> second = Send(1);
  VirtualClock::Now() += 120;
  record->Deliver(PackedResponse(second[0]));
  // Each answer reports its own time, but the connection keeps the lower of 80 and 120, and the
  // server's entry in the address table is credited with the same 80.
  EXPECT_EQ(callback_.responses[1].second.cost, 120u);
  EXPECT_EQ(LongConnectionManagerPeer::MinRtt(*manager_, "10.0.0.1"), 80);
  EXPECT_EQ(Collection().FindServerByIp("10.0.0.1")->BestTime(), 80);
}

TEST_F(LongConnectionManagerTest, IdleConnectionIsRecycledOnlyWithoutRequests) {
  const std::vector<uint64_t> ids = Send(1);
  To("10.0.0.1")->Connected(true);
  factory_.scheduler.AdvanceBy(10000);
  EXPECT_EQ(LongConnectionManagerPeer::Connections(*manager_), 1u);  // an open request holds it
  manager_->SetDone(ids[0]);
  // The connection has been quiet long enough already and was held by the open request alone, so
  // the next 500 ms suffice to recycle it. No failure is reported, since the request was closed
  // first.
  factory_.scheduler.AdvanceBy(500);
  EXPECT_TRUE(To("10.0.0.1")->destroyed);
  EXPECT_EQ(factory_.scheduler.live(), 0u);
  EXPECT_TRUE(callback_.failures.empty());
}

TEST_F(LongConnectionManagerTest, UnansweredRequestFailsAfterAMinuteAndItsConnectionIdlesOut) {
  xq::test::QuaroLogCapture log;
  const std::vector<uint64_t> ids = Send(1);
  // Connecting 600 ms late means the connection has been up for 59900 ms when the request is 60500
  // ms old, so it is the request's own minute that runs out. At exactly 60000 ms nothing has
  // failed yet.
  factory_.scheduler.AdvanceBy(600);
  To("10.0.0.1")->Connected(true);
  factory_.scheduler.AdvanceBy(59400);
  EXPECT_TRUE(callback_.failures.empty());
  factory_.scheduler.AdvanceBy(500);
  ASSERT_EQ(callback_.failures.size(), 1u);
  EXPECT_EQ(callback_.failures[0].op_id, ids[0]);
  EXPECT_EQ(callback_.failures[0].code, 0u);
  EXPECT_TRUE(To("10.0.0.1")->destroyed);
  EXPECT_TRUE(log.Contains(2, "drop timed out request"));
  EXPECT_TRUE(log.Contains(1, ", recycle idle transport!"));
}

TEST_F(LongConnectionManagerTest, SilentConnectionIsRecycledWithItsOpenRequests) {
  const std::vector<uint64_t> first = Send(1);
  const auto record = To("10.0.0.1");
  record->Connected(true);
  manager_->SetDone(first[0]);
  // The clock is moved directly, so no upkeep runs that could recycle the idle connection before
  // the second request uses it. After the 10500 ms below the connection has been silent for 60500
  // ms, while that request is far short of its own minute. It therefore fails because of its
  // connection.
  VirtualClock::Now() += 50000;
  const std::vector<uint64_t> second = Send(1);
  ASSERT_EQ(record->sent.size(), 1u);
  factory_.scheduler.AdvanceBy(10500);
  ASSERT_EQ(callback_.failures.size(), 1u);
  EXPECT_EQ(callback_.failures[0].op_id, second[0]);
  EXPECT_EQ(callback_.failures[0].code, 0u);
  EXPECT_TRUE(record->destroyed);
  commons::ip::sockaddr_t server{};
  // A failed operation is forgotten, so its id no longer leads to a server and the output must not
  // be used.
  EXPECT_FALSE(manager_->GetServerAddress(second[0], &server));
}

TEST_F(LongConnectionManagerTest, AnswersForUnknownOrClosedOperationsAreNotDelivered) {
  xq::test::QuaroLogCapture log;
  const std::vector<uint64_t> ids = Send(1);
  const auto record = To("10.0.0.1");
  record->Connected(true);
  // No operation has this id, so the answer is logged with its server and id and then dropped.
  record->Deliver(PackedResponse(ids[0] + 5));
  EXPECT_TRUE(log.Contains(2, "[ap] long connection server: 10.0.0.1:6443 (dns") ||
              log.Contains(2, "[ap] long connection server: 10.0.0.1:6443(predefined"));
  EXPECT_TRUE(log.Contains(2, ", opid : " + std::to_string(ids[0] + 5)));
  manager_->SetDone(ids[0]);
  // This id was valid once but has been closed; the late answer is logged differently from an
  // unknown one and reaches the callback just as little.
  record->Deliver(PackedResponse(ids[0]));
  EXPECT_TRUE(callback_.responses.empty());
  EXPECT_TRUE(log.Contains(1, "ignore response success"));
}

TEST_F(LongConnectionManagerTest, ConnectFailureFailsOpenRequestsWithVerifyCode) {
  const std::vector<uint64_t> ids = Send(2);
  ASSERT_EQ(ids.size(), 2u);
  // Has to be set before Connected(false), so that the code is there when the failure is reported.
  To("10.0.0.1")->cert_code = 8;
  To("10.0.0.1")->Connected(false);
  To("10.0.0.2")->Fail(0);
  ASSERT_EQ(callback_.failures.size(), 2u);
  EXPECT_EQ(callback_.failures[0].op_id, ids[0]);
  EXPECT_EQ(callback_.failures[0].code, 8u);
  EXPECT_EQ(callback_.failures[1].op_id, ids[1]);
  EXPECT_EQ(callback_.failures[1].code, 0u);
  // Requests fail at once, but their connections are removed by upkeep a little later, so the
  // count is checked after a further 500 ms.
  factory_.scheduler.AdvanceBy(500);
  EXPECT_EQ(LongConnectionManagerPeer::Connections(*manager_), 0u);
}

TEST_F(LongConnectionManagerTest, FailedConnectionCarriesNoNewRequest) {
  const std::vector<uint64_t> first = Send(2);
  To("10.0.0.1")->Fail(0);
  To("10.0.0.2")->Fail(0);
  // Both servers are benched now; a request before the next tick must not ride on their dead
  // connections, and closing it later must be safe.
  const std::vector<uint64_t> second = Send(2);
  ASSERT_EQ(second.size(), 1u);
  commons::ip::sockaddr_t server{};
  ASSERT_TRUE(manager_->GetServerAddress(second[0], &server));
  EXPECT_EQ(commons::ip::address_to_ip(server), "10.0.0.3");
  EXPECT_EQ(To("10.0.0.1")->early_data.size(), To("10.0.0.2")->early_data.size());
  EXPECT_TRUE(To("10.0.0.1")->sent.empty());
  factory_.scheduler.AdvanceBy(500);
  // These operations have already failed and their connections are gone; closing them again must
  // do no harm.
  for (uint64_t id : first) manager_->SetDone(id);
  manager_->SetDone(second[0]);
  EXPECT_EQ(LongConnectionManagerPeer::Connections(*manager_), 1u);
}

TEST_F(LongConnectionManagerTest, ConnectionThatStaysConnectingIsBenchedOnce) {
  Send(1);
  factory_.scheduler.AdvanceBy(2500);
  EXPECT_EQ(Collection().FindServerByIp("10.0.0.1")->FailureCount(), 1);
  // The connection is still not up, and upkeep keeps running over it. If each pass reported the
  // server again, the count would climb past 1 for a single slow connect.
  factory_.scheduler.AdvanceBy(5000);
  EXPECT_EQ(Collection().FindServerByIp("10.0.0.1")->FailureCount(), 1);
}

}  // namespace
}  // namespace quaro::access_point::test
