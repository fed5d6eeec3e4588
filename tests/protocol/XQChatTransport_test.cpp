// The kvt and TCP chat transports: the TCP one over the transport library's TLS transport to a
// real `openssl s_server`, the kvt one over a recording transport (the kvt engine comes later).
#include <gtest/gtest.h>

#include <memory>

#include "protocol/XQKVTChatTransport.h"
#include "protocol/XQTcpChatTransport.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/OpenSslProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/transport/network_transport_helper.h"

namespace tenvik::protocol {
namespace {

using quaro::commons::ip::sockaddr_t;

// Records what the chat transport reports; runs on the loop thread.
class CallbackRecorder : public ChatTransportCallback {
 public:
  // Claims the whole delivery as consumed by returning length. Calls are counted apart from the
  // bytes so that an empty delivery still leaves a trace.
  size_t onData(ChatTransport*, const char* data, size_t length) override {
    std::lock_guard<std::mutex> guard(lock);
    received.append(data, length);
    ++dataCalls;
    return length;
  }
  void onConnected(ChatTransport*, bool ok) override {
    std::lock_guard<std::mutex> guard(lock);
    connects.push_back(ok);
  }
  void onError(ChatTransport*, int code) override {
    std::lock_guard<std::mutex> guard(lock);
    errors.push_back(code);
  }
  std::mutex lock;
  std::string received;
  int dataCalls = 0;
  std::vector<bool> connects;
  std::vector<int> errors;
};

// A transport that only records how it was asked to connect.
class RecordingTransport : public quaro::transport::INetworkTransport {
 public:
  // The two Connect() overloads keep separate counters, which is how a test learns whether initial
  // data went along with the connect or not.
  bool Connect(const sockaddr_t& remote, const sockaddr_t& local) override {
    remote_ = remote;
    localAddress = local;
    ++plainConnects;
    return true;
  }
  bool Connect(const sockaddr_t& remote, const std::vector<uint8_t>& early) override {
    remote_ = remote;
    earlyData.assign(early.begin(), early.end());
    ++earlyConnects;
    return true;
  }
  void MarkAsCellular() override {}
  int SendMessage(const quaro::commons::packet&) override { return 0; }
  int SendBuffer(const char*, size_t) override { return sendResult; }
  void SetTimeout(uint32_t ms) override { timeout = ms; }
  // Says connected from the start, so a send refused before OnConnect() is refused by the chat
  // transport's own state.
  bool IsConnected() override { return true; }
  const sockaddr_t& RemoteAddress() override { return remote_; }
  const sockaddr_t& LocalAddress() override { return localAddress; }
  quaro::transport::TransportType Type() override { return quaro::transport::kTransportKvt; }
  int SocketFd() override { return -1; }
  // Frees the object itself, so a link handed to a NetworkTransportPtr is made with new. The
  // stranger on the stack below is passed by address alone and must not be given an owner.
  void Destroy() override { delete this; }
  void SetNetworkTransportObserver(quaro::transport::INetworkTransportObserver*) override {}

  sockaddr_t remote_{};
  sockaddr_t localAddress{};
  std::string earlyData;
  int plainConnects = 0;
  int earlyConnects = 0;
  uint32_t timeout = 0;
  int sendResult = 0;
};

TEST(XQChatTransportTest, WithoutTransportNeitherConnectsNorReportsASend) {
  XQTcpChatTransport transport;
  EXPECT_FALSE(transport.connect("127.0.0.1", 5222, 10, ""));
  EXPECT_NE(transport.sendBuffer("frame"), 0);
  EXPECT_EQ(transport.sessionId(), "");
}

TEST(XQChatTransportTest, KvtSendsInitialDataAsEarlyDataAndTcpConnectsFromAnyLocalAddress) {
  XQKVTChatTransport kvt;
  // The raw pointer is kept to inspect the link after the owning pointer has been handed to the
  // chat transport.
  auto* kvtLink = new RecordingTransport;
  kvt.setTransport(quaro::transport::NetworkTransportPtr(kvtLink));
  EXPECT_TRUE(kvt.connect("10.1.2.3", 443, 7, "hello"));
  EXPECT_EQ(kvtLink->earlyData, "hello");
  EXPECT_EQ(kvtLink->timeout, 7u);
  EXPECT_EQ(quaro::commons::ip::to_string(kvtLink->remote_), "10.1.2.3:443");

  XQTcpChatTransport tcp;
  auto* tcpLink = new RecordingTransport;
  tcp.setTransport(quaro::transport::NetworkTransportPtr(tcpLink));
  EXPECT_TRUE(tcp.connect("10.1.2.3", 5222, 7, "ignored"));
  EXPECT_EQ(tcpLink->plainConnects, 1);
  EXPECT_EQ(tcpLink->earlyConnects, 0);
  // Family 0 is AF_UNSPEC: the chat transport asked for no particular local address.
  EXPECT_EQ(tcpLink->localAddress.sa.sa_family, 0);
}

TEST(XQChatTransportTest, SendsOnlyOnceConnectedAndPassesTransportCodesOn) {
  XQKVTChatTransport chat;
  CallbackRecorder callback;
  chat.setObserver(&callback);
  auto* link = new RecordingTransport;
  chat.setTransport(quaro::transport::NetworkTransportPtr(link));
  EXPECT_EQ(chat.sendBuffer("x"), -1);
  chat.OnConnect(link, false);
  EXPECT_EQ(chat.sendBuffer("x"), -1);
  // A stranger's events change nothing.
  RecordingTransport stranger;
  // Events carry the transport that raised them. The exact lists checked at the end, {false, true}
  // and {6}, also prove that these two calls were not passed on.
  chat.OnConnect(&stranger, true);
  chat.OnError(&stranger, 0);
  EXPECT_FALSE(chat.isConnected());
  chat.OnConnect(link, true);
  EXPECT_TRUE(chat.isConnected());
  EXPECT_EQ(chat.sendBuffer("x"), 0);
  link->sendResult = -14;
  EXPECT_EQ(chat.sendBuffer("x"), -14);
  // Empty initial data does not take the early-data overload, even on the kvt transport.
  EXPECT_TRUE(chat.connect("10.0.0.1", 1, 1, ""));
  EXPECT_EQ(link->earlyConnects, 0);
  // A delivery of zero bytes is still passed on: the call gives 0, and dataCalls ends at 1.
  EXPECT_EQ(chat.OnData(link, "", 0), 0);
  chat.OnError(link, 6);
  EXPECT_EQ(callback.connects, (std::vector<bool>{false, true}));
  EXPECT_EQ(callback.errors, std::vector<int>{6});
  EXPECT_EQ(callback.dataCalls, 1);
}

TEST(XQChatTransportTest, TcpChatTransportTalksTlsToARealServer) {
  xqtest::TempDir dir;
  xq::test::TestCa ca;
  const std::string cert = ca.Localhost().WriteTo(dir.path().string(), "server");
  // Port 0 lets the system pick a free port, which is then read from the ACCEPT line the server
  // prints. With -rev the server sends each line back reversed.
  xq::test::OpenSslProcess server({"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", dir.file("server.key"), "-rev"});
  const auto accept = server.WaitForLine("ACCEPT", std::chrono::seconds(10));
  ASSERT_TRUE(accept);
  const int port = xq::test::AcceptedPort(*accept);

  auto delegate = std::make_shared<xq::test::LibeventTransportDelegate>();
  std::unique_ptr<quaro::transport::NetworkTransportHelper> helper;
  std::unique_ptr<XQTcpChatTransport> chat;
  CallbackRecorder callback;
  // The helper and the chat transport are created, used and destroyed through the delegate's Run()
  // and Call(), so the test thread does not touch them directly.
  delegate->Run([&] {
    helper = std::make_unique<quaro::transport::NetworkTransportHelper>(delegate);
    chat = std::make_unique<XQTcpChatTransport>();
    quaro::transport::CryptoConfig crypto;
    crypto.enable_crypto = true;
    crypto.verify_domain = "localhost";
    crypto.root_certs.push_back(ca.certificate().cert_pem);
    chat->setTransport(quaro::transport::NetworkTransportPtr(helper->CreateTcpTransport(chat.get(), false, crypto)));
    chat->setObserver(&callback);
    EXPECT_TRUE(chat->connect("127.0.0.1", port, 10, ""));
  });
  ASSERT_TRUE(xq::test::TransportEventRecorder::WaitOnLoop(*delegate, [&] { return !callback.connects.empty(); }));
  EXPECT_EQ(callback.connects, std::vector<bool>{true});
  const std::string session = delegate->Call([&] { return chat->sessionId(); });
  EXPECT_NE(session.find(":127.0.0.1:" + std::to_string(port)), std::string::npos) << session;
  // Four colons mean five parts; address and port are two neighbouring ones, as the search above
  // shows.
  EXPECT_EQ(std::count(session.begin(), session.end(), ':'), 4);
  EXPECT_EQ(delegate->Call([&] { return chat->sendBuffer("frame\n"); }), 0);
  // Six is the length of the frame text with its newline. The data may come in pieces, so the wait
  // is for the total and not for one onData() call; the server reverses the letters and leaves the
  // newline last.
  ASSERT_TRUE(xq::test::TransportEventRecorder::WaitOnLoop(*delegate, [&] { return callback.received.size() >= 6; }));
  EXPECT_EQ(callback.received, "emarf\n");
  // The chat transport goes first, because it holds a transport that the helper created.
  delegate->Run([&] {
    chat.reset();
    helper.reset();
  });
}

}  // namespace
}  // namespace tenvik::protocol
