// The kvt transport end to end: a client KvtTransport made by the transport helper over real UDP
// sockets, against a kvt server on loopback (a session builder over a UDP socket of the same
// event loop) that echoes every byte it receives on a stream of its own.
#include "transport/transport/kvt_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvt/crypto/cert_holder.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "tests/support/TransportEventRecorder.h"
#include "transport/transport/network_transport_helper.h"
#include "transport/transport/udp_server_interface.h"

namespace quaro::transport::test {
namespace {

using commons::ip::sockaddr_t;
using xq::test::LibeventTransportDelegate;
using xq::test::TransportEventRecorder;

// The kvt server's network: one UDP socket bound on 127.0.0.1.
class LoopbackServerNetwork : public kvt::NetworkInterface {
 public:
  // The delegate is used only to create the socket and is not kept. The datagram callback captures
  // this, which holds because the object owns the socket.
  explicit LoopbackServerNetwork(TransportDelegateInterface* delegate) {
    UdpServerCallback callback;
    callback.on_datagram = [this](UdpServerInterface*, const sockaddr_t& from, const char* data, size_t length) {
      // Datagrams that arrive before a callback is registered are dropped.
      if (callback_ == nullptr) return;
      const kvt::NetworkAddress remote{network::GeneralSocketAddress(from)};
      callback_->OnPacketReceived(this, local_, remote, memory::MemSliceSpan(data, length));
    };
    callback.on_error = [](UdpServerInterface*, int) {};
    socket_ = delegate->CreateUdpServer(std::move(callback));
    // No port is given, so the system picks one and local_port() reads it back. If the bind fails,
    // local_ keeps its default value.
    if (socket_ && socket_->bind(AF_INET, "127.0.0.1")) {
      local_ = kvt::NetworkAddress(network::GeneralSocketAddress("127.0.0.1", socket_->local_port()));
    }
  }

  void RegisterEventCallback(EventCallback* callback) override { callback_ = callback; }
  // The local address is ignored, because there is only one socket to send from.
  bool SendBuffer(const kvt::NetworkAddress&, const kvt::NetworkAddress& to,
                  const memory::MemSliceSpan& datagram) override {
    return SendBuffer(to, datagram);
  }
  bool SendBuffer(const kvt::NetworkAddress& to, const memory::MemSliceSpan& datagram) override {
    // Joins the slices into one contiguous buffer, since the socket sends a single block as one
    // datagram. The buffer must live until send_buffer returns.
    const std::vector<uint8_t> bytes = datagram.ToRawBuffer();
    const sockaddr_t& address = to.socket_address().address();
    return socket_->send_buffer(commons::ip::from_address(address), commons::ip::address_to_port(address),
                                reinterpret_cast<const char*>(bytes.data()), bytes.size()) >= 0;
  }

  // Gives 0 when no socket could be created.
  uint16_t port() const { return socket_ ? socket_->local_port() : 0; }

 private:
  std::unique_ptr<UdpServerInterface> socket_;
  kvt::NetworkAddress local_;
  EventCallback* callback_ = nullptr;
};

// Accepts every session and echoes what arrives on any of its streams on one stream of its own.
class EchoServer : public kvt::SessionBuilderCallback, public kvt::SessionVisitor {
 public:
  // The network is made first because the builder takes it. The builder also gets plain pointers
  // to factory_ and to this object, so both must outlive it.
  explicit EchoServer(std::shared_ptr<LibeventTransportDelegate> delegate) {
    network_ = std::make_shared<LoopbackServerNetwork>(delegate.get());
    builder_.reset(kvt::SessionBuilderInterface::Create(std::make_shared<KvtPlatform>(delegate), network_, &factory_,
                                                        this, nullptr, nullptr, kvt::CertHolder::SharedInstance(),
                                                        nullptr, nullptr,
                                                        kvt::SessionBuilderInterface::kMultipleConnections));
  }
  ~EchoServer() override {
    // Sessions end before the builder that made them, and both end while this object is still
    // whole, since the sessions hold it as their visitor.
    sessions_.clear();
    builder_.reset();
  }

  uint16_t port() const { return network_->port(); }

  void OnSessionAccepted(kvt::SessionPtr session, const std::vector<uint8_t>& data) override {
    // Adds an entry even when the client sent no early data, so the list has one entry for each
    // accepted session.
    early_data.push_back(std::string(data.begin(), data.end()));
    // Has to come before the move below, which leaves session empty.
    session->RegisterVisitor(this);
    sessions_.push_back(std::move(session));
  }
  void OnHandshakeError(const kvt::NetworkAddress&, kvt::ErrorEventType) override { ++handshake_errors; }
  void OnIncomingStreamCreated(kvt::StreamInterface* stream) override {
    ++incoming_streams;
    // Takes the newest session as the owner of the stream. That holds while a server has a single
    // client, as in these tests; with several, the echo could go to the wrong one.
    kvt::SessionInterface* session = sessions_.back().get();
    kvt::IncomingStreamVisitor visitor;
    visitor.on_data = [this, session](const memory::MemSlice& data) {
      // A reference to the map slot, so that the stream created on the next line is remembered.
      // The first lookup inserts null. Later streams of the same session find the entry and share
      // its echo stream.
      kvt::StreamInterface*& echo = echo_streams_[session];
      // If no stream can be created the slot stays null: this data is not echoed, and the next
      // arrival tries again.
      if (echo == nullptr) echo = session->CreateOutgoingStream(KvtTransport::kStreamType, {}, 0);
      if (echo != nullptr) echo->SendStreamData(memory::MemSliceSpan(data), 0, 4, 0);
      return true;
    };
    stream->RegisterIncomingStreamVisitor(std::move(visitor), kvt::StreamInterface::TriggerMode::kLevelTriggered);
  }

  std::vector<std::string> early_data;
  int handshake_errors = 0;
  int incoming_streams = 0;

 private:
  // Declared ahead of builder_, so it is destroyed after the builder that points to it.
  kvt::DefaultStreamFactory factory_;
  std::shared_ptr<LoopbackServerNetwork> network_;
  kvt::SessionBuilderPtr builder_;
  std::vector<kvt::SessionPtr> sessions_;
  // Neither the keys nor the values are owned here; the entries are of use only while their
  // session is in sessions_.
  std::map<kvt::SessionInterface*, kvt::StreamInterface*> echo_streams_;
};

// Client and server share one event loop. Whatever touches them runs there through Run or Call,
// including their construction and destruction, while the test body waits outside.
class KvtTransportTest : public ::testing::Test {
 protected:
  KvtTransportTest() {
    delegate_->Run([this] {
      helper_ = std::make_unique<NetworkTransportHelper>(delegate_);
      server_ = std::make_unique<EchoServer>(delegate_);
    });
  }
  ~KvtTransportTest() override {
    delegate_->Run([this] {
      // The client goes first, while the server and the helper that made it still exist.
      transport_.reset();
      server_.reset();
      helper_.reset();
    });
  }

  // A kvt transport to the echo server, connected with |early_data| (or plainly when empty).
  KvtTransport* Connect(const std::string& early_data = "") {
    return delegate_->Call([&] { return ConnectOnLoop(early_data); });
  }

  // The same, from a task already on the event loop.
  KvtTransport* ConnectOnLoop(const std::string& early_data = "") {
    // Takes ownership of the raw pointer the helper returns and destroys any earlier transport.
    transport_.reset(helper_->CreateKvtTransport(&recorder_, true, true, CryptoConfig{}, nullptr));
    const sockaddr_t remote = commons::ip::to_address("127.0.0.1", server_->port());
    bool ok = false;
    // The type of the second argument selects the overload: an address connects plainly, a byte
    // vector goes along as early data.
    if (early_data.empty()) {
      ok = transport_->Connect(remote, sockaddr_t{});
    } else {
      ok = transport_->Connect(remote, std::vector<uint8_t>(early_data.begin(), early_data.end()));
    }
    EXPECT_TRUE(ok);
    // The caller only borrows this pointer. It is valid until transport_ is reset.
    return static_cast<KvtTransport*>(transport_.get());
  }

  // Declared first and so destroyed last, after everything that runs on its loop.
  std::shared_ptr<LibeventTransportDelegate> delegate_ = std::make_shared<LibeventTransportDelegate>();
  std::unique_ptr<NetworkTransportHelper> helper_;
  std::unique_ptr<EchoServer> server_;
  TransportEventRecorder recorder_;
  NetworkTransportPtr transport_;
};

TEST_F(KvtTransportTest, ConnectsAndExchangesBytesWithALoopbackKvtServer) {
  // Until the handshake ends there is no session to carry bytes. On loopback it can end as soon as
  // the loop runs again, so the first send goes out in the same loop task as the connect.
  KvtTransport* transport = nullptr;
  const int early = delegate_->Call([&] {
    transport = ConnectOnLoop();
    return transport->SendBuffer("early", 5);
  });
  // The transport reports the missing session instead of keeping the bytes, so "early" never
  // appears among the received data below.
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
    // Stream 2 is the main stream that carried the first buffer. The callback is invoked by hand,
    // so the transport believes the stream is gone although the session did not close it.
    kvt::SessionInterface* session = transport->session();
    transport->OnOutgoingStreamClosed(session->GetStream(2));
  });
  const std::string second = "and another";
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer(second.data(), second.size()); }), 0);
  // The recorder counts from the start of the test: 27 bytes of the first text and 11 of the
  // second make 38.
  ASSERT_TRUE(recorder_.WaitForReceived(first.size() + second.size()));
  EXPECT_EQ(recorder_.received, first + second);
  // Two incoming streams prove that the second buffer did not reuse the first stream. Both echoes
  // still came back on the server's single stream.
  EXPECT_EQ(delegate_->Call([&] { return server_->incoming_streams; }), 2);
}

TEST_F(KvtTransportTest, EarlyDataGoesWithTheFirstHandshakeOnly) {
  KvtTransport* transport = Connect("hello early");
  EXPECT_TRUE(delegate_->Call([&] { return transport->UseEarlyData(); }));
  ASSERT_TRUE(recorder_.WaitForConnect());
  // The server accepts once the client's last handshake message has arrived.
  ASSERT_TRUE(TransportEventRecorder::WaitOnLoop(*delegate_, [&] { return !server_->early_data.empty(); }));
  // Exactly one entry, so one session was accepted and it carried the bytes.
  EXPECT_EQ(delegate_->Call([&] { return server_->early_data; }), std::vector<std::string>{"hello early"});
  // The transport has let go of its copy, so a later handshake has nothing left to repeat.
  EXPECT_TRUE(delegate_->Call([&] { return transport->early_data().empty(); }));
}

TEST_F(KvtTransportTest, DestroyInsideOnDataWaitsForTheCallbackAndSilencesTheObserver) {
  KvtTransport* transport = Connect();
  ASSERT_TRUE(recorder_.WaitForConnect());
  // Compares pointers first, so that only the transport under test is released. The callback then
  // still returns the full length to a transport whose owner has already dropped it.
  recorder_.on_data = [&](INetworkTransport* t, const char*, size_t length) {
    // The owner lets go of the transport from inside its data callback.
    if (t == transport_.get()) transport_.reset();
    return static_cast<int>(length);
  };
  EXPECT_EQ(delegate_->Call([&] { return transport->SendBuffer("bye", 3); }), 0);
  ASSERT_TRUE(recorder_.WaitForReceived(3));
  EXPECT_TRUE(delegate_->Call([&] { return transport_ == nullptr; }));
  // Letting go of the transport must not reach the observer as an error.
  EXPECT_TRUE(recorder_.errors.empty());
}

TEST(KvtTransportUnitTest, HandshakeErrorsAndTheCryptoOption) {
  auto delegate = std::make_shared<LibeventTransportDelegate>();
  // The whole test is one loop task, so the transports are also destroyed on the loop when the
  // lambda ends.
  delegate->Run([&] {
    TransportEventRecorder recorder;
    CryptoConfig crypto;
    crypto.enable_crypto = true;
    kvt::KvtConfig config;
    NetworkTransportPtr owned(new KvtTransport(&recorder, delegate, nullptr, true, true, crypto, std::move(config)));
    auto* transport = static_cast<KvtTransport*>(owned.get());
    // No helper: no UDP transport, no connection attempt.
    EXPECT_FALSE(transport->Connect(commons::ip::to_address("127.0.0.1", 9), sockaddr_t{}));
    EXPECT_TRUE(transport->config().crypto_config.has_value());

    // The timeout comes first to show that it leaves the verify code at kVerifyOk. Only the proof
    // error that follows changes it to kKvtCertError.
    transport->OnHandshakeError(kvt::NetworkAddress(), kvt::ErrorEventType::kHandshakeTimedOut);
    EXPECT_EQ(transport->GetCertVerifyCode(), kVerifyOk);
    transport->OnHandshakeError(kvt::NetworkAddress(), kvt::ErrorEventType::kInvalidProofDemand);
    EXPECT_EQ(transport->GetCertVerifyCode(), kKvtCertError);
    // One entry for each handshake error. The refused Connect above adds none, since its return
    // value already told the caller.
    EXPECT_EQ(recorder.connects, (std::vector<bool>{false, false}));

    NetworkTransportPtr plain(
        new KvtTransport(&recorder, delegate, nullptr, true, true, CryptoConfig{}, kvt::KvtConfig(config)));
    auto* plain_transport = static_cast<KvtTransport*>(plain.get());
    // The result does not matter here. The call only takes this transport through the same steps
    // as the encrypted one before its config is checked.
    plain_transport->Connect(commons::ip::to_address("127.0.0.1", 9), sockaddr_t{});
    EXPECT_FALSE(plain_transport->config().crypto_config.has_value());
  });
}

}  // namespace
}  // namespace quaro::transport::test
