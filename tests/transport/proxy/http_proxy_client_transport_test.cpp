// The HTTP CONNECT transport: the request it writes, and, against a loopback HTTP proxy (plain and
// TLS, certificates made at test time) relaying to a loopback echo server on the libevent test
// platform, the tunnel it opens, the answers that refuse it, bytes that follow the answer, an
// answer cut in two, the proxy's certificate check, and destruction from inside its own report.
#include "transport/proxy/http_proxy_client_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/LoopbackHttpConnectProxy.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TcpEchoServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/utils/crypto/root_certificates.h"

namespace quaro::transport::test {
namespace {

using xq::test::LoopbackHttpConnectProxy;
using xq::test::TransportEventRecorder;

// Destination and credentials in, the exact bytes of the request out. An empty username or
// password stands for one that is not set.
struct RequestCase {
  const char* name;
  const char* destination;
  uint16_t port;
  const char* username;
  const char* password;
  const char* expected;
};

class ConnectRequestTest : public ::testing::TestWithParam<RequestCase> {};

// With either credential missing, the Host line is left out along with Proxy-Authorization, so the
// request is the request line and the blank line alone. An IPv6 destination is bracketed in both
// places it appears, which keeps its colons apart from the one before the port.
TEST_P(ConnectRequestTest, RequestIsTheRequestLineAndCredentialsOnlyWhenBothAreSet) {
  const RequestCase& c = GetParam();
  NormalProxyConfig settings;
  settings.username = c.username;
  settings.password = c.password;
  EXPECT_EQ(HttpProxyClientTransport::ConnectRequest(commons::ip::to_address(c.destination, c.port), settings),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRequestTest,
    ::testing::Values(
        RequestCase{"NoCredentials", "10.0.0.1", 443, "", "", "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n"},
        RequestCase{"UsernameOnly", "10.0.0.1", 443, "user", "", "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n"},
        // Base64 of "user:pass" (RFC 4648): dXNlcjpwYXNz
        RequestCase{"BothCredentials", "10.0.0.1", 443, "user", "pass",
                    "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n"
                    "Proxy-Authorization: basic dXNlcjpwYXNz\r\n\r\n"},
        RequestCase{"Ipv6InBrackets", "2001:db8::1", 8443, "u", "p",
                    "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
                    "Proxy-Authorization: basic dTpw\r\n\r\n"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Runs the transport on the delegate's loop while the test body waits on the recorder. Each call
// into the transport goes through delegate_->Call or Run, so that it happens on the loop and not
// on the test's own thread.
class HttpProxyClientTransportTest : public ::testing::Test {
 protected:
  // The transport is ended here, on the loop, while the recorder and the delegate it was given
  // still exist; members are destroyed only after this body. The root certificate is set through a
  // free function and would outlive the fixture, so it is set again for the next test.
  ~HttpProxyClientTransportTest() override {
    delegate_->Run([this] {
      if (transport_ != nullptr) transport_->Destroy();
    });
    utils::crypto::internal::SetOnPremisesRootCA("");
  }

  // Tunnels to the echo server through |proxy|, reached over TLS when |tls|.
  bool Connect(uint16_t proxy_port, bool tls = false, const std::string& user = "", const std::string& password = "") {
    NormalProxyConfig settings;
    settings.host = "127.0.0.1";
    settings.port = proxy_port;
    settings.username = user;
    settings.password = password;
    // The result says only that the attempt began. UnreachableProxyFailsTheConnect gets true here
    // and learns of the failure later through OnConnect, so a test must also wait on the recorder
    // before it judges the outcome.
    return delegate_->Call([&] {
      transport_ = new HttpProxyClientTransport(&recorder_, delegate_, settings, tls);
      return transport_->Connect(commons::ip::to_address("127.0.0.1", echo_.port()), commons::ip::sockaddr_t{});
    });
  }
  // Returns what SendBuffer returns: 0 when the bytes were taken, kSendTunnelNotOpen while the
  // proxy has not yet opened the tunnel.
  int Send(const std::string& bytes) {
    return delegate_->Call([&] { return transport_->SendBuffer(bytes.data(), bytes.size()); });
  }

  xq::test::TcpEchoServer echo_;
  std::shared_ptr<xq::test::LibeventTransportDelegate> delegate_ =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  TransportEventRecorder recorder_;
  // Ended with Destroy(), not delete. It stays null in a test that creates a transport of its own,
  // which is why the destructor checks it.
  HttpProxyClientTransport* transport_ = nullptr;
};

// The plain path from end to end: the proxy accepts the credentials, the tunnel is reported once,
// and bytes sent into it come back from the echo server.
TEST_F(HttpProxyClientTransportTest, TunnelOpensOnTwoHundredAndCarriesBytes) {
  LoopbackHttpConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  ASSERT_TRUE(Connect(proxy.port(), false, "user", "pass"));
  ASSERT_TRUE(recorder_.WaitForConnect());
  // Comparing the whole vector checks two things at once: the connect was reported as successful,
  // and it was reported a single time.
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_TRUE(delegate_->Call([&] { return transport_->IsConnected(); }));
  EXPECT_EQ(delegate_->Call([&] { return transport_->Type(); }), kTransportTcpHttpProxy);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The destination in the request is the echo server's address, not the proxy's. Its port is
  // picked at run time, so the expected text is put together here.
  EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(echo_.port()) +
                                     "\r\nProxy-Authorization: basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_EQ(Send("through the tunnel"), 0);
  // 18 is the length of "through the tunnel". Waiting for the full count matters because a stream
  // may hand the echo back in more than one piece.
  ASSERT_TRUE(recorder_.WaitForReceived(18));
  EXPECT_EQ(recorder_.received, "through the tunnel");
  EXPECT_TRUE(delegate_->log()->Contains("[hpc] http proxy tcp connection established. proxy address: "));
}

TEST_F(HttpProxyClientTransportTest, NothingIsSentBeforeTheProxyAnswers) {
  LoopbackHttpConnectProxy proxy;
  proxy.SetScript([](const std::string&) {
    LoopbackHttpConnectProxy::Reply reply;
    // The held reply keeps the test in the state between a working TCP connection and an open
    // tunnel for as long as it needs.
    reply.hold = true;
    return reply;
  });
  ASSERT_TRUE(Connect(proxy.port()));
  ASSERT_TRUE(proxy.WaitForRequests(1));  // the TCP connection to the proxy is up
  // Early bytes are refused with a code of their own and not queued, so the caller has to send
  // them again once OnConnect has arrived.
  EXPECT_EQ(Send("early"), HttpProxyClientTransport::kSendTunnelNotOpen);
  EXPECT_FALSE(delegate_->Call([&] { return transport_->IsConnected(); }));
  // Letting the answer go opens the tunnel, and the same kind of send that was refused above now
  // returns 0.
  proxy.Release();
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(Send("late"), 0);
}

struct RefusalCase {
  const char* name;
  int status;
  const char* body;
};

// The fixture derives from plain ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class HttpProxyRefusalTest : public HttpProxyClientTransportTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HttpProxyRefusalTest, AnswerOtherThanTwoHundredIsAnError) {
  const RefusalCase& c = GetParam();
  LoopbackHttpConnectProxy proxy;
  proxy.SetScript([&](const std::string&) {
    LoopbackHttpConnectProxy::Reply reply;
    reply.status = c.status;
    reply.reason = "No";
    reply.body = c.body;
    return reply;
  });
  ASSERT_TRUE(Connect(proxy.port()));
  // The wait is on errors, not on a connect: a refusal is reported as kErrorProxyRefused and
  // OnConnect is not called at all, neither with true nor with false.
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.errors.empty(); }));
  {
    // The proxy closing its side afterwards may add a socket error.
    std::lock_guard<std::mutex> guard(recorder_.lock);
    // Only the first error is compared, so a later socket error does not disturb the check.
    EXPECT_EQ(recorder_.errors.front(), HttpProxyClientTransport::kErrorProxyRefused);
    EXPECT_TRUE(recorder_.connects.empty());
  }
  // The answer's body ends the log line, for example "code: 407, authenticate first". With an
  // empty body the text searched for ends in the comma and space, as in "code: 403, ".
  EXPECT_TRUE(delegate_->log()->Contains("[hpc] http response with error, code: " + std::to_string(c.status) + ", " +
                                         c.body));
}

// The 301 shows that a redirect is not followed: it is refused exactly like the two client errors.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpProxyRefusalTest,
                         ::testing::Values(RefusalCase{"ProxyAuthentication", 407, "authenticate first"},
                                           RefusalCase{"Forbidden", 403, ""},
                                           RefusalCase{"RedirectIsNoTunnel", 301, ""}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// For protocols in which the server speaks first, its bytes can arrive right behind the proxy's
// answer. They have to reach the observer, and without any part of the answer in front of them,
// which the exact comparison of received checks.
TEST_F(HttpProxyClientTransportTest, BytesFollowingTheAnswerReachTheObserver) {
  LoopbackHttpConnectProxy proxy;
  proxy.SetScript([](const std::string&) {
    LoopbackHttpConnectProxy::Reply reply;
    reply.trailing = "server spoke first";
    return reply;
  });
  ASSERT_TRUE(Connect(proxy.port()));
  ASSERT_TRUE(recorder_.WaitForReceived(18));
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_EQ(recorder_.received, "server spoke first");
}

// A 200 that is a whole HTTP message by its own headers, with the destination's first bytes
// behind it in the same read: the headers of a successful CONNECT answer say nothing about the
// tunnel, whose bytes begin right after the header block.
struct WholeAnswerCase {
  const char* name;
  const char* headers;
};

class HttpProxyWholeAnswerTest : public HttpProxyClientTransportTest,
                                 public ::testing::WithParamInterface<WholeAnswerCase> {};

TEST_P(HttpProxyWholeAnswerTest, TunnelBytesBehindACompleteTwoHundredReachTheObserver) {
  // Binary bytes ahead of the text, 27 in all, so the comparison below would show a byte lost or
  // changed at the border between header block and tunnel.
  const std::string first_bytes = std::string("\x16\x03\x01", 3) + " destination spoke first";
  LoopbackHttpConnectProxy proxy;
  proxy.SetScript([&](const std::string&) {
    LoopbackHttpConnectProxy::Reply reply;
    reply.headers = GetParam().headers;
    reply.trailing = first_bytes;
    return reply;
  });
  ASSERT_TRUE(Connect(proxy.port()));
  // Waking on either outcome lets a wrongly reported error fail the checks below at once, instead
  // of leaving the test to wait for a connect that will not come.
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.connects.empty() || !recorder_.errors.empty(); }));
  // Fatal on purpose: without an open tunnel the wait for bytes further down could not succeed.
  ASSERT_EQ(recorder_.Locked([&] { return recorder_.connects; }), std::vector<bool>{true});
  EXPECT_TRUE(recorder_.Locked([&] { return recorder_.errors.empty(); }));
  ASSERT_TRUE(recorder_.WaitForReceived(first_bytes.size()));
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.received; }), first_bytes);
  // Sending still works after the early bytes were handed over, so the tunnel is usable in both
  // directions.
  EXPECT_EQ(Send("reply"), 0);
}

// By ordinary HTTP rules the first header ends the message at the blank line, and the second makes
// what follows a chunked body. A reader that obeyed either would take the tunnel's bytes for a
// second answer or for a chunk size.
INSTANTIATE_TEST_SUITE_P(Headers, HttpProxyWholeAnswerTest,
                         ::testing::Values(WholeAnswerCase{"ContentLengthZero", "Content-Length: 0\r\n"},
                                           WholeAnswerCase{"ChunkedBody", "Transfer-Encoding: chunked\r\n"}),
                         [](const ::testing::TestParamInfo<WholeAnswerCase>& info) {
                           return std::string(info.param.name);
                         });

// The first part of the answer cannot be judged alone, so the transport has to keep it until the
// rest arrives and must report neither success nor error in between.
TEST_F(HttpProxyClientTransportTest, AnswerCutInTwoStillOpensTheTunnel) {
  LoopbackHttpConnectProxy proxy;
  proxy.SetScript([](const std::string&) {
    LoopbackHttpConnectProxy::Reply reply;
    reply.split = true;
    return reply;
  });
  ASSERT_TRUE(Connect(proxy.port()));
  ASSERT_TRUE(recorder_.WaitFor([&] { return !recorder_.connects.empty() || !recorder_.errors.empty(); }));
  // Read under the lock: the link reports its own end once the proxy goes.
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.connects; }), std::vector<bool>{true});
  EXPECT_TRUE(recorder_.Locked([&] { return recorder_.errors.empty(); }));
}

// Nothing listens on the port. The failure comes as OnConnect with false, whereas a proxy that
// answers with a refusal is reported through the errors.
TEST_F(HttpProxyClientTransportTest, UnreachableProxyFailsTheConnect) {
  ASSERT_TRUE(Connect(xq::test::ClosedLoopbackPort()));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
}

TEST_F(HttpProxyClientTransportTest, TlsProxyWithATrustedCertificateOpensTheTunnel) {
  xq::test::TestCa ca;
  // The CA is made for this run, so no certificate it signs is trusted until it is installed as
  // the on-premises root. That has to happen before the transport connects.
  ASSERT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca.certificate().cert_pem));
  const xq::test::TestCertificate certificate = ca.Localhost();
  LoopbackHttpConnectProxy proxy({true, certificate.cert_pem, certificate.key_pem});
  ASSERT_TRUE(proxy.ok());
  ASSERT_TRUE(Connect(proxy.port(), true));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{true});
  EXPECT_EQ(Send("secret"), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(6));
  EXPECT_EQ(recorder_.received, "secret");
}

TEST_F(HttpProxyClientTransportTest, TlsProxyWithAnUntrustedCertificateIsRefused) {
  const xq::test::TestCertificate certificate =
      xq::test::SelfSigned({"localhost", {"localhost"}, {"127.0.0.1"}, -1, 30, false, false});
  LoopbackHttpConnectProxy proxy({true, certificate.cert_pem, certificate.key_pem});
  ASSERT_TRUE(Connect(proxy.port(), true));
  ASSERT_TRUE(recorder_.WaitForConnect());
  // The failed TLS handshake is a failed connect, reported like an unreachable proxy and not as a
  // refusal by it.
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
  EXPECT_TRUE(proxy.requests().empty()) << "no CONNECT, so no credentials, reach an unverified proxy";
}

// The reverse of the case before it: the CA is installed and so the chain is good, but the
// certificate was issued for another name. A valid signature alone must not open the tunnel.
TEST_F(HttpProxyClientTransportTest, TlsProxyCertificateMustNameTheProxyAddress) {
  xq::test::TestCa ca;
  ASSERT_TRUE(utils::crypto::internal::SetOnPremisesRootCA(ca.certificate().cert_pem));
  const xq::test::TestCertificate certificate = ca.WrongName();
  LoopbackHttpConnectProxy proxy({true, certificate.cert_pem, certificate.key_pem});
  ASSERT_TRUE(Connect(proxy.port(), true));
  ASSERT_TRUE(recorder_.WaitForConnect());
  EXPECT_EQ(recorder_.connects, std::vector<bool>{false});
}

TEST_F(HttpProxyClientTransportTest, DestroyInsideTheConnectReportEndsEverything) {
  LoopbackHttpConnectProxy proxy;
  proxy.SetScript([](const std::string&) {
    LoopbackHttpConnectProxy::Reply reply;
    // These bytes follow the 200, so the transport may already hold them when it reports the
    // connect. After Destroy it must not pass them on.
    reply.trailing = "never delivered";
    return reply;
  });
  struct DestroyingObserver : TransportEventRecorder {
    void OnConnect(INetworkTransport* transport, bool ok) override {
      // Destroy comes before the recording, so once WaitForConnect returns in the test, the
      // transport has already been destroyed from inside its own callback.
      transport->Destroy();
      TransportEventRecorder::OnConnect(transport, ok);
    }
  } observer;
  delegate_->Run([&] {
    NormalProxyConfig settings;
    settings.host = "127.0.0.1";
    settings.port = proxy.port();
    // Kept in a local and not in transport_, since the observer destroys it; the fixture's
    // destructor would otherwise call Destroy a second time.
    auto* transport = new HttpProxyClientTransport(&observer, delegate_, settings, false);
    transport->Connect(commons::ip::to_address("127.0.0.1", echo_.port()), commons::ip::sockaddr_t{});
  });
  ASSERT_TRUE(observer.WaitForConnect());
  // A round trip through the loop later, nothing more has arrived.
  delegate_->Run([] {});
  EXPECT_EQ(observer.connects, std::vector<bool>{true});
  EXPECT_TRUE(observer.received.empty());
  EXPECT_TRUE(observer.errors.empty());
}

// The overload of Connect that takes bytes to send along with the connection returns false. The
// transport then stays as if never connected: sends are refused and there is no socket, shown by
// the descriptor -1.
TEST_F(HttpProxyClientTransportTest, EarlyDataConnectIsNotSupported) {
  NormalProxyConfig settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  delegate_->Run([&] {
    transport_ = new HttpProxyClientTransport(&recorder_, delegate_, settings, false);
    EXPECT_FALSE(transport_->Connect(commons::ip::to_address("127.0.0.1", 2), std::vector<uint8_t>{1}));
    EXPECT_EQ(transport_->SendBuffer("x", 1), HttpProxyClientTransport::kSendTunnelNotOpen);
    EXPECT_EQ(transport_->SocketFd(), -1);
  });
}

}  // namespace
}  // namespace quaro::transport::test
