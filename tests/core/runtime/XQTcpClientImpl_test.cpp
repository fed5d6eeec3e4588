// The runtime's TCP connection for the transport library against loopback peers: the connect
// outcomes, sends, reads in 4096-byte steps, the loss of an established connection, and an owner
// that deletes the client from inside its callbacks.
#include "src/runtime/XQTcpClientImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/runtime/EventEngineLoop.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TcpEchoServer.h"

namespace tenvik::test {
namespace {

using namespace std::chrono_literals;

// A client that tells when it is deleted.
class DeletionRecordingClient : public XQTcpClientImpl {
 public:
  DeletionRecordingClient(std::shared_ptr<XQEventEngine> engine, const std::string& host, uint16_t port,
                          quaro::transport::TcpClientCallback&& callback, std::function<void()> onDeleted)
      : XQTcpClientImpl(std::move(engine), host, port, std::move(callback)), onDeleted_(std::move(onDeleted)) {}
  ~DeletionRecordingClient() override { onDeleted_(); }

 private:
  std::function<void()> onDeleted_;
};

class XQTcpClientImplTest : public ::testing::Test {
 protected:
  ~XQTcpClientImplTest() override {
    loop_.call([this] { client_.reset(); });
  }

  // Makes the client for 127.0.0.1:|port| (or |host|) on the loop; with |recordDeletion| the
  // client sets deleted_ when it goes.
  void make(uint16_t port, const std::string& host = "127.0.0.1", bool recordDeletion = false) {
    loop_.call([&] {
      quaro::transport::TcpClientCallback callback;
      callback.on_connected = [this](quaro::transport::TcpClientInterface*, bool ok) {
        record([&] { connects_.push_back(ok); });
        if (onConnected_) onConnected_(ok);
      };
      callback.on_data = [this](quaro::transport::TcpClientInterface*, const char* data, size_t length) {
        record([&] {
          received_.append(data, length);
          steps_.push_back(length);
        });
        if (onData_) onData_();
        return static_cast<int>(length);
      };
      callback.on_socket_error = [this](quaro::transport::TcpClientInterface*) { record([&] { ++socketErrors_; }); };
      callback.on_ready_to_write = [this](quaro::transport::TcpClientInterface*) { record([&] { ++readyToWrite_; }); };
      if (recordDeletion) {
        client_ = std::make_unique<DeletionRecordingClient>(loop_.engine(), host, port, std::move(callback),
                                                            [this] { record([&] { deleted_ = true; }); });
      } else {
        client_ = std::make_unique<XQTcpClientImpl>(loop_.engine(), host, port, std::move(callback));
      }
    });
  }

  template <typename F>
  void record(F change) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      change();
    }
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, done);
  }
  // Connects and waits for the outcome; true when it connected.
  bool connectAndWait() {
    size_t before = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      before = connects_.size();
    }
    if (!loop_.call([&] { return client_->connect(); })) return false;
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return connects_.size() > before; }) && connects_.back();
  }

  EventEngineLoop loop_;
  std::unique_ptr<XQTcpClientImpl> client_;
  std::function<void(bool)> onConnected_;  // loop thread
  std::function<void()> onData_;           // loop thread
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<bool> connects_;
  std::string received_;
  std::vector<size_t> steps_;
  int socketErrors_ = 0;
  int readyToWrite_ = 0;
  bool deleted_ = false;
};

TEST_F(XQTcpClientImplTest, ConnectsOnceAndCarriesBytesBothWays) {
  xq::test::TcpEchoServer server;
  make(server.port());
  ASSERT_TRUE(connectAndWait());
  // A second connect while connected starts nothing.
  EXPECT_TRUE(loop_.call([&] { return client_->connect(); }));
  loop_.call([&] {
    EXPECT_TRUE(client_->is_connected());
    EXPECT_EQ(client_->state(), XQTcpClientImpl::kConnected);
    EXPECT_EQ(client_->send_buffer("ping", 4), 0);
  });
  ASSERT_TRUE(waitFor([&] { return received_ == "ping"; }));
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(connects_, std::vector<bool>{true});
  EXPECT_EQ(readyToWrite_, 0);
}

TEST_F(XQTcpClientImplTest, HandsWhatArrivesOverInStepsOfAtMost4096Bytes) {
  xq::test::TcpEchoServer server;
  make(server.port());
  ASSERT_TRUE(connectAndWait());
  std::string bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer(bytes.data(), bytes.size()); }), 0);
  ASSERT_TRUE(waitFor([&] { return received_.size() == bytes.size(); }));
  EXPECT_EQ(received_, bytes);
  for (size_t step : steps_) EXPECT_LE(step, XQTcpClientImpl::kReadStep);
}

TEST_F(XQTcpClientImplTest, SendsNothingWhileNotConnectedOrWhenGivenNothing) {
  xq::test::TcpEchoServer server;
  make(server.port());
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer("x", 1); }), XQTcpClientImpl::kSendFailed);
  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer("", 0); }), XQTcpClientImpl::kSendFailed);
}

TEST_F(XQTcpClientImplTest, ARefusedConnectIsOneFailedConnectResult) {
  make(xq::test::ClosedLoopbackPort());
  EXPECT_TRUE(loop_.call([&] { return client_->connect(); }));
  ASSERT_TRUE(waitFor([&] { return !connects_.empty(); }));
  loop_.call([] {});
  EXPECT_EQ(connects_, std::vector<bool>{false});
  EXPECT_EQ(socketErrors_, 0);
  loop_.call([&] {
    EXPECT_EQ(client_->state(), XQTcpClientImpl::kIdle);
    EXPECT_FALSE(client_->is_connected());
  });
}

TEST_F(XQTcpClientImplTest, AConnectThatFailsAtOnceIsReportedBeforeConnectReturnsFalse) {
  make(443, "not-an-address");
  EXPECT_FALSE(loop_.call([&] { return client_->connect(); }));
  EXPECT_EQ(connects_, std::vector<bool>{false});
  EXPECT_EQ(loop_.call([&] { return client_->state(); }), XQTcpClientImpl::kIdle);
}

TEST_F(XQTcpClientImplTest, APeerThatGoesAwayAfterTheConnectIsOneSocketError) {
  xq::test::TcpEchoServer server;
  make(server.port());
  ASSERT_TRUE(connectAndWait());
  // An echo shows the server has taken the connection, so that it is among those it closes.
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer("first", 5); }), 0);
  ASSERT_TRUE(waitFor([&] { return received_ == "first"; }));
  server.CloseConnections();
  ASSERT_TRUE(waitFor([&] { return socketErrors_ == 1; }));
  loop_.call([] {});
  EXPECT_EQ(connects_, std::vector<bool>{true});
  EXPECT_EQ(socketErrors_, 1);
  // The next connect is a new attempt.
  EXPECT_FALSE(loop_.call([&] { return client_->is_connected(); }));
  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer("again", 5); }), 0);
  ASSERT_TRUE(waitFor([&] { return received_ == "firstagain"; }));
}

// A disconnect is the client's own doing: it is never reported as a socket error, and outside the
// data callback the delete flag deletes nothing (the next connect clears it).
TEST_F(XQTcpClientImplTest, DisconnectClosesWithoutReportingASocketError) {
  xq::test::TcpEchoServer server;
  make(server.port(), "127.0.0.1", true);
  for (const bool deleteAfterRead : {false, true, false}) {
    SCOPED_TRACE(deleteAfterRead);
    ASSERT_TRUE(connectAndWait());
    loop_.call([&] { client_->disconnect(deleteAfterRead); });
    loop_.call([&] {
      EXPECT_FALSE(client_->is_connected());
      EXPECT_EQ(client_->send_buffer("x", 1), XQTcpClientImpl::kSendFailed);
    });
    EXPECT_EQ(socketErrors_, 0);
    EXPECT_FALSE(deleted_);
  }
}

// Told to disconnect with the delete flag from inside its data callback, the client reads no
// further and deletes itself once its read loop returns.
TEST_F(XQTcpClientImplTest, DisconnectWithTheDeleteFlagInsideTheDataCallbackDeletesTheClientAfterItsReadLoop) {
  xq::test::TcpEchoServer server;
  make(server.port(), "127.0.0.1", true);
  ASSERT_TRUE(connectAndWait());
  XQTcpClientImpl* client = client_.get();
  onData_ = [client] { client->disconnect(true); };
  const std::string bytes(9000, 'z');
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer(bytes.data(), bytes.size()); }), 0);
  ASSERT_TRUE(waitFor([&] { return deleted_; }));
  // The client is gone: the owner lets go of the pointer without deleting it again.
  loop_.call([&] { static_cast<void>(client_.release()); });
  EXPECT_EQ(steps_.size(), 1u);
  EXPECT_EQ(socketErrors_, 0);
}

TEST_F(XQTcpClientImplTest, KeepsTheTimeOutItIsGivenAndNeverReportsAFullWriteBuffer) {
  make(xq::test::ClosedLoopbackPort());
  loop_.call([&] {
    client_->set_timeout(2500);
    EXPECT_EQ(client_->timeout(), 2500u);
    EXPECT_FALSE(client_->has_error_write_not_ready());
  });
}

// The transport library deletes its client inside the client's own callbacks.
TEST_F(XQTcpClientImplTest, ItsOwnerMayDeleteItInsideTheDataCallback) {
  xq::test::TcpEchoServer server;
  make(server.port());
  ASSERT_TRUE(connectAndWait());
  onData_ = [&] { client_.reset(); };
  const std::string bytes(9000, 'z');
  EXPECT_EQ(loop_.call([&] { return client_->send_buffer(bytes.data(), bytes.size()); }), 0);
  ASSERT_TRUE(waitFor([&] { return !steps_.empty(); }));
  loop_.call([] {});
  EXPECT_EQ(steps_.size(), 1u);
  EXPECT_TRUE(loop_.call([&] { return client_ == nullptr; }));
}

TEST_F(XQTcpClientImplTest, ItsOwnerMayDeleteItInsideTheConnectCallback) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    xq::test::TcpEchoServer server;
    make(refused ? xq::test::ClosedLoopbackPort() : server.port());
    connects_.clear();
    onConnected_ = [&](bool) { client_.reset(); };
    loop_.call([&] { client_->connect(); });
    ASSERT_TRUE(waitFor([&] { return !connects_.empty(); }));
    loop_.call([] {});
    EXPECT_EQ(connects_, std::vector<bool>{!refused});
    onConnected_ = nullptr;
  }
}

}  // namespace
}  // namespace tenvik::test
