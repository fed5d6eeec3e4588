// The transport library's TCP, TLS and UDP transports running on the runtime's platform and event
// loop, against real loopback peers: our echo server, `openssl s_server` with certificates made at
// test time, and plain UDP sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "src/runtime/XQTransportDelegateImpl.h"
#include "tests/core/runtime/EventEngineLoop.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OpenSslProcess.h"
#include "tests/support/TcpEchoServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/transport/network_transport_helper.h"

namespace tenvik::test {
namespace {

using quaro::commons::ip::sockaddr_t;
using quaro::transport::CryptoConfig;
using quaro::transport::INetworkTransport;
using quaro::transport::NetworkTransportPtr;
using xq::test::TransportEventRecorder;

// Port 0 gives an address that bind takes as a request for a free port, which is how the UDP test
// uses it.
sockaddr_t loopback(uint16_t port) { return quaro::commons::ip::to_address("127.0.0.1", port); }

// `openssl s_server` on an ephemeral loopback port.
class TlsServer {
 public:
  explicit TlsServer(const std::vector<std::string>& extra) : process_(args(extra)) {
    if (auto line = process_.WaitForLine("ACCEPT", std::chrono::seconds(10))) {
      port_ = static_cast<uint16_t>(xq::test::AcceptedPort(*line));
    }
  }
  uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> all = {"s_server", "-accept", "127.0.0.1:0"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  xq::test::OpenSslProcess process_;
  uint16_t port_ = 0;
};

class XQTransportDelegateImplTransportsTest : public ::testing::Test {
 protected:
  XQTransportDelegateImplTransportsTest() {
    // The delegate and the helper are made on the loop thread, where the transports will run, and
    // the delegate comes first because the helper is built on it.
    loop_.call([this] {
      delegate_ = std::make_shared<XQTransportDelegateImpl>(loop_.engine(), "org#app", "GLOBAL", "install");
      helper_ = std::make_unique<quaro::transport::NetworkTransportHelper>(delegate_);
    });
  }
  ~XQTransportDelegateImplTransportsTest() override {
    // Teardown runs on the loop thread against the order of creation: the transports, then the
    // helper that made them, then the delegate beneath both. The loop itself is still running,
    // since members are destroyed only after this body.
    loop_.call([this] {
      transports_.clear();
      helper_.reset();
      delegate_.reset();
    });
  }

  // The returned pointer stays good for the whole test, because transports_ holds the transport
  // until the fixture's destructor. Tests use it only inside loop_.call.
  INetworkTransport* tcp(const CryptoConfig& crypto) {
    return loop_.call([&] {
      INetworkTransport* transport = helper_->CreateTcpTransport(&recorder_, true, crypto);
      transports_.emplace_back(transport);
      return transport;
    });
  }

  // The tests connect to an IP address, so the name to check the certificate against has to be
  // given separately, as does the root of the test CA that signs it.
  CryptoConfig trustingTestCa() {
    CryptoConfig crypto;
    crypto.enable_crypto = true;
    crypto.verify_domain = "localhost";
    crypto.root_certs.push_back(ca_.certificate().cert_pem);
    return crypto;
  }

  // The key path relies on WriteTo putting server.key beside the certificate, so WriteTo has to
  // run first. With -rev the server sends each line back reversed.
  std::vector<std::string> serverArgs(const xq::test::TestCertificate& certificate) {
    const std::string cert = certificate.WriteTo(dir_.path().string(), "server");
    return {"-cert", cert, "-key", dir_.file("server.key"), "-rev"};
  }

  // Outlives the transports, which report to it until the fixture's destructor removes them.
  TransportEventRecorder recorder_;
  EventEngineLoop loop_;
  std::shared_ptr<XQTransportDelegateImpl> delegate_;
  std::unique_ptr<quaro::transport::NetworkTransportHelper> helper_;
  std::vector<NetworkTransportPtr> transports_;
  // The server's certificate and key lie here. Each TlsServer is local to a test body, so it is
  // gone before the directory is.
  xqtest::TempDir dir_;
  xq::test::TestCa ca_;
};

TEST_F(XQTransportDelegateImplTransportsTest, PlainTcpTransportCarriesBytesBothWays) {
  xq::test::TcpEchoServer server;
  INetworkTransport* transport = tcp(CryptoConfig{});
  // A true result only says that the attempt has started; the outcome arrives later at the
  // recorder.
  ASSERT_TRUE(loop_.call([&] { return transport->Connect(loopback(server.port()), sockaddr_t{}); }));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_EQ(loop_.call([&] { return transport->SendBuffer("ping-pong", 9); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(9));
  EXPECT_EQ(recorder_.received, "ping-pong");
  // The echo received above shows that the server has accepted the connection, so there is one for
  // it to close. The transport reports that close as a single error with the code 0.
  server.CloseConnections();
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.errors.empty(); }));
  EXPECT_EQ(recorder_.errors, std::vector<int>{0});
}

TEST_F(XQTransportDelegateImplTransportsTest, ARefusedTcpConnectIsReportedAsAFailedConnect) {
  INetworkTransport* transport = tcp(CryptoConfig{});
  loop_.call([&] { transport->Connect(loopback(xq::test::ClosedLoopbackPort()), sockaddr_t{}); });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
}

TEST_F(XQTransportDelegateImplTransportsTest, TlsTransportVerifiesTheServerAndCarriesBytes) {
  TlsServer server(serverArgs(ca_.Localhost()));
  ASSERT_NE(server.port(), 0);
  INetworkTransport* transport = tcp(trustingTestCa());
  ASSERT_TRUE(loop_.call([&] { return transport->Connect(loopback(server.port()), sockaddr_t{}); }));
  ASSERT_TRUE(recorder_.WaitForConnect());
  ASSERT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_EQ(loop_.call([&] { return transport->GetCertVerifyCode(); }), quaro::transport::kVerifyOk);
  // The newline is needed because the server reverses line by line. It stays at the end, so
  // "hello\n" comes back as "olleh\n", again 6 bytes.
  EXPECT_EQ(loop_.call([&] { return transport->SendBuffer("hello\n", 6); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(6));
  EXPECT_EQ(recorder_.received, "olleh\n");
}

TEST_F(XQTransportDelegateImplTransportsTest, TlsTransportRejectsACertificateForAnotherName) {
  TlsServer server(serverArgs(ca_.WrongName()));
  ASSERT_NE(server.port(), 0);
  INetworkTransport* transport = tcp(trustingTestCa());
  // The TCP connection itself succeeds, so Connect returns true. The name is checked afterwards,
  // and its mismatch turns the outcome into a failed connect.
  ASSERT_TRUE(loop_.call([&] { return transport->Connect(loopback(server.port()), sockaddr_t{}); }));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  EXPECT_EQ(loop_.call([&] { return transport->GetCertVerifyCode(); }), quaro::transport::kHostnameMismatch);
}

TEST_F(XQTransportDelegateImplTransportsTest, UdpTransportExchangesDatagramsWithAPlainSocket) {
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_t peerAddress = loopback(0);
  socklen_t length = sizeof(sockaddr_in);
  ASSERT_EQ(::bind(peer, &peerAddress.sa, length), 0);
  // Replaces the 0 in peerAddress with the port that bind chose, which the transport then connects
  // to.
  getsockname(peer, &peerAddress.sa, &length);
  INetworkTransport* transport = loop_.call([&] {
    INetworkTransport* t = helper_->CreateUdpTransport(&recorder_, true, nullptr, true);
    transports_.emplace_back(t);
    // An ASSERT would not compile here, because it returns void and this lambda returns a pointer.
    EXPECT_TRUE(t->Connect(peerAddress, sockaddr_t{}));
    return t;
  });
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(loop_.call([&] { return transport->SendBuffer("ping", 4); }), 0);
  // Waiting with a limit of 5 s makes a lost datagram fail the test instead of blocking it in
  // recvfrom.
  pollfd pfd{peer, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  char buffer[64];
  sockaddr_t from{};
  socklen_t fromLength = sizeof(from);
  const ssize_t n = ::recvfrom(peer, buffer, sizeof(buffer), 0, &from.sa, &fromLength);
  // A failed recvfrom gives -1, which as a size would be huge; taken as 0 it gives an empty
  // string, and the comparison fails cleanly.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "ping");
  for (const char* answer : {"one", "two"}) ::sendto(peer, answer, 3, 0, &from.sa, fromLength);
  // The two answers of 3 bytes make 6, and the recorder joins them in order of arrival.
  ASSERT_TRUE(recorder_.WaitForReceived(6));
  EXPECT_EQ(recorder_.received, "onetwo");
  EXPECT_TRUE(recorder_.errors.empty());
  ::close(peer);
}

}  // namespace
}  // namespace tenvik::test
