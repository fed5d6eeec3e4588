#include "kvt/network/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/crypto_utils.h"
#include "kvt/crypto/pure_content_shared_key.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/connection_test_endpoint.h"
#include "tests/kvt/network/path_peer.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

bool Saw(const std::vector<std::string>& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

class ConnectionTest : public testing::Test {
 protected:
  void MakeConnections(bool multipath = false, const KvtConfig* config = nullptr) {
    client_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 0, multipath, config);
    server_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 1, multipath, config);
    // What the paths reported while being made (their largest stream frame) is not under test.
    client_->session.events.clear();
    server_->session.events.clear();
  }
  Connection* client() { return client_->connection(); }
  Connection* server() { return server_->connection(); }

  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_, 13};
  InMemoryLink link_{&loop_, 17};
  std::unique_ptr<ConnectionTestEndpoint> client_;
  std::unique_ptr<ConnectionTestEndpoint> server_;
};

TEST_F(ConnectionTest, TwoConnectionsExchangeStreamAndControlFramesAndHearOfTheirAcknowledgement) {
  MakeConnections();
  EXPECT_TRUE(client()->IsHandshakeComplete());
  EXPECT_FALSE(client()->IsMultipathEnabled());
  EXPECT_EQ(client()->remote(), InMemoryLink::Address(1));
  EXPECT_EQ(client()->Descriptor(), "[42|remote:" + InMemoryLink::Address(1).ToDebugString() + "] ");
  ASSERT_TRUE(client()->SendStreamData(TestStreamFrame(4, 300)));
  const StreamFrame first = TestStreamFrame(6, 100);
  const StreamFrame second = TestStreamFrame(6, 200);
  ASSERT_TRUE(client()->SendStreamDataGroup(std::list<const StreamFrame*>{&first, &second}));
  server()->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 0, 4, 65536));
  loop_.AdvanceBy(Ms(200));
  EXPECT_TRUE(Saw(server_->session.events, "stream 4 300"));
  EXPECT_TRUE(Saw(server_->session.events, "stream 6 100"));
  EXPECT_TRUE(Saw(server_->session.events, "stream 6 200"));
  EXPECT_TRUE(Saw(client_->session.events, "acked 4 x1"));
  EXPECT_TRUE(Saw(client_->session.events, "control 4 65536"));
  // A new visitor hears the largest stream frame at once.
  RecordingSession other;
  EXPECT_EQ(client()->RegisterVisitor(&other), &client_->session);
  ASSERT_EQ(other.events.size(), 1u);
  EXPECT_EQ(other.events[0], "max frame " + std::to_string(client()->GetStats().max_frame_size));
  client()->RegisterVisitor(&client_->session);
}

// Creation and destruction are logged like every other line of the connection: behind its
// printed form.
TEST_F(ConnectionTest, CreateAndDestroyLinesStartWithThePrintedForm) {
  LogCapture log;
  MakeConnections();
  const std::string form = client()->Descriptor();
  EXPECT_TRUE(Logged(log, "[KVT]" + form + "create connection ")) << form;
  client_.reset();
  EXPECT_TRUE(Logged(log, "[KVT]" + form + "destroy connection " + form)) << form;
}

TEST_F(ConnectionTest, NothingIsSentWhileFrameWritingIsDisabled) {
  MakeConnections();
  client()->DisableFrameWriting();
  EXPECT_FALSE(client()->SendStreamData(TestStreamFrame(4, 300)));
  const StreamFrame frame = TestStreamFrame(4, 10);
  EXPECT_FALSE(client()->SendStreamDataGroup(std::list<const StreamFrame*>{&frame}));
  EXPECT_EQ(link_.sent(0), 0u);
  client()->EnableFrameWriting();
  EXPECT_TRUE(client()->SendStreamData(TestStreamFrame(4, 300)));
}

TEST_F(ConnectionTest, AnAcknowledgedCloseEndsTheLastAckWaitAndThePeerWaitsInTimeWait) {
  MakeConnections();
  client()->CloseConnection(ErrorCode::kSessionClosed, "bye");
  EXPECT_EQ(client_->builder.events, (std::vector<std::string>{"last ack"}));
  EXPECT_TRUE(client()->IsDelayClosing());
  EXPECT_TRUE(client()->closed_locally());
  loop_.AdvanceBy(Ms(100));
  EXPECT_EQ(client_->builder.events, (std::vector<std::string>{"last ack", "closed"}));
  EXPECT_FALSE(client()->IsDelayClosing());
  EXPECT_TRUE(client_->session.events.empty());
  EXPECT_TRUE(Saw(server_->session.events, "closed peer 5 bye"));
  EXPECT_EQ(server_->builder.events, (std::vector<std::string>{"time wait"}));
  EXPECT_EQ(server()->close_code(), ErrorCode::kSessionClosed);
  loop_.AdvanceBy(Ms(2000));
  EXPECT_EQ(server_->builder.events, (std::vector<std::string>{"time wait", "closed"}));
  EXPECT_EQ(client_->builder.Count("closed"), 1);
}

// The peer's close detail is told to the session as sent, and reaches the log only escaped: no
// line the close writes carries a byte that could end it or steer a terminal.
TEST_F(ConnectionTest, APeersCloseDetailIsLoggedEscapedAndToldAsSent) {
  MakeConnections();
  LogCapture log;
  client()->CloseConnection(ErrorCode::kSessionClosed, "bye\n[KVT] forged\x1b[2J");
  loop_.AdvanceBy(Ms(100));
  EXPECT_TRUE(Saw(server_->session.events, "closed peer 5 bye\n[KVT] forged\x1b[2J"));
  EXPECT_TRUE(Logged(log, "on connection close received, reason: kSessionClosed, detail: bye\\x0a[KVT] forged\\x1b[2J"));
  for (const auto& [severity, line] : log.lines()) {
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
  }
}

TEST_F(ConnectionTest, AnUnacknowledgedCloseTimesOutAfterTwoSeconds) {
  MakeConnections();
  link_.direction(0).blocked = true;
  LogCapture log;
  client()->CloseConnection(ErrorCode::kSessionClosed, "bye");
  loop_.AdvanceBy(Ms(1999));
  EXPECT_EQ(client_->builder.Count("closed"), 0);
  loop_.AdvanceBy(Ms(1));
  EXPECT_TRUE(Logged(log, "last ack timeout"));
  EXPECT_EQ(client_->builder.Count("closed"), 1);
  EXPECT_EQ(client()->paths().find(0)->second->state(), Path::kClosing);
  // A second wait never starts over a running one, nor after the close.
  client()->CloseConnection(ErrorCode::kReset, "again");
  EXPECT_EQ(client_->builder.Count("last ack"), 1);
}

TEST_F(ConnectionTest, AClosedStreamIsReportedOnBothSides) {
  MakeConnections();
  client()->CloseStream(8, ErrorCode::kReset, "stop");
  loop_.AdvanceBy(Ms(200));
  EXPECT_TRUE(Saw(server_->session.events, "stream closed 8 peer 2 stop"));
  EXPECT_TRUE(Saw(client_->session.events, "stream closed 8 self 2 stop"));
  EXPECT_FALSE(client()->closed_locally());
}

TEST_F(ConnectionTest, TheSessionLettingGoClosesTheConnectionWithoutAReason) {
  MakeConnections();
  client_->ReleaseUpper();
  EXPECT_EQ(client_->builder.events, (std::vector<std::string>{"last ack"}));
  loop_.AdvanceBy(Ms(100));
  EXPECT_TRUE(Saw(server_->session.events, "closed peer 0"));
  EXPECT_EQ(client_->builder.Count("closed"), 1);
}

TEST_F(ConnectionTest, TheLowerSideLettingGoTellsTheSessionOnce) {
  MakeConnections();
  Connection* connection = server();
  connection->AddRef();
  connection->DestroyFromLower(ErrorCode::kTimedOut, "gone");
  EXPECT_EQ(server_->session.events, (std::vector<std::string>{"closed peer 1 gone"}));
  // The peer's close finds no session any more.
  client()->CloseConnection(ErrorCode::kSessionClosed, "bye");
  loop_.AdvanceBy(Ms(100));
  EXPECT_EQ(server_->session.events, (std::vector<std::string>{"closed peer 1 gone"}));
}

TEST_F(ConnectionTest, AHandshakeCompletionOfTheOtherPerspectiveIsRefused) {
  MakeConnections();
  Connection::InitialInfo info;
  info.perspective = Perspective::kServer;
  EXPECT_FALSE(client()->OnOneRttHandshakeFinished(info, link_.MakeWriter(0), nullptr));
  EXPECT_TRUE(client_->session.events.empty());
}

TEST_F(ConnectionTest, AConnectionMadeBeforeTheHandshakeCompletesItLater) {
  Connection::InitialInfo info;
  info.self_initial_packet_number = PacketNumber(1000);
  info.handshake_rtt = Delta::FromMicroseconds(-1);
  info.perspective = Perspective::kClient;
  RecordingSession session;
  RecordingBuilder builder;
  Connection* connection =
      Connection::Create(Unowned(&platform_), info, link_.MakeWriter(0), nullptr, &builder, &session, nullptr, nullptr);
  EXPECT_FALSE(connection->IsHandshakeComplete());
  info.peer_initial_packet_number = PacketNumber(400000);
  info.handshake_rtt = Ms(30);
  EXPECT_TRUE(connection->OnOneRttHandshakeFinished(info, link_.MakeWriter(0), nullptr));
  EXPECT_TRUE(connection->IsHandshakeComplete());
  EXPECT_EQ(session.events.back(), "handshake complete");
  connection->DestroyFromLower(ErrorCode::kReset, "");
}

TEST_F(ConnectionTest, PacketsSentBeforeTheHandshakeFinishesAreMarkedSoAndNotRetransmitted) {
  Connection::InitialInfo info;
  info.self_initial_packet_number = PacketNumber(1000);
  info.handshake_rtt = Delta::FromMicroseconds(-1);
  info.perspective = Perspective::kClient;
  RecordingSession session;
  RecordingBuilder builder;
  link_.set_recording(true);
  link_.direction(0).blocked = true;  // nothing reaches a peer, nothing is acknowledged
  Connection* connection =
      Connection::Create(Unowned(&platform_), info, link_.MakeWriter(0), nullptr, &builder, &session, nullptr, nullptr);
  auto header_of = [](const std::vector<uint8_t>& datagram) {
    uint32_t header = 0;
    std::memcpy(&header, datagram.data(), sizeof(header));
    return header;
  };
  ASSERT_TRUE(connection->SendStreamData(TestStreamFrame(4, 300)));
  ASSERT_FALSE(link_.recorded(0).empty());
  for (const auto& datagram : link_.recorded(0)) {
    EXPECT_NE(header_of(datagram) & DataPacket::kBeforeHandshakeBit, 0u);
  }
  const size_t first_size = link_.recorded(0).front().size();
  loop_.AdvanceBy(Ms(3000));
  // Keep-alives may go out; the unacknowledged stream frame is not sent again.
  for (size_t i = 1; i < link_.recorded(0).size(); ++i) EXPECT_LT(link_.recorded(0)[i].size(), first_size) << i;
  const size_t sent_before = link_.recorded(0).size();

  info.peer_initial_packet_number = PacketNumber(400000);
  info.handshake_rtt = Ms(30);
  ASSERT_TRUE(connection->OnOneRttHandshakeFinished(info, link_.MakeWriter(0), nullptr));
  ASSERT_TRUE(connection->SendStreamData(TestStreamFrame(4, 300)));
  ASSERT_GT(link_.recorded(0).size(), sent_before);
  EXPECT_EQ(header_of(link_.recorded(0).back()) & DataPacket::kBeforeHandshakeBit, 0u);
  connection->DestroyFromLower(ErrorCode::kReset, "");
}

// The keys a handshake derives for |perspective| under |cipher| (both sides from the same secret).
std::shared_ptr<CrypterPair> HandshakeKeys(Perspective perspective, KvtTag cipher = kAESG) {
  const PureContentSharedKey secret{{'s', 'h', 'a', 'r', 'e', 'd'}};
  auto keys = std::make_shared<CrypterPair>();
  EXPECT_TRUE(CryptoUtils::DeriveKeys(secret, cipher, std::string(32, 'c'), std::string(32, 's'), "", "", perspective,
                                      CryptoUtils::Diversification::Never(), keys.get(), nullptr));
  return keys;
}

// A client connected at zero RTT holds the keys but not yet the server's first packet number:
// what the server sends meanwhile is kept and delivered once the handshake completes.
TEST_F(ConnectionTest, AnEncryptedDatagramBeforeThePeersFirstNumberIsDeliveredAfterTheHandshake) {
  const std::shared_ptr<CrypterPair> client_keys = HandshakeKeys(Perspective::kClient);
  client_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 0, false, nullptr, client_keys,
                                                     /*knows_peer_first=*/false);
  server_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 1, false, nullptr,
                                                     HandshakeKeys(Perspective::kServer));
  Path* path = client()->paths().find(0)->second.get();
  ASSERT_TRUE(server()->SendStreamData(TestStreamFrame(4, 300)));
  for (int ms = 0; ms < 1000 && PathPeer::cached_datagrams(path) == 0; ++ms) loop_.AdvanceBy(Ms(1));
  ASSERT_EQ(PathPeer::cached_datagrams(path), 1u);
  // Only the kept datagram can bring the frame: the server's re-sends never arrive.
  link_.direction(1).blocked = true;
  EXPECT_FALSE(Saw(client_->session.events, "stream 4 300"));
  ASSERT_TRUE(client()->OnOneRttHandshakeFinished(ConnectionTestEndpoint::Info(0), link_.MakeWriter(0), client_keys));
  loop_.AdvanceBy(Ms(1));
  EXPECT_TRUE(Saw(client_->session.events, "stream 4 300"));
  EXPECT_EQ(PathPeer::cached_datagrams(path), 0u);
}

// The peer repeating its first packet (a validate request) is answered again, the repeat being
// encrypted like the first.
TEST_F(ConnectionTest, AnEncryptedRepeatOfThePeersFirstPacketHasItsValidateAnsweredAgain) {
  const std::shared_ptr<CrypterPair> server_keys = HandshakeKeys(Perspective::kServer);
  client_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 0, false, nullptr,
                                                     HandshakeKeys(Perspective::kClient));
  link_.set_recording(true);
  link_.direction(0).blocked = true;  // the answers are read from the record
  Path* path = client()->paths().find(0)->second.get();
  DataPacket first(PacketNumber(400000), 1400, server_keys.get());
  ASSERT_TRUE(first.AddFrame(PathEventFrame::ValidateRequest(path->path_id_or_default(), PacketNumber(400000))));
  memory::MemSliceSpan span;
  ASSERT_TRUE(first.SerializeTo(&span, 0));
  const std::vector<uint8_t> wire = span.ToRawBuffer();
  for (int copy = 0; copy < 2; ++copy) {
    const auto size = static_cast<uint32_t>(wire.size());
    client()->OnPacketReceived(InMemoryLink::Address(0), InMemoryLink::Address(1),
                               memory::MemSlice(memory::MemBuf::Create(wire.data(), size), size));
  }
  loop_.AdvanceBy(Ms(1));
  int answers = 0;
  for (const std::vector<uint8_t>& sent : link_.recorded(0)) {
    const auto size = static_cast<uint32_t>(sent.size());
    DataPacket packet(server_keys.get());
    ASSERT_TRUE(packet.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(sent.data(), size), size)));
    for (const PathEventFrame& frame : packet.path_event_frames()) {
      answers += frame.type() == PathEventFrame::kValidate && (frame.flags() & PathEventFrame::kAckFlag) != 0;
    }
  }
  EXPECT_EQ(answers, 2);
}

// How the connection's packets travel, and whether the cipher lets the number be trusted.
struct MigrationCase {
  const char* name;
  std::optional<KvtTag> cipher;  // none: plain
  bool number_authenticated;
};
constexpr MigrationCase kMigrationCases[] = {
    {"plain", std::nullopt, false},
    {"cbc", kTAES, false},
    {"gcm", kAESG, true},
};

// Connects client and server under |cipher| and has the client send three stream frames, kept
// from the server and returned in order, to be handed over as the test chooses.
class ConnectionMigrationTest : public ConnectionTest {
 protected:
  std::vector<std::vector<uint8_t>> ConnectAndRecordThree(const MigrationCase& c) {
    const auto keys = [&](Perspective perspective) {
      return c.cipher ? HandshakeKeys(perspective, *c.cipher) : nullptr;
    };
    client_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 0, false, nullptr, keys(Perspective::kClient));
    server_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 1, false, nullptr, keys(Perspective::kServer));
    link_.set_recording(true);
    link_.direction(0).blocked = true;
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t stream = 4; stream <= 8; stream += 2) {
      const size_t before = link_.recorded(0).size();
      EXPECT_TRUE(client()->SendStreamData(TestStreamFrame(stream, 300)));
      loop_.AdvanceBy(Ms(1));
      EXPECT_EQ(link_.recorded(0).size(), before + 1);
      if (link_.recorded(0).size() > before) sent.push_back(link_.recorded(0).back());
    }
    return sent;
  }
  bool Deliver(const std::vector<uint8_t>& bytes, const NetworkAddress& from) {
    const auto size = static_cast<uint32_t>(bytes.size());
    return server()->OnPacketReceived(InMemoryLink::Address(1), from,
                                      memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size));
  }
  void Disconnect() {
    link_.set_recording(false);
    link_.direction(0).blocked = false;
    client_.reset();
    server_.reset();
  }
};

// A peer whose NAT rebinds is followed to its new address by its next packet. Where the cipher
// authenticates the number, only the peer's newest packet moves the connection: a packet sent
// earlier that arrives late from the address it left does not swing it back, and a datagram that
// does not open moves nothing. Without that, any new packet moves it, the late one included.
TEST_F(ConnectionMigrationTest, OnlyThePeersNewestPacketMovesTheConnectionToAnotherAddress) {
  for (const MigrationCase& c : kMigrationCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> sent = ConnectAndRecordThree(c);
    ASSERT_EQ(sent.size(), 3u);
    const NetworkAddress old_address = InMemoryLink::Address(0);
    const NetworkAddress rebound = InMemoryLink::ExtraAddress(0, 1);
    ASSERT_EQ(server()->remote(), old_address);
    Deliver(sent[1], rebound);
    EXPECT_EQ(server()->remote(), rebound);
    Deliver(sent[0], old_address);  // sent before the rebinding, late
    EXPECT_EQ(server()->remote(), c.number_authenticated ? rebound : old_address);
    EXPECT_TRUE(Saw(server_->session.events, "stream 4 300"));
    if (c.number_authenticated) {
      std::vector<uint8_t> garbled = sent[2];
      garbled.back() ^= 0x01;
      EXPECT_FALSE(Deliver(garbled, InMemoryLink::ExtraAddress(0, 2)));
      EXPECT_EQ(server()->remote(), rebound);
    }
    Deliver(sent[2], old_address);  // the peer's newest again comes from the first address
    EXPECT_EQ(server()->remote(), old_address);
    EXPECT_TRUE(Saw(server_->session.events, "stream 8 300"));
    Disconnect();
  }
}

// Someone who saw one datagram sends it again from a third address with its number raised far
// ahead. Where the cipher checks nothing it is taken, and moves the connection, but the peer's
// own next packet, older by number, moves it back; under GCM the copy does not open.
TEST_F(ConnectionMigrationTest, ACopyNumberedAheadDoesNotKeepTheConnectionAwayFromThePeer) {
  for (const MigrationCase& c : kMigrationCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::vector<uint8_t>> sent = ConnectAndRecordThree(c);
    ASSERT_EQ(sent.size(), 3u);
    const NetworkAddress real = InMemoryLink::Address(0);
    const NetworkAddress forger = InMemoryLink::ExtraAddress(0, 2);
    EXPECT_TRUE(Deliver(sent[0], real));
    // The number lies in the header word's upper 24 bits; its top byte is kept so the copy still
    // reads as near the peer's.
    std::vector<uint8_t> forged = sent[1];
    uint32_t word = 0;
    std::memcpy(&word, forged.data(), sizeof(word));
    const uint32_t number = (word >> 8) + 50000;
    ASSERT_EQ(number >> 16, (word >> 8) >> 16);
    word = (word & 0xFF) | (number << 8);
    std::memcpy(forged.data(), &word, sizeof(word));
    EXPECT_EQ(Deliver(forged, forger), !c.number_authenticated);
    EXPECT_EQ(server()->remote(), c.number_authenticated ? real : forger);
    EXPECT_TRUE(Deliver(sent[1], real));
    EXPECT_EQ(server()->remote(), real);
    EXPECT_TRUE(Deliver(sent[2], real));
    EXPECT_EQ(server()->remote(), real);
    EXPECT_TRUE(Saw(server_->session.events, "stream 8 300"));
    Disconnect();
  }
}

// ---- Multipath ----

class MultipathConnectionTest : public ConnectionTest {
 protected:
  // Opens a second path from the client's extra address to the server's extra address.
  PathInterface* OpenSecondPath() {
    PathInterface* handle = client()->CreatePath(InMemoryLink::ExtraAddress(0, 1), InMemoryLink::ExtraAddress(1, 1));
    loop_.AdvanceBy(Ms(300));
    return handle;
  }
};

TEST_F(MultipathConnectionTest, APathOpenedByOneSideIsAnnouncedOnBoth) {
  MakeConnections(/*multipath=*/true);
  EXPECT_TRUE(client()->IsMultipathEnabled());
  loop_.AdvanceBy(Ms(1));
  // Path 0 is announced once the handshake is over.
  EXPECT_EQ(client_->session.events, (std::vector<std::string>{"path validated"}));
  client_->session.events.clear();
  server_->session.events.clear();
  PathInterface* handle = OpenSecondPath();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(client_->session.events, (std::vector<std::string>{"path validated"}));
  EXPECT_EQ(server_->session.events, (std::vector<std::string>{"path validated", "path created by remote"}));
  EXPECT_EQ(client_->session.validated.back(), handle);
  EXPECT_EQ(client()->paths().size(), 2u);
  EXPECT_EQ(server()->paths().size(), 2u);
  EXPECT_EQ(client_->builder.Count("path accepted"), 1);
  EXPECT_EQ(server_->builder.Count("path accepted"), 1);
  EXPECT_EQ(handle->remote(), InMemoryLink::ExtraAddress(1, 1));
  // Asking again for the same addresses gives the same handle.
  EXPECT_EQ(client()->CreatePath(InMemoryLink::ExtraAddress(0, 1), InMemoryLink::ExtraAddress(1, 1)), handle);
  EXPECT_EQ(client()->CreatePath(InMemoryLink::ExtraAddress(0, 1), InMemoryLink::ExtraAddress(1, 1)), handle);
  EXPECT_EQ(client()->GetAllRemoteAddresses().size(), 2u);
}

TEST_F(MultipathConnectionTest, ClosingOnePathKeepsTheConnectionAndClosingTheLastEndsIt) {
  MakeConnections(/*multipath=*/true);
  PathInterface* second = OpenSecondPath();
  ASSERT_EQ(client()->paths().size(), 2u);
  client_->session.events.clear();
  second->ClosePath(ErrorCode::kIllegalOperation, "enough");
  EXPECT_TRUE(Saw(client_->session.events, "path closed self 6 enough"));
  EXPECT_EQ(client()->paths().size(), 1u);
  EXPECT_FALSE(client()->closed_locally());
  // The closing path lingers in its time wait, then leaves; the peer heard the abandon.
  loop_.AdvanceBy(Ms(6000));
  EXPECT_TRUE(Saw(server_->session.events, "path closed peer 6 enough"));
  EXPECT_EQ(client_->builder.Count("path closed"), 1);
  EXPECT_TRUE(client()->closing_paths().empty());
  client()->paths().begin()->second->ClosePath(ErrorCode::kReset, "last");
  EXPECT_TRUE(Saw(client_->session.events, "closed self 2 last"));
  EXPECT_TRUE(client()->closed_locally());
}

TEST_F(MultipathConnectionTest, AFrameSentOnEveryPathIsAcknowledgedOnceUpward) {
  KvtConfig config;
  config.path_scheduling_strategy = PathSchedulingStrategy::kForceDuplicate;
  MakeConnections(/*multipath=*/true, &config);
  OpenSecondPath();
  ASSERT_EQ(client()->paths().size(), 2u);
  server_->session.events.clear();
  ASSERT_TRUE(client()->SendStreamData(TestStreamFrame(4, 500)));
  loop_.AdvanceBy(Ms(300));
  EXPECT_EQ(server_->session.Count("stream 4 500"), 2);
  EXPECT_EQ(client_->session.Count("acked 4 x1"), 1);
}

// Two encrypted multipath connections whose client path 0 starts at |client_first|, sending every
// frame on every path, with a second path opened.
struct CollidingPaths {
  explicit CollidingPaths(uint32_t client_first) {
    config.path_scheduling_strategy = PathSchedulingStrategy::kForceDuplicate;
    Connection::InitialInfo client_info = ConnectionTestEndpoint::Info(0);
    Connection::InitialInfo server_info = ConnectionTestEndpoint::Info(1);
    client_info.self_initial_packet_number = PacketNumber(client_first);
    server_info.peer_initial_packet_number = PacketNumber(client_first);
    client = std::make_unique<ConnectionTestEndpoint>(&platform, &link, 0, client_info, true, &config, client_keys);
    server = std::make_unique<ConnectionTestEndpoint>(&platform, &link, 1, server_info, true, &config,
                                                      HandshakeKeys(Perspective::kServer));
    client->connection()->CreatePath(InMemoryLink::ExtraAddress(0, 1), InMemoryLink::ExtraAddress(1, 1));
    loop.AdvanceBy(Ms(300));
  }
  // The first number the client's second path sent.
  PacketNumber SecondPathFirst() const {
    const auto& paths = client->connection()->paths();
    if (paths.size() != 2) return PacketNumber();
    return std::next(paths.begin())->second->outgoing_packet_stream().GetLeastValidPacketNumber();
  }

  VirtualEventLoop loop;
  FakePlatform platform{&loop, 13};
  InMemoryLink link{&loop, 17};
  KvtConfig config;
  std::shared_ptr<CrypterPair> client_keys = HandshakeKeys(Perspective::kClient);
  std::unique_ptr<ConnectionTestEndpoint> client;
  std::unique_ptr<ConnectionTestEndpoint> server;
};

// All paths of a connection seal with its one key, each numbering from its own start. A path
// that comes upon numbers another path has sealed passes over them (its peer takes the gap like
// missing packets) instead of sealing a number twice, and every frame still arrives.
TEST(MultipathNumberingTest, PathsWhoseNumbersRunIntoEachOtherStillDeliverEveryFrame) {
  // The second path's numbers come from the platform's random source: a first run shows where
  // they start, and the second puts path 0 four numbers above, so that the two paths collide.
  const PacketNumber second_first = CollidingPaths(1000).SecondPathFirst();
  ASSERT_TRUE(second_first.IsInitialized());
  CollidingPaths world(second_first.value() + 4);
  ASSERT_EQ(world.SecondPathFirst(), second_first);
  world.server->session.events.clear();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(world.client->connection()->SendStreamData(TestStreamFrame(4, 500)));
    world.loop.AdvanceBy(Ms(50));
  }
  world.loop.AdvanceBy(Ms(2000));
  EXPECT_EQ(world.server->session.Count("stream 4 500"), 40);
  EXPECT_EQ(world.client->connection()->paths().size(), 2u);
  for (const std::string& event : world.client->session.events) EXPECT_NE(event.rfind("path closed", 0), 0u) << event;
}

// A run of sealed numbers longer than a path may pass over leaves that path no numbers under the
// key: it closes as used up, and the connection goes on over its other path.
TEST(MultipathNumberingTest, APathFacingALongRunOfSealedNumbersClosesAsUsedUp) {
  CollidingPaths world(1000);
  ASSERT_EQ(world.client->connection()->paths().size(), 2u);
  Path* second = std::next(world.client->connection()->paths().begin())->second.get();
  const PacketNumber next = second->outgoing_packet_stream().last_sent_packet_number() + 1;
  // What another path would have sealed, one number past what may be passed over.
  char sealed[64];
  for (uint32_t i = 0; i <= SentPacketManager::kMaxPassedOverNumbers; ++i) {
    ASSERT_TRUE(world.client_keys->encrypter->EncryptPacket((next + i).value(), strings::StringPiece("h", 1),
                                                            strings::StringPiece("x", 1), sealed, nullptr,
                                                            sizeof(sealed)));
  }
  world.server->session.events.clear();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(world.client->connection()->SendStreamData(TestStreamFrame(4, 500)));
    world.loop.AdvanceBy(Ms(50));
  }
  world.loop.AdvanceBy(Ms(2000));
  EXPECT_EQ(world.client->session.Count("path closed self 8 packet numbers of the key used up"), 1)
      << testing::PrintToString(world.client->session.events);
  EXPECT_EQ(world.client->connection()->paths().size(), 1u);
  EXPECT_GE(world.server->session.Count("stream 4 500"), 20);
}

// Which sides lose the first datagram of a new path's validation.
struct LostValidationCase {
  bool client_first_lost;
  bool server_first_lost;
};

class LostValidationTest : public MultipathConnectionTest, public testing::WithParamInterface<LostValidationCase> {};

// The key seals each packet number once, so a repeated validation (or the answer to one) cannot
// go out under the number its lost first copy took: the new path still validates on a repeat and
// then carries data both ways.
TEST_P(LostValidationTest, AnEncryptedPathWhoseFirstValidationIsLostValidatesOnARepeat) {
  KvtConfig config;
  config.path_scheduling_strategy = PathSchedulingStrategy::kForceDuplicate;
  client_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 0, true, &config,
                                                     HandshakeKeys(Perspective::kClient));
  server_ = std::make_unique<ConnectionTestEndpoint>(&platform_, &link_, 1, true, &config,
                                                     HandshakeKeys(Perspective::kServer));
  loop_.AdvanceBy(Ms(1));
  const bool lose[2] = {GetParam().client_first_lost, GetParam().server_first_lost};
  bool blocked[2] = {false, false};
  uint64_t dropped_before[2] = {};
  for (int side = 0; side < 2; ++side) {
    dropped_before[side] = link_.dropped(side);
    blocked[side] = lose[side];
    link_.set_blocked_address(InMemoryLink::ExtraAddress(side, 1), blocked[side]);
  }
  PathInterface* handle = client()->CreatePath(InMemoryLink::ExtraAddress(0, 1), InMemoryLink::ExtraAddress(1, 1));
  ASSERT_NE(handle, nullptr);
  // Each side's new address is let through once it has lost its first datagram.
  for (int ms = 0; ms < 1000; ++ms) {
    for (int side = 0; side < 2; ++side) {
      if (blocked[side] && link_.dropped(side) > dropped_before[side]) {
        blocked[side] = false;
        link_.set_blocked_address(InMemoryLink::ExtraAddress(side, 1), false);
      }
    }
    loop_.AdvanceBy(Ms(1));
  }
  for (int side = 0; side < 2; ++side) {
    EXPECT_FALSE(blocked[side]) << "side " << side << " lost nothing";
    if (!lose[side]) {
      EXPECT_EQ(link_.dropped(side), dropped_before[side]) << side;
    }
  }
  ASSERT_EQ(client()->paths().size(), 2u) << testing::PrintToString(client_->session.events);
  ASSERT_EQ(server()->paths().size(), 2u) << testing::PrintToString(server_->session.events);
  EXPECT_EQ(client_->builder.Count("path accepted"), 1);
  EXPECT_EQ(server_->builder.Count("path accepted"), 1);
  client_->session.events.clear();
  server_->session.events.clear();
  ASSERT_TRUE(client()->SendStreamData(TestStreamFrame(4, 500)));
  ASSERT_TRUE(server()->SendStreamData(TestStreamFrame(6, 300)));
  loop_.AdvanceBy(Ms(500));
  // Sent on both paths.
  EXPECT_EQ(server_->session.Count("stream 4 500"), 2);
  EXPECT_EQ(client_->session.Count("stream 6 300"), 2);
}

INSTANTIATE_TEST_SUITE_P(Losses, LostValidationTest,
                         testing::Values(LostValidationCase{true, false}, LostValidationCase{false, true},
                                         LostValidationCase{true, true}));

TEST_F(MultipathConnectionTest, ControlFramesKeepFlowOverAPathOpenedAfterTheFirstOne) {
  MakeConnections(/*multipath=*/true);
  // The first control frame goes out while path 0 is the only path.
  client()->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 0, 4, 1000));
  loop_.AdvanceBy(Ms(100));
  ASSERT_EQ(server_->session.Count("control 4 1000"), 1);
  OpenSecondPath();
  ASSERT_EQ(client()->paths().size(), 2u);
  client()->paths().find(0)->second->ClosePath(ErrorCode::kIllegalOperation, "gone");
  loop_.AdvanceBy(Ms(6000));
  ASSERT_TRUE(client()->closing_paths().empty());
  ASSERT_EQ(client()->paths().size(), 1u);
  Path* later = client()->paths().begin()->second.get();
  ASSERT_NE(later->path_id_or_default(), 0);

  // The later path carries new control frames, and sends a lost one again.
  client()->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 0, 6, 2000));
  loop_.AdvanceBy(Ms(100));
  EXPECT_EQ(server_->session.Count("control 6 2000"), 1);
  link_.set_blocked_address(InMemoryLink::ExtraAddress(0, 1), true);
  client()->SendControlFrame(ControlFrame(ControlFrameType::kBlocked, 0, 8, 3000));
  loop_.AdvanceBy(Ms(20));
  link_.set_blocked_address(InMemoryLink::ExtraAddress(0, 1), false);
  ASSERT_EQ(server_->session.Count("control 8 3000"), 0);
  loop_.AdvanceBy(Ms(3000));
  EXPECT_GE(server_->session.Count("control 8 3000"), 1);

  // A frame held while frame writing is off does not ride on the later path's data packets; it
  // goes out at a write opportunity once writing resumes. Nothing reaches the client meanwhile,
  // so no acknowledgement turns writing back on.
  link_.direction(1).blocked = true;
  client()->DisableFrameWriting();
  client()->SendControlFrame(ControlFrame(ControlFrameType::kBlocked, 0, 10, 4000));
  ASSERT_TRUE(later->SendStreamData(loop_.Now(), TestStreamFrame(4, 100), Path::SendMode::kDirect));
  loop_.AdvanceBy(Ms(100));
  EXPECT_EQ(server_->session.Count("stream 4 100"), 1);
  EXPECT_EQ(server_->session.Count("control 10 4000"), 0);
  link_.direction(1).blocked = false;
  client()->EnableFrameWriting();
  loop_.AdvanceBy(Ms(1000));
  EXPECT_EQ(server_->session.Count("control 10 4000"), 1);
}

TEST_F(MultipathConnectionTest, TheLargestStreamFrameIsForwardedOnlyWhenEveryPathTakesIt) {
  MakeConnections(/*multipath=*/true);
  OpenSecondPath();
  ASSERT_EQ(client()->paths().size(), 2u);
  Path* first = client()->paths().find(0)->second.get();
  Path* second = std::next(client()->paths().begin())->second.get();
  PathPeer::stats(first)->max_frame_size = 1000;
  PathPeer::stats(second)->max_frame_size = 1200;
  client_->session.events.clear();
  client()->OnMaxStreamFrameLengthChanged(second, 1200);
  EXPECT_TRUE(client_->session.events.empty());
  PathPeer::stats(first)->max_frame_size = 1300;
  client()->OnMaxStreamFrameLengthChanged(second, 1200);
  EXPECT_EQ(client_->session.events, (std::vector<std::string>{"max frame 1200"}));
}

TEST_F(MultipathConnectionTest, InFlightFramesOfASilentPathAreReinjectedIntoTheBestPathAndAckedOnce) {
  MakeConnections(/*multipath=*/true);
  OpenSecondPath();
  ASSERT_EQ(client()->paths().size(), 2u);
  Path* zero = client()->paths().find(0)->second.get();
  Path* second = std::next(client()->paths().begin())->second.get();
  link_.set_blocked_address(InMemoryLink::ExtraAddress(0, 1), true);
  ASSERT_TRUE(second->SendStreamData(loop_.Now(), TestStreamFrame(4, 321), Path::SendMode::kDirect));
  ASSERT_GT(second->outgoing_packet_stream().bytes_in_flight(), 0u);
  server_->session.events.clear();
  EXPECT_FALSE(ConnectionPeer::ReinjectInflightPackets(client(), loop_.Now(), second, second));
  EXPECT_TRUE(ConnectionPeer::ReinjectInflightPackets(client(), loop_.Now(), second, zero));
  // A second pass finds the packet marked and sends nothing more.
  const uint64_t sent = link_.sent(0);
  EXPECT_TRUE(ConnectionPeer::ReinjectInflightPackets(client(), loop_.Now(), second, zero));
  EXPECT_EQ(link_.sent(0), sent);
  loop_.AdvanceBy(Ms(3000));
  EXPECT_EQ(server_->session.Count("stream 4 321"), 1);
  EXPECT_EQ(client_->session.Count("acked 4 x1"), 1);
  EXPECT_EQ(client_->session.Count("lost 4 x1"), 0);
}

struct ReinjectionCase {
  ReinjectionStrategy strategy;
  bool reinjected;
};

class ReinjectionStrategyTest : public MultipathConnectionTest,
                                public testing::WithParamInterface<ReinjectionCase> {};

TEST_P(ReinjectionStrategyTest, AWriteOpportunityOfTheBestPathReinjectsOtherPathsAsTheStrategySays) {
  KvtConfig config;
  config.reinjection_strategy = GetParam().strategy;
  MakeConnections(/*multipath=*/true, &config);
  OpenSecondPath();
  ASSERT_EQ(client()->paths().size(), 2u);
  Path* zero = client()->paths().find(0)->second.get();
  Path* second = std::next(client()->paths().begin())->second.get();
  ASSERT_EQ(client()->best_path(), zero);
  ASSERT_LE(second->consecutive_pto_count(), 1u);
  link_.set_blocked_address(InMemoryLink::ExtraAddress(0, 1), true);
  ASSERT_TRUE(second->SendStreamData(loop_.Now(), TestStreamFrame(4, 321), Path::SendMode::kDirect));
  server_->session.events.clear();
  client()->OnCanWrite(zero, loop_.Now(), nullptr);
  loop_.AdvanceBy(Ms(100));
  EXPECT_EQ(server_->session.Count("stream 4 321"), GetParam().reinjected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, ReinjectionStrategyTest,
    testing::Values(ReinjectionCase{ReinjectionStrategy::kReinjectIfPossible, true},
                    ReinjectionCase{ReinjectionStrategy::kReinjectOnlyInTailLoss, false},
                    ReinjectionCase{ReinjectionStrategy::kNoReinjection, false}));

// A peer that opens paths to the server by hand, naming in its validations whatever path id it
// likes (a well-behaved client only names ids it has free).
class HandMadePathTest : public MultipathConnectionTest {
 public:
  struct Attempt {
    int client_address;                // index of the client's extra address the path comes from
    uint8_t header_path_id;            // the path id in the datagrams' headers (routes them)
    std::optional<uint8_t> path_id;    // the path id the validations name, if any
  };

 protected:
  // Validates a path from the client's extra address to the server's as |attempt| says,
  // acknowledging the validation the server sends back, if it sends one.
  void Open(const Attempt& attempt) {
    const NetworkAddress local = InMemoryLink::ExtraAddress(1, 1);
    const NetworkAddress remote = InMemoryLink::ExtraAddress(0, attempt.client_address);
    const PacketNumber syn(70000u * static_cast<uint32_t>(attempt.client_address));
    link_.set_recording(true);
    const std::string detail = local.ToPackedString();
    Deliver(local, remote, syn, attempt.header_path_id,
            PathEventFrame::ValidateRequest(attempt.path_id, syn, std::nullopt, detail));
    loop_.AdvanceBy(Ms(50));
    const std::optional<PacketNumber> server_syn = ServerSynAcking(syn);
    if (server_syn) {
      Deliver(local, remote, syn + 1u, attempt.header_path_id,
              PathEventFrame::ValidateRequest(attempt.path_id, syn, server_syn, detail));
    }
    loop_.AdvanceBy(Ms(50));
  }

  // Hands the server one datagram from |remote| to |local| carrying |event|, or a ping without one.
  void Deliver(const NetworkAddress& local, const NetworkAddress& remote, PacketNumber number, uint8_t header_path_id,
               std::optional<PathEventFrame> event) {
    DataPacket packet(number, 1000, nullptr);
    packet.set_path_id(header_path_id);
    packet.set_connection_id(42);
    if (event) {
      packet.AddFrame(std::move(*event));
    } else {
      packet.AddFrame(PingFrame());
    }
    memory::MemSliceSpan span;
    ASSERT_TRUE(packet.SerializeTo(&span, 0));
    const std::vector<uint8_t> bytes = span.ToRawBuffer();
    const auto size = static_cast<uint32_t>(bytes.size());
    server()->OnPacketReceived(local, remote, memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size));
  }

 private:
  // The syn of the server's validation that acknowledges |syn|, if the server sent one.
  std::optional<PacketNumber> ServerSynAcking(PacketNumber syn) const {
    for (const std::vector<uint8_t>& bytes : link_.recorded(1)) {
      const auto size = static_cast<uint32_t>(bytes.size());
      DataPacket parsed(nullptr);
      if (!parsed.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size))) continue;
      for (const PathEventFrame& event : parsed.path_event_frames()) {
        if ((event.flags() & PathEventFrame::kAckFlag) != 0 && (event.flags() & PathEventFrame::kSynFlag) != 0 &&
            event.ack().value() == syn.value()) {
          return event.syn();
        }
      }
    }
    return std::nullopt;
  }
};

struct HandMadeCase {
  const char* name;
  std::vector<HandMadePathTest::Attempt> before;  // attempts that open paths as usual
  HandMadePathTest::Attempt last;                 // would end under the path id of a live path
  friend void PrintTo(const HandMadeCase& c, std::ostream* os) { *os << c.name; }
};

class LivePathIdTest : public HandMadePathTest, public testing::WithParamInterface<HandMadeCase> {};

TEST_P(LivePathIdTest, AValidationEndingUnderTheIdOfALivePathLeavesThatPathInPlace) {
  MakeConnections(/*multipath=*/true);
  loop_.AdvanceBy(Ms(1));
  for (const Attempt& attempt : GetParam().before) Open(attempt);
  std::map<uint8_t, Path*> live;
  for (const auto& [id, path] : server()->paths()) live[id] = path.get();
  ASSERT_EQ(live.size(), 1 + GetParam().before.size());
  const int accepted = server_->builder.Count("path accepted");
  Open(GetParam().last);
  // Time for the refused attempt to run out while the live paths keep working.
  loop_.AdvanceBy(Ms(5000));
  std::map<uint8_t, Path*> after;
  for (const auto& [id, path] : server()->paths()) after[id] = path.get();
  EXPECT_EQ(after, live);
  EXPECT_EQ(server_->builder.Count("path accepted"), accepted);
  EXPECT_EQ(server()->best_path(), live[0]);
  EXPECT_FALSE(server()->closed_locally());
}

INSTANTIATE_TEST_SUITE_P(
    Ids, LivePathIdTest,
    testing::Values(HandMadeCase{"NamingPathZero", {}, {1, Path::kNoPathId, 0}},
                    HandMadeCase{"NamingNoIdTwice", {{1, 7, std::nullopt}}, {2, 7, std::nullopt}}),
    [](const testing::TestParamInfo<HandMadeCase>& info) { return std::string(info.param.name); });

// A path in its closing wait keeps its id until it is gone: a validation naming that id is not
// taken, so the waiting path is reported closed like any other and its address let go of; once it
// is gone the id may be validated again.
TEST_F(HandMadePathTest, AValidationUnderTheIdOfAClosingPathWaitsUntilThatPathIsGone) {
  MakeConnections(/*multipath=*/true);
  loop_.AdvanceBy(Ms(1));
  Open({1, 7, 7});
  ASSERT_EQ(server()->paths().count(7), 1u);
  const NetworkAddress first = server()->paths().find(7)->second->remote();
  server()->paths().find(7)->second->ClosePath(ErrorCode::kIllegalOperation, "done");
  loop_.AdvanceBy(Ms(10));
  ASSERT_EQ(server()->closing_paths().count(7), 1u);
  const int accepted = server_->builder.Count("path accepted");
  const int closed = server_->builder.Count("path closed");

  Open({2, 7, 7});
  EXPECT_EQ(server()->paths().count(7), 0u);
  ASSERT_EQ(server()->closing_paths().count(7), 1u);
  EXPECT_EQ(server()->closing_paths().find(7)->second->remote(), first);
  EXPECT_EQ(server_->builder.Count("path accepted"), accepted);

  loop_.AdvanceBy(Ms(8000));
  EXPECT_TRUE(server()->closing_paths().empty());
  // The waiting path is reported closed, and no other path was accepted in its place.
  EXPECT_EQ(server_->builder.Count("path closed"), closed + 1);
  EXPECT_EQ(server()->GetAllRemoteAddresses().size(), 1u);

  Open({3, 7, 7});
  EXPECT_EQ(server()->paths().count(7), 1u);
  EXPECT_EQ(server_->builder.Count("path accepted"), accepted + 1);
  EXPECT_FALSE(server()->closed_locally());
}

// A path that started validating under an id before another path took it is not accepted by its
// first data packet while that other path waits out its close either.
TEST_F(HandMadePathTest, ADataPacketDoesNotAcceptAValidatingPathUnderTheIdOfAClosingPath) {
  MakeConnections(/*multipath=*/true);
  loop_.AdvanceBy(Ms(1));
  const NetworkAddress local = InMemoryLink::ExtraAddress(1, 1);
  const NetworkAddress waiting = InMemoryLink::ExtraAddress(0, 2);
  const PacketNumber syn(140000u);
  Deliver(local, waiting, syn, 7, PathEventFrame::ValidateRequest(7, syn, std::nullopt, local.ToPackedString()));
  loop_.AdvanceBy(Ms(50));
  Open({1, 7, 7});
  ASSERT_EQ(server()->paths().count(7), 1u);
  server()->paths().find(7)->second->ClosePath(ErrorCode::kIllegalOperation, "done");
  loop_.AdvanceBy(Ms(10));
  ASSERT_EQ(server()->closing_paths().count(7), 1u);
  const int accepted = server_->builder.Count("path accepted");

  Deliver(local, waiting, syn + 1u, 7, std::nullopt);
  loop_.AdvanceBy(Ms(50));
  EXPECT_EQ(server()->paths().count(7), 0u);
  EXPECT_EQ(server_->builder.Count("path accepted"), accepted);
}

TEST(ConnectionDatagramTest, ReadsThePathIdFromTheRawHeader) {
  struct Case {
    uint32_t header;
    size_t length;
    uint32_t fixed_word;  // at offset 4, or 12 with a connection id
    uint8_t path_id;
  };
  const Case cases[] = {
      {0x01, 40, 0x30000000, 0},                // no path id flag
      {0x01 | 0x04, 40, 0x30000000, 3},         // path id after the header word
      {0x01 | 0x04, 8, 0x30000000, 15},         // too short for it
      {0x01 | 0x04, 9, 0x30000000, 3},
      {0x01 | 0x04 | 0x02, 40, 0x50000000, 5},  // after the connection id
      {0x01 | 0x04 | 0x02, 16, 0x50000000, 15},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.length, 0);
    std::memcpy(bytes.data(), &c.header, 4);
    const size_t offset = (c.header & 0x02) != 0 ? 12 : 4;
    if (bytes.size() >= offset + 4) std::memcpy(bytes.data() + offset, &c.fixed_word, 4);
    const auto size = static_cast<uint32_t>(bytes.size());
    const memory::MemSlice slice(memory::MemBuf::Create(bytes.data(), size), size);
    EXPECT_EQ(ConnectionPeer::PathIdOfDatagram(slice), c.path_id) << c.header << " " << c.length;
  }
}

}  // namespace
}  // namespace quaro::kvt::test
