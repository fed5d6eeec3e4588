// Choosing cloud-proxy servers: configured servers in turn, or servers allocated by an access
// point and handed out one by one; what is asked, which answers are taken, and what the platform
// is given.
#include "transport/proxy/ap_proxy_selector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/FakeAccessPointClient.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/transport/sdk_environment.h"

namespace quaro::transport::test {
namespace {

using access_point::AccessPointGenericResponse;
using access_point::protocol::UniLbsRequest;
using access_point::protocol::UniLbsResponse;
using xq::test::FakeAccessPointClient;

// The test platform, recording what the selector hands it.
class EnvironmentRecordingDelegate : public xq::test::LibeventTransportDelegate {
 public:
  void PrepareApEnvironment(void* client) override { prepared.push_back(client); }
  void CleanupApEnvironment(void* client) override { cleaned.push_back(client); }
  // Stores a copy of the environment as it stands at the call and leaves the caller's object
  // unchanged.
  void UpdateSdkEnvironment(void*, SdkEnvironment& environment) override { environments.push_back(environment); }

  std::vector<void*> prepared;
  std::vector<void*> cleaned;
  std::vector<SdkEnvironment> environments;
};

class Chosen : public IProxySelectorObserver {
 public:
  struct Server {
    std::string address;
    std::string wan_ip;
    std::string ticket;
    uint32_t vid;
  };
  void OnProxyServerSelected(const commons::ip::sockaddr_t* server, const std::string& wan_ip,
                             const std::string& ticket, uint32_t vid) override {
    // The address is turned into text at once, so no pointer from the caller is kept.
    servers.push_back({commons::ip::to_string(*server), wan_ip, ticket, vid});
  }
  std::vector<Server> servers;
};

class ApProxySelectorTest : public ::testing::Test {
 protected:
  // The platform's loop must have started before the platform may stop it.
  ApProxySelectorTest() {
    delegate_->Run([] {});
  }

  // Can be called repeatedly within one test. The new selector is built before the assignment
  // destroys the old one, and their fake clients share record_, so its counts run on across calls.
  void Make(ProxyType type, ProxyEnv env = 0) {
    selector_ = std::make_unique<ApProxySelector>(
        delegate_, type, nullptr, ApProxySelector::ApClientPtr(new FakeAccessPointClient(record_)), env);
    selector_->SetObserver(&chosen_);
  }
  void Select(const std::string& request_id = "install", const std::string& token = "token", bool key_506 = false) {
    selector_->SelectProxyServer(request_id, token, 0, "uuid", key_506);
  }
  // Hands |answer| to the selector as the access-point client would; returns the stop flag.
  bool Answer(const UniLbsResponse& answer, int32_t code = 0, bool preferred = true, uint32_t service = 14,
              uint16_t uri = 2, const std::string& nat64_prefix = "") {
    // The answer is packed to bytes first, so the selector has to parse a real payload. The
    // default service 14 and uri 2 are what a type 1 selector accepts.
    commons::packer out;
    answer.pack(out);
    AccessPointGenericResponse response;
    response.serviceId = service;
    response.uri = uri;
    response.payload.assign(reinterpret_cast<const char*>(out.data()), out.length());
    response.code = code;
    response.preferredStack = preferred;
    response.wanIp = "203.0.113.5";
    response.nat64Prefix = nat64_prefix;
    // Starts as true, so a false result can only have been written by the selector. The observer
    // is called directly, which means chosen_ is up to date when this helper returns.
    bool stop = true;
    record_->observer->OnPacket(response, &stop);
    return stop;
  }
  static UniLbsResponse Servers(const std::vector<std::vector<uint8_t>>& ips, std::map<int, std::string> detail = {}) {
    UniLbsResponse answer;
    answer.ticket = "ticket";
    uint16_t port = 7000;
    // The port goes up for unusable addresses too, so it reveals the position in the list: the
    // fourth entry has port 7003 even if the third is skipped.
    for (const auto& ip : ips) answer.servers.push_back({ip, port++});
    answer.detail = std::move(detail);
    return answer;
  }
  UniLbsRequest Sent(size_t index) {
    const std::string& payload = record_->requests.at(index).payload;
    commons::unpacker in(payload.data(), payload.size());
    // Two bytes come before the fields that unmarshall() reads, so they are skipped.
    in.set_position(2);
    UniLbsRequest request;
    request.unmarshall(in);
    return request;
  }

  std::shared_ptr<EnvironmentRecordingDelegate> delegate_ = std::make_shared<EnvironmentRecordingDelegate>();
  // Shared with the fake client, so the record can still be read after the selector and its client
  // are gone.
  std::shared_ptr<FakeAccessPointClient::Record> record_ = std::make_shared<FakeAccessPointClient::Record>();
  std::unique_ptr<ApProxySelector> selector_;
  Chosen chosen_;
};

// A service id of 0 stands for a proxy type that has no access-point service, and then no request
// may be sent.
struct ServiceCase {
  ProxyType type;
  ProxyEnv env;
  uint32_t service_id;
  bool force_tcp;
};

class ApProxySelectorServiceTest : public ApProxySelectorTest, public ::testing::WithParamInterface<ServiceCase> {};

// The type alone does not always settle the service: type 13 gives 16 in environment 0 and 24 in
// environment 1. The fake client does not answer by itself, so no server can have been chosen yet.
TEST_P(ApProxySelectorServiceTest, ProxyTypeGivesServiceAndLink) {
  const ServiceCase& c = GetParam();
  Make(c.type, c.env);
  EXPECT_EQ(selector_->ServiceId(), c.service_id);
  Select();
  EXPECT_EQ(record_->force_tcp, c.force_tcp);
  EXPECT_TRUE(record_->direct);
  EXPECT_EQ(record_->requests.size(), c.service_id == 0 ? 0u : 1u);
  EXPECT_TRUE(chosen_.servers.empty());
}

INSTANTIATE_TEST_SUITE_P(Types, ApProxySelectorServiceTest,
                         ::testing::Values(ServiceCase{1, 0, 14, false}, ServiceCase{2, 0, 14, false},
                                           ServiceCase{10, 0, 15, true}, ServiceCase{13, 0, 16, true},
                                           ServiceCase{13, 1, 24, true}, ServiceCase{19, 0, 16, true},
                                           ServiceCase{3, 0, 0, false}, ServiceCase{12, 0, 0, false},
                                           ServiceCase{15, 0, 0, false}));

// Four selections over two servers must wrap around: first, second, first, second. Configured
// servers need no access point, so nothing is asked and the ticket stays empty.
TEST_F(ApProxySelectorTest, ConfiguredServersAreHandedOutInTurn) {
  Make(1);
  selector_->SetSpecificProxyServers({commons::ip::to_address("10.0.0.1", 1), commons::ip::to_address("10.0.0.2", 2)});
  for (int i = 0; i < 4; ++i) Select();
  ASSERT_EQ(chosen_.servers.size(), 4u);
  EXPECT_EQ(chosen_.servers[0].address, "10.0.0.1:1");
  EXPECT_EQ(chosen_.servers[1].address, "10.0.0.2:2");
  EXPECT_EQ(chosen_.servers[2].address, "10.0.0.1:1");
  EXPECT_EQ(chosen_.servers[3].address, "10.0.0.2:2");
  EXPECT_TRUE(chosen_.servers[0].ticket.empty());
  EXPECT_EQ(chosen_.servers[0].vid, 0u);
  EXPECT_TRUE(record_->requests.empty());
}

TEST_F(ApProxySelectorTest, AllocatedServersAreHandedOutOneByOneBeforeAskingAgain) {
  xq::test::LibeventTransportDelegate* platform = delegate_.get();
  Make(1);
  // With both texts empty, the request body falls back to the app id as token and to "NULL" as
  // request id. The "uuid" argument travels separately, as the client's own request id.
  Select("", "");
  ASSERT_EQ(record_->requests.size(), 1u);
  EXPECT_EQ(record_->requests[0].uri, 12);
  EXPECT_EQ(record_->requests[0].service_id, 14u);
  EXPECT_EQ(record_->requests[0].app_id, "test-app");
  EXPECT_EQ(record_->requests[0].request_id, "uuid");
  const UniLbsRequest sent = Sent(0);
  EXPECT_EQ(sent.serviceIds, std::vector<uint32_t>{14});
  EXPECT_EQ(sent.token, "test-app");
  EXPECT_EQ(sent.requestId, "NULL");
  EXPECT_EQ(sent.detail, (std::map<int, std::string>{{11, "test-area"}, {14, "1"}}));
  EXPECT_TRUE(platform->log()->Contains("[ApProxySelector] Send AP Request, service_id = 14"));

  // The third address has three bytes, which fits neither IPv4 nor IPv6, so it is skipped. The
  // pending selection gets the first server at once; the other two usable ones are kept for the
  // next two calls, with the same ticket and the vid 17 parsed from detail 8.
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 1}, {10, 0, 0, 2}, {1, 2, 3}, {10, 0, 0, 3}}, {{8, "17"}})));
  ASSERT_EQ(chosen_.servers.size(), 1u);
  EXPECT_EQ(chosen_.servers[0].address, "10.0.0.1:7000");
  EXPECT_EQ(chosen_.servers[0].wan_ip, "203.0.113.5");
  EXPECT_EQ(chosen_.servers[0].ticket, "ticket");
  EXPECT_EQ(chosen_.servers[0].vid, 17u);
  Select();
  Select();
  ASSERT_EQ(chosen_.servers.size(), 3u);
  EXPECT_EQ(chosen_.servers[1].address, "10.0.0.2:7001");
  EXPECT_EQ(chosen_.servers[2].address, "10.0.0.3:7003");
  EXPECT_EQ(chosen_.servers[2].vid, 17u);
  EXPECT_EQ(record_->requests.size(), 1u);
  // The stored servers are used up, so this call has to ask again, now with its own token and
  // request id. The last argument adds detail 506.
  Select("install", "token", true);
  ASSERT_EQ(record_->requests.size(), 2u);
  EXPECT_EQ(Sent(1).token, "token");
  EXPECT_EQ(Sent(1).requestId, "install");
  EXPECT_EQ(Sent(1).detail.count(506), 1u);
}

// Stopping when no request is pending must not reach the client, and must not discard the two
// servers still in store.
TEST_F(ApProxySelectorTest, StopAfterAServerWasChosenKeepsTheOthers) {
  Make(1);
  Select();
  Answer(Servers({{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}}));
  selector_->Stop();
  EXPECT_EQ(record_->stops, 0);
  Select();
  Select();
  EXPECT_EQ(chosen_.servers.size(), 3u);
  EXPECT_EQ(record_->requests.size(), 1u);
}

TEST_F(ApProxySelectorTest, StopWhileAskingEndsTheClientsRequest) {
  Make(1);
  Select();
  selector_->Stop();
  EXPECT_EQ(record_->stops, 1);
  // An answer that comes in after Stop() is told to end the request, and its server is dropped.
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 1}})));
  EXPECT_TRUE(chosen_.servers.empty());  // no longer selecting
}

TEST_F(ApProxySelectorTest, AnswersOverTheOtherStackAreRefusedOnceThePreferredOneAnswered) {
  Make(1);
  Select();
  Answer(Servers({{10, 0, 0, 1}}));
  Select();
  // The first answer came over the preferred stack, and that is remembered into this second
  // request. The stop flag is true for refused and accepted answers alike, so the number of chosen
  // servers is what tells them apart.
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 9}}), 0, false));
  EXPECT_EQ(chosen_.servers.size(), 1u);
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 2}}), 0, true));
  ASSERT_EQ(chosen_.servers.size(), 2u);
  EXPECT_EQ(chosen_.servers[1].address, "10.0.0.2:7000");
}

// Three answers a type 1 selector must not use: another service, another uri, and an empty
// payload.
TEST_F(ApProxySelectorTest, ForeignOrEmptyAnswersEndTheRequestWithoutAServer) {
  Make(1);
  Select();
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 1}}), 0, true, 15));
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 1}}), 0, true, 14, 11));
  // Built by hand because Answer() would pack a body, and this case needs none.
  AccessPointGenericResponse empty;
  empty.serviceId = 14;
  empty.uri = 2;
  bool stop = true;
  record_->observer->OnPacket(empty, &stop);
  EXPECT_TRUE(stop);
  EXPECT_TRUE(chosen_.servers.empty());
}

// The mark in detail 14 decides, not the code alone: 1005 with the mark keeps the request going,
// while 1005 without it ends it.
TEST_F(ApProxySelectorTest, RetryMarkWithLargeErrorKeepsAsking) {
  Make(1);
  Select();
  EXPECT_FALSE(Answer(Servers({{10, 0, 0, 1}}, {{14, "1"}}), 1005));
  EXPECT_TRUE(delegate_->log()->Contains("[ApProxySelector] responsed with unknown error code: 1005, will retry"));
  EXPECT_TRUE(Answer(Servers({{10, 0, 0, 1}}), 1005));
  EXPECT_FALSE(Answer(Servers({}), 0));  // no usable address: keep asking
  EXPECT_TRUE(chosen_.servers.empty());
}

TEST_F(ApProxySelectorTest, Nat64PrefixTurnsIpv4ServersIntoIpv6) {
  Make(1);
  Select();
  Answer(Servers({{10, 0, 0, 1}}), 0, true, 14, 2, std::string("\x00\x64\xff\x9b\x00\x00\x00\x00\x00\x00\x00\x00", 12));
  ASSERT_EQ(chosen_.servers.size(), 1u);
  EXPECT_EQ(chosen_.servers[0].address, "[64:ff9b::a00:1]:7000");
}

// Leading blanks and trailing letters are tolerated, and a negative number wraps to unsigned. Text
// without digits gives 0, as does a value outside the signed 32-bit range: 2147483648 is one too
// many.
TEST_F(ApProxySelectorTest, VidTextThatIsNoSignedNumberGivesZero) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {" 42x", 42}, {"-5", static_cast<uint32_t>(-5)}, {"abc", 0}, {"99999999999", 0}, {"", 0}, {"2147483648", 0}};
  for (const auto& [text, vid] : cases) {
    chosen_.servers.clear();
    Make(1);
    Select();
    Answer(Servers({{10, 0, 0, 1}}, {{8, text}}));
    ASSERT_EQ(chosen_.servers.size(), 1u) << text;
    EXPECT_EQ(chosen_.servers[0].vid, vid) << text;
  }
}

TEST_F(ApProxySelectorTest, PlatformGetsTheAccessPointListsOfTheEnvironment) {
  Make(1);
  selector_->InitializeApDomainList({"ap.example"});
  // An empty list must not wipe out the one set before it.
  selector_->InitializeApDomainList({});
  selector_->InitializeApTlsDefaultIpList({"10.1.1.1"});
  selector_->InitializeApDefaultPorts({1080});
  selector_->InitializeApTlsDefaultPorts({443});
  selector_->SetSpecificApList({"10.2.2.2"}, 9000);
  // The platform receives the lists when a server is selected, so they have to be set before this
  // call.
  Select();
  ASSERT_EQ(delegate_->environments.size(), 1u);
  const SdkEnvironment& environment = delegate_->environments[0];
  EXPECT_EQ(environment.apDomainList, std::vector<std::string>{"ap.example"});
  EXPECT_EQ(environment.apTlsDefaultIpList, std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(environment.apDefaultPorts, std::vector<uint16_t>{1080});
  EXPECT_EQ(environment.apTlsDefaultPorts, std::vector<uint16_t>{443});
  EXPECT_EQ(environment.specificApList, std::vector<std::string>{"10.2.2.2"});
  EXPECT_EQ(environment.specificApPort, 9000);
  EXPECT_TRUE(environment.apExtraDomainList.empty());
  ASSERT_EQ(delegate_->prepared.size(), 1u);
  selector_.reset();
  // Cleanup must name the same client pointers as the preparation did, and it happens when the
  // selector is destroyed.
  EXPECT_EQ(delegate_->cleaned, delegate_->prepared);
  EXPECT_EQ(record_->destroyed, 1);

  // In environment 1 the configured domain list is held back while the TLS ports still pass
  // through. The delegate also holds the first selector's environment, so the last entry is read.
  Make(13, 1);
  selector_->InitializeApDomainList({"ap.example"});
  selector_->InitializeApTlsDefaultPorts({443});
  Select();
  const SdkEnvironment& other = delegate_->environments.back();
  EXPECT_TRUE(other.apDomainList.empty());
  EXPECT_EQ(other.apTlsDefaultPorts, std::vector<uint16_t>{443});
}

TEST_F(ApProxySelectorTest, NetworkChangeAsksAgainWhileWaiting) {
  Make(1);
  Select();
  // While an answer is awaited, a network change stops the client's request and sends the same
  // payload again. Once a server has been chosen, the second change below must send nothing.
  selector_->OnNetworkChanged();
  EXPECT_EQ(record_->stops, 1);
  ASSERT_EQ(record_->requests.size(), 2u);
  EXPECT_EQ(record_->requests[1].payload, record_->requests[0].payload);
  Answer(Servers({{10, 0, 0, 1}}));
  selector_->OnNetworkChanged();
  EXPECT_EQ(record_->requests.size(), 2u);
  EXPECT_TRUE(delegate_->log()->Contains("[ApProxySelector] initialized ap list"));
}

}  // namespace
}  // namespace quaro::transport::test
