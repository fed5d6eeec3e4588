// One end of a connection pair for connection tests: a connection on one side of an in-memory
// link, with a recording session above it (ConnectionVisitor) and a recording builder below it
// (Connection::EventVisitor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvt/network/connection.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/in_memory_link.h"

namespace quaro::kvt::test {

// Reaches the private state of a connection.
class ConnectionPeer {
 public:
  static uint8_t PathIdOfDatagram(const memory::MemSlice& datagram) { return Connection::PathIdOfDatagram(datagram); }
  static PathScheduler& scheduler(Connection* connection) { return connection->path_scheduler_; }
  static SentFrameManager& sent_frame_manager(Connection* connection) { return connection->sent_frame_manager_; }
  static bool ReinjectInflightPackets(Connection* connection, time::Time now, Path* source, Path* target) {
    return connection->ReinjectInflightPackets(now, source, target);
  }
};

// Turns callbacks into lines of text in call order, so a test can check what happened and in which
// order. Count matches whole lines, so a changed wording turns a test's count into 0. The
// write-blocked, can-write, network and padding callbacks leave no line.
class RecordingSession : public ConnectionVisitor {
 public:
  // One line stands for one callback, however many frames it carries: three acknowledged frames of
  // stream 5 give "acked 5 x3", which counts once.
  void OnFrameAckedInBulk(uint16_t stream_id, const StreamFrameList& frames, time::Time) override {
    Record("acked " + std::to_string(stream_id) + " x" + std::to_string(frames.size()));
  }
  void OnFrameLostInBulk(uint16_t stream_id, const StreamFrameList& frames) override {
    Record("lost " + std::to_string(stream_id) + " x" + std::to_string(frames.size()));
  }
  void OnFrameLost(const StreamFrame&) override { Record("lost one"); }
  void OnStreamFrameReceived(const StreamFrame& frame) override {
    Record("stream " + std::to_string(frame.stream_id()) + " " + std::to_string(frame.payload_size()));
  }
  // The frame's type is left out, so control frames of different types with the same stream and
  // offset leave equal lines.
  void OnControlFrameReceived(const ControlFrame& frame) override {
    Record("control " + std::to_string(frame.stream_id()) + " " + std::to_string(frame.byte_offset()));
  }
  void OnMaxStreamFrameLengthChanged(uint32_t length) override { Record("max frame " + std::to_string(length)); }
  void OnStreamClosed(uint16_t stream_id, Source source, ErrorCode code, const std::string& detail) override {
    Record("stream closed " + std::to_string(stream_id) + Describe(source, code, detail));
  }
  void OnConnectionClosed(Source source, ErrorCode code, const std::string& detail) override {
    Record("closed" + Describe(source, code, detail));
  }
  void OnWriteBlocked() override {}
  // Hands back the test's number without writing anything. QueueingBytes reads the same field, so
  // both routes agree, while WillingToWrite stays false even when the number is not 0.
  void OnCanWrite(uint32_t* queueing_bytes) override { *queueing_bytes = queued; }
  void OnNetworkEvent(NetworkEvent) override {}
  void OnRemoteAddressChanged(const NetworkAddress&, const NetworkAddress&) override { Record("remote changed"); }
  bool WillingToWrite() override { return false; }
  void OnPathValidated(PathInterface* path) override {
    Record("path validated");
    // The pointer is not owned and stays in the list after OnPathClosed, so an entry shows that
    // the path was validated once, not that it is still open.
    validated.push_back(path);
  }
  void OnPathCreatedByRemote(PathInterface*) override { Record("path created by remote"); }
  void OnPathClosed(PathInterface*, Source source, ErrorCode code, const std::string& detail) override {
    Record("path closed" + Describe(source, code, detail));
  }
  uint32_t QueueingBytes() override { return queued; }
  void OnPaddingPacket(StreamFrame*, uint32_t) override {}
  void OnHandshakeComplete() override { Record("handshake complete"); }

  // Count("closed") is 0 here even after a close, because OnConnectionClosed appends source and
  // code; a test has to ask for a full line such as "closed self 3".
  int Count(const std::string& event) const {
    int count = 0;
    for (const std::string& seen : events) count += seen == event ? 1 : 0;
    return count;
  }
  // The leading space lets callers append the result directly, and an empty detail adds no
  // trailing space: own code 3 without detail gives " self 3", a peer's 7 with "bye" gives " peer
  // 7 bye".
  static std::string Describe(Source source, ErrorCode code, const std::string& detail) {
    return std::string(source == Source::kSelf ? " self " : " peer ") + std::to_string(static_cast<int>(code)) +
           (detail.empty() ? "" : " " + detail);
  }

  std::vector<std::string> events;
  std::vector<PathInterface*> validated;
  uint32_t queued = 0;

 private:
  void Record(std::string event) { events.push_back(std::move(event)); }
};

// Records bare names without arguments and acts on nothing. In particular, a close does not give
// back the builder's hold; ConnectionTestEndpoint does that in Release.
class RecordingBuilder : public Connection::EventVisitor {
 public:
  void OnStartTimeWait(Connection*) override { events.push_back("time wait"); }
  void OnStartLastAck(Connection*) override { events.push_back("last ack"); }
  void OnConnectionClosed(Connection*) override { events.push_back("closed"); }
  void OnPathAccepted(Connection*, const NetworkAddress&) override { events.push_back("path accepted"); }
  void OnPathClosed(Connection*, const NetworkAddress&) override { events.push_back("path closed"); }
  void OnRemoteAddressChanged(Connection*, const NetworkAddress&, const NetworkAddress&) override {
    events.push_back("remote changed");
  }
  int Count(const std::string& event) const {
    int count = 0;
    for (const std::string& seen : events) count += seen == event ? 1 : 0;
    return count;
  }

  std::vector<std::string> events;
};

class ConnectionTestEndpoint {
 public:
  // Makes the connection of |side| of |link| (side 0 is the client) with |multipath|, |config|
  // (may be null) and |crypters| (null: plain); both holders (builder and session) are counted.
  // Without |knows_peer_first| the connection is one made at zero RTT: the peer's first packet
  // number comes with the handshake's completion (Info(side) holds it).
  ConnectionTestEndpoint(FakePlatform* platform, InMemoryLink* link, int side, bool multipath,
                         const KvtConfig* config = nullptr, std::shared_ptr<CrypterPair> crypters = nullptr,
                         bool knows_peer_first = true)
      : ConnectionTestEndpoint(platform, link, side, Info(side), multipath, config, std::move(crypters),
                               knows_peer_first) {}
  // The same with |info| in place of Info(side).
  ConnectionTestEndpoint(FakePlatform* platform, InMemoryLink* link, int side, Connection::InitialInfo info,
                         bool multipath, const KvtConfig* config, std::shared_ptr<CrypterPair> crypters,
                         bool knows_peer_first = true) {
    // |info| is this constructor's own copy, and |multipath| replaces whatever the caller had set
    // in it.
    info.enable_multipath = multipath;
    if (!knows_peer_first) info.peer_initial_packet_number = PacketNumber();
    // Runs in the constructor's body, when builder and session are already constructed, because
    // Create receives pointers to both.
    connection_ = Connection::Create(Unowned(platform), info, link->MakeWriter(side), std::move(crypters), &builder,
                                     &session, nullptr, config);
    // Release gives back two holds, one through DestroyFromUpper and one through DestroyFromLower,
    // so a further one is taken here.
    connection_->AddRef();
    // The link stores this callback with a pointer to the endpoint, so the endpoint must still
    // exist whenever the link delivers to |side|.
    link->set_receiver(side, [this](const NetworkAddress& local, const NetworkAddress& remote,
                                    const memory::MemSlice& datagram) {
      // A datagram that arrives after Release finds null here and is dropped.
      if (connection_ != nullptr) connection_->OnPacketReceived(local, remote, datagram);
    });
  }
  ~ConnectionTestEndpoint() { Release(); }
  ConnectionTestEndpoint(const ConnectionTestEndpoint&) = delete;
  ConnectionTestEndpoint& operator=(const ConnectionTestEndpoint&) = delete;

  // What |side|'s handshake settles: both first packet numbers, the RTT, the connection id.
  static Connection::InitialInfo Info(int side) {
    Connection::InitialInfo info;
    // The sides mirror each other: the client starts at 1000 and expects 400000, the server the
    // reverse. Changing one line alone would leave each side expecting a number its peer does not
    // start from.
    info.self_initial_packet_number = PacketNumber(side == 0 ? 1000 : 400000);
    info.peer_initial_packet_number = PacketNumber(side == 0 ? 400000 : 1000);
    // Equals a round trip over the link's default one-way delay of 20 ms.
    info.handshake_rtt = time::Time::Delta::FromMilliseconds(40);
    info.connection_id = 42;
    info.perspective = side == 0 ? Perspective::kClient : Perspective::kServer;
    return info;
  }

  Connection* connection() const { return connection_; }
  // Lets go of both holds; the connection is gone afterwards.
  void Release() {
    if (connection_ == nullptr) return;
    // Cleared before the holds go, so that a datagram or another Release during the teardown finds
    // null. It also lets the destructor follow an explicit Release.
    Connection* connection = std::exchange(connection_, nullptr);
    // Skipped after ReleaseUpper, which has already given this hold back.
    if (upper_held_) connection->DestroyFromUpper();
    connection->DestroyFromLower(ErrorCode::kReset, "");
  }
  // The session lets go (DestroyFromUpper); the builder still holds the connection.
  void ReleaseUpper() {
    // Call this at most once and before Release, since connection_ is used unchecked. The pointer
    // stays set, so datagrams still reach the connection while the builder holds it.
    upper_held_ = false;
    connection_->DestroyFromUpper();
  }

  // Members are destroyed after the destructor's body has run Release, so session and builder are
  // still there while the connection is torn down.
  RecordingSession session;
  RecordingBuilder builder;

 private:
  Connection* connection_ = nullptr;
  bool upper_held_ = true;
};

}  // namespace quaro::kvt::test
