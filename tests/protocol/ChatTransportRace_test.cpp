// The chat-transport road against real loopback peers: the TCP/TLS chat transport made by a test
// network runtime races (the kvt one cannot be made yet) toward `openssl s_server`, closed ports
// and a listener that never answers.
#include "protocol/ChatTransportRace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/protocol/TestApClientManager.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OpenSslProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TransportEventRecorder.h"

namespace tenvik::test {
namespace {

using protocol::ChatTransportRace;
using protocol::ConnectionErrorInfo;

class RaceClient : public ChatTransportRace::Client {
 public:
  void onRaceConnected() override {
    std::lock_guard<std::mutex> guard(lock);
    ++connected;
  }
  void onRaceDisconnected(const ConnectionErrorInfo& info) override {
    std::lock_guard<std::mutex> guard(lock);
    codes.push_back(info.code);
  }
  void onRaceData(const char* data, size_t length) override {
    std::lock_guard<std::mutex> guard(lock);
    received.append(data, length);
  }
  void onRaceLog(protocol::LogLevel, protocol::LogArea, const std::string& text) override {
    if (logHook) logHook(text);
    std::lock_guard<std::mutex> guard(lock);
    logs.push_back(text);
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> guard(lock);
    return codes;
  }
  std::mutex lock;
  int connected = 0;
  std::vector<int> codes;
  std::string received;
  std::vector<std::string> logs;
  // Runs on the logging thread before a line is kept; set before the race starts.
  std::function<void(const std::string&)> logHook;
};


// Forwards the bytes of one loopback TCP connection to a server unchanged, both ways, and can
// write bytes of its own toward the client, as a middlebox would.
class ByteRelay {
 public:
  explicit ByteRelay(int serverPort) : serverPort_(serverPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listenFd_, 1) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~ByteRelay() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
    if (clientFd_ >= 0) ::close(clientFd_);
  }
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  int port() const { return port_; }
  void InjectToClient(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    ::send(clientFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

 private:
  void Run() {
    const int client = ::accept(listenFd_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(serverPort_));
    {
      std::lock_guard<std::mutex> guard(lock_);
      clientFd_ = client;
    }
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char chunk[16384];
      while (!stopping_) {
        if (::poll(fds, 2, 100) <= 0) continue;
        bool ended = false;
        for (int side = 0; side < 2 && !ended; ++side) {
          if (fds[side].revents == 0) continue;
          const ssize_t n = ::recv(fds[side].fd, chunk, sizeof chunk, 0);
          if (n <= 0) {
            ended = true;
            break;
          }
          std::lock_guard<std::mutex> guard(lock_);
          ::send(fds[1 - side].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        if (ended) break;
      }
    }
    ::close(server);
    ::shutdown(client, SHUT_RDWR);
  }

  int serverPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int clientFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::thread thread_;
};

class ChatTransportRaceTest : public ::testing::Test {
 protected:
  ChatTransportRaceTest() {
    race_->setApClientManager(manager_);
    race_->setKVTServer("127.0.0.1", xq::test::ClosedLoopbackPort(), true, "");
  }
  ~ChatTransportRaceTest() override { race_.reset(); }

  // Starts s_server with |certificate| and returns its port.
  int StartServer(const xq::test::TestCertificate& certificate) {
    const std::string cert = certificate.WriteTo(dir_.path().string(), "server");
    server_ = std::make_unique<xq::test::OpenSslProcess>(std::vector<std::string>{
        "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", dir_.file("server.key"), "-rev"});
    const auto line = server_->WaitForLine("ACCEPT", std::chrono::seconds(10));
    return line ? xq::test::AcceptedPort(*line) : 0;
  }

  xqtest::TempDir dir_;
  xq::test::TestCa ca_;
  std::unique_ptr<xq::test::OpenSslProcess> server_;
  std::shared_ptr<TestApClientManager> manager_ = std::make_shared<TestApClientManager>(ca_.certificate().cert_pem);
  RaceClient client_;
  std::unique_ptr<ChatTransportRace> race_ = std::make_unique<ChatTransportRace>(client_);
};

TEST_F(ChatTransportRaceTest, TcpTransportWinsAndCarriesFrames) {
  const int port = StartServer(ca_.Localhost());
  ASSERT_NE(port, 0);
  const ChatTransportRace::Server primary{"127.0.0.1", port, true};
  EXPECT_TRUE(race_->active(primary.port));
  ASSERT_TRUE(race_->connectChatTransport(primary, {}, 10));
  EXPECT_EQ(race_->state(), ChatTransportRace::kTcp);
  EXPECT_EQ(race_->domain(primary, {}), "tcp:127.0.0.1");
  EXPECT_EQ(race_->port(primary, {}), port);
  EXPECT_EQ(manager_->kvtRequests, 1);
  const std::string session = manager_->delegate().Call([&] { return race_->chatTransportSessionId(); });
  EXPECT_NE(session.find(":127.0.0.1:" + std::to_string(port)), std::string::npos) << session;
  // A second connect while connected starts nothing.
  EXPECT_TRUE(race_->connectChatTransport(primary, {}, 10));
  EXPECT_EQ(manager_->tcpRequests, 1);
  race_->send("frame\n");
  ASSERT_TRUE(xq::test::TransportEventRecorder::WaitOnLoop(manager_->delegate(), [&] {
    std::lock_guard<std::mutex> guard(client_.lock);
    return client_.received.size() >= 6;
  }));
  EXPECT_EQ(client_.received, "emarf\n");
  EXPECT_EQ(client_.connected, 1);
  EXPECT_TRUE(client_.Codes().empty());
}

struct FailureCase {
  const char* name;
  int target;  // 0 closed port, 1 untrusted server, 2 silent listener, 3 no TCP server at all
  int code;
};

class ChatTransportRaceFailureTest : public ChatTransportRaceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChatTransportRaceFailureTest, EndsWithTheRightCodeOnce) {
  const FailureCase& c = GetParam();
  xq::test::SilentTcpListener listener;
  ChatTransportRace::Server primary{"127.0.0.1", 0, true};
  if (c.target == 0) primary.port = xq::test::ClosedLoopbackPort();
  if (c.target == 1) {
    xq::test::TestCa stranger("Stranger Root");
    primary.port = StartServer(stranger.Localhost());
  }
  if (c.target == 2) primary.port = listener.port();
  if (c.target == 3) primary = {"", -1, true};
  EXPECT_FALSE(race_->connectChatTransport(primary, {}, 1));
  manager_->delegate().Run([] {});
  EXPECT_EQ(client_.Codes(), std::vector<int>{c.code});
  EXPECT_EQ(race_->state(), ChatTransportRace::kNone);
  EXPECT_EQ(race_->domain(primary, {}).rfind("kvt&tcp failed:127.0.0.1/", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ChatTransportRaceFailureTest,
                         ::testing::Values(FailureCase{"RefusedIsCancelled", 0, protocol::ConnConnectionRefused},
                                           FailureCase{"UntrustedServerIsCancelled", 1, protocol::ConnConnectionRefused},
                                           FailureCase{"SilentServerTimesOut", 2, protocol::ConnConnectTimeout},
                                           FailureCase{"NothingToRaceTimesOut", 3, protocol::ConnConnectTimeout}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ChatTransportRaceTest, DisconnectCancelsARunningConnect) {
  const int port = StartServer(ca_.Localhost());
  // The TCP transport is never made: the race only waits.
  race_->setApClientManager(nullptr);
  EXPECT_FALSE(race_->connectChatTransport({"127.0.0.1", port, true}, {}, 1));
  EXPECT_TRUE(client_.Codes().empty());
  race_->setApClientManager(manager_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    race_->disconnectChatTransport("Disconnect");
  });
  EXPECT_FALSE(race_->connectChatTransport({"", 0, true}, {}, 30));
  canceller.join();
  EXPECT_EQ(client_.Codes(), std::vector<int>{protocol::ConnConnectionRefused});
}

// A frame the connected transport cannot take ends the connection: the transport is closed, so
// the peer sees it go, and the next connect makes a fresh one.
TEST_F(ChatTransportRaceTest, AFailedSendClosesTheTransport) {
  xq::test::SilentTcpListener listener;
  manager_->delegate().Run([&] { manager_->delegate().set_tcp_write_limit(1); });
  const ChatTransportRace::Server primary{"127.0.0.1", listener.port(), false};
  ASSERT_TRUE(race_->connectChatTransport(primary, {}, 10));
  listener.AcceptOne();
  // The peer reads nothing, so most of the first frame stays queued and the second is refused.
  race_->send(std::string(size_t{32} << 20, 'x'));
  race_->send("frame");
  manager_->delegate().Run([] {});
  EXPECT_EQ(client_.Codes(), std::vector<int>{protocol::ConnIoError});
  EXPECT_EQ(race_->state(), ChatTransportRace::kNone);
  EXPECT_TRUE(listener.WaitForClose(std::chrono::seconds(10)));

  ASSERT_TRUE(race_->connectChatTransport(primary, {}, 10));
  EXPECT_EQ(manager_->tcpRequests, 2);
  EXPECT_EQ(client_.Codes().size(), 1u);
}

// A connected transport whose TLS layer fails after the handshake (here a fatal alert written by
// a middlebox) is a lost connection: the client hears it as one, not as a quiet local disconnect.
TEST_F(ChatTransportRaceTest, ATlsFailureAfterTheHandshakeIsALostConnection) {
  const int port = StartServer(ca_.Localhost());
  ASSERT_NE(port, 0);
  ByteRelay relay(port);
  ASSERT_NE(relay.port(), 0);
  const ChatTransportRace::Server primary{"127.0.0.1", relay.port(), true};
  ASSERT_TRUE(race_->connectChatTransport(primary, {}, 10));
  ASSERT_EQ(race_->state(), ChatTransportRace::kTcp);

  relay.InjectToClient(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
  using xq::test::TransportEventRecorder;
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(manager_->delegate(), [&] { return !client_.Codes().empty(); }));
  manager_->delegate().Run([] {});
  EXPECT_EQ(client_.Codes(), std::vector<int>{protocol::ConnStreamClosed});
  EXPECT_EQ(client_.connected, 1);
}

// A frame sent while the race runs finds no connected transport: the client hears of the failed
// send, but the transport still connecting is left alone and can still win.
TEST_F(ChatTransportRaceTest, ASendDuringTheRaceLeavesTheRacingTransport) {
  const int port = StartServer(ca_.Localhost());
  ASSERT_NE(port, 0);
  server_->Pause();  // the kernel takes the connection; the TLS handshake waits for the server
  const ChatTransportRace::Server primary{"127.0.0.1", port, true};
  using xq::test::TransportEventRecorder;
  std::thread sender([&] {
    // Queued behind the task that made the TCP transport and started its connect.
    EXPECT_TRUE(TransportEventRecorder::WaitOnLoop(manager_->delegate(), [&] { return manager_->tcpRequests == 1; }));
    race_->send("frame\n");
    EXPECT_TRUE(TransportEventRecorder::WaitOnLoop(manager_->delegate(), [&] { return !client_.Codes().empty(); }));
    server_->Resume();
  });
  const bool connected = race_->connectChatTransport(primary, {}, 20);
  sender.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(client_.Codes(), std::vector<int>{protocol::ConnIoError});
  EXPECT_EQ(race_->state(), ChatTransportRace::kTcp);
  manager_->delegate().Run([] {});  // the winner's report ends after the wait is released
  EXPECT_EQ(manager_->tcpRequests, 1);
  EXPECT_EQ(client_.connected, 1);
}

struct CrossingCase {
  const char* name;
  bool cancelled;  // a disconnect ends the wait, else its time-out
  int code;
};

class ChatTransportRaceCrossingTest : public ChatTransportRaceTest,
                                      public ::testing::WithParamInterface<CrossingCase> {};

// The transport connects just as the connect's wait ends unconnected: the loop is held inside the
// transport's report of its connect (at its log line) until the waiting connect has returned. The
// connect has told its failure, so the late connection is dropped and nothing more is told.
TEST_P(ChatTransportRaceCrossingTest, ALateConnectionIsNotToldAfterTheConnectFailed) {
  const CrossingCase& c = GetParam();
  xq::test::SilentTcpListener listener;
  std::promise<void> connectReturned;
  std::shared_future<void> returned = connectReturned.get_future().share();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  client_.logHook = [c, returned, reached, race = race_.get()](const std::string& text) {
    if (text != "Tcp Transport connected") return;
    *reached = true;
    if (c.cancelled) race->disconnectChatTransport("Disconnect");
    returned.wait();
  };
  const bool connected = race_->connectChatTransport({"127.0.0.1", listener.port(), false}, {}, c.cancelled ? 30 : 2);
  connectReturned.set_value();
  listener.AcceptOne();
  manager_->delegate().Run([] {});
  manager_->delegate().Run([] {});
  ASSERT_TRUE(*reached) << "the transport did not connect within the wait";
  EXPECT_FALSE(connected);
  EXPECT_EQ(client_.Codes(), std::vector<int>{c.code});
  EXPECT_EQ(client_.connected, 0);
  EXPECT_EQ(race_->state(), ChatTransportRace::kNone);
  EXPECT_TRUE(listener.WaitForClose(std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Crossings, ChatTransportRaceCrossingTest,
                         ::testing::Values(CrossingCase{"TimedOut", false, protocol::ConnConnectTimeout},
                                           CrossingCase{"Cancelled", true, protocol::ConnConnectionRefused}),
                         [](const ::testing::TestParamInfo<CrossingCase>& info) { return std::string(info.param.name); });

TEST_F(ChatTransportRaceTest, SendWithoutTransportDisconnects) {
  race_->send("frame");
  manager_->delegate().Run([] {});
  EXPECT_EQ(client_.Codes(), std::vector<int>{protocol::ConnIoError});
}

}  // namespace
}  // namespace tenvik::test
