/*
 * Exercises the exchange by which an acceptor turns an address pair into a usable path: a
 * validation carries the sender's syn, the reply acknowledges it and carries the other side's syn,
 * and the dangling path is then handed to the connection as a Path. Some tests run client and
 * server against each other over an in-memory link; others hand packets built here straight to one
 * acceptor, to choose their numbers, ids and source addresses. Replies are read from the link's
 * recording and outcomes from the events a TestConnection notes. Time is virtual, so a test must
 * advance the loop for timers to run.
 */
#include "kvt/network/path_acceptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvt/crypto/crypto_tags.h"
#include "kvt/crypto/crypto_utils.h"
#include "kvt/crypto/pure_content_shared_key.h"
#include "tests/kvt/kvt_test_helpers.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {
namespace {

using time::Time;
using Delta = time::Time::Delta;

constexpr uint64_t kConnectionId = 77;

// The path id a datagram's header names, as the connection reads it; 15 for none.
uint8_t PathIdOf(const memory::MemSlice& datagram) {
  uint32_t header = 0;
  if (datagram.Length() < 4) return Path::kNoPathId;
  std::memcpy(&header, datagram.Data(), 4);
  // A clear bit routes the datagram to path 0; a datagram too short to read gives kNoPathId
  // instead.
  if ((header & DataPacket::kPathIdValidBit) == 0) return 0;
  // The word with the path id follows the 4-byte header, and also the 8-byte connection id when
  // there is one, hence 12 or 4.
  const uint32_t offset = (header & DataPacket::kConnectionIdBit) != 0 ? 12 : 4;
  if (datagram.Length() < offset + 4) return Path::kNoPathId;
  uint32_t fixed = 0;
  std::memcpy(&fixed, datagram.Data() + offset, 4);
  // The id is the top 4 bits of the word: 0x30000000 gives 3.
  return static_cast<uint8_t>(fixed >> 28);
}

// The connection's side of multipath: it adopts accepted paths, routes datagrams by path id to
// its paths or else to its acceptor, and records what it hears.
class TestConnection : public RecordingVisitor, public PathAcceptor::EventVisitor {
 public:
  TestConnection(FakePlatform* platform, InMemoryLink* link, int side, Perspective perspective,
                 std::shared_ptr<CrypterPair> crypters = nullptr) {
    // The acceptor gets pointers to both maps, so they must outlive it.
    acceptor_ = std::make_unique<PathAcceptor>(this, kConnectionId, perspective, link->MakeWriter(side), &paths_,
                                               &closing_paths_, std::move(crypters), Unowned(platform), nullptr,
                                               "test");
    // The receiver captures this connection and replaces the side's earlier one. A test whose
    // connection dies before the link has to install another receiver first.
    link->set_receiver(side, [this](const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
      const auto it = paths_.find(PathIdOf(datagram));
      if (it != paths_.end()) {
        it->second->OnPacketReceivedFastPath(local, remote, datagram);
      } else if (acceptor_ != nullptr) {
        acceptor_->OnPacketReceived(local, remote, datagram);
      }
    });
  }
  ~TestConnection() override {
    // The acceptor goes first because it points into the maps. The paths follow while this object,
    // their visitor, is still whole.
    acceptor_.reset();
    paths_.clear();
  }

  void OnPathAccepted(Path* path, std::vector<DanglingPath::CachedDataPacket> cached) override {
    // The visitor is set before the cached packets are replayed below, or what they carry would
    // not be recorded here.
    path->set_visitor(this);
    const uint8_t id = path->path_id_or_default();
    // Takes ownership of the path; the raw pointer stays usable below as long as the map keeps
    // this entry.
    paths_[id] = std::unique_ptr<Path, Path::Deleter>(path);
    events.push_back("accepted " + std::to_string(id));
    for (DanglingPath::CachedDataPacket& packet : cached) {
      // Packets that arrived before acceptance are already parsed, so they enter by the slow path,
      // which takes the parsed packet along with the datagram.
      path->OnPacketReceivedSlowPath(path->local(), path->remote(), packet.datagram, *packet.packet);
    }
  }
  // An override of this name hides the overloads inherited from RecordingVisitor, which the using
  // declaration below brings back. Any source other than kSelf is written as "peer", and the code
  // as its number, as in "dangling closed self 2 no".
  void OnPathClosed(DanglingPath*, Source source, ErrorCode code, const std::string& detail) override {
    events.push_back(std::string("dangling closed ") + (source == Source::kSelf ? "self " : "peer ") +
                     std::to_string(static_cast<int>(code)) + " " + detail);
  }
  using RecordingVisitor::OnPathClosed;

  PathAcceptor* acceptor() { return acceptor_.get(); }
  PathAcceptor::PathMap& paths() { return paths_; }

 private:
  PathAcceptor::PathMap paths_;
  PathAcceptor::PathMap closing_paths_;
  std::unique_ptr<PathAcceptor> acceptor_;
};

// Joins a client on side 0 and a server on side 1. The connections are declared last so that they
// are destroyed before the link, platform and loop they use.
class PathAcceptorTest : public testing::Test {
 protected:
  PathAcceptorTest() { link_.set_recording(true); }

  // Sends a hand-made path event from the peer (side 0) to the server's acceptor.
  void PeerSends(uint32_t number, PathEventFrame event, uint8_t path_id = 3,
                 const NetworkAddress& from = InMemoryLink::Address(0)) {
    DataPacket packet;
    packet.set_pkt_no(PacketNumber(number));
    packet.set_path_id(path_id);
    packet.set_connection_id(kConnectionId);
    packet.AddFrame(std::move(event));
    Deliver(&packet, from);
  }
  // Calls the acceptor directly, past the link and the routing by path id, so a packet reaches it
  // even if the server already has a path of that id.
  void Deliver(DataPacket* packet, const NetworkAddress& from = InMemoryLink::Address(0)) {
    memory::MemSliceSpan span;
    packet->SerializeTo(&span, 0);
    const std::vector<uint8_t> bytes = span.ToRawBuffer();
    const auto size = static_cast<uint32_t>(bytes.size());
    server_.acceptor()->OnPacketReceived(InMemoryLink::Address(1), from,
                                         memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size));
  }
  // The path events the server sent, parsed.
  std::vector<PathEventFrame> ServerEvents() const {
    // Covers everything recorded since the start of the test, so a later call returns the earlier
    // events again. Datagrams that do not parse without keys are skipped.
    std::vector<PathEventFrame> events;
    for (const std::vector<uint8_t>& bytes : link_.recorded(1)) {
      DataPacket packet;
      const auto size = static_cast<uint32_t>(bytes.size());
      if (!packet.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size))) continue;
      for (const PathEventFrame& event : packet.path_event_frames()) events.push_back(event);
    }
    return events;
  }
  // Looks up one address pair only: a path made by a packet from another source address is not
  // found here, and the result is null when the pair has none.
  DanglingPath* ServerDangling() {
    return server_.acceptor()->GetDanglingPath(InMemoryLink::Address(1), InMemoryLink::Address(0));
  }

  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_, 21};
  InMemoryLink link_{&loop_, 9};
  TestConnection client_{&platform_, &link_, 0, Perspective::kClient};
  TestConnection server_{&platform_, &link_, 1, Perspective::kServer};
};

TEST_F(PathAcceptorTest, ALocalPathRetriesItsValidationWithBackOffAndTimesOutAfterTwoSeconds) {
  // The client's datagrams are blocked but still counted as sent, so its validation goes
  // unanswered while the retries stay visible.
  link_.direction(0).blocked = true;
  ASSERT_NE(client_.acceptor()->CreatePath(InMemoryLink::Address(0), InMemoryLink::Address(1)), nullptr);
  std::vector<int64_t> send_times;
  uint64_t sent = 0;
  for (int ms = 0; ms <= 2100; ++ms) {
    // Looking before each 1 ms step makes ms the time since creation: the validation sent by
    // CreatePath itself is noted at 0.
    if (link_.sent(0) != sent) {
      sent = link_.sent(0);
      send_times.push_back(ms);
    }
    loop_.AdvanceBy(Ms(1));
  }
  // The gaps double: 100, 200, 400 and 800 ms. The next retry would fall at 3,100 ms, after the
  // two-second timeout.
  EXPECT_EQ(send_times, (std::vector<int64_t>{0, 100, 300, 700, 1500}));
  EXPECT_TRUE(client_.Saw("dangling closed peer 1 validation timeout"));
  EXPECT_EQ(client_.acceptor()->dangling_count(), 0u);
  // A timed-out path leaves the dangling set at once but lingers among the closing ones for a
  // while.
  EXPECT_EQ(client_.acceptor()->closing_count(), 1u);
  loop_.AdvanceBy(Delta::FromSeconds(3));
  EXPECT_EQ(client_.acceptor()->closing_count(), 0u);
}

TEST_F(PathAcceptorTest, TwoAcceptorsValidateAPathAndItCarriesDataBothWays) {
  client_.acceptor()->CreatePath(InMemoryLink::Address(0), InMemoryLink::Address(1));
  loop_.AdvanceBy(Ms(200));
  ASSERT_TRUE(client_.Saw("accepted 1"));
  ASSERT_TRUE(server_.Saw("accepted 1"));
  Path* client_path = client_.paths().find(1)->second.get();
  Path* server_path = server_.paths().find(1)->second.get();
  EXPECT_EQ(client_path->local_public_address(), InMemoryLink::Address(0));
  client_path->SendStreamData(loop_.Now(), TestStreamFrame(4, 200), Path::SendMode::kDirect);
  server_path->SendStreamData(loop_.Now(), TestStreamFrame(6, 300), Path::SendMode::kDirect);
  loop_.AdvanceBy(Ms(100));
  EXPECT_TRUE(server_.Saw("received stream 4 200"));
  EXPECT_TRUE(client_.Saw("received stream 6 300"));
  // Every validation was answered; no validation is retried after acceptance.
  const uint64_t sent = link_.sent(0) + link_.sent(1);
  loop_.AdvanceBy(Ms(1000));
  EXPECT_LE(link_.sent(0) + link_.sent(1), sent + 12);
}

TEST_F(PathAcceptorTest, APathAcceptedWithNobodyToTakeItIsDestroyed) {
  // The server side's datagrams go to an acceptor without a connection behind it.
  PathAcceptor::PathMap paths;
  PathAcceptor::PathMap closing_paths;
  // The null first argument is the visitor that would otherwise take over accepted paths. The
  // acceptor is declared after the maps it points to, so it is destroyed before them.
  auto lone = std::make_unique<PathAcceptor>(nullptr, kConnectionId, Perspective::kServer, link_.MakeWriter(1), &paths,
                                             &closing_paths, nullptr, Unowned(&platform_), nullptr, "lone");
  // Takes side 1 away from server_, so the client validates against the lone acceptor.
  link_.set_receiver(1, [&lone](const NetworkAddress& local, const NetworkAddress& remote,
                                const memory::MemSlice& datagram) { lone->OnPacketReceived(local, remote, datagram); });
  LogCapture log;
  client_.acceptor()->CreatePath(InMemoryLink::Address(0), InMemoryLink::Address(1));
  loop_.AdvanceBy(Ms(200));
  ASSERT_TRUE(client_.Saw("accepted 1"));
  EXPECT_TRUE(Logged(log, "destroy path")) << "the lone acceptor's path was left behind";
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(lone->GetDanglingPath(InMemoryLink::Address(1), InMemoryLink::Address(0)), nullptr);
  // The earlier receiver refers to a local variable, and the link outlives this test body, so it
  // is replaced before returning.
  link_.set_receiver(1, [](const NetworkAddress&, const NetworkAddress&, const memory::MemSlice&) {});
}

TEST_F(PathAcceptorTest, APeerPathAnswersOnlyAfterThePeersValidationWithItsOwnSynAndThePeersAsAck) {
  EXPECT_TRUE(ServerEvents().empty());
  PeerSends(1000, PathEventFrame::ValidateRequest(3, PacketNumber(1000)));
  const std::vector<PathEventFrame> events = ServerEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), PathEventFrame::kValidate);
  EXPECT_EQ(events[0].ack(), PacketNumber(1000));
  ASSERT_NE(ServerDangling(), nullptr);
  EXPECT_EQ(events[0].syn(), ServerDangling()->own_syn());
  EXPECT_EQ(ServerDangling()->path_id(), 3);
  // The peer acknowledges: accepted at once, and the new path answers with the ack alone.
  const PacketNumber own_syn = ServerDangling()->own_syn();
  // Repeats the peer's syn 1000 and adds the server's own as the ack. That syn was read
  // beforehand, while the dangling path still existed.
  PeerSends(1001, PathEventFrame::ValidateRequest(3, PacketNumber(1000), own_syn));
  EXPECT_TRUE(server_.Saw("accepted 3"));
  const std::vector<PathEventFrame> after = ServerEvents();
  ASSERT_EQ(after.size(), 2u);
  // Masking both flags and comparing with the ack flag proves that the second answer carries no
  // syn.
  EXPECT_EQ(after[1].flags() & (PathEventFrame::kSynFlag | PathEventFrame::kAckFlag), PathEventFrame::kAckFlag);
}

// How far a data packet's number lies beyond the peer's syn, and whether it should complete
// validation.
struct DataDistanceCase {
  uint32_t distance;
  bool accepted;
};

class DataDistanceTest : public PathAcceptorTest, public testing::WithParamInterface<DataDistanceCase> {};

// Data may stand in for the peer's acknowledging validation if its number follows the syn closely:
// with syn 1000, packets 1001 to 1009 count, while 1000 and 1010 do not.
TEST_P(DataDistanceTest, DataOneToNineAfterThePeersSynCompletesValidation) {
  PeerSends(1000, PathEventFrame::ValidateRequest(3, PacketNumber(1000)));
  DataPacket data;
  data.set_pkt_no(PacketNumber(1000 + GetParam().distance));
  data.set_path_id(3);
  data.set_connection_id(kConnectionId);
  data.AddFrame(TestStreamFrame(4, 120));
  Deliver(&data);
  EXPECT_EQ(server_.Saw("accepted 3"), GetParam().accepted) << GetParam().distance;
  // The packet that completes validation must also have its data delivered, not be used up by the
  // handshake.
  EXPECT_EQ(server_.Saw("received stream 4 120"), GetParam().accepted) << GetParam().distance;
}

INSTANTIATE_TEST_SUITE_P(Distances, DataDistanceTest,
                         testing::Values(DataDistanceCase{0, false}, DataDistanceCase{1, true},
                                         DataDistanceCase{9, true}, DataDistanceCase{10, false}));

TEST_F(PathAcceptorTest, AClosedOutPathAnswersLateValidationsWithAtMostFiveResets) {
  PeerSends(1000, PathEventFrame::ValidateRequest(3, PacketNumber(1000)));
  ASSERT_NE(ServerDangling(), nullptr);
  // Read before closing, while the dangling path can still be looked up.
  const PacketNumber own_syn = ServerDangling()->own_syn();
  ServerDangling()->ClosePath(ErrorCode::kReset, "no");
  EXPECT_TRUE(server_.Saw("dangling closed self 2 no"));
  // Each of these carries the right ack and would have completed an open path. Six are sent so
  // that the limit of five shows.
  for (int i = 0; i < 6; ++i) PeerSends(1001 + i, PathEventFrame::ValidateRequest(3, PacketNumber(1000), own_syn));
  int resets = 0;
  for (const PathEventFrame& event : ServerEvents()) resets += event.type() == PathEventFrame::kAbandon ? 1 : 0;
  EXPECT_EQ(resets, 5);
  EXPECT_FALSE(server_.Saw("accepted"));
}

// The AES-GCM keys of |perspective|, both sides derived from one secret.
std::shared_ptr<CrypterPair> SealingKeys(Perspective perspective) {
  const PureContentSharedKey secret{{'k', 'e', 'y'}};
  auto keys = std::make_shared<CrypterPair>();
  // Only the perspective differs between the two sides' calls, so what one pair seals the other
  // can open.
  EXPECT_TRUE(CryptoUtils::DeriveKeys(secret, kAESG, std::string(32, 'c'), std::string(32, 's'), "", "", perspective,
                                      CryptoUtils::Diversification::Never(), keys.get(), nullptr));
  return keys;
}

// The key seals each packet number once: the resets of an encrypted path go out all the same.
TEST_F(PathAcceptorTest, AnEncryptedClosedOutPathStillAnswersWithFiveResets) {
  const std::shared_ptr<CrypterPair> peer_keys = SealingKeys(Perspective::kClient);
  // Constructing this connection moves side 1's receiver from server_ to it, so the link's
  // recording of side 1 holds its encrypted answers.
  TestConnection sealed(&platform_, &link_, 1, Perspective::kServer, SealingKeys(Perspective::kServer));
  const auto peer_sends = [&](uint32_t number, PathEventFrame event) {
    DataPacket packet(PacketNumber(number), 1400, peer_keys.get());
    packet.set_path_id(3);
    packet.set_connection_id(kConnectionId);
    packet.AddFrame(std::move(event));
    memory::MemSliceSpan span;
    ASSERT_TRUE(packet.SerializeTo(&span, 0));
    const std::vector<uint8_t> bytes = span.ToRawBuffer();
    const auto size = static_cast<uint32_t>(bytes.size());
    sealed.acceptor()->OnPacketReceived(InMemoryLink::Address(1), InMemoryLink::Address(0),
                                        memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size));
  };
  peer_sends(1000, PathEventFrame::ValidateRequest(3, PacketNumber(1000)));
  DanglingPath* dangling = sealed.acceptor()->GetDanglingPath(InMemoryLink::Address(1), InMemoryLink::Address(0));
  ASSERT_NE(dangling, nullptr);
  const PacketNumber own_syn = dangling->own_syn();
  dangling->ClosePath(ErrorCode::kReset, "no");
  // The numbers run from 1001 to 1006 because the peer's key, too, seals each packet number once.
  for (uint32_t i = 0; i < 6; ++i) peer_sends(1001 + i, PathEventFrame::ValidateRequest(3, PacketNumber(1000), own_syn));
  int resets = 0;
  for (const std::vector<uint8_t>& bytes : link_.recorded(1)) {
    DataPacket packet(peer_keys.get());
    const auto size = static_cast<uint32_t>(bytes.size());
    // Every recorded datagram has to open with the peer's keys; ServerEvents has no keys and would
    // pass over sealed ones.
    ASSERT_TRUE(packet.SerializeFrom(memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size)));
    for (const PathEventFrame& event : packet.path_event_frames()) resets += event.type() == PathEventFrame::kAbandon;
  }
  EXPECT_EQ(resets, 5);
  // Drops the receiver that captured the local connection before that connection is destroyed.
  link_.set_receiver(1, [](const NetworkAddress&, const NetworkAddress&, const memory::MemSlice&) {});
}

TEST_F(PathAcceptorTest, ThePeersAbandonClosesAValidatingPath) {
  PeerSends(1000, PathEventFrame::ValidateRequest(3, PacketNumber(1000)));
  PeerSends(1001, PathEventFrame::Abandon(3, PacketNumber(1000), ErrorCode::kReset, "go away"));
  // The connection hears the acceptor's own wording, not the "go away" of the frame; 2 is the
  // number of kReset.
  EXPECT_TRUE(server_.Saw("dangling closed peer 2 peer refused to accept"));
}

// Path ids have 4 bits in a packet's header and 15 there means none: a path under 15 or above
// could not be told apart from id-less packets or other paths.
TEST_F(PathAcceptorTest, AValidationNamingABogusPathIdMakesNoPath) {
  for (const uint8_t id : {15, 16, 200}) {
    SCOPED_TRACE(testing::Message() << "path id " << int{id});
    // Only the frame names the bogus id; the packet's header keeps the default 3, so a check of
    // the header alone would not catch it.
    PeerSends(1000, PathEventFrame::ValidateRequest(id, PacketNumber(1000)));
    EXPECT_EQ(server_.acceptor()->dangling_count(), 0u);
    EXPECT_TRUE(ServerEvents().empty());
  }
}

// One validation replayed unchanged from many addresses: the peer can validate at most 15 paths
// at once, so only a bounded number of dangling paths (and of validations they send) follows.
TEST_F(PathAcceptorTest, AValidationReplayedFromManyAddressesMakesABoundedNumberOfPaths) {
  constexpr int kSources = 1000;
  const auto replay = [this] {
    for (int i = 0; i < kSources; ++i) {
      // Number, syn and ids stay the same while the source address runs from 1000 to 1999, so each
      // packet names a new address pair.
      PeerSends(4242, PathEventFrame::ValidateRequest(3, PacketNumber(4242)), 3,
                NetworkAddress(static_cast<uint64_t>(1000 + i)));
    }
  };
  replay();
  const size_t paths = server_.acceptor()->dangling_count();
  EXPECT_GE(paths, 15u);
  EXPECT_LE(paths, 30u);
  EXPECT_LE(link_.sent(1), 30u);
  // Runs past the two-second timeout but not past the time the closed paths linger.
  loop_.AdvanceBy(Ms(2500));
  // Each sends at most five validations; the timed-out ones linger and still count.
  EXPECT_LE(link_.sent(1), 5 * 30u);
  EXPECT_EQ(server_.acceptor()->dangling_count(), 0u);
  replay();
  // The lingering paths still fill the limit, so a second round of 1,000 packets adds none.
  EXPECT_EQ(server_.acceptor()->dangling_count(), 0u);
  // Once they are gone, the peer's validation makes a path again.
  loop_.AdvanceBy(Ms(2000));
  EXPECT_EQ(server_.acceptor()->closing_count(), 0u);
  PeerSends(5000, PathEventFrame::ValidateRequest(3, PacketNumber(5000)));
  EXPECT_NE(ServerDangling(), nullptr);
}

TEST_F(PathAcceptorTest, ClientPathIdsSkipUsedOnesAndFifteenAndRunOut) {
  for (uint8_t id = 0; id < 15; ++id) {
    // A null entry is enough to occupy an id, since the key alone marks it as used. Of 0 to 14,
    // only 5 stays free.
    if (id != 5) client_.paths()[id] = nullptr;
  }
  DanglingPath* path = client_.acceptor()->CreatePath(InMemoryLink::Address(0), InMemoryLink::Address(1));
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->path_id(), 5);
  client_.paths()[5] = nullptr;
  LogCapture capture;
  // A different local address makes this a new address pair, so the refusal comes from the lack of
  // ids and not from the path made above.
  const NetworkAddress other(static_cast<uint64_t>(99));
  EXPECT_EQ(client_.acceptor()->CreatePath(other, InMemoryLink::Address(1)), nullptr);
  bool warned = false;
  for (const auto& [severity, line] : capture.lines()) warned |= line.find("no available path id") != std::string::npos;
  EXPECT_TRUE(warned);
  // The link's receiver would call through a null entry if a datagram came for its id, so the loop
  // is not advanced while these are in the map.
  client_.paths().clear();
}

TEST_F(PathAcceptorTest, DestroyingAllDanglingPathsTellsTheConnectionOfEach) {
  client_.acceptor()->CreatePath(InMemoryLink::Address(0), InMemoryLink::Address(1));
  // The second local address gives a second dangling path beside the first, so that two notices
  // are expected.
  client_.acceptor()->CreatePath(NetworkAddress(static_cast<uint64_t>(50)), InMemoryLink::Address(1));
  client_.acceptor()->DestroyAllDanglingPathAndNotifyVisitor();
  EXPECT_EQ(client_.Count("dangling closed self 5 destroy"), 2);
  EXPECT_EQ(client_.acceptor()->dangling_count(), 0u);
}

TEST_F(PathAcceptorTest, ConfigurationIsKeptForNewPathsAndPassedToDanglingOnes) {
  KvtConfig config;
  config.max_packet_size = 1200;
  client_.acceptor()->SetFromConfig(&config);
  // A null config must leave the earlier settings alone: the 1200 checked below survives this
  // call.
  client_.acceptor()->SetFromConfig(nullptr);
  client_.acceptor()->CreatePath(InMemoryLink::Address(0), InMemoryLink::Address(1));
  loop_.AdvanceBy(Ms(200));
  ASSERT_TRUE(client_.Saw("accepted 1"));
  // The size was set before the path existed, so it had to carry over from the acceptor to the
  // accepted path.
  EXPECT_EQ(client_.paths().find(1)->second->max_packet_size(), 1200u);
}

}  // namespace
}  // namespace quaro::kvt::test
