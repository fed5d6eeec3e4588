// The blocking connection against real peers on loopback: `openssl s_server` for the TLS
// handshake, SNI, chain and host-name checks, and a raw socket peer for framing and sync_recv.
#include "protocol/ConnectionTCPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "protocol/ConnectionFactory.h"
#include "protocol/LogSink.h"
#include "tests/support/ChatTestServer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OpenSslProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace tenvik::test {
class ConnectionTCPBasePeer {
 public:
  static int socket(const protocol::ConnectionTCPBase& connection) { return connection.socket_; }
};
}  // namespace tenvik::test

namespace tenvik::protocol::test {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10000};

class RecordingHandler : public ConnectionDataHandler {
 public:
  void handleConnect(const ConnectionBase*) override { ++connects; }
  void handleDisconnect(const ConnectionBase*, const ConnectionErrorInfo& info) override {
    codes.push_back(info.code);
  }
  bool handleVerifyServerCert(const std::vector<std::string>& chain) override {
    chainLength = chain.size();
    return accept;
  }
  void handleReceivedData(const ConnectionBase*, const std::string& bytes) override {
    received += bytes;
  }

  bool accept = true;
  int connects = 0;
  size_t chainLength = 0;
  std::vector<int> codes;
  std::string received;
};

// Every line the connection logs, of any level.
class RecordingLog : public LogHandler {
 public:
  void handleLog(LogLevel level, LogArea, const std::string& text) override { lines.emplace_back(level, text); }
  // The first line of `level` that starts with `prefix`, or an empty text.
  std::string find(LogLevel level, const std::string& prefix) const {
    for (const auto& [lineLevel, text] : lines) {
      if (lineLevel == level && text.rfind(prefix, 0) == 0) return text;
    }
    return {};
  }
  std::vector<std::pair<LogLevel, std::string>> lines;
};

// A raw loopback peer: accepts one connection and lets the test write and read bytes.
class RawPeer {
 public:
  RawPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawPeer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listen_);
  }
  int port() const { return port_; }
  void accept() { peer_ = ::accept(listen_, nullptr, nullptr); }
  void write(const std::string& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  std::string read(size_t count) {
    std::string out(count, '\0');
    size_t have = 0;
    while (have < count) {
      const ssize_t n = ::recv(peer_, out.data() + have, count - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
  }
  void close() {
    ::close(peer_);
    peer_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

 private:
  int listen_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

std::string bigEndian(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(ConnectionTCPClientTest, RefusesToConnectWithoutHandlerUnlessSilent) {
  std::unique_ptr<ConnectionBase> connection(ConnectionFactory::getConnection(CONNECTION_TCP));
  connection->setServer("127.0.0.1", 1, false);
  EXPECT_EQ(connection->connect(1, false), ConnNotConnected);
  EXPECT_EQ(connection->state(), ConnectionBase::kDisconnected);
  EXPECT_EQ(ConnectionFactory::getConnection(static_cast<ConnectionType>(1)), nullptr);
}

TEST(ConnectionTCPClientTest, WritesLengthPrefixedFramesAndReadsAFrameAsTextToItsFirstZeroByte) {
  RawPeer peer;
  ConnectionTCPClient connection(std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, true), ConnNoError);
  peer.accept();
  const std::string request("req\0uest", 8);
  ASSERT_TRUE(connection.send(request, true));
  EXPECT_EQ(peer.read(12), bigEndian(8) + request);
  EXPECT_FALSE(connection.send(std::string(), true));

  // A body longer than one read buffer, with zero bytes inside, arriving in two pieces: the frame
  // is read whole and handed back as text, which ends at its first zero byte.
  std::string body(20000, 'x');
  body[5] = '\0';
  body[19999] = '\0';
  std::thread writer([&] {
    peer.write(bigEndian(static_cast<uint32_t>(body.size())) + body.substr(0, 9000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.write(body.substr(9000));
  });
  std::string out;
  EXPECT_EQ(connection.sync_recv(out, 2000 * 1000), ConnNoError);
  writer.join();
  EXPECT_EQ(out, "xxxxx");
  long received = 0;
  long sent = 0;
  connection.getStatistics(received, sent);
  EXPECT_EQ(received, 20000);
  EXPECT_EQ(sent, 8);

  peer.close();
  EXPECT_EQ(connection.sync_recv(out, 2000 * 1000), ConnStreamClosed);
  connection.cleanup();
  EXPECT_TRUE(connection.sessionId().empty());
}

TEST(ConnectionTCPClientTest, AFrameDrippingInByteByByteEndsAtTheOneTimeOut) {
  // The peer announces a body and sends one byte of it well within every single wait; the
  // whole frame would take several times the time-out.
  RawPeer peer;
  ConnectionTCPClient connection(std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, true), ConnNoError);
  peer.accept();
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    peer.write(bigEndian(40));
    for (int i = 0; i < 40 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) peer.write("x");
    }
  });
  std::string out = "unchanged";
  const int code = connection.sync_recv(out, 1000 * 1000);
  done = true;
  dripper.join();
  EXPECT_EQ(code, ConnNotConnected);
  EXPECT_EQ(out, "unchanged");
  connection.cleanup();
}

TEST(ConnectionTCPClientTest, LeavesTheSystemsSegmentCoalescingOn) {
  // The connection sets no TCP options of its own: small frames may wait for the peer's
  // acknowledgement of earlier ones, as the system decides.
  RawPeer peer;
  ConnectionTCPClient connection(std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, true), ConnNoError);
  peer.accept();
  const int fd = tenvik::test::ConnectionTCPBasePeer::socket(connection);
  ASSERT_GE(fd, 0);
  int noDelay = 1;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_EQ(noDelay, 0);
}

TEST(ConnectionTCPClientTest, RefusesASocketNumberedAtTheSelectLimitAndTriesTheNextAddress) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = ConnectionTCPBase::kMaxDescriptor + 64;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    GTEST_SKIP() << "the process may not open " << wanted << " files";
  }
  const rlimit raised{std::max(limit.rlim_cur, wanted), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  RawPeer peer;
  RecordingHandler handler;
  RecordingLog log;
  LogSink sink;
  sink.registerLogHandler(LOG_DEBUG, LOG_AREA_CONNECTION, &log);
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setLogInstance(&sink);
  connection.setServer("127.0.0.1", peer.port(), false);

  // Every number below the limit taken, so the next socket gets the limit itself.
  std::vector<int> fillers;
  for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) {
    fillers.push_back(fd);
    if (fd >= ConnectionTCPBase::kMaxDescriptor - 1) break;
  }
  const int refused = connection.connect(5, false);
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  EXPECT_EQ(refused, ConnConnectionRefused);
  EXPECT_EQ(handler.codes, std::vector<int>{ConnConnectionRefused});
  EXPECT_EQ(log.find(LOG_ERROR, "connectSocket(): getSocket failed"),
            "connectSocket(): getSocket failed,fd >= FD_SETSIZE:" +
                std::to_string(ConnectionTCPBase::kMaxDescriptor));
  // With low numbers free again the same server is reached.
  EXPECT_EQ(connection.connect(5, false), ConnNoError);
  EXPECT_EQ(handler.connects, 1);
}

TEST(ConnectionTCPClientTest, SessionIdNamesTheSocketAndThePeer) {
  RawPeer peer;
  RecordingHandler handler;
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, false), ConnNoError);
  EXPECT_EQ(handler.connects, 1);
  EXPECT_EQ(connection.connect(5, false), ConnNoError);  // already connected: nothing new
  EXPECT_EQ(handler.connects, 1);
  const std::string id = connection.sessionId();
  EXPECT_EQ(std::count(id.begin(), id.end(), ':'), 4);
  EXPECT_NE(id.find(":127.0.0.1:" + std::to_string(peer.port())), std::string::npos);
}

TEST(ConnectionTCPClientTest, ReceiveStepHandsChunksAndReportsTheClose) {
  RawPeer peer;
  RecordingHandler handler;
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, false), ConnNoError);
  peer.accept();
  peer.write("abc");
  while (handler.received.size() < 3) ASSERT_EQ(connection.recv(1000 * 1000), ConnNoError);
  EXPECT_EQ(handler.received, "abc");
  peer.close();
  int code = ConnNoError;
  while (code == ConnNoError) code = connection.recv(1000 * 1000);
  EXPECT_EQ(code, ConnStreamClosed);
  EXPECT_EQ(handler.codes, std::vector<int>{ConnStreamClosed});
}

TEST(ConnectionTCPClientTest, DisconnectEndsAWaitingReceiveLoopAtOnce) {
  RawPeer peer;
  RecordingHandler handler;
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, false), ConnNoError);
  int result = -1;
  std::thread loop([&] { result = connection.receive(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  connection.disconnect();
  loop.join();
  EXPECT_EQ(result, ConnNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Received bytes are handed out with the connection's state lock released: a clean-up from
// another thread (a logout closing the connection) goes through while the handler is still busy,
// so a handler that waits for that thread cannot deadlock with it. The loop then ends.
TEST(ConnectionTCPClientTest, ACleanupFromAnotherThreadDoesNotWaitForTheHandler) {
  class WaitingHandler : public RecordingHandler {
   public:
    void handleReceivedData(const ConnectionBase* connection, const std::string& bytes) override {
      RecordingHandler::handleReceivedData(connection, bytes);
      entered.set_value();
      sawCleanup = cleanedUp.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    std::promise<void> entered;
    std::shared_future<void> cleanedUp;
    bool sawCleanup = false;
  };
  RawPeer peer;
  WaitingHandler handler;
  std::promise<void> cleanedUp;
  handler.cleanedUp = cleanedUp.get_future().share();
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, false), ConnNoError);
  peer.accept();
  std::future<void> entered = handler.entered.get_future();
  int result = -1;
  std::thread loop([&] { result = connection.receive(); });
  peer.write("abc");
  entered.wait();
  connection.disconnect();
  connection.cleanup();
  cleanedUp.set_value();
  loop.join();
  EXPECT_TRUE(handler.sawCleanup) << "the clean-up waited for the handler";
  EXPECT_EQ(handler.received, "abc");
  EXPECT_EQ(result, ConnNotConnected);
  EXPECT_EQ(connection.state(), ConnectionBase::kDisconnected);
}

TEST(ConnectionTCPClientTest, ASendThatCannotLeaveEndsAtItsDeadlineAndClosesTheConnection) {
  // The peer never reads: once the socket buffers are full a write cannot go on. The send gives
  // up at its deadline instead of holding the send lock for good, and the connection ends.
  RawPeer peer;
  RecordingHandler handler;
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, false), ConnNoError);
  peer.accept();
  connection.setSendTimeout(std::chrono::milliseconds(200));
  auto sending = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 512; ++i) {
      if (!connection.send(chunk, true)) return true;
    }
    return false;
  });
  const bool ended = sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) peer.close();  // lets a send blocked for good fail, so the test can end
  ASSERT_TRUE(ended) << "the send did not end at its deadline";
  EXPECT_TRUE(sending.get());
  EXPECT_EQ(handler.codes, std::vector<int>{ConnIoError});
  EXPECT_EQ(connection.state(), ConnectionBase::kDisconnected);
}

TEST(ConnectionTCPClientTest, AFailedLengthPrefixEndsTheConnection) {
  // A stream that took part of a prefix and not its frame is misframed for good: a failed
  // prefix ends the connection like a failed body.
  RawPeer peer;
  RecordingHandler handler;
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setServer("127.0.0.1", peer.port(), false);
  ASSERT_EQ(connection.connect(5, false), ConnNoError);
  peer.accept();
  peer.reset();
  // Wait until the reset has reached the client's socket, so the very first write fails.
  pollfd entry{tenvik::test::ConnectionTCPBasePeer::socket(connection), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  EXPECT_FALSE(connection.send("frame", true));
  EXPECT_EQ(handler.codes, std::vector<int>{ConnIoError});
  EXPECT_EQ(connection.state(), ConnectionBase::kDisconnected);
}

// Writes to a peer that has gone until a write fails; exits 0 then, so a SIGPIPE (which kills
// the process under the default disposition) shows as a death by signal.
void writeUntilRefused(bool tls) {
  std::signal(SIGPIPE, SIG_DFL);
  tenvik::test::ChatTestServer::Options options;
  options.tls = tls;
  tenvik::test::ChatTestServer server(options);
  if (!server.start()) std::_Exit(2);
  RecordingHandler handler;
  ConnectionTCPClient connection(&handler, std::string(), 0);
  connection.setTrustedCertificates(server.keys().certificatePem);
  connection.setServer(tls ? "localhost" : "127.0.0.1", server.port(), tls);
  if (connection.connect(5, false) != ConnNoError) std::_Exit(3);
  server.waitUntil([&] { return server.connectionCount() == 1; }, kConnectTimeout);
  server.stop();
  for (int i = 0; i < 200; ++i) {
    if (!connection.send(std::string(4096, 'x'), true)) std::_Exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::_Exit(4);
}

TEST(ConnectionTCPClientDeathTest, WritingToAClosedPeerFailsWithoutSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeUntilRefused(false), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeUntilRefused(true), testing::ExitedWithCode(0), "");
}

// --- TLS against openssl s_server. ---

class ConnectionTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new xqtest::TempDir();
    ca_ = new xq::test::TestCa();
    const std::string folder = dir_->path().string();
    ca_->Localhost().WriteTo(folder, "localhost");
    ca_->WrongName().WriteTo(folder, "wrong");
    ca_->certificate().WriteTo(folder, "root");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  // Starts s_server with the certificate `stem`, plus `extra` arguments; returns its port.
  int startServer(const std::string& stem, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0",
                                     "-cert", dir_->file(stem + ".crt"),
                                     "-key", dir_->file(stem + ".key"), "-naccept", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<xq::test::OpenSslProcess>(args);
    auto line = server_->WaitForLine("ACCEPT", kConnectTimeout);
    return line ? xq::test::AcceptedPort(*line) : 0;
  }

  // Connects to `host`:`port` over TLS trusting the test root; the connect result.
  int connectTls(const std::string& host, int port, bool trustRoot = true, int timeoutSeconds = 5) {
    connection_ = std::make_unique<ConnectionTCPClient>(&handler_, std::string(), 0);
    sink_.registerLogHandler(LOG_DEBUG, LOG_AREA_CONNECTION, &log_);
    connection_->setLogInstance(&sink_);
    if (trustRoot) connection_->setTrustedCertificates(ca_->certificate().cert_pem);
    connection_->setServer(host, port, true);
    return connection_->connect(timeoutSeconds, false);
  }

  static xqtest::TempDir* dir_;
  static xq::test::TestCa* ca_;
  std::unique_ptr<xq::test::OpenSslProcess> server_;
  RecordingHandler handler_;
  RecordingLog log_;
  LogSink sink_;
  std::unique_ptr<ConnectionTCPClient> connection_;
};
xqtest::TempDir* ConnectionTlsTest::dir_ = nullptr;
xq::test::TestCa* ConnectionTlsTest::ca_ = nullptr;

TEST_F(ConnectionTlsTest, HandshakesWithATrustedServerOfTheDialledName) {
  const int port = startServer("localhost");
  ASSERT_GT(port, 0);
  ASSERT_EQ(connectTls("localhost", port), ConnNoError);
  EXPECT_EQ(handler_.chainLength, 1u);  // the leaf the server sent, judged by the handler
  EXPECT_TRUE(connection_->send("ping\n", false));
  EXPECT_TRUE(server_->WaitForOutput("ping", kConnectTimeout));
}

TEST_F(ConnectionTlsTest, RefusesAServerCertificateForAnotherName) {
  const int port = startServer("wrong");
  ASSERT_GT(port, 0);
  EXPECT_EQ(connectTls("localhost", port), ConnConnectionRefused);
  EXPECT_EQ(handler_.chainLength, 0u);  // never offered to the handler
  EXPECT_EQ(handler_.codes, std::vector<int>{ConnConnectionRefused});
  // The failed handshake is told in three lines: the last step's result, the failure with the
  // library's error code, and the library's queued error with where it was raised.
  EXPECT_EQ(log_.find(LOG_DEBUG, "sslConnect: after do while, handshakeErrorCode : "),
            "sslConnect: after do while, handshakeErrorCode : -1");
  EXPECT_NE(log_.find(LOG_ERROR, "sslConnect fail, millistimeout : "), "");
  EXPECT_NE(log_.find(LOG_ERROR, "sslConnect fail, millistimeout : ").find("  get_error:1"), std::string::npos);
  const std::string queued = log_.find(LOG_ERROR, "sslConnect fail, SSL_ERROR_SSL: ");
  EXPECT_NE(queued.find("  file:"), std::string::npos) << queued;
  EXPECT_NE(queued.find(" line:"), std::string::npos) << queued;
}

TEST_F(ConnectionTlsTest, RefusesAnUntrustedChain) {
  const int port = startServer("localhost");
  ASSERT_GT(port, 0);
  EXPECT_EQ(connectTls("localhost", port, false), ConnConnectionRefused);
  EXPECT_EQ(handler_.chainLength, 0u);
  // 20 = the issuer of the leaf is unknown.
  EXPECT_EQ(log_.find(LOG_ERROR, "X509_STORE_CTX error."), "X509_STORE_CTX error. error code: 20");
}

TEST_F(ConnectionTlsTest, TheHandlerJudgesAsManyCertificatesOfTheBuiltChainAsTheServerSent) {
  struct Case {
    std::vector<std::string> extra;
    size_t judged;
  };
  const Case cases[] = {{{}, 1u}, {{"-cert_chain", dir_->file("root.crt")}, 2u}};
  for (const Case& c : cases) {
    const int port = startServer("localhost", c.extra);
    ASSERT_GT(port, 0);
    handler_.chainLength = 0;
    EXPECT_EQ(connectTls("localhost", port), ConnNoError);
    EXPECT_EQ(handler_.chainLength, c.judged) << c.extra.size();
  }
}

TEST_F(ConnectionTlsTest, AHandshakeThatRunsOutOfTimeIsRefused) {
  xq::test::SilentTcpListener silent;
  EXPECT_EQ(connectTls("localhost", silent.port(), true, 1), ConnConnectionRefused);
  EXPECT_EQ(handler_.codes, std::vector<int>{ConnConnectionRefused});
}

TEST_F(ConnectionTlsTest, ATimeOutOfZeroGivesTheHandshakeAllTheTimeItNeeds) {
  const int port = startServer("localhost");
  ASSERT_GT(port, 0);
  EXPECT_EQ(connectTls("localhost", port, true, 0), ConnNoError);
  EXPECT_TRUE(handler_.codes.empty());
}

TEST_F(ConnectionTlsTest, RefusesWhatTheHandlerRefuses) {
  const int port = startServer("localhost");
  ASSERT_GT(port, 0);
  handler_.accept = false;
  EXPECT_EQ(connectTls("localhost", port), ConnConnectionRefused);
  EXPECT_EQ(handler_.chainLength, 1u);
}

// A TLS server that ends without close_notify (its process goes, the kernel closes the socket)
// has still closed the connection: reported as closed by the server, not as a read error.
TEST_F(ConnectionTlsTest, AServerGoneWithoutCloseNotifyClosedTheConnection) {
  const int port = startServer("localhost");
  ASSERT_GT(port, 0);
  ASSERT_EQ(connectTls("localhost", port), ConnNoError);
  ASSERT_TRUE(connection_->send("ping\n", false));
  ASSERT_TRUE(server_->WaitForOutput("ping", kConnectTimeout));
  server_.reset();
  int code = ConnNoError;
  while (code == ConnNoError) code = connection_->recv(5000 * 1000);
  EXPECT_EQ(code, ConnStreamClosed);
  EXPECT_EQ(handler_.codes, std::vector<int>{ConnStreamClosed});
}

TEST_F(ConnectionTlsTest, SendsTheServerNameSoTheServerPicksTheMatchingCertificate) {
  // The server's default certificate is for another name; only a client that names
  // "localhost" gets the second one.
  const int port = startServer("wrong", {"-servername", "localhost", "-cert2",
                                         dir_->file("localhost.crt"), "-key2",
                                         dir_->file("localhost.key")});
  ASSERT_GT(port, 0);
  EXPECT_EQ(connectTls("localhost", port), ConnNoError);
}

}  // namespace
}  // namespace tenvik::protocol::test
