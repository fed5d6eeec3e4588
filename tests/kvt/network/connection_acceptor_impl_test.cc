#include "kvt/network/connection_acceptor_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt/network/single_connection_acceptor.h"
#include "kvt/protocol/data_packet.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/handshake/fake_network.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/connection_test_endpoint.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

class KeptConnections : public ConnectionBuilderEvent {
 public:
  void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                            const std::vector<uint8_t>&) override {
    auto session = std::make_unique<RecordingSession>();
    connection->RegisterVisitor(session.get());
    sessions.push_back(std::move(session));
    connections.push_back(std::move(connection));
  }
  void OnHandshakeError(const NetworkAddress&, ErrorEventType event, uint64_t) override { errors.push_back(event); }
  ~KeptConnections() override { connections.clear(); }

  std::vector<std::unique_ptr<RecordingSession>> sessions;
  std::vector<std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter>> connections;
  std::vector<ErrorEventType> errors;
};

std::vector<uint8_t> Bytes(const InitialPacket& packet) {
  memory::MemSlice slice;
  EXPECT_TRUE(packet.SerializeTo(&slice));
  return std::vector<uint8_t>(slice.Data(), slice.Data() + slice.Length());
}

InitialPacket Hello(uint32_t number) {
  InitialPacket hello(number, 0, 0);
  hello.set_syn();
  return hello;
}

class ConnectionAcceptorImplTest : public testing::Test {
 protected:
  static constexpr uint64_t kServer = 2;

  void MakeServer(const KvtConfig& config = KvtConfig()) {
    server_platform_ = std::make_shared<FakePlatform>(&loop_, 41);
    server_network_ = std::make_shared<FakeNetwork>(&link_, NetworkAddress(kServer));
    server_ = std::make_unique<ConnectionAcceptorImpl>(server_platform_, server_network_, &config, nullptr, nullptr,
                                                       nullptr, nullptr, &server_connections_);
  }
  // A raw network at |address| that only sends.
  FakeNetwork* Peer(uint64_t address) {
    peers_.push_back(std::make_shared<FakeNetwork>(&link_, NetworkAddress(address)));
    return peers_.back().get();
  }
  void Send(FakeNetwork* from, const std::vector<uint8_t>& bytes) {
    from->SendBuffer(NetworkAddress(kServer), memory::MemSliceSpan(bytes.data(), bytes.size()));
    link_.Pump();
  }
  // The handshake packets the server sent to |to|, parsed.
  std::vector<InitialPacket> RepliesTo(uint64_t to) const {
    std::vector<InitialPacket> packets;
    for (const FakeLink::Datagram& datagram : link_.sent()) {
      if (!(datagram.to == NetworkAddress(to)) || !(datagram.from == NetworkAddress(kServer))) continue;
      if (datagram.bytes.empty() || (datagram.bytes[0] & 1) != 0) continue;
      const auto size = static_cast<uint32_t>(datagram.bytes.size());
      InitialPacket packet;
      if (packet.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(datagram.bytes.data(), size), size))) {
        packets.push_back(packet);
      }
    }
    return packets;
  }
  // Makes the server under |config| and a client at address 1 that asks it for a multipath
  // connection, keeping its connections in client_connections_; whether the connect started.
  bool ConnectMultipathClient(const KvtConfig& config) {
    MakeServer(config);
    client_platform_ = std::make_shared<FakePlatform>(&loop_, 31);
    client_network_ = std::make_shared<FakeNetwork>(&link_, NetworkAddress(1));
    client_ = std::make_unique<SingleConnectionAcceptor>(client_platform_, client_network_, &config, nullptr, nullptr,
                                                         nullptr, nullptr, &client_connections_);
    SessionBuilderInterface::ConnectParams params;
    params.request_multipath = true;
    return client_->Connect(NetworkAddress(kServer), params);
  }
  void Run(Delta duration) {
    const Time end = loop_.Now() + duration;
    while (loop_.Now() < end) {
      link_.Pump();
      loop_.AdvanceBy(Ms(5));
    }
    link_.Pump();
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  VirtualEventLoop loop_;
  FakeLink link_;
  std::shared_ptr<FakePlatform> server_platform_;
  std::shared_ptr<FakeNetwork> server_network_;
  KeptConnections server_connections_;
  std::unique_ptr<ConnectionAcceptorImpl> server_;
  std::vector<std::shared_ptr<FakeNetwork>> peers_;
  std::shared_ptr<FakePlatform> client_platform_;
  std::shared_ptr<FakeNetwork> client_network_;
  KeptConnections client_connections_;
  std::unique_ptr<SingleConnectionAcceptor> client_;
};

TEST_F(ConnectionAcceptorImplTest, ShortOrUnparsableDatagramsAreCountedAndDropped) {
  MakeServer();
  LogCapture log;
  FakeNetwork* peer = Peer(7);
  Send(peer, {1, 2, 3, 4});
  EXPECT_EQ(server_->error_count(ErrorEventType::kFailToParseNetworkPacket), 1u);
  EXPECT_TRUE(Logged(log, "buffer size not enough: 4"));
  // The connection id bit with too few bytes for the id: id 0, the invalid key.
  Send(peer, {0x03, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(server_->error_count(ErrorEventType::kFailToParseNetworkPacket), 2u);
  // A data packet that is no plausible plaintext packet is dropped without reply.
  Send(peer, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(server_->error_count(ErrorEventType::kDropDataPacket), 1u);
  // An initial packet with a client value, and one with unknown flags.
  InitialPacket valued(5, 3, 0);
  valued.set_syn();
  Send(peer, Bytes(valued));
  EXPECT_EQ(server_->error_count(ErrorEventType::kUnsupportedInitialPacket), 1u);
  EXPECT_TRUE(RepliesTo(7).empty());
  EXPECT_EQ(server_->builder_entries(), 0u);
}

class BacklogTest : public ConnectionAcceptorImplTest, public testing::WithParamInterface<bool> {};

TEST_P(BacklogTest, AFullBacklogRefusesSilentlyOrWithAReset) {
  const bool silent = GetParam();
  KvtConfig config;
  config.builder_config.emplace();
  config.builder_config->max_syn_backlog = 1;
  config.builder_config->enable_silent_refusal = silent;
  MakeServer(config);
  Send(Peer(7), Bytes(Hello(100)));
  ASSERT_EQ(server_->dangling_count(), 1u);
  const InitialPacket hello = Hello(5000);
  Send(Peer(8), Bytes(hello));
  const std::vector<InitialPacket> replies = RepliesTo(8);
  EXPECT_EQ(server_->builder_entries(), 1u);
  if (silent) {
    EXPECT_TRUE(replies.empty());
    return;
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags(), InitialPacket::kRst | InitialPacket::kAck);
  EXPECT_EQ(replies[0].ack_packet_number(), 5000u);
  EXPECT_EQ(replies[0].client_value(), hello.client_value());
}

INSTANTIATE_TEST_SUITE_P(SilentRefusal, BacklogTest, testing::Bool());

TEST_F(ConnectionAcceptorImplTest, InvalidHellosAreResetAndAResetRemovesItsBuilder) {
  MakeServer();
  LogCapture log;
  InitialPacket answer(9, 0, 4);
  answer.set_syn();
  answer.set_ack();
  Send(Peer(7), Bytes(answer));
  ASSERT_EQ(RepliesTo(7).size(), 1u);
  EXPECT_EQ(RepliesTo(7)[0].flags(), InitialPacket::kRst | InitialPacket::kAck);
  // A reset for no builder is only logged.
  InitialPacket stray(0, 0, 0);
  stray.set_rst();
  Send(Peer(9), Bytes(stray));
  EXPECT_TRUE(Logged(log, "Recieve RST"));
  EXPECT_TRUE(RepliesTo(9).empty());
  // A reset that answers the server hello ends the attempt and removes its builder.
  Send(Peer(8), Bytes(Hello(100)));
  ASSERT_NE(server_->FindBuilder(ConnectionKey(NetworkAddress(8))), nullptr);
  ASSERT_FALSE(RepliesTo(8).empty());
  InitialPacket reset(0, 0, RepliesTo(8).back().packet_number());
  reset.set_rst();
  reset.set_ack();
  Send(peers_.back().get(), Bytes(reset));
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(8))), nullptr);
  EXPECT_EQ(server_->dangling_count(), 0u);
  EXPECT_EQ(server_->error_count(ErrorEventType::kResetByPeer), 1u);
  EXPECT_EQ(server_connections_.errors, (std::vector<ErrorEventType>{ErrorEventType::kResetByPeer}));
}

// A builder routed by its id and its addresses lets go only of the entries that are its own: an
// address another builder stands under keeps that builder's route.
TEST_F(ConnectionAcceptorImplTest, ABuilderLettingGoOfAnAddressLeavesAnotherBuildersEntryInPlace) {
  MakeServer();
  Send(Peer(1), Bytes(Hello(100)));
  SingleConnectionBuilder* by_address = server_->FindBuilder(ConnectionKey(NetworkAddress(1)));
  ASSERT_NE(by_address, nullptr);
  InitialPacket hello = Hello(200);
  hello.set_connection_id(77);
  Send(Peer(3), Bytes(hello));
  SingleConnectionBuilder* by_id = server_->FindBuilder(ConnectionKey(uint64_t{77}));
  ASSERT_NE(by_id, nullptr);
  ASSERT_NE(by_id, by_address);
  // Routed packets make the second builder stand under its address too.
  by_id->UpdateRoutingTypeOnPacketReceived(1u << 4);
  ASSERT_EQ(by_id->routing_type(), SingleConnectionBuilder::kByConnectionIdAndAddress);
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(3))), by_id);
  EXPECT_EQ(server_->builder_entries(), 3u);

  // A path of it to the first builder's address opens and closes: that entry stays the first's.
  server_->OnPathAccepted(by_id, NetworkAddress(1));
  server_->OnPathClosed(by_id, NetworkAddress(1));
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(1))), by_address);
  // Its address moves onto the first builder's, then it closes: all its own entries go.
  server_->OnRemoteAddressChanged(by_id, NetworkAddress(3), NetworkAddress(1));
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(3))), nullptr);
  server_->OnConnectionClosed(by_id);
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(uint64_t{77})), nullptr);
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(1))), by_address);
  EXPECT_EQ(server_->builder_entries(), 1u);
}

// A new hello, routing bit (header bit 4) set or not, reaches the attempt under its key, which
// starts over; the builder it replaces goes as a removal does, so the backlog gets its count back.
TEST_F(ConnectionAcceptorImplTest, ARoutedHelloReplacingAnAttemptGivesItsBacklogCountBack) {
  KvtConfig config;
  config.builder_config.emplace();
  config.builder_config->max_syn_backlog = 2;
  MakeServer(config);
  for (uint64_t address : {7, 8}) {
    FakeNetwork* peer = Peer(address);
    for (uint32_t number : {100, 200}) {
      std::vector<uint8_t> bytes = Bytes(Hello(number));
      bytes[0] |= DataPacket::kRoutingTypeBit;
      Send(peer, bytes);
      EXPECT_EQ(server_->builder_entries(), address - 6);
      EXPECT_EQ(server_->dangling_count(), address - 6);
    }
  }
  // Both attempts time out; the backlog is empty again and takes a new client.
  Run(Ms(15000));
  EXPECT_EQ(server_->builder_entries(), 0u);
  EXPECT_EQ(server_->dangling_count(), 0u);
  Send(Peer(9), Bytes(Hello(300)));
  ASSERT_FALSE(RepliesTo(9).empty());
  EXPECT_EQ(RepliesTo(9)[0].flags() & InitialPacket::kRst, 0);
}

// An established connection's key (here its id) in a handshake datagram from another host neither
// ends nor replaces it; its own peer still may with a new hello, but not with a reset or stray
// packet that acknowledges none of the server's handshake, nor with a copy of its first hello,
// whatever the routing bit says.
struct KeyedDatagramCase {
  const char* name;
  uint16_t flags;
  bool routed;
  uint64_t from;
  bool replaced;
  bool repeats_hello = false;  // the client's own first hello again
};

class KeyedHandshakeDatagramTest : public ConnectionAcceptorImplTest,
                                   public testing::WithParamInterface<KeyedDatagramCase> {};

TEST_P(KeyedHandshakeDatagramTest, OnlyThePeerEndsOrReplacesAnEstablishedConnection) {
  const KeyedDatagramCase& c = GetParam();
  const KvtConfig config = EncryptedConfig();
  ASSERT_TRUE(ConnectMultipathClient(config));
  Run(Ms(100));
  ASSERT_EQ(server_connections_.connections.size(), 1u);
  ASSERT_EQ(client_connections_.connections.size(), 1u);
  const Optional<uint64_t> id = client_->builder()->connection_id();
  ASSERT_TRUE(id.has_value());
  const SingleConnectionBuilder* established = server_->FindBuilder(ConnectionKey(*id));
  ASSERT_NE(established, nullptr);

  InitialPacket packet(4242, 0, 0);
  if ((c.flags & InitialPacket::kSyn) != 0) packet.set_syn();
  if ((c.flags & InitialPacket::kAck) != 0) packet.set_ack();
  if ((c.flags & InitialPacket::kRst) != 0) packet.set_rst();
  packet.set_connection_id(*id);
  std::vector<uint8_t> bytes = Bytes(packet);
  if (c.repeats_hello) {
    const FakeLink::Datagram& hello = link_.sent().front();
    ASSERT_TRUE(hello.from == client_network_->address());
    bytes.assign(hello.bytes.begin(), hello.bytes.end());
  }
  if (c.routed) bytes[0] |= DataPacket::kRoutingTypeBit;
  FakeNetwork* sender = c.from == 1 ? client_network_.get() : Peer(c.from);
  const size_t replied = RepliesTo(c.from).size();
  Send(sender, bytes);
  // The peer's new hello starts an attempt, counted until it ends: the client, still connected,
  // leaves its answer unanswered.
  EXPECT_EQ(server_->dangling_count(), c.replaced ? 1u : 0u);
  if (c.replaced) {
    EXPECT_NE(server_->FindBuilder(ConnectionKey(*id)), established);
  } else {
    Run(Ms(50));
    EXPECT_EQ(server_->FindBuilder(ConnectionKey(*id)), established);
    EXPECT_EQ(server_->dangling_count(), 0u);
    EXPECT_EQ(RepliesTo(c.from).size(), replied);
    for (const std::string& event : server_connections_.sessions[0]->events) {
      EXPECT_EQ(event.rfind("closed", 0), std::string::npos) << event;
    }
    ASSERT_TRUE(client_connections_.connections[0]->SendStreamData(TestStreamFrame(4, 100)));
    Run(Ms(200));
    EXPECT_EQ(server_connections_.sessions[0]->Count("stream 4 100"), 1);
  }
  client_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Senders, KeyedHandshakeDatagramTest,
    testing::Values(KeyedDatagramCase{"RoutedSynFromAnotherHost", InitialPacket::kSyn, true, 9, false},
                    KeyedDatagramCase{"RoutedResetFromAnotherHost", InitialPacket::kRst, true, 9, false},
                    KeyedDatagramCase{"ResetFromAnotherHost", InitialPacket::kRst, false, 9, false},
                    KeyedDatagramCase{"SynFromAnotherHost", InitialPacket::kSyn, false, 9, false},
                    KeyedDatagramCase{"RoutedSynFromThePeer", InitialPacket::kSyn, true, 1, true},
                    KeyedDatagramCase{"ResetFromThePeer", InitialPacket::kRst, false, 1, false},
                    KeyedDatagramCase{"RoutedResetFromThePeer", InitialPacket::kRst, true, 1, false},
                    KeyedDatagramCase{"ResetWithAckFromThePeer", InitialPacket::kRst | InitialPacket::kAck, false, 1,
                                      false},
                    KeyedDatagramCase{"AckFromThePeer", InitialPacket::kAck, false, 1, false},
                    KeyedDatagramCase{"HelloRepeatFromThePeer", 0, false, 1, false, true},
                    KeyedDatagramCase{"RoutedHelloRepeatFromThePeer", 0, true, 1, false, true}),
    [](const testing::TestParamInfo<KeyedDatagramCase>& info) { return std::string(info.param.name); });

// While a server answers a client's hello, another host that read the attempt's id from it sends a
// datagram naming that id: a syn, an acknowledgement, a reset or a data packet. The attempt stays
// with the client, the other host gets no answer, and the client's connection is made.
struct KeyedAttemptDatagramCase {
  const char* name;
  uint16_t flags;
  bool data;
};

class KeyedDatagramDuringHandshakeTest : public ConnectionAcceptorImplTest,
                                           public testing::WithParamInterface<KeyedAttemptDatagramCase> {};

TEST_P(KeyedDatagramDuringHandshakeTest, TheAttemptStaysWithTheClientWhoseHelloStartedIt) {
  const KeyedAttemptDatagramCase& c = GetParam();
  const KvtConfig config = EncryptedConfig();
  ASSERT_TRUE(ConnectMultipathClient(config));
  const Optional<uint64_t> id = client_->builder()->connection_id();
  ASSERT_TRUE(id.has_value());
  // The client's hellos reach the server; the server's answers are lost.
  link_.Pump(3);
  link_.DropQueued();
  const SingleConnectionBuilder* attempt = server_->FindBuilder(ConnectionKey(*id));
  ASSERT_NE(attempt, nullptr);

  std::vector<uint8_t> bytes;
  if (c.data) {
    const uint32_t header = (7u << 8) | DataPacket::kDataPacketBit | DataPacket::kConnectionIdBit;
    bytes.assign(32, 0x5A);
    std::memcpy(bytes.data(), &header, 4);
    std::memcpy(bytes.data() + 4, &*id, 8);
  } else {
    InitialPacket packet(4242, 0, 0);
    if ((c.flags & InitialPacket::kSyn) != 0) packet.set_syn();
    if ((c.flags & InitialPacket::kAck) != 0) packet.set_ack();
    if ((c.flags & InitialPacket::kRst) != 0) packet.set_rst();
    packet.set_connection_id(*id);
    bytes = Bytes(packet);
  }
  Send(Peer(9), bytes);
  EXPECT_EQ(server_->FindBuilder(ConnectionKey(*id)), attempt);
  Run(Ms(3000));
  for (const FakeLink::Datagram& datagram : link_.sent()) EXPECT_FALSE(datagram.to == NetworkAddress(9));
  ASSERT_EQ(server_connections_.connections.size(), 1u);
  EXPECT_EQ(server_connections_.connections[0]->remote(), NetworkAddress(1));
  EXPECT_EQ(client_connections_.connections.size(), 1u);
  EXPECT_TRUE(server_connections_.errors.empty());
  EXPECT_TRUE(client_connections_.errors.empty());
  client_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Senders, KeyedDatagramDuringHandshakeTest,
    testing::Values(KeyedAttemptDatagramCase{"SynFromAnotherHost", InitialPacket::kSyn, false},
                    KeyedAttemptDatagramCase{"AckFromAnotherHost", InitialPacket::kAck, false},
                    KeyedAttemptDatagramCase{"ResetFromAnotherHost", InitialPacket::kRst, false},
                    KeyedAttemptDatagramCase{"DataFromAnotherHost", 0, true}),
    [](const testing::TestParamInfo<KeyedAttemptDatagramCase>& info) { return std::string(info.param.name); });

// While a client's attempt waits for the server (whose answers are lost), another host that read
// the hello sends the client a handshake packet naming the attempt's id and acknowledging its hello.
// The attempt stays with the server it was started towards: the other host gets no answer, and the
// connection is made once the server's answers get through. Outgoing attempts of the
// many-connections acceptor and of the single-connection one alike.
struct OutgoingAttemptDatagramCase {
  const char* name;
  uint16_t flags;
  bool outgoing_from_many;
};

class DatagramDuringOutgoingHandshakeTest : public ConnectionAcceptorImplTest,
                                            public testing::WithParamInterface<OutgoingAttemptDatagramCase> {};

TEST_P(DatagramDuringOutgoingHandshakeTest, TheAttemptStaysWithTheServerItWasStartedTowards) {
  const OutgoingAttemptDatagramCase& c = GetParam();
  const KvtConfig config = EncryptedConfig();
  std::unique_ptr<ConnectionAcceptorImpl> many;
  SingleConnectionBuilder* attempt = nullptr;
  if (c.outgoing_from_many) {
    MakeServer(config);
    client_platform_ = std::make_shared<FakePlatform>(&loop_, 31);
    client_network_ = std::make_shared<FakeNetwork>(&link_, NetworkAddress(1));
    many = std::make_unique<ConnectionAcceptorImpl>(client_platform_, client_network_, &config, nullptr, nullptr,
                                                    nullptr, nullptr, &client_connections_);
    SessionBuilderInterface::ConnectParams params;
    params.request_multipath = true;
    ASSERT_TRUE(many->Connect(NetworkAddress(kServer), params));
  } else {
    ASSERT_TRUE(ConnectMultipathClient(config));
    attempt = client_->builder();
  }
  // The client's hellos reach the server; the server's answers are lost.
  link_.Pump(3);
  link_.DropQueued();
  InitialPacket hello;
  for (const FakeLink::Datagram& datagram : link_.sent()) {
    const auto size = static_cast<uint32_t>(datagram.bytes.size());
    if (datagram.from == NetworkAddress(1) && (datagram.bytes[0] & 1) == 0 &&
        hello.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(datagram.bytes.data(), size), size))) {
      break;
    }
  }
  ASSERT_TRUE(hello.IsInitialized());
  ASSERT_TRUE(hello.has_connection_id());
  if (many != nullptr) {
    attempt = many->FindBuilder(ConnectionKey(hello.connection_id()));
    ASSERT_NE(attempt, nullptr);
  }

  InitialPacket packet(4242, 0, hello.packet_number());
  if ((c.flags & InitialPacket::kSyn) != 0) packet.set_syn();
  if ((c.flags & InitialPacket::kAck) != 0) packet.set_ack();
  if ((c.flags & InitialPacket::kRst) != 0) packet.set_rst();
  packet.set_connection_id(hello.connection_id());
  const std::vector<uint8_t> bytes = Bytes(packet);
  Peer(9)->SendBuffer(NetworkAddress(1), memory::MemSliceSpan(bytes.data(), bytes.size()));
  link_.Pump();
  EXPECT_TRUE(client_connections_.errors.empty());
  if (many != nullptr) {
    EXPECT_EQ(many->FindBuilder(ConnectionKey(hello.connection_id())), attempt);
  } else {
    EXPECT_EQ(client_->builder(), attempt);
  }
  Run(Ms(3000));
  for (const FakeLink::Datagram& datagram : link_.sent()) EXPECT_FALSE(datagram.to == NetworkAddress(9));
  ASSERT_EQ(client_connections_.connections.size(), 1u);
  EXPECT_EQ(client_connections_.connections[0]->remote(), NetworkAddress(kServer));
  EXPECT_EQ(server_connections_.connections.size(), 1u);
  EXPECT_TRUE(client_connections_.errors.empty());
  EXPECT_TRUE(server_connections_.errors.empty());
  client_connections_.connections.clear();
  many.reset();
  client_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Senders, DatagramDuringOutgoingHandshakeTest,
    testing::Values(
        OutgoingAttemptDatagramCase{"ManyAckFromAnotherHost", InitialPacket::kAck, true},
        OutgoingAttemptDatagramCase{"ManyResetFromAnotherHost", InitialPacket::kRst | InitialPacket::kAck, true},
        OutgoingAttemptDatagramCase{"ManySynFromAnotherHost", InitialPacket::kSyn, true},
        OutgoingAttemptDatagramCase{"ManyServerHelloFromAnotherHost", InitialPacket::kSyn | InitialPacket::kAck,
                                    true},
        OutgoingAttemptDatagramCase{"SingleAckFromAnotherHost", InitialPacket::kAck, false},
        OutgoingAttemptDatagramCase{"SingleResetFromAnotherHost", InitialPacket::kRst | InitialPacket::kAck, false}),
    [](const testing::TestParamInfo<OutgoingAttemptDatagramCase>& info) { return std::string(info.param.name); });

// A datagram naming an established connection's id but not accepted by it (nobody can open it: it
// comes from another host, or carries the peer's address with bytes the peer never sealed) leaves
// the connection's routing as the peer's own datagrams set it: the peer's datagrams that carry no
// id still find the connection by the peer's address.
class UnacceptedDatagramRoutingTest : public ConnectionAcceptorImplTest,
                                      public testing::WithParamInterface<uint64_t> {};

TEST_P(UnacceptedDatagramRoutingTest, LeavesTheRoutingThePeerSet) {
  KvtConfig config = EncryptedConfig();
  config.enable_header_overhead_optimization = true;
  ASSERT_TRUE(ConnectMultipathClient(config));
  Run(Ms(100));
  ASSERT_EQ(server_connections_.connections.size(), 1u);
  ASSERT_EQ(client_connections_.connections.size(), 1u);
  const Optional<uint64_t> id = client_->builder()->connection_id();
  ASSERT_TRUE(id.has_value());
  SingleConnectionBuilder* builder = server_->FindBuilder(ConnectionKey(*id));
  ASSERT_NE(builder, nullptr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client_connections_.connections[0]->SendStreamData(TestStreamFrame(4, 100)));
    Run(Ms(20));
  }
  Run(Ms(300));
  // The peer's routed datagrams made the connection findable by its address too (those sent before
  // the first that carries the id found nothing).
  ASSERT_EQ(builder->routing_type(), SingleConnectionBuilder::kByConnectionIdAndAddress);
  ASSERT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(1))), builder);
  const int delivered = server_connections_.sessions[0]->Count("stream 4 100");
  ASSERT_GT(delivered, 0);

  // Data packet with the id and the routing bit clear; the rest is not the peer's. It comes before
  // each of the peer's next datagrams.
  std::vector<uint8_t> bytes(20, 0xAB);
  const uint32_t header = DataPacket::kDataPacketBit | DataPacket::kConnectionIdBit;
  std::memcpy(bytes.data(), &header, 4);
  std::memcpy(bytes.data() + 4, &*id, 8);
  FakeNetwork* sender = GetParam() == 1 ? client_network_.get() : Peer(GetParam());
  const uint32_t drops = server_->error_count(ErrorEventType::kDropDataPacket);
  for (int i = 0; i < 10; ++i) {
    Send(sender, bytes);
    EXPECT_EQ(builder->routing_type(), SingleConnectionBuilder::kByConnectionIdAndAddress);
    EXPECT_EQ(server_->FindBuilder(ConnectionKey(NetworkAddress(1))), builder);
    ASSERT_TRUE(client_connections_.connections[0]->SendStreamData(TestStreamFrame(4, 100)));
    Run(Ms(20));
  }
  Run(Ms(300));
  EXPECT_EQ(server_connections_.sessions[0]->Count("stream 4 100"), delivered + 10);
  EXPECT_EQ(server_->error_count(ErrorEventType::kDropDataPacket), drops);
  client_.reset();
}

INSTANTIATE_TEST_SUITE_P(Senders, UnacceptedDatagramRoutingTest, testing::Values(uint64_t{9}, uint64_t{1}),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 1 ? std::string("FromThePeersAddress")
                                                  : std::string("FromAnotherHost");
                         });

TEST_F(ConnectionAcceptorImplTest, ARateLimitRefusesHellosBeyondItsCount) {
  KvtConfig config;
  config.builder_config.emplace();
  config.builder_config->rate_limit = KvtConfig::BuilderConfig::RateLimit{2, Ms(1000)};
  config.builder_config->enable_silent_refusal = false;
  MakeServer(config);
  for (uint64_t address = 10; address < 13; ++address) Send(Peer(address), Bytes(Hello(100)));
  EXPECT_EQ(server_->builder_entries(), 2u);
  ASSERT_EQ(RepliesTo(12).size(), 1u);
  EXPECT_EQ(RepliesTo(12)[0].flags(), InitialPacket::kRst | InitialPacket::kAck);
  loop_.AdvanceBy(Ms(1001));
  Send(Peer(13), Bytes(Hello(100)));
  EXPECT_EQ(server_->builder_entries(), 3u);
}

TEST_F(ConnectionAcceptorImplTest, OutgoingConnectionsToOneAddressFollowTheDuplicateSwitch) {
  MakeServer();
  SessionBuilderInterface::ConnectParams params;
  EXPECT_TRUE(server_->Connect(NetworkAddress(9), params));
  SingleConnectionBuilder* first = server_->FindBuilder(ConnectionKey(NetworkAddress(9)));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(server_->Connect(NetworkAddress(9), params));
  EXPECT_EQ(server_->builder_entries(), 1u);
  EXPECT_NE(server_->FindBuilder(ConnectionKey(NetworkAddress(9))), first);
  params.allow_duplicate_connection = false;
  EXPECT_FALSE(server_->Connect(NetworkAddress(9), params));
  EXPECT_EQ(server_->builder_entries(), 1u);
}

TEST_F(ConnectionAcceptorImplTest, TheStatisticsLineGivesEachErrorWithItsShareOfTheDatagrams) {
  KvtConfig config;
  config.builder_config.emplace();
  config.builder_config->enable_debug_stats = true;
  MakeServer(config);
  LogCapture log;
  FakeNetwork* peer = Peer(7);
  for (int i = 0; i < 93; ++i) Send(peer, {1, 2, 3, 4});
  for (int i = 0; i < 7; ++i) Send(peer, {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  loop_.AdvanceBy(Ms(10000));
  EXPECT_TRUE(Logged(log, " error stats: kFailToParseNetworkPacket: 93(93%), kDropDataPacket: 7(7%)"));
  // The connection figures follow the error entries directly.
  EXPECT_TRUE(Logged(log, "kDropDataPacket: 7(7%)established conns: 0, dangling conns: 0, total rx pkts: 100, "
                          "total rx pps: 10, totol rx bw: 0 kbps"));
  EXPECT_EQ(server_->error_count(ErrorEventType::kDropDataPacket), 0u);
}

TEST_F(ConnectionAcceptorImplTest, AClientConnectsExchangesDataAndTheClosedBuilderLeavesTheMap) {
  KvtConfig config;
  config.crypto_config.emplace();
  MakeServer(config);
  auto client_platform = std::make_shared<FakePlatform>(&loop_, 42);
  auto client_network = std::make_shared<FakeNetwork>(&link_, NetworkAddress(1));
  KeptConnections client_connections;
  client_ = std::make_unique<SingleConnectionAcceptor>(client_platform, client_network, &config, nullptr, nullptr,
                                                       nullptr, nullptr, &client_connections);
  ASSERT_TRUE(client_->Connect(NetworkAddress(kServer), {}));
  Run(Ms(50));
  ASSERT_EQ(server_connections_.connections.size(), 1u);
  ASSERT_EQ(client_connections.connections.size(), 1u);
  EXPECT_EQ(server_->dangling_count(), 0u);
  EXPECT_EQ(server_->builder_entries(), 1u);
  ASSERT_TRUE(client_connections.connections[0]->SendStreamData(TestStreamFrame(4, 250)));
  Run(Ms(100));
  EXPECT_EQ(server_connections_.sessions[0]->Count("stream 4 250"), 1);
  server_connections_.connections[0]->CloseConnection(ErrorCode::kSessionClosed, "bye");
  Run(Ms(200));
  EXPECT_EQ(client_connections.sessions[0]->Count("closed peer 5 bye"), 1);
  EXPECT_EQ(server_->builder_entries(), 0u);
  client_.reset();
}

}  // namespace
}  // namespace quaro::kvt::test
