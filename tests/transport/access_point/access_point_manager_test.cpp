// The access-point manager and its platform factory: how address lists, ports and transport
// settings reach the connection layer, which transport each server type gets; and the whole
// access point (manager, client, short connections, IP-stack selector) against loopback
// access-point servers over UDP, TCP and TLS on the libevent test platform.
#include "transport/access_point/access_point_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackAccessPointServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/transport/access_point/access_point_fakes.h"
#include "tests/transport/access_point/recording_client_callback.h"
#include "transport/access_point/access_point_factory_sdk_impl.h"
#include "transport/access_point/ip_stack_selector_impl.h"
#include "transport/access_point/tenvik_conf_request.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/transport/network_transport_helper.h"
#include "transport/utils/crypto/root_certificates.h"

namespace quaro::access_point::test {
namespace {

using xq::test::LoopbackAccessPointServer;

// ---- The manager over fake transports ---------------------------------------------------------

class AccessPointManagerTest : public ::testing::Test {
 protected:
  // The factory moves into the manager, so its raw pointer is taken first. From then on factory_
  // is borrowed: it is valid for as long as manager_ lives.
  AccessPointManagerTest() {
    auto factory = std::make_unique<FakeAccessPointFactory>();
    factory_ = factory.get();
    manager_ = std::make_unique<AccessPointManager>(std::move(factory), &detector_);
  }
  ServerAddressCollection& Table(IpStackType stack, AccessPointServerType type) {
    return (*manager_->addressTable())[stack][type];
  }

  // Members are built in this order and destroyed in reverse, so the clock and the detector, whose
  // address the manager receives, outlive the manager.
  VirtualClock clock_;
  FakeDetector detector_;
  FakeAccessPointFactory* factory_ = nullptr;
  std::unique_ptr<AccessPointManager> manager_;
};

// One mixed list is filed under a single server type: the IPv4 text goes to the v4 table, the IPv6
// text to the v6 table, and the host name to neither. Names get their addresses through
// SetDnsResult, which splits by family in the same way.
TEST_F(AccessPointManagerTest, ServerListIsSplitByFamilyAndHostNamesAreDropped) {
  manager_->AppendServerList({"10.0.0.1", "2001:db8::1", "ap.example"}, kTcpTlsServer);
  ASSERT_EQ(Table(kIpStackV4, kTcpTlsServer).Addresses().size(), 1u);
  EXPECT_EQ(Table(kIpStackV4, kTcpTlsServer).Addresses().front().Address(), "10.0.0.1");
  ASSERT_EQ(Table(kIpStackV6, kTcpTlsServer).Addresses().size(), 1u);
  EXPECT_EQ(Table(kIpStackV6, kTcpTlsServer).Addresses().front().Address(), "2001:db8::1");
  // Checked before SetDnsResult touches this type: the list given for the TLS type must not spill
  // over into another type.
  EXPECT_TRUE(Table(kIpStackV4, kKvtCryptoServer).IsEmpty());
  manager_->SetDnsResult("ap.example", {"10.0.0.7", "2001:db8::7"}, kKvtCryptoServer);
  EXPECT_TRUE(Table(kIpStackV4, kKvtCryptoServer).HasDnsIp());
  EXPECT_TRUE(Table(kIpStackV6, kKvtCryptoServer).HasDnsIp());
}

// Custom ports belong to a server type, not to an address family, so one call replaces the ports
// in both the v4 and the v6 table. Raw UDP, which was not named in the call, keeps its default
// three ports.
TEST_F(AccessPointManagerTest, PortsAndSelectionSwitchesApplyToEveryCollection) {
  manager_->CustomizePorts({7000, 7001}, kRawTcpServer);
  EXPECT_EQ(Table(kIpStackV4, kRawTcpServer).Ports(), (std::vector<uint16_t>{7000, 7001}));
  EXPECT_EQ(Table(kIpStackV6, kRawTcpServer).Ports(), (std::vector<uint16_t>{7000, 7001}));
  EXPECT_EQ(Table(kIpStackV4, kRawUdpServer).Ports(), (std::vector<uint16_t>{1080, 8000, 25000}));
  manager_->EnableAggressiveSelection(false);
  manager_->EnableEmbeddedIp(false);
  // The two switches take no server type, so the check walks the whole table instead of looking up
  // single collections.
  ServerCollecions::ActionOnAllCollections(manager_->addressTable().get(), [](ServerAddressCollection* collection) {
    EXPECT_FALSE(collection->AggressiveSelection());
    EXPECT_FALSE(collection->EmbeddedIpEnabled());
  });
}

TEST_F(AccessPointManagerTest, OperationIdsAreConsecutive) {
  const uint64_t first = manager_->GetAvailableOpId();
  EXPECT_EQ(manager_->GetAvailableOpId(), first + 1);
  // 4294967295 is the largest 32-bit value: the id is returned as 64 bits, but the first one has
  // to fit in 32.
  EXPECT_LE(first, 4294967295ull);
}

// Settings given to the manager must turn up in the config that the factory receives when a
// request makes its transport. They are therefore set before SendRequest, and the fake factory's
// records show what arrived.
TEST_F(AccessPointManagerTest, TransportSettingsReachTransportsMadeAfterwards) {
  manager_->AppendServerList({"10.0.0.1"}, kTcpTlsServer);
  manager_->SetIgnoreCertificate(true);
  manager_->SetSni("*.ap.example");
  manager_->SetTlsVerifyDomain("ap.example");
  RecordingClientCallback callback;
  IAccessPointClient* client = manager_->CreateApClient(&callback, "app", "requester", -1);
  client->SetForceTcpTransport(true);
  client->SendRequest(31, 1, "q", "", "");
  // One listed server and forced TCP give exactly one transport, so records[0] is certain to
  // belong to this request.
  ASSERT_EQ(factory_->records.size(), 1u);
  EXPECT_TRUE(factory_->records[0]->config.ignoreCertificate);
  EXPECT_EQ(factory_->records[0]->config.sni, "*.ap.example");
  EXPECT_EQ(factory_->records[0]->config.tlsVerifyDomain, "ap.example");
  EXPECT_FALSE(factory_->records[0]->config.direct);
  // Direct mode is set on the client, not on the manager. The first transport was made without it,
  // so the second request shows that the value is read again when a later transport is made.
  client->SetDirect(true);
  client->SendRequest(31, 1, "q", "", "");
  EXPECT_TRUE(factory_->records.back()->config.direct);
  // The client was given a pointer to the local callback, so it is ended while that object still
  // exists.
  client->Destroy();
}

// ---- The platform factory over a recording transport helper -----------------------------------

class RecordingTransportHelper : public transport::INetworkTransportHelper {
 public:
  // One entry per transport asked for. The kind also tells whether an optional proxy or kvt config
  // was passed. The last flag is share_link for UDP and kvt, and stays false for TCP, which has no
  // such argument.
  struct Made {
    std::string kind;
    bool direct = false;
    bool last_flag = false;
    transport::CryptoConfig crypto;
  };

  std::shared_ptr<transport::TransportDelegateInterface> GetIoDelegate() override { return nullptr; }
  void SetPortAllocator(std::shared_ptr<transport::PortAllocatorInterface>) override {}
  bool SetProxyConfiguration(const transport::ProxyConfiguration&) override { return false; }
  void SetAutoFallbackConfiguration(const transport::AutoFallbackConfiguration&) override {}
  void SetLocalIP(const std::string&) override {}
  void SetLocalNetworkInterface(const std::string&) override {}
  void SetUdpIpTos(bool) override {}
  transport::INetworkTransport* CreateUdpTransport(transport::INetworkTransportObserver*, bool direct,
                                                   std::shared_ptr<transport::Sock5ClientInterface> proxy,
                                                   bool share_link) override {
    // Plain UDP takes no crypto settings, so a default CryptoConfig is stored. Comparing the kind
    // with "udp" also proves that no proxy was handed over.
    made.push_back({proxy ? "udp+proxy" : "udp", direct, share_link, {}});
    return Fake();
  }
  transport::INetworkTransport* CreateTcpTransport(transport::INetworkTransportObserver*, bool direct,
                                                   transport::CryptoConfig crypto) override {
    // Raw TCP and TLS both come through here with the same kind; what tells them apart in the
    // record is the crypto config.
    made.push_back({"tcp", direct, false, crypto});
    return Fake();
  }
  transport::INetworkTransport* CreateKvtTransport(transport::INetworkTransportObserver*, bool direct, bool share_link,
                                                   transport::CryptoConfig crypto, kvt::KvtConfig* config) override {
    made.push_back({config ? "kvt+config" : "kvt", direct, share_link, crypto});
    return Fake();
  }
  transport::INetworkTransport* CreateUdpServerTransport(transport::INetworkTransportObserver*,
                                                         transport::INetworkTransportServerListener*) override {
    return nullptr;
  }
  transport::NetworkTransportGroup* CreateTransportGroup(transport::INetworkTransportObserver*) override {
    return nullptr;
  }
  transport::NetworkTransportFactory* GetFactory() override { return nullptr; }
  bool IsCloudProxy() override { return cloud_proxy; }
  std::shared_ptr<transport::PortAllocatorInterface> GetPortAllocator() override { return nullptr; }
  void RegisterTransportCreatingObserver(transport::ITransportCreatingObserver*) override {}
  void SetUdpLinkVisitor(transport::IUdpLinkAllocatorVisitor*) override {}
  void SetUdpLinkPortNotify(transport::IUdpLinkPortNotify*) override {}
  void SetUdpProxy(std::shared_ptr<transport::Sock5ClientInterface>) override {}
  void SetVid(uint32_t&) override {}
  uint32_t Vid() override { return 0; }
  int GetProxyType() override { return 0; }
  std::string getRealWanIp() override { return {}; }
  std::string Sid() override { return {}; }
  void CleanTransportEnv() override {}

  std::vector<Made> made;
  // Tests flip this to change what IsCloudProxy() reports to the factory.
  bool cloud_proxy = false;

 private:
  // Gives a new transport on each call, which the test has to end with Destroy(). It reports the
  // TCP type even when UDP or kvt was asked for, so tests must judge by the recorded entry and not
  // by the transport.
  transport::INetworkTransport* Fake() {
    return new FakeTransport(std::make_shared<FakeTransportRecord>(), transport::kTransportTcp);
  }
};

// Expected outcome for one server type. The crypto field drives several checks at once: whether
// encryption is on, and whether the certificate switch and the SNI were passed on or left at their
// defaults.
struct FactoryCase {
  AccessPointServerType type;
  const char* kind;  // empty: no transport
  bool last_flag;
  bool crypto;
};

class AccessPointFactorySdkImplTest : public ::testing::TestWithParam<FactoryCase> {};

// The config asks for direct mode, ignored certificates and an SNI in every case. Direct mode must
// reach each transport that is made, while the two security settings may reach the encrypted ones
// only: raw TCP must show an empty SNI, TLS must show "sni.example".
TEST_P(AccessPointFactorySdkImplTest, ServerTypeSelectsTransportAndSecurity) {
  const FactoryCase& c = GetParam();
  RecordingTransportHelper helper;
  AccessPointFactorySdkImpl factory(nullptr, &helper);
  IAccessPointFactory::TransportConfig config;
  config.direct = true;
  config.ignoreCertificate = true;
  config.sni = "sni.example";
  transport::INetworkTransport* transport = factory.CreateTransport(nullptr, c.type, config);
  // For a type without a transport the factory must return null and must not have called the
  // helper at all. The checks further down would dereference that null, hence the early return.
  if (std::string(c.kind).empty()) {
    EXPECT_EQ(transport, nullptr);
    EXPECT_TRUE(helper.made.empty());
    return;
  }
  ASSERT_NE(transport, nullptr);
  // The helper keeps its entry by value, so the transport can go before the checks; a failing
  // ASSERT below then leaks nothing.
  transport->Destroy();
  ASSERT_EQ(helper.made.size(), 1u);
  const RecordingTransportHelper::Made& made = helper.made[0];
  EXPECT_EQ(made.kind, c.kind);
  EXPECT_TRUE(made.direct);
  EXPECT_EQ(made.last_flag, c.last_flag);
  EXPECT_EQ(made.crypto.enable_crypto, c.crypto);
  EXPECT_EQ(made.crypto.ignore_certificate, c.crypto);
  EXPECT_EQ(made.crypto.sni, c.crypto ? "sni.example" : "");
  // None configured: kvt proves the server name (CryptoConfig::ServerName() falls back to it);
  // TLS checks the name dialled later.
  EXPECT_EQ(made.crypto.verify_domain, "");
  if (c.crypto) {
    EXPECT_EQ(made.crypto.ServerName(), "sni.example");
  }
}

// The two "tcp" rows differ in the crypto column alone, which is the whole difference between raw
// TCP and TLS at this level. Raw UDP is the one row that expects a shared link.
INSTANTIATE_TEST_SUITE_P(Types, AccessPointFactorySdkImplTest,
                         ::testing::Values(FactoryCase{kRawUdpServer, "udp", true, false},
                                           FactoryCase{kRawTcpServer, "tcp", false, false},
                                           FactoryCase{kKvtCryptoServer, "kvt", false, true},
                                           FactoryCase{kTcpTlsServer, "tcp", false, true},
                                           FactoryCase{kKvtLongConnectionServer, "", false, false}));

// A plain TEST can reuse this suite name because GoogleTest registers the parameterised suite
// under the prefix "Types/".
TEST(AccessPointFactorySdkImplTest, VerifyDomainAndProxyModeComeThrough) {
  RecordingTransportHelper helper;
  AccessPointFactorySdkImpl factory(nullptr, &helper);
  IAccessPointFactory::TransportConfig config;
  config.tlsVerifyDomain = "ap.example";
  factory.CreateTransport(nullptr, kTcpTlsServer, config)->Destroy();
  EXPECT_EQ(helper.made[0].crypto.verify_domain, "ap.example");
  EXPECT_FALSE(factory.IsTransportInProxyMode());
  // Flipped after the factory was built and already asked once, so the second answer shows that
  // the factory asks the helper again instead of remembering the first reply.
  helper.cloud_proxy = true;
  EXPECT_TRUE(factory.IsTransportInProxyMode());
}

// ---- The whole access point against loopback servers ------------------------------------------

class AccessPointLoopbackTest : public ::testing::Test {
 protected:
  // Builds the stack on the delegate's own thread, from the bottom up: the helper, a factory for
  // the selector's timers, the selector, the manager, then the client. Later parts receive raw
  // pointers to earlier ones, so this order also fixes the order of TearDown.
  void SetUp() override {
    delegate_->Run([this] {
      helper_ = std::make_unique<transport::NetworkTransportHelper>(delegate_);
      selector_factory_ = std::make_unique<AccessPointFactorySdkImpl>(delegate_, helper_.get());
      // The timer function captures the fixture and looks up selector_factory_ when it is called,
      // so that factory has to outlive the selector.
      selector_ = std::make_unique<IpStackSelectorImpl>(
          [this](std::function<void()> fn, uint64_t ms) { return selector_factory_->CreateTimer(std::move(fn), ms); },
          [] { return false; }, nullptr);
      manager_ = CreateAccessPointManager(delegate_, helper_.get(), selector_.get());
      // Lets requests go out over both raw UDP and raw TCP. The TLS fixture replaces this setting
      // later.
      manager_->SetApLinkType(kLinkUdpTcp);
      client_ = manager_->CreateApClient(&callback_, "app-key", "7395160284", 0);
      client_->SetTimeout(10000);
    });
  }
  // Takes everything down in the reverse order of SetUp, on the same thread. The client goes first
  // because it was made by the manager; the null check covers a SetUp that stopped before making
  // one.
  void TearDown() override {
    delegate_->Run([this] {
      if (client_ != nullptr) client_->Destroy();
      manager_.reset();
      selector_.reset();
      selector_factory_.reset();
      helper_.reset();
    });
    // The TLS tests install their own root through this free function, outside any object the
    // fixture destroys. Setting it again here keeps their CA from carrying over into the next
    // test.
    utils::crypto::internal::SetOnPremisesRootCA("");
  }

  // Makes the manager ask |servers| (which share their ports) over raw UDP and raw TCP.
  void Use(const std::vector<const LoopbackAccessPointServer*>& servers) {
    // The lambda below captures this local by reference, so the helper relies on Run() returning
    // after the lambda has finished.
    std::vector<std::string> ips;
    for (const auto* server : servers) ips.push_back(server->ip());
    delegate_->Run([&] {
      manager_->AppendServerList(ips, kRawUdpServer);
      manager_->AppendServerList(ips, kRawTcpServer);
      // Ports are set per server type and not per address, so the first server's numbers are used
      // for all of them. A server listening on other ports would not be reached, and an empty list
      // is not allowed because of front().
      manager_->CustomizePorts({servers.front()->udpPort()}, kRawUdpServer);
      manager_->CustomizePorts({servers.front()->tcpPort()}, kRawTcpServer);
    });
  }

  // Sends the request and returns without an answer. Replies arrive later through callback_, so a
  // test follows this with callback_.WaitFor().
  void Ask(const std::string& question = "question") {
    delegate_->Run([&] { client_->SendRequest(31, protocol::kTenvikConfServiceId, question, "", ""); });
  }

  // Builds the reply that the scripts send. It is static because scripts run on the server's
  // thread and so need not capture the fixture. The operation id is left unset; the test that
  // needs a wrong one sets it itself.
  static LoopbackAccessPointServer::Answer ConfigAnswer(const std::string& payload) {
    LoopbackAccessPointServer::Answer answer;
    answer.serviceId = protocol::kTenvikConfServiceId;
    // Four raw bytes that must come back as 203.0.113.5. The explicit length matters: the second
    // byte is zero, so without it the string would end after one byte.
    answer.wanIpBytes = std::string("\xcb\x00\x71\x05", 4);
    // The text under key 502 is what the caller later sees as detailValue.
    answer.detail = {{502, "detail"}};
    answer.uri = 32;
    answer.payload = payload;
    return answer;
  }

  // Declared first and so destroyed last, after the objects that run on it.
  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_ =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<transport::NetworkTransportHelper> helper_;
  std::unique_ptr<AccessPointFactorySdkImpl> selector_factory_;
  std::unique_ptr<IpStackSelectorImpl> selector_;
  std::unique_ptr<IAccessPointManager> manager_;
  RecordingClientCallback callback_;
  IAccessPointClient* client_ = nullptr;
};

// The server stays silent on the other link, so the answer can come from the named link alone. The
// delay is added before that answer is sent.
struct LinkAnswerCase {
  const char* name;
  const char* link;  // the only link the server answers on
  int delay_ms;
};

// TestWithParam would bring in a second ::testing::Test base next to the fixture's own, so the
// parameter support comes from WithParamInterface.
class AccessPointLoopbackLinkTest : public AccessPointLoopbackTest,
                                    public ::testing::WithParamInterface<LinkAnswerCase> {};

// Follows one question through the real stack and back: the fields the caller receives are checked
// first, then what the server saw. In the LateTcp case UDP gets no reply and TCP answers after 300
// ms, which must still count as the answer.
TEST_P(AccessPointLoopbackLinkTest, AnswerReachesTheCaller) {
  const LinkAnswerCase& c = GetParam();
  LoopbackAccessPointServer server;
  ASSERT_TRUE(server.ok());
  const std::string link = c.link;
  // The server's thread may run the script until the server is destroyed, after `link` is gone:
  // the script keeps its own copies.
  server.SetScript([link, delay_ms = c.delay_ms](const LoopbackAccessPointServer::Request& request) {
    if (request.link != link) return LoopbackAccessPointServer::Reply::Silent();
    return LoopbackAccessPointServer::Reply::With(ConfigAnswer("configuration"), std::chrono::milliseconds(delay_ms));
  });
  Use({&server});
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return !callback_.packets.empty(); }));
  const AccessPointGenericResponse answer = callback_.packets[0];
  EXPECT_EQ(commons::ip::address_to_ip(answer.server), server.ip());
  // Tells the links apart on the caller's side, while the address comparison above it looks at the
  // IP alone.
  EXPECT_EQ(answer.overTcp, link == "tcp");
  EXPECT_EQ(answer.wanIp, "203.0.113.5");
  EXPECT_EQ(answer.serviceId, protocol::kTenvikConfServiceId);
  EXPECT_EQ(answer.uri, 32);
  EXPECT_EQ(answer.payload, "configuration");
  EXPECT_EQ(answer.detailValue, "detail");
  EXPECT_EQ(answer.requesterId, "7395160284");
  EXPECT_TRUE(answer.embeddedServer);

  // One transport per link (the table holds one server); the other link's request may never have
  // gone out once the answer ended the request.
  const std::vector<LoopbackAccessPointServer::Request> seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 2u);
  if (seen.size() == 2) {
    // Requests on the two links carry different operation ids, so an answer can be matched to the
    // transport that asked.
    EXPECT_NE(seen[0].opId, seen[1].opId);
  }
  for (const auto& request : seen) {
    EXPECT_EQ(request.applicationId, "app-key");
    EXPECT_EQ(request.requesterId, "7395160284");
    ASSERT_EQ(request.questions.size(), 1u);
    EXPECT_EQ(request.questions[0].uri, 31);
    EXPECT_EQ(request.questions[0].payload, "question");
  }
  // The selector belongs to the delegate's thread, so its state is read there. The answer must
  // have moved it to detected.
  EXPECT_TRUE(delegate_->Call([&] { return selector_->state() == IpStackSelectorImpl::kDetected; }));
}

INSTANTIATE_TEST_SUITE_P(Links, AccessPointLoopbackLinkTest,
                         ::testing::Values(LinkAnswerCase{"Udp", "udp", 0}, LinkAnswerCase{"Tcp", "tcp", 0},
                                           LinkAnswerCase{"LateTcp", "tcp", 300}),
                         [](const ::testing::TestParamInfo<LinkAnswerCase>& info) {
                           // This becomes the last part of the test's name, so it must be unique
                           // within the list and made of characters GoogleTest accepts.
                           return std::string(info.param.name);
                         });

TEST_F(AccessPointLoopbackTest, SilentServerEndsInTheTimeLimit) {
  LoopbackAccessPointServer server;
  server.SetScript(
      [](const LoopbackAccessPointServer::Request&) { return LoopbackAccessPointServer::Reply::Silent(); });
  Use({&server});
  // Replaces the longer limit from SetUp, and does so before Ask() so that the new limit applies
  // to this request.
  delegate_->Run([&] { client_->SetTimeout(600); });
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return callback_.timeouts == 1; }));
  EXPECT_TRUE(callback_.packets.empty());
  // Both links must have reached the server. This shows that the timeout came from missing answers
  // and not from requests that were never sent.
  EXPECT_TRUE(server.WaitForRequests(2));
}

// Two kinds of failure must be reported alike: TCP is closed by the server, and UDP simply gets no
// reply. The callback's silent lists grow as attempts are made, and the second entry must name
// both addresses.
TEST_F(AccessPointLoopbackTest, ClosedConnectionAndSilentServerAreListedAtTheNextAttempt) {
  LoopbackAccessPointServer server;
  server.SetScript([](const LoopbackAccessPointServer::Request& request) {
    return request.link == "tcp" ? LoopbackAccessPointServer::Reply::Close()
                                 : LoopbackAccessPointServer::Reply::Silent();
  });
  Use({&server});
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return callback_.silent.size() >= 2; }));
  std::vector<uint16_t> ports;
  // Both addresses share the server's IP, so the port is what identifies the link that failed.
  for (const auto& address : callback_.silent[1]) {
    EXPECT_EQ(commons::ip::address_to_ip(address), server.ip());
    ports.push_back(commons::ip::address_to_port(address));
  }
  // The two failures may be listed in either order, so both sides are sorted. Comparing whole
  // vectors also rules out a third or repeated address.
  std::sort(ports.begin(), ports.end());
  std::vector<uint16_t> expected = {server.udpPort(), server.tcpPort()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ports, expected);
}

// The server sends two answers over one TCP connection, the first carrying an operation id one
// higher than the request's. Without a check of the id, "forged" would be the first packet the
// caller sees.
TEST_F(AccessPointLoopbackTest, AnswerThatEchoesAnotherOperationIsIgnored) {
  LoopbackAccessPointServer server;
  server.SetScript([](const LoopbackAccessPointServer::Request& request) {
    if (request.link != "tcp") return LoopbackAccessPointServer::Reply::Silent();
    LoopbackAccessPointServer::Answer forged = ConfigAnswer("forged");
    forged.opId = request.opId + 1;
    LoopbackAccessPointServer::Reply reply = LoopbackAccessPointServer::Reply::With(forged);
    // Queued behind the forged answer, so it also shows that a rejected answer does not end the
    // request or the connection.
    reply.answers.push_back(ConfigAnswer("genuine"));
    return reply;
  });
  Use({&server});
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return !callback_.packets.empty(); }));
  EXPECT_EQ(callback_.packets[0].payload, "genuine");
  EXPECT_EQ(callback_.PacketCount(), 1u);
}

// Both servers are listed, and one never replies on either link. The request has to move on, or
// ask both, until the second server's answer arrives.
TEST_F(AccessPointLoopbackTest, SecondServerAnswersWhenTheFirstStaysSilent) {
  LoopbackAccessPointServer silent;
  ASSERT_TRUE(silent.ok());
  LoopbackAccessPointServer::Options options;
  // Use() sets a single port per link for all addresses, so the second server has to take the
  // first one's port numbers on its own IP. The first server must be up before its ports are read,
  // hence the earlier ok() check.
  options.udpPort = silent.udpPort();
  options.tcpPort = silent.tcpPort();
  LoopbackAccessPointServer answering(options);
  ASSERT_TRUE(answering.ok());
  silent.SetScript(
      [](const LoopbackAccessPointServer::Request&) { return LoopbackAccessPointServer::Reply::Silent(); });
  answering.SetScript([](const LoopbackAccessPointServer::Request&) {
    return LoopbackAccessPointServer::Reply::With(ConfigAnswer("from the second"));
  });
  Use({&silent, &answering});
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return !callback_.packets.empty(); }));
  EXPECT_EQ(commons::ip::address_to_ip(callback_.packets[0].server), answering.ip());
  EXPECT_EQ(callback_.packets[0].payload, "from the second");
}

class AccessPointTlsLoopbackTest : public AccessPointLoopbackTest {
 protected:
  // A TLS-only server presenting |certificate|; the manager asks it over TLS only, trusting the
  // test CA and checking the name "localhost".
  std::unique_ptr<LoopbackAccessPointServer> TlsServer(const xq::test::TestCertificate& certificate) {
    LoopbackAccessPointServer::Options options;
    options.udp = false;
    options.tcp = false;
    options.tls = true;
    options.certificatePem = certificate.cert_pem;
    options.keyPem = certificate.key_pem;
    auto server = std::make_unique<LoopbackAccessPointServer>(options);
    // EXPECT is needed here, since a GoogleTest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca_.certificate().cert_pem));
    delegate_->Run([&] {
      manager_->AppendServerList({server->ip()}, kTcpTlsServer);
      manager_->CustomizePorts({server->tlsPort()}, kTcpTlsServer);
      // Adds TLS to the links chosen in SetUp. Forcing TCP below then keeps UDP out, which matters
      // because this server has neither a UDP nor a raw TCP listener.
      manager_->SetApLinkType(kLinkUdpTcpTls);
      manager_->SetSni("localhost");
      manager_->SetTlsVerifyDomain("localhost");
      client_->SetForceTcpTransport(true);
    });
    // The test owns the server, which is therefore gone at the end of the test body, before
    // TearDown ends the client.
    return server;
  }
  // Both test certificates come from this CA, and it is also the root that gets installed. The
  // wrong-name test can therefore fail on the name instead of on an unknown issuer.
  xq::test::TestCa ca_;
};

// The full path with a matching certificate: the answer arrives, the server confirms that the
// request came in over TLS, and no certificate failure is reported.
TEST_F(AccessPointTlsLoopbackTest, AnswerArrivesOverVerifiedTls) {
  std::unique_ptr<LoopbackAccessPointServer> server = TlsServer(ca_.Localhost());
  ASSERT_TRUE(server->ok());
  server->SetScript([](const LoopbackAccessPointServer::Request&) {
    return LoopbackAccessPointServer::Reply::With(ConfigAnswer("over tls"));
  });
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return !callback_.packets.empty(); }));
  EXPECT_EQ(callback_.packets[0].payload, "over tls");
  // An answer over TLS also counts as TCP for the caller; the exact link is visible on the
  // server's side only.
  EXPECT_TRUE(callback_.packets[0].overTcp);
  ASSERT_FALSE(server->requests().empty());
  EXPECT_EQ(server->requests()[0].link, "tls");
  EXPECT_TRUE(callback_.cert_failures.empty());
}

// No script is set because no request should get that far. The callback must receive the server's
// address paired with the hostname-mismatch code.
TEST_F(AccessPointTlsLoopbackTest, CertificateForAnotherNameIsReportedToTheCaller) {
  std::unique_ptr<LoopbackAccessPointServer> server = TlsServer(ca_.WrongName());
  ASSERT_TRUE(server->ok());
  Ask();
  ASSERT_TRUE(callback_.WaitFor([&] { return !callback_.cert_failures.empty(); }));
  EXPECT_EQ(commons::ip::address_to_ip(callback_.cert_failures[0].first), server->ip());
  EXPECT_EQ(commons::ip::address_to_port(callback_.cert_failures[0].first), server->tlsPort());
  EXPECT_EQ(callback_.cert_failures[0].second, static_cast<uint32_t>(transport::kHostnameMismatch));
  // The name check comes before any application data: the question itself must not have been
  // delivered to a server that failed it.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(callback_.packets.empty());
}

}  // namespace
}  // namespace quaro::access_point::test
