// The kvt transport end to end: a client KvtTransport made by the transport helper over real UDP
// sockets, against a kvt server on loopback (a session builder over a UDP socket of the same
// event loop) that proves itself with a certificate issued by a test root and echoes every byte
// it receives on a stream of its own.
#include "kvt/transport/kvt_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "kvt/crypto/cert_holder.h"
#include "kvt/network/connection.h"
#include "kvt/network/session.h"
#include "kvt/protocol/data_packet.h"
#include "kvt/protocol/initial_packet.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/network/path_peer.h"
#include "tests/kvt/network/sent_packet_manager_peer.h"
#include "tests/kvt/session/session_test_endpoint.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackKvtServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "tests/support/VirtualTransportDelegate.h"
#include "transport/transport/network_transport_group.h"
#include "transport/transport/network_transport_helper.h"

namespace quaro::transport::test {
namespace {

using commons::ip::sockaddr_t;
using xq::test::LibeventTransportDelegate;
using xq::test::LoopbackKvtServer;
using xq::test::TransportEventRecorder;

// The name the loopback server's certificate is issued for.
constexpr const char* kKvtServerName = "kvt.example";

// A certificate for |names| issued by |ca|.
xq::test::TestCertificate IssueKvtLeaf(const xq::test::TestCa& ca, const std::vector<std::string>& names) {
  xq::test::CertificateSpec spec;
  spec.common_name = names.front();
  spec.dns_names = names;
  return ca.Issue(spec);
}

// Client settings that demand the server prove |name| over an encrypted session.
CryptoConfig AuthenticatingCrypto(const std::string& name = kKvtServerName) {
  CryptoConfig crypto;
  crypto.enable_crypto = true;
  crypto.sni = name;
  return crypto;
}

// How long the dial-back peer's own attempt tries before it gives up.
constexpr auto kDialBackAttempt = std::chrono::milliseconds(1500);

// A kvt network over one UDP socket that leaves every client hello unanswered: the hello's sender
// is handed to |on_hello| instead, and everything else goes to the registered callback.
class HelloSwallowingNetwork : public kvt::NetworkInterface, public kvt::NetworkInterface::EventCallback {
 public:
  HelloSwallowingNetwork(TransportDelegateInterface* delegate, std::function<void(const kvt::NetworkAddress&)> on_hello)
      : socket_(delegate, "127.0.0.1"), on_hello_(std::move(on_hello)) {
    socket_.RegisterEventCallback(this);
  }

  void RegisterEventCallback(kvt::NetworkInterface::EventCallback* callback) override { receiver_ = callback; }
  bool SendBuffer(const kvt::NetworkAddress& from, const kvt::NetworkAddress& to,
                  const memory::MemSliceSpan& datagram) override {
    return socket_.SendBuffer(from, to, datagram);
  }
  bool SendBuffer(const kvt::NetworkAddress& to, const memory::MemSliceSpan& datagram) override {
    return socket_.SendBuffer(to, datagram);
  }
  void OnPacketReceived(kvt::NetworkInterface*, const kvt::NetworkAddress& local, const kvt::NetworkAddress& remote,
                        const memory::MemSliceSpan& datagram) override {
    if (IsClientHello(datagram)) {
      on_hello_(remote);
      return;
    }
    if (receiver_ != nullptr) receiver_->OnPacketReceived(this, local, remote, datagram);
  }
  void OnPacketSent(kvt::NetworkInterface*, const kvt::NetworkAddress&, const kvt::NetworkAddress&,
                    const memory::MemSliceSpan&) override {}
  uint16_t port() const { return socket_.port(); }

 private:
  static bool IsClientHello(const memory::MemSliceSpan& datagram) {
    if (datagram.Empty() || datagram[0].Length() == 0) return false;
    if ((datagram[0].Data()[0] & kvt::DataPacket::kDataPacketBit) != 0) return false;
    kvt::InitialPacket packet;
    if (!packet.SerializeFrom(datagram[0])) return false;
    const uint16_t flags = packet.flags() & (kvt::InitialPacket::kSyn | kvt::InitialPacket::kAck);
    return flags == kvt::InitialPacket::kSyn;
  }

  xq::test::KvtUdpSocketNetwork socket_;
  std::function<void(const kvt::NetworkAddress&)> on_hello_;
  kvt::NetworkInterface::EventCallback* receiver_ = nullptr;
};

// A peer at the address a client dials that has no certificate, ignores the client's hellos and
// starts its own encrypted attempt toward the client (with a connection id when |with_id|), as a
// client would; it counts what it gets. Make, use and destroy it on the delegate's loop thread.
class DialBackPeer : public kvt::SessionBuilderCallback, public kvt::SessionVisitor {
 public:
  DialBackPeer(std::shared_ptr<LibeventTransportDelegate> delegate, bool with_id) : with_id_(with_id) {
    network_ = std::make_shared<HelloSwallowingNetwork>(delegate.get(),
                                                        [this](const kvt::NetworkAddress& from) { DialBack(from); });
    kvt::KvtConfig config;
    config.crypto_config = kvt::KvtConfig::CryptoConfig();
    builder_.reset(kvt::SessionBuilderInterface::Create(std::make_shared<KvtPlatform>(delegate), network_, &factory_,
                                                        this, &config, nullptr, kvt::CertHolder::SharedInstance(),
                                                        nullptr, nullptr,
                                                        kvt::SessionBuilderInterface::kMultipleConnections));
  }
  ~DialBackPeer() override {
    sessions_.clear();
    builder_.reset();
  }

  uint16_t port() const { return network_->port(); }

  void OnSessionAccepted(kvt::SessionPtr session, const std::vector<uint8_t>& data) override {
    if (!data.empty()) early_data.emplace_back(data.begin(), data.end());
    session->RegisterVisitor(this);
    sessions_.push_back(std::move(session));
  }
  void OnHandshakeError(const kvt::NetworkAddress&, kvt::ErrorEventType) override { ++attempts_ended; }
  void OnIncomingStreamCreated(kvt::StreamInterface* stream) override {
    kvt::IncomingStreamVisitor visitor;
    visitor.on_data = [this](const memory::MemSlice& data) {
      received_bytes += data.Length();
      return true;
    };
    stream->RegisterIncomingStreamVisitor(std::move(visitor), kvt::StreamInterface::TriggerMode::kLevelTriggered);
  }

  size_t sessions() const { return sessions_.size(); }

  std::vector<std::string> early_data;
  uint64_t received_bytes = 0;
  int attempts_ended = 0;

 private:
  void DialBack(const kvt::NetworkAddress& client) {
    if (dialled_ || !builder_) return;
    dialled_ = true;
    kvt::SessionBuilderInterface::ConnectParams params;
    params.handshake_timeout = quaro::time::Time::Delta::FromMilliseconds(kDialBackAttempt.count());
    params.request_multipath = with_id_;
    builder_->Connect(client, std::move(params));
  }

  bool with_id_;
  bool dialled_ = false;
  kvt::DefaultStreamFactory factory_;
  std::shared_ptr<HelloSwallowingNetwork> network_;
  kvt::SessionBuilderPtr builder_;
  std::vector<kvt::SessionPtr> sessions_;
};

class KvtTransportTest : public ::testing::Test {
 protected:
  KvtTransportTest() {
    leaf_ = IssueKvtLeaf(ca_, {kKvtServerName});
    RegisterKvtTransport();
    delegate_->Run([this] { helper_ = std::make_unique<NetworkTransportHelper>(delegate_); });
  }
  ~KvtTransportTest() override {
    delegate_->Run([this] {
      transport_.reset();
      server_.reset();
      dial_back_.reset();
      helper_.reset();
    });
  }

  // Starts the loopback server proving itself with |chain| and |key_pem| (the test root's leaf
  // for kKvtServerName when empty).
  void StartServer(std::vector<std::string> chain = {}, std::string key_pem = "", bool echo = true) {
    LoopbackKvtServer::Options options;
    options.echo = echo;
    options.chain = chain.empty() ? std::vector<std::string>{leaf_.cert_pem, ca_.certificate().cert_pem} : chain;
    options.key_pem = key_pem.empty() ? leaf_.key_pem : key_pem;
    delegate_->Run([&] { server_ = std::make_unique<LoopbackKvtServer>(delegate_, options); });
  }

  // A kvt transport to the server, connected with |early_data| (or plainly when empty).
  KvtTransport* Connect(const std::string& early_data = "") {
    if (!server_) StartServer();
    return delegate_->Call([&] { return ConnectOnLoop(early_data); });
  }

  // The same, from a task already on the event loop, with |crypto|; |ok| is what Connect returned.
  // |port| 0 is the loopback server's.
  KvtTransport* ConnectOnLoop(const std::string& early_data = "", const CryptoConfig& crypto = AuthenticatingCrypto(),
                              bool* ok_out = nullptr, uint16_t port = 0) {
    transport_.reset(helper_->CreateKvtTransport(&recorder_, true, true, crypto, nullptr));
    const sockaddr_t remote = commons::ip::to_address("127.0.0.1", port != 0 ? port : server_->port());
    bool ok = false;
    if (early_data.empty()) {
      ok = transport_->Connect(remote, sockaddr_t{});
    } else {
      ok = transport_->Connect(remote, std::vector<uint8_t>(early_data.begin(), early_data.end()));
    }
    if (ok_out != nullptr) {
      *ok_out = ok;
    } else {
      EXPECT_TRUE(ok);
    }
    return static_cast<KvtTransport*>(transport_.get());
  }

  xq::test::TestCa ca_{"KVT Transport Test Root"};
  xq::test::ScopedTrustedRoot trusted_{ca_};
  xq::test::TestCertificate leaf_;
  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  std::unique_ptr<LoopbackKvtServer> server_;
  std::unique_ptr<DialBackPeer> dial_back_;
  TransportEventRecorder recorder_;
  NetworkTransportPtr transport_;
};

TEST_F(KvtTransportTest, ConnectsAndExchangesBytesWithALoopbackKvtServer) {
  // Until the handshake ends there is no session to carry bytes. On loopback it can end as soon as
  // the loop runs again, so the first send goes out in the same loop task as the connect.
  StartServer();
  KvtTransport* transport = nullptr;
  const int early = delegate_->Call([&] {
    transport = ConnectOnLoop();
    return transport->SendBuffer("early", 5);
  });
  EXPECT_EQ(early, KvtTransport::kNoSession);
  EXPECT_FALSE(delegate_->Call([&] { return transport->UseEarlyData(); }));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_TRUE(delegate_->Call([&] { return transport->IsConnected(); }));
  EXPECT_GE(delegate_->Call([&] { return transport->SocketFd(); }), 0);
  EXPECT_EQ(delegate_->Call([&] { return transport->Type(); }), kTransportKvt);

  const std::string first = "one frame of the chat layer";
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(first.data(), first.size()); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(first.size()));
  EXPECT_EQ(recorder_.received, first);

  // After the session closed the main stream, the next buffer opens a new one.
  delegate_->Run([&] {
    kvt::SessionInterface* session = transport->session();
    transport->OnOutgoingStreamClosed(session->GetStream(2));
  });
  const std::string second = "and another";
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(second.data(), second.size()); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(first.size() + second.size()));
  EXPECT_EQ(recorder_.received, first + second);
  EXPECT_EQ(delegate_->Call([&] { return server_->incoming_streams; }), 2);
}

TEST_F(KvtTransportTest, EarlyDataGoesWithTheFirstHandshakeOnly) {
  KvtTransport* transport = Connect("hello early");
  EXPECT_TRUE(delegate_->Call([&] { return transport->UseEarlyData(); }));
  ASSERT_TRUE(recorder_.WaitForConnect());
  // The server accepts once the client's last handshake message has arrived.
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return !server_->early_data.empty(); }));
  EXPECT_EQ(delegate_->Call([&] { return server_->early_data; }), std::vector<std::string>{"hello early"});
  EXPECT_TRUE(delegate_->Call([&] { return transport->early_data().empty(); }));
}

TEST_F(KvtTransportTest, DestroyInsideOnDataWaitsForTheCallbackAndSilencesTheObserver) {
  KvtTransport* transport = Connect();
  ASSERT_TRUE(recorder_.WaitForConnect());
  recorder_.on_data = [&](INetworkTransport* t, const char*, size_t length) {
    // The owner lets go of the transport from inside its data callback.
    if (t == transport_.get()) transport_.reset();
    return static_cast<int>(length);
  };
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer("bye", 3); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(3));
  EXPECT_TRUE(delegate_->Call([&] { return transport_ == nullptr; }));
  EXPECT_TRUE(recorder_.errors.empty());
}

TEST_F(KvtTransportTest, AConnectionOutOfPacketNumbersClosesWithAnErrorAndTheNextOneCarriesOn) {
  KvtTransport* transport = Connect();
  ASSERT_TRUE(recorder_.WaitForConnect());
  const std::string first = "before the numbers run out";
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(first.data(), first.size()); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(first.size()));

  // The client's path has numbered nearly every packet its key may seal.
  delegate_->Run([&] {
    auto* session = static_cast<kvt::Session*>(transport->session());
    auto* connection = static_cast<kvt::Connection*>(kvt::test::SessionPeer::connection(session));
    ASSERT_NE(connection->best_path(), nullptr);
    kvt::SentPacketManager* sender = kvt::test::PathPeer::sent_packet_manager(connection->best_path());
    kvt::test::SentPacketManagerPeer::set_packets_under_key(
        sender, kvt::SentPacketManager::kPacketNumbersPerKey - kvt::SentPacketManager::kReservedPacketNumbers - 3);
  });
  const std::string burst(64 * 1024, 'x');
  delegate_->Run([&] { (void)transport->SendBuffer(burst.data(), burst.size()); });
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.errors.empty(); }));
  EXPECT_EQ(recorder_.errors.front(), KvtTransport::kKvtTransportError);

  // The owner reconnects as after any closed connection; the new connection numbers afresh.
  const size_t echoed = delegate_->Call([&] {
    std::lock_guard<std::mutex> guard(recorder_.lock);
    return recorder_.received.size();
  });
  transport = Connect();
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.connects.size() == 2; }));
  EXPECT_EQ(recorder_.connects.back(), true);
  const std::string second = "a new connection carries on";
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(second.data(), second.size()); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(echoed + second.size()));
  EXPECT_EQ(recorder_.received.substr(echoed), second);
}

// The platform timer takes 32 bits of milliseconds: an alarm set further out than that (about
// 49.7 days) must not fire when the cut delay runs out, only at its deadline.
TEST(KvtTransportUnitTest, AnAlarmBeyondTheTimersRangeFiresAtItsDeadline) {
  auto delegate = std::make_shared<xq::test::VirtualTransportDelegate>();
  KvtPlatform platform(delegate);
  auto alarm = platform.CreateAlarm(nullptr);
  int fired = 0;
  alarm->SetCallback([&] { ++fired; });
  constexpr uint64_t kDay = 24ull * 3600 * 1000;
  for (const uint64_t days : {60ull, 100ull}) {
    alarm->Set(time::Time::FromMicroseconds(static_cast<int64_t>(delegate->now() + days * kDay) * 1000));
    delegate->AdvanceBy(days * kDay - 1);
    EXPECT_EQ(fired, 0) << days;
    EXPECT_TRUE(alarm->IsSet()) << days;
    delegate->AdvanceBy(1);
    EXPECT_EQ(fired, 1) << days;
    EXPECT_FALSE(alarm->IsSet()) << days;
    fired = 0;
  }
  // A near deadline is untouched.
  alarm->Set(time::Time::FromMicroseconds(static_cast<int64_t>(delegate->now() + 250) * 1000));
  delegate->AdvanceBy(249);
  EXPECT_EQ(fired, 0);
  delegate->AdvanceBy(1);
  EXPECT_EQ(fired, 1);
}

TEST(KvtTransportUnitTest, HandshakeErrorsAndTheCryptoOption) {
  auto delegate = std::make_shared<LibeventTransportDelegate>();
  delegate->Run([&] {
    TransportEventRecorder recorder;
    const CryptoConfig crypto = AuthenticatingCrypto();
    kvt::KvtConfig config;
    NetworkTransportPtr owned(new KvtTransport(&recorder, delegate, nullptr, true, true, crypto, std::move(config)));
    auto* transport = static_cast<KvtTransport*>(owned.get());
    // No helper: no UDP transport, no connection attempt.
    EXPECT_FALSE(transport->Connect(commons::ip::to_address("127.0.0.1", 9), sockaddr_t{}));
    EXPECT_TRUE(transport->config().crypto_config.has_value());

    transport->OnHandshakeError(kvt::NetworkAddress(), kvt::ErrorEventType::kHandshakeTimedOut);
    EXPECT_EQ(transport->GetCertVerifyCode(), kVerifyOk);
    transport->OnHandshakeError(kvt::NetworkAddress(), kvt::ErrorEventType::kInvalidProofDemand);
    EXPECT_EQ(transport->GetCertVerifyCode(), kKvtCertError);
    EXPECT_EQ(recorder.connects, (std::vector<bool>{false, false}));

    NetworkTransportPtr plain(
        new KvtTransport(&recorder, delegate, nullptr, true, true, CryptoConfig{}, kvt::KvtConfig(config)));
    auto* plain_transport = static_cast<KvtTransport*>(plain.get());
    plain_transport->Connect(commons::ip::to_address("127.0.0.1", 9), sockaddr_t{});
    EXPECT_FALSE(plain_transport->config().crypto_config.has_value());
  });
}

// How a server fails to prove the name the client demands. The two "certificate check off" cases
// are a self-signed server reached with the certificate check switched off, in the configuration
// and in the delegate: that switch does not waive the proof. The last two are a peer at the dialled
// address with no certificate that ignores the client's hellos and starts its own attempt toward
// the client, without and with a connection id.
enum class BadProof {
  kSelfSigned,
  kWrongName,
  kUnknownRoot,
  kSelfSignedCheckOffInConfig,
  kSelfSignedCheckOffInDelegate,
  kDialsBack,
  kDialsBackWithId
};

class KvtServerProofTest : public KvtTransportTest, public ::testing::WithParamInterface<BadProof> {};

TEST_P(KvtServerProofTest, AServerThatCannotProveTheNameIsRefused) {
  if (GetParam() == BadProof::kDialsBack || GetParam() == BadProof::kDialsBackWithId) {
    const bool with_id = GetParam() == BadProof::kDialsBackWithId;
    const uint16_t port = delegate_->Call([&] {
      dial_back_ = std::make_unique<DialBackPeer>(delegate_, with_id);
      return dial_back_->port();
    });
    KvtTransport* transport =
        delegate_->Call([&] { return ConnectOnLoop("secret early data", AuthenticatingCrypto(), nullptr, port); });
    // The peer's attempt gets no answer and ends at its time-out (or, were it answered, with a
    // session).
    ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(
        *delegate_, [&] { return dial_back_->attempts_ended > 0 || dial_back_->sessions() > 0; },
        kDialBackAttempt * 10));
    EXPECT_EQ(delegate_->Call([&] { return dial_back_->sessions(); }), 0U);
    EXPECT_TRUE(delegate_->Call([&] { return dial_back_->early_data.empty(); }));
    EXPECT_EQ(delegate_->Call([&] { return dial_back_->received_bytes; }), 0U);
    EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer("to the server", 13); }), KvtTransport::kNoSession);
    std::lock_guard<std::mutex> guard(recorder_.lock);
    EXPECT_EQ(std::count(recorder_.connects.begin(), recorder_.connects.end(), true), 0);
    return;
  }
  CryptoConfig crypto = AuthenticatingCrypto();
  switch (GetParam()) {
    case BadProof::kSelfSignedCheckOffInConfig:
    case BadProof::kSelfSignedCheckOffInDelegate:
      if (GetParam() == BadProof::kSelfSignedCheckOffInConfig) {
        crypto.ignore_certificate = true;
      } else {
        delegate_->Run([&] { delegate_->set_ignore_certificate(true); });
      }
      [[fallthrough]];
    case BadProof::kSelfSigned: {
      xq::test::CertificateSpec spec;
      spec.common_name = kKvtServerName;
      spec.dns_names = {kKvtServerName};
      const xq::test::TestCertificate self_signed = xq::test::SelfSigned(spec);
      StartServer({self_signed.cert_pem}, self_signed.key_pem);
      break;
    }
    case BadProof::kWrongName: {
      const xq::test::TestCertificate other = IssueKvtLeaf(ca_, {"wrong.example"});
      StartServer({other.cert_pem, ca_.certificate().cert_pem}, other.key_pem);
      break;
    }
    case BadProof::kUnknownRoot: {
      const xq::test::TestCa stranger("Unknown Root");
      const xq::test::TestCertificate leaf = IssueKvtLeaf(stranger, {kKvtServerName});
      StartServer({leaf.cert_pem, stranger.certificate().cert_pem}, leaf.key_pem);
      break;
    }
    case BadProof::kDialsBack:
    case BadProof::kDialsBackWithId:
      break;
  }
  KvtTransport* transport = delegate_->Call([&] { return ConnectOnLoop("secret early data", crypto); });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  EXPECT_EQ(delegate_->Call([&] { return transport->GetCertVerifyCode(); }), kKvtCertError);
  EXPECT_TRUE(delegate_->Call([&] { return server_->early_data.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(BadProofs, KvtServerProofTest,
                         ::testing::Values(BadProof::kSelfSigned, BadProof::kWrongName, BadProof::kUnknownRoot,
                                           BadProof::kSelfSignedCheckOffInConfig,
                                           BadProof::kSelfSignedCheckOffInDelegate, BadProof::kDialsBack,
                                           BadProof::kDialsBackWithId),
                         [](const ::testing::TestParamInfo<BadProof>& info) {
                           switch (info.param) {
                             case BadProof::kSelfSigned:
                               return std::string("SelfSigned");
                             case BadProof::kWrongName:
                               return std::string("WrongName");
                             case BadProof::kUnknownRoot:
                               return std::string("UnknownRoot");
                             case BadProof::kSelfSignedCheckOffInConfig:
                               return std::string("SelfSignedWithCertificateCheckOffInConfig");
                             case BadProof::kSelfSignedCheckOffInDelegate:
                               return std::string("SelfSignedWithCertificateCheckOffInDelegate");
                             case BadProof::kDialsBack:
                               return std::string("NoCertificatePeerDialsBack");
                             case BadProof::kDialsBackWithId:
                               return std::string("NoCertificatePeerDialsBackWithConnectionId");
                           }
                           return std::string();
                         });

TEST_F(KvtTransportTest, NoServerNameOrNoEncryptionIsRefusedBeforeAnythingIsSent) {
  StartServer();
  struct Case {
    const char* name;
    CryptoConfig crypto;
  };
  CryptoConfig plain;
  plain.sni = kKvtServerName;
  plain.verify_domain = kKvtServerName;
  const Case cases[] = {{"empty name", AuthenticatingCrypto("")}, {"encryption off", plain}};
  for (const Case& c : cases) {
    bool ok = true;
    KvtTransport* transport = delegate_->Call([&] { return ConnectOnLoop("", c.crypto, &ok); });
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(delegate_->Call([&] { return transport->IsConnected(); })) << c.name;
    EXPECT_EQ(delegate_->Call([&] { return transport->SocketFd(); }), -1) << c.name;
  }
  EXPECT_EQ(delegate_->Call([&] { return server_->handshake_errors + static_cast<int>(server_->early_data.size()); }),
            0);
}

TEST_F(KvtTransportTest, AnAttemptThatCannotStartIsReportedAsAFailedConnect) {
  StartServer();
  // Without the platform's crypto library the server's proof cannot be asked for.
  delegate_->Run([&] { delegate_->set_crypto_enabled(false); });
  KvtTransport* transport = delegate_->Call([&] { return ConnectOnLoop(); });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  EXPECT_FALSE(delegate_->Call([&] { return transport->IsConnected(); }));
  EXPECT_EQ(delegate_->Call([&] { return server_->handshake_errors + static_cast<int>(server_->early_data.size()); }),
            0);
}

TEST_F(KvtTransportTest, TheVerifyDomainIsTheNameTheServerMustProve) {
  StartServer();
  CryptoConfig crypto = AuthenticatingCrypto("sni.example");
  crypto.verify_domain = kKvtServerName;
  delegate_->Run([&] { ConnectOnLoop("", crypto); });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
}

TEST_F(KvtTransportTest, OnlyTheTestSwitchLetsAnUnauthenticatedServerIn) {
  LoopbackKvtServer::Options options;
  options.encrypted = false;
  delegate_->Run([&] { server_ = std::make_unique<LoopbackKvtServer>(delegate_, options); });
  CryptoConfig crypto;
  crypto.allow_unauthenticated_server = true;
  KvtTransport* transport = delegate_->Call([&] { return ConnectOnLoop("", crypto); });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer("plain", 5); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(5));
}

TEST_F(KvtTransportTest, AFullSendBufferRefusesTheSendAndTakesTheNextOnceItDrained) {
  StartServer({}, "", false);
  KvtTransport* transport = Connect();
  ASSERT_TRUE(recorder_.WaitForConnect());
  ASSERT_EQ(recorder_.connects, std::vector<bool>{true});

  // One loop task writes faster than any link drains: the main stream's buffer fills.
  const std::string chunk(60000, 'b');
  struct Filled {
    int refused_with = 0;
    bool can_write_after = false;
    size_t accepted = 0;
  };
  const Filled filled = delegate_->Call([&] {
    Filled result;
    for (int i = 0; i < 2000; ++i) {
      const int rc = transport->SendBuffer(chunk.data(), chunk.size());
      if (rc != 0) {
        result.refused_with = rc;
        break;
      }
      result.accepted += chunk.size();
    }
    result.can_write_after = transport->CanWrite();
    return result;
  });
  // The refusal is the caller's to see; the transport adds no flow control of its own.
  EXPECT_EQ(filled.refused_with, static_cast<int>(kvt::WriteResult::kNoBuffer));
  EXPECT_TRUE(filled.can_write_after);

  // Everything accepted arrives, and then the stream takes the next buffer.
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(
      *delegate_, [&] { return server_->received_bytes >= filled.accepted; }, std::chrono::seconds(30)));
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(chunk.data(), chunk.size()); }), 0);
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(
      *delegate_, [&] { return server_->received_bytes >= filled.accepted + chunk.size(); },
      std::chrono::seconds(30)));
  std::lock_guard<std::mutex> guard(recorder_.lock);
  EXPECT_EQ(recorder_.can_write_calls, 0);
}

TEST_F(KvtTransportTest, ABufferLargerThanOneBlockViewArrivesWhole) {
  // 6,000,000 bytes: more than one memory slice views, less than the main stream's send buffer.
  std::string sent(6000000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  std::string arrived;
  LoopbackKvtServer::Options options;
  options.echo = false;
  options.chain = {leaf_.cert_pem, ca_.certificate().cert_pem};
  options.key_pem = leaf_.key_pem;
  options.on_bytes = [&](const char* data, size_t length) { arrived.append(data, length); };
  delegate_->Run([&] { server_ = std::make_unique<LoopbackKvtServer>(delegate_, options); });
  KvtTransport* transport = Connect();
  ASSERT_TRUE(recorder_.WaitForConnect());
  ASSERT_EQ(recorder_.connects, std::vector<bool>{true});

  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(sent.data(), sent.size()); }), 0);
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(
      *delegate_, [&] { return server_->received_bytes >= sent.size(); }, std::chrono::seconds(60)));
  EXPECT_EQ(delegate_->Call([&] { return arrived.size(); }), sent.size());
  EXPECT_TRUE(delegate_->Call([&] { return arrived == sent; }));
  delegate_->Run([&] { server_.reset(); });
}

TEST_F(KvtTransportTest, ABufferLongerThanTheWholeSendBufferIsRefusedWhole) {
  StartServer({}, "", false);
  KvtTransport* transport = Connect();
  ASSERT_TRUE(recorder_.WaitForConnect());
  ASSERT_EQ(recorder_.connects, std::vector<bool>{true});
  const std::string too_long(KvtTransport::kMaxBufferBytes + 1, 'x');
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(too_long.data(), too_long.size()); }),
            static_cast<int>(kvt::WriteResult::kMsgTooBig));
  // Refused, not blocked: the transport takes the next buffer at once.
  EXPECT_TRUE(delegate_->Call([&] { return transport->CanWrite(); }));
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer("after", 5); }), 0);
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return server_->received_bytes == 5; }));
}

TEST_F(KvtTransportTest, AGroupsKvtMembersAuthenticateTheConfiguredServerName) {
  StartServer();
  std::unique_ptr<NetworkTransportGroup> group;
  const sockaddr_t remote = commons::ip::to_address("127.0.0.1", server_->port());
  const bool without_name = delegate_->Call([&] {
    group.reset(helper_->CreateTransportGroup(&recorder_));
    return group->ConnectKvtTransport(remote, {});
  });
  EXPECT_FALSE(without_name);
  const bool with_name = delegate_->Call([&] {
    group->SetKvtCrypto(AuthenticatingCrypto());
    return group->ConnectKvtTransport(remote, {});
  });
  EXPECT_TRUE(with_name);
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  delegate_->Run([&] { group.reset(); });
}

// Cuts the received bytes into frames of a 4-byte big-endian length and a body, consuming whole
// frames only, as the chat layer does.
class FramingObserver : public INetworkTransportObserver {
 public:
  void OnConnect(INetworkTransport*, bool ok) override { connected = ok; }
  void OnError(INetworkTransport*, TransportErrorType) override {}
  int OnData(INetworkTransport*, const char* data, size_t length) override {
    size_t used = 0;
    while (length - used >= 4) {
      const auto* head = reinterpret_cast<const uint8_t*>(data + used);
      const size_t body = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
      if (length - used - 4 < body) break;
      frames.emplace_back(data + used + 4, body);
      used += 4 + body;
    }
    return static_cast<int>(used);
  }
  bool connected = false;
  std::vector<std::string> frames;
};

std::string Framed(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// A transport that has accepted the client end of a session on an in-memory link; the test
// drives the server end's streams.
class KvtTransportStreamsTest : public testing::Test {
 protected:
  void SetUp() override {
    owned.reset(new KvtTransport(&observer, nullptr, nullptr, false, false, CryptoConfig(), kvt::KvtConfig()));
    kvt::Session* session = client->session();
    client->ForgetSession();
    static_cast<KvtTransport*>(owned.get())->OnSessionAccepted(kvt::SessionPtr(session), {});
  }

  kvt::test::VirtualEventLoop loop;
  kvt::test::FakePlatform platform{&loop, 3};
  kvt::test::InMemoryLink link{&loop, 5};
  kvt::DefaultStreamFactory factory;
  FramingObserver observer;
  std::unique_ptr<kvt::test::SessionTestEndpoint> client =
      std::make_unique<kvt::test::SessionTestEndpoint>(&platform, &link, 0, &factory);
  std::unique_ptr<kvt::test::SessionTestEndpoint> server =
      std::make_unique<kvt::test::SessionTestEndpoint>(&platform, &link, 1, &factory);
  // Goes first, then the server end, then the client end.
  NetworkTransportPtr owned;
};

// Each incoming stream is its own byte stream: a frame split over packets on one stream arrives
// whole although a frame on a second stream came in between, and the second stream's close leaves
// the first one's partial frame alone.
TEST_F(KvtTransportStreamsTest, EachIncomingStreamIsReassembledOnItsOwn) {
  ASSERT_TRUE(observer.connected);

  auto send = [&](kvt::StreamInterface* stream, const std::string& bytes) {
    ASSERT_EQ(stream->SendStreamData(memory::MemSliceSpan(bytes.data(), bytes.size()), 0, 4, 0).code(),
              kvt::WriteResult::kOk);
    loop.AdvanceBy(kvt::test::Ms(300));
  };
  kvt::StreamInterface* a = server->session()->CreateOutgoingStream(KvtTransport::kStreamType, {}, 0);
  kvt::StreamInterface* b = server->session()->CreateOutgoingStream(KvtTransport::kStreamType, {}, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string long_body(3000, 'A');
  const std::string first = Framed(long_body);
  send(a, first.substr(0, 1500));
  send(b, Framed("a message on a second stream"));
  server->session()->DestroyOutgoingStream(b->stream_id(), kvt::ErrorCode::kNoError, "",
                                           kvt::DestroyStreamOption{true, false, false});
  loop.AdvanceBy(kvt::test::Ms(500));
  send(a, first.substr(1500));
  send(a, Framed("and the next one"));

  ASSERT_EQ(observer.frames.size(), 3u);
  EXPECT_EQ(observer.frames[0], "a message on a second stream");
  EXPECT_TRUE(observer.frames[1] == long_body) << observer.frames[1].size() << " bytes";
  EXPECT_EQ(observer.frames[2], "and the next one");
}

// Each incoming stream holds its own partial frame within the session's budget: three streams each
// carrying one large frame in interleaved pieces all arrive whole, and each stream then reads its
// next frame correctly.
TEST_F(KvtTransportStreamsTest, PartialFramesOfEachStreamAreHeldOnTheirOwn) {

  constexpr int kStreams = 3;
  // Together the partial frames stay within the budget that all streams share.
  constexpr size_t kFrameBytes = 3 * 1024 * 1024;
  static_assert(kStreams * kFrameBytes <= KvtTransport::kMaxReassemblyBytes);
  std::vector<kvt::StreamInterface*> streams;
  std::vector<std::string> bodies;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(server->session()->CreateOutgoingStream(KvtTransport::kStreamType, {}, 0));
    ASSERT_NE(streams.back(), nullptr);
    bodies.emplace_back(kFrameBytes - 4, static_cast<char>('A' + i));
  }
  auto send = [&](int i, const char* data, size_t n) {
    ASSERT_EQ(streams[i]->SendStreamData(memory::MemSliceSpan(data, n), 0, 4, 0).code(), kvt::WriteResult::kOk);
  };
  constexpr size_t kPiece = 256 * 1024;
  std::vector<std::string> frames;
  for (int i = 0; i < kStreams; ++i) frames.push_back(Framed(bodies[i]));
  for (size_t offset = 0; offset < kFrameBytes; offset += kPiece) {
    for (int i = 0; i < kStreams; ++i) send(i, frames[i].data() + offset, std::min(kPiece, kFrameBytes - offset));
    loop.AdvanceBy(kvt::test::Ms(2000));
  }
  for (int i = 0; i < kStreams; ++i) {
    const std::string next = Framed("next on stream " + std::to_string(i));
    send(i, next.data(), next.size());
  }
  loop.AdvanceBy(kvt::test::Ms(2000));

  ASSERT_EQ(observer.frames.size(), 2u * kStreams);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(std::count(observer.frames.begin(), observer.frames.end(), bodies[i]), 1) << "stream " << i;
    EXPECT_EQ(std::count(observer.frames.begin(), observer.frames.end(), "next on stream " + std::to_string(i)), 1)
        << "stream " << i;
  }
}

// However many streams the peer opens, their partial frames share one budget: a stream whose
// partial frame no longer fits loses the rest of its bytes (none of them reaches the observer, cut
// or shifted), the streams that fit complete their frames, and the room comes back once they have.
TEST_F(KvtTransportStreamsTest, ManyStreamsShareOneBudgetForTheirPartialFrames) {
  constexpr int kStreams = 6;
  constexpr size_t kPartialBytes = 3 * 1024 * 1024;
  constexpr size_t kFrameBytes = kPartialBytes + 256 * 1024;
  // The first three partial frames fit; each later one finds only 1 MiB left.
  constexpr int kFitting = 3;
  static_assert(kFitting * kPartialBytes <= KvtTransport::kMaxReassemblyBytes);
  static_assert((kFitting + 1) * kPartialBytes > KvtTransport::kMaxReassemblyBytes);
  auto send = [&](kvt::StreamInterface* stream, const std::string& frame, size_t from, size_t to) {
    constexpr size_t kPiece = 256 * 1024;
    for (size_t offset = from; offset < to; offset += kPiece) {
      const size_t n = std::min(kPiece, to - offset);
      ASSERT_EQ(stream->SendStreamData(memory::MemSliceSpan(frame.data() + offset, n), 0, 4, 0).code(),
                kvt::WriteResult::kOk);
    }
    // Long enough for the whole piece to arrive before the next stream sends.
    loop.AdvanceBy(kvt::test::Ms(10000));
  };
  std::vector<kvt::StreamInterface*> streams;
  std::vector<std::string> bodies;
  std::vector<std::string> frames;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(server->session()->CreateOutgoingStream(KvtTransport::kStreamType, {}, 0));
    ASSERT_NE(streams.back(), nullptr);
    bodies.emplace_back(kFrameBytes - 4, static_cast<char>('A' + i));
    frames.push_back(Framed(bodies[i]));
  }
  for (int i = 0; i < kStreams; ++i) send(streams[i], frames[i], 0, kPartialBytes);
  EXPECT_TRUE(observer.frames.empty());
  for (int i = 0; i < kStreams; ++i) {
    send(streams[i], frames[i], kPartialBytes, kFrameBytes);
    const std::string next = Framed("next on stream " + std::to_string(i));
    send(streams[i], next, 0, next.size());
  }

  std::vector<std::string> expected;
  for (int i = 0; i < kFitting; ++i) {
    expected.push_back(bodies[i]);
    expected.push_back("next on stream " + std::to_string(i));
  }
  ASSERT_EQ(observer.frames.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(observer.frames[i] == expected[i]) << "frame " << i;

  // The completed frames gave their room back: a stream opened now holds a partial frame larger
  // than what was left while the others waited.
  observer.frames.clear();
  kvt::StreamInterface* late = server->session()->CreateOutgoingStream(KvtTransport::kStreamType, {}, 0);
  ASSERT_NE(late, nullptr);
  const std::string late_body(2 * kPartialBytes, 'z');
  const std::string late_frame = Framed(late_body);
  send(late, late_frame, 0, late_frame.size());
  ASSERT_EQ(observer.frames.size(), 1u);
  EXPECT_TRUE(observer.frames[0] == late_body) << observer.frames[0].size() << " bytes";
}

}  // namespace
}  // namespace quaro::transport::test
