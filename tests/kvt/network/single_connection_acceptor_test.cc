/*
 * Connects two SingleConnectionAcceptor endpoints, a client at address 1 and a server at address
 * 2, over a simulated link with a virtual clock, and checks which datagrams may start, end or
 * restart a connection. Connect on one side starts a handshake, Run moves datagrams and timers,
 * and the accepted connections and errors collect in each side's recording builder. Further tests
 * put forged packets on the link, from the peer's address or from a third one, and then check that
 * the real connection still works. The last two tests do without acceptors and feed tables of
 * headers and handshake packets straight to a SingleConnectionBuilder and its processor for the
 * time after the handshake.
 */
#include "kvt/network/single_connection_acceptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt/handshake/handshake_tags.h"
#include "kvt/network/single_connection_builder.h"
#include "kvt/protocol/data_packet.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/handshake/fake_network.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/connection_test_endpoint.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {

// Lets a test start a builder in any routing state without a handshake. It stands outside the
// unnamed namespace because a friend declaration in a header has to be able to name it.
class SingleConnectionBuilderPeer {
 public:
  static void set_routing_type(SingleConnectionBuilder* builder, SingleConnectionBuilder::RoutingType type) {
    builder->routing_type_ = type;
  }
};

namespace {

using time::Time;
using Delta = time::Time::Delta;

// The session builder's side: keeps every accepted connection with a recording session on it.
class RecordingSessionBuilder : public ConnectionBuilderEvent {
 public:
  void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter> connection,
                            const std::vector<uint8_t>& early_data) override {
    auto session = std::make_unique<RecordingSession>();
    // The connection gets a plain pointer to the session. Moving the unique_ptr into the list
    // below leaves the session itself where it is, so the pointer stays good.
    connection->RegisterVisitor(session.get());
    early_data_.push_back(early_data);
    // The three lists grow together: index i of sessions, connections and early_data_ is the same
    // accepted connection.
    sessions.push_back(std::move(session));
    connections.push_back(std::move(connection));
  }
  void OnHandshakeError(const NetworkAddress&, ErrorEventType event, uint64_t context) override {
    // An error and its context are added as a pair, so both lists share their indices.
    errors.push_back(event);
    contexts.push_back(context);
  }

  // Drops the connections while the sessions they use as visitors, and the lists that events are
  // written to, still exist.
  ~RecordingSessionBuilder() override { connections.clear(); }

  std::vector<std::unique_ptr<RecordingSession>> sessions;
  std::vector<std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter>> connections;
  std::vector<std::vector<uint8_t>> early_data_;
  std::vector<ErrorEventType> errors;
  std::vector<uint64_t> contexts;
};

// One side: a platform and a network on the shared link, and a single connection acceptor.
struct Side {
  // The members are initialized in the order of their declaration. The acceptor comes last because
  // it takes the platform, the network and the address of the builder.
  Side(VirtualEventLoop* loop, FakeLink* link, uint64_t address, uint32_t seed, const KvtConfig& config)
      : platform(std::make_shared<FakePlatform>(loop, seed)),
        network(std::make_shared<FakeNetwork>(link, NetworkAddress(address))),
        acceptor(std::make_unique<SingleConnectionAcceptor>(platform, network, &config, nullptr, nullptr, nullptr,
                                                            nullptr, &builder)) {}
  ~Side() {
    // The acceptor goes first, so that it can no longer report to the builder. The connections
    // follow while the platform and network are still there.
    acceptor.reset();
    builder.connections.clear();
  }

  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<FakeNetwork> network;
  RecordingSessionBuilder builder;
  std::unique_ptr<SingleConnectionAcceptor> acceptor;
};

class SingleConnectionAcceptorTest : public testing::Test {
 protected:
  // Both sides share one configuration. A test that needs the sides to differ builds them itself.
  void Make(const KvtConfig& config = KvtConfig()) {
    client_ = std::make_unique<Side>(&loop_, &link_, 1, 31, config);
    server_ = std::make_unique<Side>(&loop_, &link_, 2, 32, config);
  }
  // Runs the link and the clock for |duration| in 5 ms steps.
  void Run(Delta duration) {
    const Time end = loop_.Now() + duration;
    while (loop_.Now() < end) {
      link_.Pump();
      loop_.AdvanceBy(Ms(5));
    }
    // The last step of the clock may have made a timer send something, and this delivers it.
    // Run(Ms(50)) makes ten steps of the clock and eleven passes over the link.
    link_.Pump();
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    // The bytes go out through the client's network, past its acceptor, so the server sees them
    // come from the client's address although no attempt exists there.
    client_->network->SendBuffer(server_->network->address(), memory::MemSliceSpan(bytes.data(), bytes.size()));
  }
  // The handshake packets the server sent, parsed.
  std::vector<InitialPacket> ServerHandshakePackets() const {
    std::vector<InitialPacket> packets;
    for (const FakeLink::Datagram& datagram : link_.sent()) {
      // Bit 0 of the first byte marks a data packet, so what passes is non-empty, comes from the
      // server and is not data.
      if (!(datagram.from == server_->network->address()) || datagram.bytes.empty() || (datagram.bytes[0] & 1) != 0) {
        continue;
      }
      const auto size = static_cast<uint32_t>(datagram.bytes.size());
      InitialPacket packet;
      // Datagrams that do not parse as handshake packets are skipped silently, so a count from
      // here covers the readable ones only.
      if (packet.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(datagram.bytes.data(), size), size))) {
        packets.push_back(packet);
      }
    }
    return packets;
  }

  VirtualEventLoop loop_;
  FakeLink link_;
  std::unique_ptr<Side> client_;
  std::unique_ptr<Side> server_;
};

// The parameter chooses between the plain configuration (false) and the encrypted one (true); the
// same expectations hold for both.
class HandshakeKindTest : public SingleConnectionAcceptorTest, public testing::WithParamInterface<bool> {};

TEST_P(HandshakeKindTest, AConnectedPairCarriesStreamFramesAndClosesThroughItsBuilders) {
  Make(GetParam() ? EncryptedConfig() : KvtConfig());
  SessionBuilderInterface::ConnectParams params;
  // The two bytes travel with the handshake, and the server receives them together with the
  // accepted connection.
  params.early_data = {7, 8};
  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), params));
  // Fifty milliseconds are enough for the handshake to finish on both sides, since the link
  // delivers within a step.
  Run(Ms(50));
  ASSERT_EQ(client_->builder.connections.size(), 1u);
  ASSERT_EQ(server_->builder.connections.size(), 1u);
  EXPECT_EQ(server_->builder.early_data_[0], (std::vector<uint8_t>{7, 8}));
  ConnectionInterface* client = client_->builder.connections[0].get();
  ConnectionInterface* server = server_->builder.connections[0].get();
  EXPECT_EQ(client->perspective(), Perspective::kClient);
  EXPECT_TRUE(client->IsHandshakeComplete());
  EXPECT_EQ(client_->acceptor->builder()->handshake_type(), HandshakeType::kOneRtt);
  // Traffic runs both ways on different streams, 4 from the client and 5 from the server, so the
  // events cannot be confused.
  ASSERT_TRUE(client->SendStreamData(TestStreamFrame(4, 400)));
  ASSERT_TRUE(server->SendStreamData(TestStreamFrame(5, 300)));
  Run(Ms(100));
  const std::vector<std::string>& server_events = server_->builder.sessions[0]->events;
  const std::vector<std::string>& client_events = client_->builder.sessions[0]->events;
  EXPECT_NE(std::find(server_events.begin(), server_events.end(), "stream 4 400"), server_events.end());
  EXPECT_NE(std::find(client_events.begin(), client_events.end(), "stream 5 300"), client_events.end());
  // The client also has to hear that its frame on stream 4 was acknowledged, which shows that ACKs
  // flow back.
  EXPECT_NE(std::find(client_events.begin(), client_events.end(), "acked 4 x1"), client_events.end());

  // The client closes: the server's connection waits in time wait, its builder stays until the
  // connection is over, and the next datagram makes a new builder.
  client->CloseConnection(ErrorCode::kSessionClosed, "done");
  Run(Ms(100));
  EXPECT_EQ(server_->builder.sessions[0]->Count("closed peer 5 done"), 1);
  EXPECT_NE(server_->acceptor->builder(), nullptr);
  // This outlasts the time wait. After it, both acceptors have let go of their builders and are
  // idle again.
  Run(Ms(2100));
  EXPECT_EQ(server_->acceptor->builder(), nullptr);
  EXPECT_EQ(client_->acceptor->builder(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Crypto, HandshakeKindTest, testing::Bool());

TEST_F(SingleConnectionAcceptorTest, ShortDatagramsAreDroppedAndStrayDataIsReset) {
  Make();
  LogCapture log;
  // Seven bytes are too few for the acceptor. The datagram is dropped with a log line that gives
  // its size, and no reply goes out.
  SendRaw({1, 2, 3, 4, 5, 6, 7});
  link_.Pump();
  EXPECT_TRUE(Logged(log, "buffer size not enough: 7"));
  EXPECT_TRUE(ServerHandshakePackets().empty());
  // A data packet (bit 0) without an attempt or connection is answered with a reset, unless bit 3 is set.
  SendRaw({0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  link_.Pump();
  EXPECT_TRUE(ServerHandshakePackets().empty());
  // The same datagram without bit 3, and now a reset comes back.
  SendRaw({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  link_.Pump();
  const std::vector<InitialPacket> resets = ServerHandshakePackets();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].flags(), InitialPacket::kRst);
  // Answering a stray datagram must not leave an attempt behind.
  EXPECT_EQ(server_->acceptor->builder(), nullptr);
}

TEST_F(SingleConnectionAcceptorTest, ANewClientHelloOnAnEstablishedConnectionStartsOver) {
  Make();
  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), {}));
  Run(Ms(50));
  ASSERT_EQ(server_->builder.connections.size(), 1u);
  // Kept for comparison only. The builder may be gone after the second Connect, so the pointer
  // must not be followed.
  const SingleConnectionBuilder* first = server_->acceptor->builder();
  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), {}));
  Run(Ms(50));
  // The records keep the old connection next to the new one, hence two on each side.
  EXPECT_EQ(server_->builder.connections.size(), 2u);
  EXPECT_EQ(client_->builder.connections.size(), 2u);
  EXPECT_NE(server_->acceptor->builder(), first);
  // A restart by the client is not a failed handshake, so the server reports no error for it.
  EXPECT_TRUE(server_->builder.errors.empty());
}

TEST_F(SingleConnectionAcceptorTest, AnUnansweredAttemptReportsItsHandshakeErrorWithItsContext) {
  Make();
  // The filter rejects each datagram, so the hello gets no answer and the attempt can end only by
  // its timeout.
  link_.set_filter([](FakeLink::Datagram*) { return false; });
  SessionBuilderInterface::ConnectParams params;
  params.context = 99;
  // The timeout is half of the 1000 ms that run below, which leaves room for the error to be
  // reported and for a second, wrong report to show.
  params.handshake_timeout = Ms(500);
  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), params));
  Run(Ms(1000));
  ASSERT_EQ(client_->builder.errors.size(), 1u);
  EXPECT_EQ(client_->builder.errors[0], ErrorEventType::kHandshakeTimedOut);
  EXPECT_EQ(client_->builder.contexts[0], 99u);
  // A failed attempt gives up its builder, so the acceptor can be used for the next one.
  EXPECT_EQ(client_->acceptor->builder(), nullptr);
}

// A handshake datagram that would end or restart an established connection is taken from its peer
// only: another host's reset, stray packet or syn leaves the connection and gets no answer. So does
// another host's copy of the peer's last hello asking for the reply again; the peer's own gets it.
// The peer's address alone proves nothing: a reset or stray packet that does not acknowledge the
// client's last handshake packet leaves the connection too.
struct ForeignDatagramCase {
  const char* name;
  uint16_t flags;
  // Address 2 is the server, the real peer of the connection. Any other value stands for another
  // host.
  uint64_t from;
  bool ends;
  // When set, the datagram is a copy of the server's last hello that asks for the reply again, and
  // the flags field plays no part.
  bool repeats_hello;
  // How many datagrams the client may send back to the sender; checked only where the connection
  // survives.
  int answers;
  bool acks_client = false;  // acknowledges the client's last handshake packet
};

class ForeignHandshakeDatagramTest : public SingleConnectionAcceptorTest,
                                     public testing::WithParamInterface<ForeignDatagramCase> {};

TEST_P(ForeignHandshakeDatagramTest, OnlyThePeerEndsAnEstablishedConnection) {
  const ForeignDatagramCase& c = GetParam();
  Make(EncryptedConfig());
  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), {}));
  Run(Ms(50));
  ASSERT_EQ(client_->builder.connections.size(), 1u);
  ASSERT_TRUE(client_->builder.connections[0]->IsHandshakeComplete());
  const SingleConnectionBuilder* established = client_->acceptor->builder();
  // For address 2 the server's own network sends the forged packet. Another address gets a network
  // of its own on the link.
  auto sender = c.from == 2 ? server_->network : std::make_shared<FakeNetwork>(&link_, NetworkAddress(c.from));
  // An arbitrary number that does not acknowledge the client's packet. It stays in force unless
  // the case asks for the right one.
  uint32_t acked = 777;
  if (c.acks_client) {
    // The client's response carries its hello's number, which the server acknowledges.
    const FakeLink::Datagram& hello = link_.sent().front();
    ASSERT_TRUE(hello.from == client_->network->address());
    std::memcpy(&acked, hello.bytes.data(), 4);
    // The first four bytes hold the flags in the low byte and the 24-bit packet number above it.
    // Shifting by 8 leaves the number: 0x12345600 becomes 0x123456.
    acked >>= 8;
  }
  InitialPacket forged(12345, 0, acked);
  if ((c.flags & InitialPacket::kSyn) != 0) forged.set_syn();
  if ((c.flags & InitialPacket::kAck) != 0) forged.set_ack();
  if ((c.flags & InitialPacket::kRst) != 0) forged.set_rst();
  if (c.repeats_hello) {
    const std::vector<InitialPacket> hellos = ServerHandshakePackets();
    ASSERT_FALSE(hellos.empty());
    forged = hellos.back();
    // With this tag the hello asks for the client's last reply again. Without it the packet would
    // be a plain late copy.
    forged.set_tag(kREXF, std::string_view());
  }
  memory::MemSlice bytes;
  ASSERT_TRUE(forged.SerializeTo(&bytes));
  // Remembers where the link's record stands, so the handshake's own datagrams are not counted as
  // answers.
  const size_t before = link_.sent().size();
  sender->SendBuffer(client_->network->address(), memory::MemSliceSpan(bytes));
  Run(Ms(20));
  int answers = 0;
  for (size_t i = before; i < link_.sent().size(); ++i) {
    // Both ends are compared, so that other traffic on the link is not mistaken for the client's
    // answer.
    if (link_.sent()[i].to == NetworkAddress(c.from) && link_.sent()[i].from == client_->network->address()) ++answers;
  }
  if (c.ends) {
    EXPECT_EQ(client_->acceptor->builder(), nullptr);
    // Once the connection has ended there is no session traffic left to check.
    return;
  }
  EXPECT_EQ(client_->acceptor->builder(), established);
  EXPECT_EQ(answers, c.answers);
  for (const std::string& event : client_->builder.sessions[0]->events) {
    // With position 0, rfind can match at the start of the string only, so npos means that the
    // event does not begin with "closed".
    EXPECT_EQ(event.rfind("closed", 0), std::string::npos) << event;
  }
  // A surviving builder is not enough: the connection must still carry data after the forged
  // packet, and the server must get it once.
  ASSERT_TRUE(client_->builder.connections[0]->SendStreamData(TestStreamFrame(4, 100)));
  Run(Ms(100));
  EXPECT_EQ(server_->builder.sessions[0]->Count("stream 4 100"), 1);
}

// Two cases are worth comparing: the peer's reset with the number 777 leaves the connection, while
// the same reset that acknowledges the client's hello number ends it. The flags and the sender are
// equal, so the acknowledged number decides.
INSTANTIATE_TEST_SUITE_P(
    Senders, ForeignHandshakeDatagramTest,
    testing::Values(ForeignDatagramCase{"ResetFromAnotherHost", InitialPacket::kRst, 3, false, false, 0},
                    ForeignDatagramCase{"AckFromAnotherHost", InitialPacket::kAck, 3, false, false, 0},
                    ForeignDatagramCase{"SynFromAnotherHost", InitialPacket::kSyn, 3, false, false, 0},
                    ForeignDatagramCase{"ResetFromThePeer", InitialPacket::kRst, 2, false, false, 0},
                    ForeignDatagramCase{"ResetWithAckFromThePeer", InitialPacket::kRst | InitialPacket::kAck, 2, false,
                                        false, 0},
                    ForeignDatagramCase{"AckFromThePeer", InitialPacket::kAck, 2, false, false, 0},
                    ForeignDatagramCase{"SynAckFromThePeer", InitialPacket::kSyn | InitialPacket::kAck, 2, false,
                                        false, 0},
                    ForeignDatagramCase{"ResetAnsweringTheClientFromThePeer", InitialPacket::kRst | InitialPacket::kAck,
                                        2, true, false, 0, true},
                    ForeignDatagramCase{"HelloRepeatFromAnotherHost", 0, 3, false, true, 0},
                    ForeignDatagramCase{"HelloRepeatFromThePeer", 0, 2, false, true, 1}),
    [](const testing::TestParamInfo<ForeignDatagramCase>& info) { return std::string(info.param.name); });

// While the server answers the client's hello, another host sends it a handshake or data datagram
// of its own: the attempt stays with the client, the other host gets no answer, and the client's
// connection is made with the client as its remote.
struct HandshakeDatagramCase {
  const char* name;
  uint16_t flags;
  // When true, a data packet is sent and the flags are not used.
  bool data;
};

class ForeignDatagramDuringHandshakeTest : public SingleConnectionAcceptorTest,
                                           public testing::WithParamInterface<HandshakeDatagramCase> {};

TEST_P(ForeignDatagramDuringHandshakeTest, TheAttemptStaysWithTheClientWhoseHelloStartedIt) {
  const HandshakeDatagramCase& c = GetParam();
  Make(EncryptedConfig());
  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), {}));
  // The client's hellos reach the server; the server's answers are lost.
  link_.Pump(3);
  // With the answers gone the client does not know that it was heard, and the server is left in
  // the middle of an attempt, which is the state to be disturbed.
  link_.DropQueued();
  const SingleConnectionBuilder* attempt = server_->acceptor->builder();
  ASSERT_NE(attempt, nullptr);
  std::vector<uint8_t> bytes;
  if (c.data) {
    // Number 7 sits above the low byte and the data bit inside it. These four bytes then overwrite
    // the start of the 24 filler bytes.
    const uint32_t header = (7u << 8) | DataPacket::kDataPacketBit;
    bytes.assign(24, 0x5A);
    std::memcpy(bytes.data(), &header, 4);
  } else {
    InitialPacket packet(4242, 0, 0);
    if ((c.flags & InitialPacket::kSyn) != 0) packet.set_syn();
    if ((c.flags & InitialPacket::kAck) != 0) packet.set_ack();
    if ((c.flags & InitialPacket::kRst) != 0) packet.set_rst();
    memory::MemSlice slice;
    ASSERT_TRUE(packet.SerializeTo(&slice));
    // The serialized packet is copied, because the slice ends with this block and the bytes are
    // sent after it.
    bytes.assign(slice.Data(), slice.Data() + slice.Length());
  }
  FakeNetwork stranger(&link_, NetworkAddress(9));
  stranger.SendBuffer(server_->network->address(), memory::MemSliceSpan(bytes.data(), bytes.size()));
  // Delivers one datagram, the stranger's, so the check that follows sees its effect alone.
  link_.Pump(1);
  EXPECT_EQ(server_->acceptor->builder(), attempt);
  // Three seconds give the client time to repeat its hello and both sides time to finish, now that
  // answers get through.
  Run(Ms(3000));
  for (const FakeLink::Datagram& datagram : link_.sent()) EXPECT_FALSE(datagram.to == NetworkAddress(9));
  ASSERT_EQ(server_->builder.connections.size(), 1u);
  // The stranger's datagram must not have moved the connection to address 9.
  EXPECT_EQ(server_->builder.connections[0]->remote(), client_->network->address());
  EXPECT_EQ(client_->builder.connections.size(), 1u);
  EXPECT_TRUE(server_->builder.errors.empty());
  EXPECT_TRUE(client_->builder.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ForeignDatagramDuringHandshakeTest,
    testing::Values(HandshakeDatagramCase{"SynFromAnotherHost", InitialPacket::kSyn, false},
                    HandshakeDatagramCase{"AckFromAnotherHost", InitialPacket::kAck, false},
                    HandshakeDatagramCase{"ResetFromAnotherHost", InitialPacket::kRst, false},
                    HandshakeDatagramCase{"DataFromAnotherHost", 0, true}),
    [](const testing::TestParamInfo<HandshakeDatagramCase>& info) { return std::string(info.param.name); });

// A reset ends an attempt but never starts one: an idle endpoint reports nothing for it, and a
// refused attempt is reported once although each copy of its hello is answered by a reset.
TEST_F(SingleConnectionAcceptorTest, AResetWithoutAnAttemptReportsNothing) {
  KvtConfig server_config = EncryptedConfig();
  // The server insists on encryption while the client below has the plain configuration, so the
  // server has to refuse the client's hello.
  server_config.crypto_config->enforce_crypto = true;
  client_ = std::make_unique<Side>(&loop_, &link_, 1, 31, KvtConfig());
  server_ = std::make_unique<Side>(&loop_, &link_, 2, 32, server_config);
  InitialPacket reset(0, 0, 0);
  reset.set_rst();
  memory::MemSlice slice;
  ASSERT_TRUE(reset.SerializeTo(&slice));
  // The server is idle at this point: no attempt exists that the reset could end, so no error may
  // be reported.
  SendRaw(std::vector<uint8_t>(slice.Data(), slice.Data() + slice.Length()));
  Run(Ms(20));
  EXPECT_TRUE(server_->builder.errors.empty());

  ASSERT_TRUE(client_->acceptor->Connect(server_->network->address(), {}));
  Run(Ms(2000));
  // At least two resets are needed for the next check to mean anything: the client was refused
  // repeatedly and still reports it once.
  ASSERT_GE(ServerHandshakePackets().size(), 2u);
  ASSERT_EQ(client_->builder.errors.size(), 1u);
  EXPECT_EQ(client_->builder.errors[0], ErrorEventType::kResetByPeer);
  EXPECT_TRUE(client_->builder.connections.empty());
}

// A server-side attempt with a connection id is routed by that id, whether the client's hello
// opened the connection at once (zero RTT) or not.
TEST_F(SingleConnectionAcceptorTest, AnAttemptWithAConnectionIdIsRoutedByItsIdAlsoAtZeroRtt) {
  for (const bool zero_rtt : {false, true}) {
    SCOPED_TRACE(zero_rtt ? "zero rtt" : "one rtt");
    // Each round gets a fresh server, so no builder or connection is carried over from the round
    // before.
    server_ = std::make_unique<Side>(&loop_, &link_, 2, 32, KvtConfig());
    // A bare network without an acceptor plays the client. Nothing on this side answers the
    // server, and the state is what the single hello produced.
    auto peer = std::make_shared<FakeNetwork>(&link_, NetworkAddress(3));
    InitialPacket hello(777, 0, 0);
    hello.set_syn();
    hello.set_connection_id(0x1234567890ULL);
    hello.set_tag(kMLTP, std::string_view());
    if (zero_rtt) hello.set_tag(k0RTT, std::string_view());
    memory::MemSlice bytes;
    ASSERT_TRUE(hello.SerializeTo(&bytes));
    peer->SendBuffer(server_->network->address(), memory::MemSliceSpan(bytes));
    link_.Pump();
    ASSERT_NE(server_->acceptor->builder(), nullptr);
    // With zero RTT the hello alone opens the connection; without it there is so far just an
    // attempt. The routing below must be by id in both.
    EXPECT_EQ(server_->builder.connections.size(), zero_rtt ? 1u : 0u);
    EXPECT_EQ(server_->acceptor->builder()->routing_type(), SingleConnectionBuilder::kByConnectionId);
    server_.reset();
    // Clears what is still under way, so that the next server at the same address does not receive
    // it.
    link_.DropQueued();
  }
}

// The routing bit of data packets moves a builder between its id and id-and-address routing.
class RoutingRecorder : public SingleConnectionBuilder::Delegate {
 public:
  void OnEstablishedError(SingleConnectionBuilder*, const NetworkAddress&, ErrorEventType) override {}
  void OnHandshakeError(DanglingConnectionInterface*, const NetworkAddress&, ErrorEventType) override {}
  void OnClientReconnect(SingleConnectionBuilder*, NetworkInterface*, NetworkAddress, NetworkAddress,
                         InitialPacket) override {}
  void OnConnectionAccepted(std::unique_ptr<ConnectionInterface, ConnectionInterfaceDeleter>,
                            const std::vector<uint8_t>&) override {}
  void OnConnectionClosed(SingleConnectionBuilder*) override {}
  void OnRoutingTypeChanged(SingleConnectionBuilder*, const SingleConnectionBuilder::RoutingType& old_type,
                            const SingleConnectionBuilder::RoutingType& new_type) override {
    // Both values are stored as plain integers, the old state first.
    changes.emplace_back(old_type, new_type);
  }
  std::vector<std::pair<int, int>> changes;
};

TEST(SingleConnectionBuilderRoutingTest, FollowsTheRoutingBitExceptWhenRoutedByAddress) {
  VirtualEventLoop loop;
  HandshakeHelper helper(std::make_shared<FakePlatform>(&loop, 3), nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
  struct Case {
    SingleConnectionBuilder::RoutingType start;
    uint32_t header;
    int expected;
    bool reported;
  };
  using R = SingleConnectionBuilder::RoutingType;
  // 0x13 and 0x03 differ in one bit, 0x10, the routing bit. Set, it leads to state 1, by id and
  // address; clear, to state 0, by id. So 0x13 moves a builder from 0 to 1, while one already in 1
  // stays and reports nothing. State 2, by address, ignores the bit.
  const Case cases[] = {{R::kByConnectionId, 0x13, 1, true},           {R::kByConnectionId, 0x03, 0, false},
                        {R::kByConnectionIdAndAddress, 0x03, 0, true}, {R::kByConnectionIdAndAddress, 0x13, 1, false},
                        {R::kByAddress, 0x13, 2, false}};
  for (const Case& c : cases) {
    RoutingRecorder recorder;
    scoped_refptr<SingleConnectionBuilder> builder(new SingleConnectionBuilder(&helper, &recorder));
    SingleConnectionBuilderPeer::set_routing_type(builder.get(), c.start);
    builder->UpdateRoutingTypeOnPacketReceived(c.header);
    EXPECT_EQ(builder->routing_type(), c.expected);
    // A change is reported once, and a header that confirms the current state is not reported at
    // all, so the delegate need not filter.
    EXPECT_EQ(recorder.changes.size(), c.reported ? 1u : 0u);
  }
}

// The handshake packets that reach an established connection, as its builder answers them.
class EstablishedRecorder : public RoutingRecorder {
 public:
  // Replaces the inherited empty handler, so that the end of an established connection becomes
  // visible.
  void OnEstablishedError(SingleConnectionBuilder*, const NetworkAddress&, ErrorEventType event) override {
    errors.push_back(event);
  }
  void OnClientReconnect(SingleConnectionBuilder*, NetworkInterface*, NetworkAddress, NetworkAddress,
                         InitialPacket) override {
    ++reconnects;
  }
  std::vector<ErrorEventType> errors;
  int reconnects = 0;
};

// Only a packet that acknowledges the own last handshake packet (here the client's response, which
// carries its hello's number) ends the connection; others are dropped unanswered.
TEST(PostOneRttInitialPacketProcessorTest, AnswersRepeatsOfTheLastHelloAndEndsOnlyForAnAnswerToItsOwn) {
  VirtualEventLoop loop;
  FakeLink link;
  auto network = std::make_shared<FakeNetwork>(&link, NetworkAddress(1));
  const NetworkAddress peer(2);
  HandshakeHelper helper(std::make_shared<FakePlatform>(&loop, 3), network, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
  // A server hello in six pieces whose numbers wrap after piece 1: piece 3 completed the client.
  constexpr uint32_t kHello = 0x123456;
  constexpr uint32_t kBase = 0xFFFFFE;
  auto piece = [&](uint32_t index, bool rexf) {
    // The mask keeps the number within 24 bits. From 0xFFFFFE, pieces 0 and 1 get 0xFFFFFE and
    // 0xFFFFFF, piece 2 gets 0 and piece 3 gets 1.
    InitialPacket packet((kBase + index) & 0xFFFFFF, 0, kHello);
    packet.set_syn();
    packet.set_ack();
    // One value packs three parts: 1000 in the upper half, the same for each piece, then the
    // index, then the total of 6. Piece 3 ends in 0x0306.
    packet.set_tag(kPEID, (1000u << 16) | (index << 8) | 6u);
    if (rexf) packet.set_tag(kREXF, std::string_view());
    return packet;
  };
  // The client's last packet: it reuses the hello's number as its own and acknowledges piece 3,
  // whose number is 1.
  InitialPacket response(kHello, 0, (kBase + 3) & 0xFFFFFF);
  response.set_ack();
  // Takes the number of the completing piece, so it reads as a repeat. The syn after it has a
  // number not seen before and counts as a new start.
  InitialPacket same_syn(piece(3, false).packet_number(), 0, 0);
  same_syn.set_syn();
  InitialPacket new_syn(0x777777, 0, 0);
  new_syn.set_syn();
  InitialPacket other_ack(0x222222, 0, 0x333333);
  other_ack.set_ack();
  InitialPacket answering_ack(0x222222, 0, kHello);
  answering_ack.set_ack();
  InitialPacket reset(0, 0, kHello);
  reset.set_rst();
  reset.set_ack();
  InitialPacket other_reset(0, 0, 0x333333);
  other_reset.set_rst();
  other_reset.set_ack();
  InitialPacket bare_reset(0, 0, 0);
  bare_reset.set_rst();
  // Half the number space from the hello's number: neither before nor after it, nor the same.
  InitialPacket far_reset(0, 0, (kHello + 0x800000) & 0xFFFFFF);
  far_reset.set_rst();
  far_reset.set_ack();

  struct Case {
    const char* name;
    InitialPacket packet;
    // In the table, true goes with packets that leave the connection alone, answered or not. False
    // goes with those that end it or start it over.
    bool result;
    bool resends_response;  // the own last packet goes out again
    bool sends_reset;
    std::vector<ErrorEventType> errors;
    int reconnects;
  };
  // Piece 0 is the wrap case: 0xFFFFFE looks far larger than 1, yet it comes three places earlier,
  // and the request must be honoured. Piece 5 was never asked for again, so it is swallowed
  // without an answer.
  const Case cases[] = {
      {"asked-again piece across the wrap", piece(0, true), true, true, false, {}, 0},
      {"asked-again completing piece", piece(3, true), true, true, false, {}, 0},
      {"late piece after the wrap", piece(5, false), true, false, false, {}, 0},
      {"same syn again", same_syn, true, false, false, {}, 0},
      {"new syn", new_syn, false, false, false, {}, 1},
      {"unrelated ack", other_ack, true, false, false, {}, 0},
      {"stray ack answering the response", answering_ack, false, false, true, {ErrorEventType::kInvalidHandshake}, 0},
      {"reset", reset, false, false, false, {ErrorEventType::kResetByPeer}, 0},
      {"reset answering another packet", other_reset, true, false, false, {}, 0},
      {"bare reset", bare_reset, true, false, false, {}, 0},
      {"reset half the number space away", far_reset, true, false, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishedRecorder recorder;
    scoped_refptr<SingleConnectionBuilder> builder(new SingleConnectionBuilder(&helper, &recorder));
    // The processor is given the two ends of the finished handshake: the own last packet, to send
    // again on request, and the peer's piece that completed it, to recognize repeats.
    SingleConnectionBuilder::PostOneRttInitialPacketProcessor processor(response, piece(3, false), builder.get(),
                                                                       &recorder);
    // One link serves all the cases, so each looks only at what was sent from here on.
    const size_t before = link.sent().size();
    EXPECT_EQ(processor.ProcessInitialPacket(network.get(), network->address(), peer, c.packet), c.result);
    std::vector<InitialPacket> sent;
    for (size_t i = before; i < link.sent().size(); ++i) {
      const std::string& bytes = link.sent()[i].bytes;
      InitialPacket packet;
      const auto size = static_cast<uint32_t>(bytes.size());
      ASSERT_TRUE(packet.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size)));
      sent.push_back(packet);
    }
    // A case sends at most one datagram; a repeat of the response and a reset never occur
    // together.
    ASSERT_EQ(sent.size(), c.resends_response || c.sends_reset ? 1u : 0u);
    if (c.resends_response) {
      EXPECT_TRUE(sent[0] == response);
    }
    if (c.sends_reset) {
      const uint16_t reset_flags = InitialPacket::kRst | InitialPacket::kAck;
      // Masking checks that both bits are set without caring about other flags.
      EXPECT_EQ(sent[0].flags() & reset_flags, reset_flags);
      // The reset acknowledges the packet that provoked it, here 0x222222, so that the other side
      // can tie it to something it sent.
      EXPECT_EQ(sent[0].ack_packet_number(), c.packet.packet_number());
    }
    EXPECT_EQ(recorder.errors, c.errors);
    EXPECT_EQ(recorder.reconnects, c.reconnects);
    // Nothing from this case may still be queued on the link when the next one begins.
    link.DropQueued();
  }
}

}  // namespace
}  // namespace quaro::kvt::test
