// The TCP transport with and without TLS against real loopback peers: our echo server and
// `openssl s_server` with certificates made at test time.
#include "transport/transport/generic_tcp_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/transport/transport/tls_test_server.h"
#include "tests/support/TcpEchoServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/transport/tcp_transport.h"

namespace quaro::transport::test {

// Reaches into GenericTcpTransport's TLS handler, handler factory and queue of encrypted chunks.
// The class stays outside the unnamed namespace below, because a class in there would be a
// distinct type that no header could name. The methods take no lock, so the tests call them from
// tasks on the event loop, where the transport runs.
class GenericTcpTransportPeer {
 public:
  static void SetTlsHandler(GenericTcpTransport* transport, std::unique_ptr<TlsHandler> handler) {
    transport->tls_ = std::move(handler);
  }
  static size_t PendingChunks(GenericTcpTransport* transport) { return transport->pending_encrypted_.size(); }
  static bool HasTlsHandler(GenericTcpTransport* transport) { return transport->tls_ != nullptr; }
  // Affects only handlers made after this call, so a test sets the maker before it calls Connect.
  static void SetTlsHandlerMaker(GenericTcpTransport* transport,
                                 std::function<std::unique_ptr<TlsHandler>(ITlsHandlerObserver*)> maker) {
    transport->make_tls_handler_ = std::move(maker);
  }
};

namespace {

using commons::ip::sockaddr_t;
using xq::test::LibeventTransportDelegate;
using xq::test::TransportEventRecorder;

// The port is in host byte order, the form in which FullListener::port() returns it.
sockaddr_t Loopback(uint16_t port) { return commons::ip::to_address("127.0.0.1", port); }


// A listener whose accept queue is full, so that further connects hang until they time out.
class FullListener {
 public:
  FullListener() {
    // The steps depend on their order: binding to port 0 lets the kernel choose a free port,
    // listening opens it, and only then can getsockname tell the fillers where to connect.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 0);
    // Overwrites address with the port the kernel chose. The fillers below connect through this
    // same structure, so without this call they would aim at port 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port field is in network byte order. Port 8080, for example, is stored as bytes 1F 90,
    // which a little-endian machine reads as 36895 until ntohs turns it back into 8080.
    port_ = ntohs(address.sin_port);
    // Nothing ever calls accept. Linux still keeps room for one finished connection with a backlog
    // of 0, so a single filler would do to fill the queue and three leave a margin. The loop
    // variable is a reference so that the descriptors are kept for the destructor.
    for (int& filler : fillers_) {
      // Non-blocking, because a blocking connect to the full queue would hang this constructor.
      // The result of connect is ignored, as "in progress" is the expected answer.
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
  }
  // The fillers stay open until here, which keeps the queue full for as long as the listener
  // lives.
  ~FullListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[3] = {-1, -1, -1};
  uint16_t port_ = 0;
};

// A TLS handler whose session is up but whose engine takes nothing.
class RefusingTlsHandler : public TlsHandler {
 public:
  RefusingTlsHandler() : TlsHandler(nullptr) {}
  // Claims a finished handshake, so that a send gets as far as SendData instead of being turned
  // away for a missing session.
  bool IsConnected() override { return true; }
  // Zero bytes taken is the failure that TlsWriteFailuresRaiseOneDeferredError expects to see as
  // kSendNotConnected and a later kTransportErrorTlsWrite.
  int SendData(const char*, size_t) override { return 0; }
};

// A TLS handler that can make no engine.
class EnginelessTlsHandler : public TlsHandler {
 public:
  explicit EnginelessTlsHandler(ITlsHandlerObserver* observer) : TlsHandler(observer) {}
  bool Initialize(const CryptoConfig&) override { return false; }
};

// The transport lives on the delegate's event loop while the test body runs outside it, so calls
// go through Run or Call. Both finish the task before they return, which is why the lambdas may
// capture locals by reference. Results that come later are collected by recorder_.
class GenericTcpTransportTest : public ::testing::Test {
 protected:
  ~GenericTcpTransportTest() override {
    // Runs while recorder_ and delegate_ still exist, since members are destroyed after the
    // destructor's body. A test that destroys the transport itself must set transport_ to null, or
    // Destroy would be called twice.
    if (transport_ != nullptr) delegate_->Run([this] { transport_->Destroy(); });
  }

  // Makes the transport (a TLS-capable transport over a raw TCP link) on the loop.
  void Make(CryptoConfig crypto = {}) {
    delegate_->Run([&] {
      transport_ = new GenericTcpTransport(&recorder_, delegate_, std::move(crypto));
      // The outer transport has to exist first because the link reports to it: events go from the
      // link to transport_ and from there to recorder_. RegisterTransport then gives the transport
      // the link it sends through.
      NetworkTransportPtr link(new TcpTransport(transport_, delegate_));
      transport_->RegisterTransport(link);
    });
  }

  // True means only that the attempt has started. The outcome reaches recorder_ later, so a
  // refused port still gives true here and a false entry in recorder_.connects.
  bool Connect(uint16_t port) {
    return delegate_->Call([&] { return transport_->Connect(Loopback(port), sockaddr_t{}); });
  }

  // Returns 0 when the transport took the bytes, or a code such as kSendNotConnected.
  int Send(const std::string& bytes) {
    return delegate_->Call([&] { return transport_->SendBuffer(bytes.data(), bytes.size()); });
  }

  // Trusts no root except the fixture's own CA. The server's certificate must also match
  // verify_domain, and the default fits what ca_.Localhost() issues.
  CryptoConfig TrustingTestCa(const std::string& verify_domain = "localhost") {
    CryptoConfig crypto;
    crypto.enable_crypto = true;
    crypto.verify_domain = verify_domain;
    crypto.root_certs.push_back(ca_.certificate().cert_pem);
    return crypto;
  }

  std::vector<std::string> ServerArgs(const xq::test::TestCertificate& certificate) {
    const std::string cert = certificate.WriteTo(dir_.path().string(), "server");
    // The key path relies on WriteTo placing server.key beside the certificate. With -rev the
    // server sends each line back reversed, so the TLS tests end their text with a newline and
    // expect "olleh\n" for "hello\n".
    return {"-cert", cert, "-key", dir_.file("server.key"), "-rev"};
  }

  xqtest::TempDir dir_;
  xq::test::TestCa ca_;
  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  TransportEventRecorder recorder_;
  // Not a smart pointer, because the transport is ended through Destroy, which may put off the
  // deletion.
  GenericTcpTransport* transport_ = nullptr;
};

TEST_F(GenericTcpTransportTest, PlainConnectionCarriesBytesBothWays) {
  xq::test::TcpEchoServer server;
  Make();
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_EQ(Send("ping-pong"), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(9));
  EXPECT_EQ(recorder_.received, "ping-pong");
}

TEST_F(GenericTcpTransportTest, KeepsUnconsumedBytesForTheNextArrival) {
  xq::test::TcpEchoServer server;
  // Consumes only whole 4-byte records.
  recorder_.on_data = [](INetworkTransport*, const char*, size_t length) { return static_cast<int>(length / 4 * 4); };
  Make();
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  // The handler takes 6 / 4 * 4 = 4 bytes of these six, and "ef" has to stay in the transport.
  EXPECT_EQ(Send("abcdef"), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(4));
  // Two bytes alone would give 2 / 4 * 4 = 0. The count reaches 8 only if the transport offers the
  // kept "ef" together with "gh".
  EXPECT_EQ(Send("gh"), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(8));
  EXPECT_EQ(recorder_.received, "abcdefgh");
}

TEST_F(GenericTcpTransportTest, ReportsRefusedConnect) {
  Make();
  // Starting the connect succeeds even though nobody listens on the port; the refusal arrives
  // through the recorder.
  ASSERT_TRUE(Connect(xq::test::ClosedLoopbackPort()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  EXPECT_TRUE(delegate_->log()->Contains("[facility] generic tcp connect fail, remote: "));
}

TEST_F(GenericTcpTransportTest, ReportsTimedOutConnect) {
  FullListener listener;
  Make();
  // Connect and SetTimeout share one task, so the loop cannot handle any event between them. A
  // failing ASSERT in here leaves only the lambda, not the test.
  delegate_->Run([&] {
    ASSERT_TRUE(transport_->Connect(Loopback(listener.port()), sockaddr_t{}));
    transport_->SetTimeout(200);
  });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
}

TEST_F(GenericTcpTransportTest, TlsWithoutAnEngineReportsTheConnectFailed) {
  xq::test::TcpEchoServer server;
  Make(TrustingTestCa());
  // The maker is replaced before Connect, as the transport makes its handler when the link comes
  // up.
  delegate_->Run([&] {
    GenericTcpTransportPeer::SetTlsHandlerMaker(
        transport_, [](ITlsHandlerObserver* observer) { return std::make_unique<EnginelessTlsHandler>(observer); });
  });
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  // The TCP link itself did connect, so this shows that the transport does not count a bare link
  // as a connection once TLS is asked for.
  EXPECT_FALSE(delegate_->Call([&] { return transport_->IsConnected(); }));
}

TEST_F(GenericTcpTransportTest, TlsConnectionVerifiesServerAndCarriesBytes) {
  TlsTestServer server(ServerArgs(ca_.Localhost()));
  ASSERT_NE(server.port(), 0);
  Make(TrustingTestCa());
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  ASSERT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_TRUE(delegate_->Call([&] { return transport_->IsConnected(); }));
  EXPECT_EQ(delegate_->Call([&] { return transport_->GetCertVerifyCode(); }), kVerifyOk);
  EXPECT_EQ(Send("hello\n"), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(6));
  EXPECT_EQ(recorder_.received, "olleh\n");
  EXPECT_TRUE(delegate_->log()->Contains("tcptls handshake success with "));
}

// One rejected certificate: how it is made, the code the transport must report and the text its
// log must contain.
struct RejectedCase {
  const char* name;
  int certificate;  // 0 expired, 1 wrong name, 2 untrusted issuer, 3 valid for localhost and 127.0.0.1
  CertVerifyCode code;
  const char* log_suffix;
  // Cases that leave out the last value get this default; only IpAddressNotNamed sets its own.
  const char* verify_domain = "localhost";
};

class GenericTcpTransportRejectTest : public GenericTcpTransportTest,
                                      public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(GenericTcpTransportRejectTest, RejectsCertificateTheClientCannotTrust) {
  const RejectedCase& c = GetParam();
  // A second root that never enters the client's root_certs, so whatever it signs has an issuer
  // unknown to the client.
  xq::test::TestCa other("Other Root");
  const xq::test::TestCertificate certificate =
      c.certificate == 0   ? ca_.ExpiredLocalhost()
      : c.certificate == 1 ? ca_.WrongName()
      : c.certificate == 2 ? other.Localhost()
                           : ca_.Localhost();
  TlsTestServer server(ServerArgs(certificate));
  ASSERT_NE(server.port(), 0);
  Make(TrustingTestCa(c.verify_domain));
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  EXPECT_FALSE(delegate_->Call([&] { return transport_->IsConnected(); }));
  EXPECT_EQ(delegate_->Call([&] { return transport_->GetCertVerifyCode(); }), c.code);
  EXPECT_TRUE(delegate_->log()->Contains(c.log_suffix)) << c.log_suffix;
}

// The number in the log text is OpenSSL's verify result and the third value is the transport's own
// code for it: 10 becomes 3, while 62 and 64 both become 8. Result 20 has no code of its own and
// gives 0, named VerifyOk, so for an untrusted issuer the failed connect, not the code, shows the
// rejection.
INSTANTIATE_TEST_SUITE_P(
    Certificates, GenericTcpTransportRejectTest,
    ::testing::Values(
        RejectedCase{"Expired", 0, 3, ", cert verify code: 10 CertHasExpired, unrecoverable error!"},
        RejectedCase{"WrongName", 1, 8, ", cert verify code: 62 HostnameMismatch, unrecoverable error!"},
        RejectedCase{"UntrustedIssuer", 2, 0, ", cert verify code: 20 VerifyOk"},
        // The certificate names 127.0.0.1, not the address asked for.
        RejectedCase{"IpAddressNotNamed", 3, 8, ", cert verify code: 64 HostnameMismatch, unrecoverable error!",
                     "127.0.0.2"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

TEST_F(GenericTcpTransportTest, QueuesEncryptedChunksTheLinkRefusesAndSendsThemInOrder) {
  TlsTestServer server(ServerArgs(ca_.Localhost()));
  ASSERT_NE(server.port(), 0);
  Make(TrustingTestCa());
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  ASSERT_EQ(recorder_.connects, std::vector<bool>{true});
  std::vector<int> results;
  size_t pending = 0;
  // All three sends happen in one task, so the loop cannot drain the socket between them. The
  // first record goes out, the second is refused by the link and queued, and the third is turned
  // away because one is already waiting.
  delegate_->Run([&] {
    // The socket takes one record and then reports "not now" until it has drained.
    delegate_->set_tcp_write_limit(1);
    for (const char* line : {"first\n", "second\n", "third\n"}) {
      results.push_back(transport_->SendBuffer(line, strlen(line)));
    }
    pending = GenericTcpTransportPeer::PendingChunks(transport_);
    // Raised again before the loop goes on, so that the queued chunk can leave.
    delegate_->set_tcp_write_limit(1 << 20);
  });
  EXPECT_EQ(results, (std::vector<int>{0, 0, kSendNotConnected}));
  EXPECT_EQ(pending, 1u);
  // "tsrif\n" has 6 bytes and "dnoces\n" has 7, together 13. The third line was never accepted, so
  // nothing more is expected.
  ASSERT_TRUE(recorder_.WaitForReceived(13));
  EXPECT_EQ(recorder_.received, "tsrif\ndnoces\n");
  EXPECT_TRUE(recorder_.WaitFor([&] { return recorder_.can_write_calls == 1; }));
  EXPECT_EQ(delegate_->Call([&] { return GenericTcpTransportPeer::PendingChunks(transport_); }), 0u);
}

TEST_F(GenericTcpTransportTest, TlsWriteFailuresRaiseOneDeferredError) {
  xq::test::TcpEchoServer server;
  CryptoConfig crypto;
  crypto.enable_crypto = true;
  Make(crypto);
  ASSERT_TRUE(Connect(server.port()));
  // The link's connect makes the TLS handler (the server may accept before the client hears of
  // it); only then can a refusing one take its place.
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(
      *delegate_, [&] { return GenericTcpTransportPeer::HasTlsHandler(transport_) && transport_->CanWrite(); }));
  std::vector<int> results;
  // Both sends fail within one task, before a deferred error can be delivered, so two failures
  // have to be merged into a single report.
  delegate_->Run([&] {
    GenericTcpTransportPeer::SetTlsHandler(transport_, std::make_unique<RefusingTlsHandler>());
    results.push_back(transport_->SendBuffer("a", 1));
    results.push_back(transport_->SendBuffer("b", 1));
  });
  EXPECT_EQ(results, (std::vector<int>{kSendNotConnected, kSendNotConnected}));
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.errors.empty(); }));
  // Gives the loop another turn, in which a second error would show up before the check below.
  delegate_->Run([] {});
  // Read under the lock: the link reports its own end once the server goes.
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.errors; }), std::vector<int>{kTransportErrorTlsWrite});
}

TEST_F(GenericTcpTransportTest, TransportDestroyedInsideOnDataIsDeletedAfterTheCallback) {
  xq::test::TcpEchoServer server;
  Make();
  recorder_.on_data = [this](INetworkTransport* transport, const char*, size_t length) {
    // The transport's own code is still on the call stack here, so deleting it at once would leave
    // that code running on freed memory. The delete_later_calls check at the end confirms that the
    // deletion was handed to the delegate.
    transport->Destroy();
    transport_ = nullptr;
    return static_cast<int>(length);
  };
  ASSERT_TRUE(Connect(server.port()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(Send("xy"), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(1));
  // A live transport would hear of the closed connection. The empty error list shows that a
  // destroyed one no longer reports to its observer.
  server.CloseConnections();
  delegate_->Run([] {});
  EXPECT_EQ(recorder_.data_calls, 1);
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(delegate_->delete_later_calls(), 1);
}

TEST(TcpTransportTest, ConnectsOnceAndRefusesEarlyData) {
  auto delegate = std::make_shared<LibeventTransportDelegate>();
  xq::test::TcpEchoServer server;
  TransportEventRecorder recorder;
  // One task holds every step, so the connection cannot complete between them and the send finds
  // the transport still unconnected. The refused early-data call comes first to show that it does
  // not use up the single connect that is allowed.
  delegate->Run([&] {
    NetworkTransportPtr transport(new TcpTransport(&recorder, delegate));
    EXPECT_FALSE(transport->Connect(Loopback(server.port()), std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(transport->Connect(Loopback(server.port()), sockaddr_t{}));
    EXPECT_FALSE(transport->Connect(Loopback(server.port()), sockaddr_t{}));
    EXPECT_EQ(transport->SendBuffer("x", 1), kSendNotConnected);
  });
}

// Code 11 is the last one with a name and 12 the first beyond it. Verify result 18, like 20 in the
// cases above, has no code of its own and maps to 0.
TEST(CertVerifyCodeTest, NamesKnownCodesAndUnknownAbove) {
  EXPECT_STREQ(CertVerifyCodeToString(11), "KvtCertError");
  EXPECT_STREQ(CertVerifyCodeToString(12), "Unknown");
  EXPECT_EQ(CertVerifyCodeFromVerifyResult(10), 3);
  EXPECT_EQ(CertVerifyCodeFromVerifyResult(18), 0);
}

}  // namespace
}  // namespace quaro::transport::test
