// A path under test on side 0 of an in-memory link, with a recording connection: datagrams the
// path sends are parsed back, and a test crafts the datagrams it receives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvt/network/path.h"
#include "tests/kvt/log_capture.h"
#include "tests/kvt/fake_platform.h"
#include "tests/kvt/network/in_memory_link.h"
#include "tests/kvt/network/path_peer.h"
#include "tests/kvt/network/virtual_event_loop.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt::test {

// A stream frame of |payload| (unset) bytes on |stream_id|.
inline StreamFrame TestStreamFrame(uint16_t stream_id, uint32_t payload) {
  // Nothing writes to the buffer, so tests can rely on the payload's size but not on its contents.
  StreamFrame frame(stream_id);
  memory::MemBufPtr block(memory::MemBuf::Create(payload));
  frame.set_payload(memory::MemSlice(block.release(), payload));
  return frame;
}

// The connection's side as a recorder of every visitor call.
class RecordingVisitor : public Path::EventVisitor {
 public:
  using Delta = time::Time::Delta;

  void OnCloseFrameAcked(time::Time, const CloseFrame&) override { Record("close acked"); }
  void OnCloseFrameLost(time::Time, const CloseFrame&) override { Record("close lost"); }
  void OnCloseFrameReceived(time::Time, const std::vector<CloseFrame>& frames) override {
    // One entry for a call however many frames it brings, and none for an empty list.
    if (!frames.empty()) Record("close received");
  }
  void OnPathEventFrameAcked(time::Time, const PathEventFrame& frame) override {
    Record("path event acked " + frame.ToDebugString());
  }
  void OnPathEventFrameReceived(time::Time, const PathEventFrame& frame) override {
    Record("path event received " + frame.ToDebugString());
  }
  void OnPathEventFrameLost(time::Time, const PathEventFrame&) override { Record("path event lost"); }
  void OnControlFrameAcked(const ControlFrame&) override { Record("control acked"); }
  void OnControlFrameLost(const ControlFrame& frame) override {
    Record("control lost");
    // Hooks run after the event is recorded, so a hook already finds its own event in the list.
    if (on_control_lost) on_control_lost(frame);
  }
  void OnControlFrameReceived(Path*, const ControlFrame&) override { Record("control received"); }
  void OnStreamFrameAckedInBulk(Path*, uint16_t stream_id, const Path::StreamFrameList& frames, Delta,
                                time::Time) override {
    // The stream comes before the frame count, so a test can look for "acked stream 8" whatever
    // the count, or for "acked stream 8 x1".
    Record("acked stream " + std::to_string(stream_id) + " x" + std::to_string(frames.size()));
    if (on_stream_acked) on_stream_acked(stream_id);
  }
  void OnStreamFrameLostInBulk(Path*, uint16_t stream_id, const Path::StreamFrameList& frames) override {
    Record("lost stream " + std::to_string(stream_id) + " x" + std::to_string(frames.size()));
  }
  void OnStreamFrameReceived(Path*, const StreamFrame& frame) override {
    Record("received stream " + std::to_string(frame.stream_id()) + " " + std::to_string(frame.payload_size()));
  }
  void OnMaxStreamFrameLengthChanged(Path*, uint32_t length) override {
    Record("max stream frame " + std::to_string(length));
  }
  void OnWriteBlocked(Path*) override {}
  void OnCanWrite(Path* path, time::Time now, uint32_t*) override {
    // Counted instead of recorded, which keeps send opportunities out of the event list.
    ++can_write_calls;
    if (on_can_write) on_can_write(path, now);
  }
  void OnNetworkEvent(Path*, NetworkEvent) override {}
  void OnRemoteAddressChanged(Path*, const NetworkAddress&, const NetworkAddress&) override { Record("remote changed"); }
  void OnHeadInflightStuck(Path*, time::Time, bool stuck) override { Record(stuck ? "stuck" : "unstuck"); }
  void OnTailLossProbeTimeout(Path* path, time::Time, uint64_t count) override {
    Record("tail loss probe " + std::to_string(count));
    if (on_tail_loss_probe) on_tail_loss_probe(path);
  }
  void OnTailLossProbeFinished(Path*, time::Time, RetransmissionTimeoutMode) override {}
  void OnPathClosed(Path* path) override {
    Record("closed");
    if (on_closed) on_closed(path);
  }
  void OnPathClosing(Path* path, Source source, ErrorCode code, const std::string& detail) override {
    // Reads like "closing peer 1 remote timeout": who closed, the numeric code, then the detail.
    // Any source other than kSelf is written as peer.
    Record(std::string("closing ") + (source == Source::kSelf ? "self " : "peer ") +
           std::to_string(static_cast<int>(code)) + " " + detail);
    if (on_closing) on_closing(path);
  }
  uint32_t QueueingBytes(time::Time) override { return queueing_bytes; }
  void OnPaddingPacket(Path*, StreamFrame* frame, uint32_t capacity) override {
    Record("padding packet " + std::to_string(capacity));
    if (on_padding) on_padding(frame, capacity);
  }
  void DisableFrameWriting() override { Record("disable writing"); }
  void EnableFrameWriting() override { Record("enable writing"); }

  // Whether an event starting with |prefix| was recorded.
  bool Saw(const std::string& prefix) const {
    for (const std::string& event : events) {
      // The search may match only at position 0, so "stuck" does not find "unstuck". A prefix can
      // still match more than intended: "tail loss probe 2" also finds "tail loss probe 20".
      if (event.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  int Count(const std::string& prefix) const {
    int count = 0;
    for (const std::string& event : events) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  // In the order of the calls, from the visitor's creation on; nothing here clears it.
  std::vector<std::string> events;
  int can_write_calls = 0;
  uint32_t queueing_bytes = 0;
  // Optional reactions a test installs. An empty one is skipped, and the event is still recorded
  // or counted.
  std::function<void(Path*, time::Time)> on_can_write;
  std::function<void(Path*)> on_closed;
  std::function<void(Path*)> on_closing;
  std::function<void(Path*)> on_tail_loss_probe;
  std::function<void(StreamFrame*, uint32_t)> on_padding;
  std::function<void(const ControlFrame&)> on_control_lost;
  std::function<void(uint16_t)> on_stream_acked;

 private:
  void Record(std::string event) { events.push_back(std::move(event)); }
};

// The constructor builds no path, so a test can change info_ or prepare a config first. It must
// call MakePath before using path_ or any of the Receive helpers.
class PathTest : public testing::Test {
 protected:
  using Delta = time::Time::Delta;
  using Time = time::Time;

  static Delta Ms(int64_t ms) { return Delta::FromMilliseconds(ms); }
  static PacketNumber P(uint32_t value) { return PacketNumber(value); }

  // The peer's packet numbers start here; this path's own at 1.
  static constexpr uint32_t kPeerInitial = 7000;

  PathTest() {
    // Recording has to be on before the path sends anything, because Sent() reads the link's
    // record.
    link_.set_recording(true);
    info_.self_initial_packet_number = P(1);
    info_.peer_initial_packet_number = P(kPeerInitial);
    info_.initial_rtt = Ms(50);
    info_.path_id = 2;
  }

  // Makes the path from info_ and |config| (may be null).
  void MakePath(const KvtConfig* config = nullptr) {
    // The path gets plain pointers to platform_ and visitor_, which the fixture keeps alive longer
    // than the path.
    path_.reset(Path::Create(Unowned(&platform_), info_, link_.MakeWriter(0), nullptr, &visitor_,
                             std::make_unique<PathHandler>(), nullptr, config));
  }

  // The datagrams the path sent, parsed.
  std::vector<std::unique_ptr<DataPacket>> Sent() const {
    std::vector<std::unique_ptr<DataPacket>> packets;
    // Parses the whole record anew on each call, so results are cumulative. To see what one step
    // sent, compare counts taken before and after it.
    for (const std::vector<uint8_t>& bytes : link_.recorded(0)) {
      auto packet = std::make_unique<DataPacket>();
      const auto size = static_cast<uint32_t>(bytes.size());
      // A datagram that does not parse is left out silently, so the result can be shorter than the
      // record.
      if (packet->SerializeFrom(memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size))) {
        packets.push_back(std::move(packet));
      }
    }
    return packets;
  }

  // Serializes |packet|, numbered |number|, as the peer would send it.
  static memory::MemSlice Datagram(DataPacket* packet, uint32_t number) {
    // Overwrites the number in the caller's packet. The serialized span may consist of several
    // pieces, so it is flattened into one buffer, as a datagram would arrive.
    packet->set_pkt_no(P(number));
    memory::MemSliceSpan span;
    packet->SerializeTo(&span, 0);
    const std::vector<uint8_t> bytes = span.ToRawBuffer();
    const auto size = static_cast<uint32_t>(bytes.size());
    return memory::MemSlice(memory::MemBuf::Create(bytes.data(), size), size);
  }
  // Hands |datagram| to the path as received from the peer.
  bool Receive(const memory::MemSlice& datagram) {
    // Calls the path directly instead of going through the link, so the datagram is handled before
    // this returns. Side 0 is the local address and side 1 the remote one.
    return path_->OnPacketReceivedFastPath(InMemoryLink::Address(0), InMemoryLink::Address(1), datagram);
  }
  // A peer packet |number| carrying a stream frame of |payload| bytes on |stream_id|.
  bool ReceiveStream(uint32_t number, uint16_t stream_id = 4, uint32_t payload = 100) {
    // |number| is the full packet number and not an offset, so callers count from kPeerInitial,
    // for example kPeerInitial + 1 for 7001. The result is the path's own answer to the datagram.
    DataPacket packet;
    StreamFrame frame(stream_id);
    memory::MemBufPtr block(memory::MemBuf::Create(payload));
    frame.set_payload(memory::MemSlice(block.release(), payload));
    packet.AddFrame(std::move(frame));
    return Receive(Datagram(&packet, number));
  }
  // A peer packet |number| carrying |event|.
  bool ReceivePathEvent(uint32_t number, PathEventFrame event) {
    // Works like ReceiveStream, with the event as the packet's one frame.
    DataPacket packet;
    packet.AddFrame(std::move(event));
    return Receive(Datagram(&packet, number));
  }
  // Inside the fixture this name hides any type called Frame, so Frame(8, 100) in a test makes a
  // stream frame of 100 bytes on stream 8.
  static StreamFrame Frame(uint16_t stream_id, uint32_t payload) { return TestStreamFrame(stream_id, payload); }

  Time Now() const { return loop_.Now(); }

  // Declared first because platform_ and link_ take its address when they are built.
  VirtualEventLoop loop_;
  FakePlatform platform_{&loop_, 3};
  InMemoryLink link_{&loop_, 5};
  RecordingVisitor visitor_;
  Path::InitialInfo info_;
  // Declared last so that it is destroyed first, while the visitor, link, platform and loop it
  // uses still exist.
  std::unique_ptr<Path, Path::Deleter> path_;
};

}  // namespace quaro::kvt::test
