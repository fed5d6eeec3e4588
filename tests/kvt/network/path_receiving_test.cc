/*
 * Feeds datagrams to a path and checks what it delivers, drops, answers and reports to the
 * congestion controller. The first tests compare the lane for a single stream frame with the
 * general one, including damaged frames, duplicates and absurd packet numbers. The later ones send
 * real packets, let virtual time pass and then acknowledge some of them. A recording sender,
 * installed after MakePath, keeps the congestion events for inspection. Several tests bound the
 * work or the replies that one datagram, or a flood of them, can cause.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "tests/kvt/core/congestion_control/fake_send_algorithm.h"
#include "tests/kvt/network/fake_incoming_packet_stream.h"
#include "tests/kvt/network/path_test_fixture.h"

namespace quaro::kvt::test {

// This stands outside the unnamed namespace because a friend declaration has to name it; inside,
// it would be a different type without access.
class OutgoingPacketStreamPeer {
 public:
  // The counter is a running total, so a test takes the difference between two readings.
  static uint64_t acknowledgement_lookups(const OutgoingPacketStream& stream) {
    return stream.acknowledgement_lookups_;
  }
};

namespace {

// A congestion sender that records the congestion events it is given.
class RecordingSender : public FakeSendAlgorithm {
 public:
  // A window this large keeps congestion control from holding back the packets a test sends.
  RecordingSender() { window = 1000000; }
  void OnCongestionEvent(bool rtt_updated, uint32_t, time::Time, const AckedPacketVector& acked,
                         const LostPacketVector& lost) override {
    // The vectors are copied because the references are only good for the length of the call.
    events.push_back({rtt_updated, acked, lost});
  }
  struct Event {
    bool rtt_updated;
    AckedPacketVector acked;
    LostPacketVector lost;
  };
  std::vector<Event> events;
};

class PathReceivingTest : public PathTest {
 protected:
  // The sender can only be installed in an existing path. The path owns it, so sender_ is borrowed
  // and goes stale when the path is replaced.
  void MakePathWithRecordingSender() {
    MakePath();
    auto sender = std::make_unique<RecordingSender>();
    sender_ = sender.get();
    PathPeer::SetSender(path_.get(), std::move(sender));
  }
  // A peer packet |number| acknowledging |numbers|, the largest of which the peer received
  // |delay| before now.
  bool ReceiveAck(uint32_t number, std::initializer_list<uint32_t> numbers, Delta delay = Delta::FromMilliseconds(5)) {
    PacketNumberQueue queue;
    FakeIncomingPacketStream received;
    uint32_t largest = 0;
    for (uint32_t n : numbers) {
      queue.Add(P(n));
      largest = std::max(largest, n);
    }
    // Only the largest number gets a receipt time, and the ACK frame draws its delay from that
    // one. With the default delay, a packet acknowledged 50 ms after sending gives an RTT of 45
    // ms.
    received.Receive(P(largest), Now() - delay);
    DataPacket packet;
    packet.AddFrame(AckFrame(&received, Now(), Now() - Delta::FromSeconds(1), queue,
                             AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)), PacketNumber(), PacketNumber()));
    return Receive(Datagram(&packet, number));
  }
  // Sends |count| stream frames of 100 bytes on |stream_id| (one packet each).
  void SendFrames(int count, uint16_t stream_id = 8) {
    for (int i = 0; i < count; ++i) path_->SendStreamData(Now(), Frame(stream_id, 100), Path::SendMode::kDirect);
  }

  // How many path events the path has sent.
  int PathEventsSent() {
    int count = 0;
    // Frames are counted, not packets, because one packet can carry several path events.
    for (const auto& packet : Sent()) count += static_cast<int>(packet->path_event_frames().size());
    return count;
  }

  RecordingSender* sender_ = nullptr;
};

TEST_F(PathReceivingTest, ADatagramShorterThanFourBytesIsDiscarded) {
  MakePath();
  LogCapture capture;
  // Three bytes are one short of the minimum of four.
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_FALSE(Receive(memory::MemSlice(memory::MemBuf::Create(bytes, 3), 3)));
  bool logged = false;
  for (const auto& [severity, text] : capture.lines()) {
    logged |= text.find("discard packet: buffer to small for data packet.") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The datagram counts as received even though it is thrown away.
  EXPECT_EQ(path_->GetStats().packets_received, 1u);
}

TEST_F(PathReceivingTest, BothLanesDeliverStreamFramesAndDuplicatesAreDropped) {
  MakePath();
  EXPECT_TRUE(ReceiveStream(kPeerInitial + 1, 4, 300));
  // A second stream frame takes the packet out of the fast lane, so this test covers the general
  // one too.
  DataPacket two_frames;
  two_frames.AddFrame(Frame(4, 100));
  two_frames.AddFrame(Frame(6, 50));
  EXPECT_TRUE(Receive(Datagram(&two_frames, kPeerInitial + 2)));
  // The same packet number again is refused, although its content would be valid.
  EXPECT_FALSE(ReceiveStream(kPeerInitial + 1, 4, 300));
  // Size reports and path events are subtracted, leaving the three deliveries: 300, 100 and 50
  // bytes.
  EXPECT_EQ(visitor_.events.size() - visitor_.Count("max stream frame") - visitor_.Count("path event"), 3u);
  EXPECT_EQ(visitor_.Count("received stream 4 300"), 1);
  EXPECT_EQ(visitor_.Count("received stream 4 100"), 1);
  EXPECT_EQ(visitor_.Count("received stream 6 50"), 1);
}

TEST_F(PathReceivingTest, BothLanesCountStreamBytesAndTheLargestPacketReceived) {
  MakePath();
  DataPacket single;
  single.AddFrame(Frame(4, 300));
  const memory::MemSlice fast = Datagram(&single, kPeerInitial + 1);
  ASSERT_TRUE(Receive(fast));
  DataPacket two_frames;
  two_frames.AddFrame(Frame(4, 100));
  two_frames.AddFrame(Frame(6, 50));
  ASSERT_TRUE(Receive(Datagram(&two_frames, kPeerInitial + 2)));
  const ConnectionStats& stats = path_->GetStats();
  // Both lanes add the serialized size of each frame, header included, to the same counter.
  EXPECT_EQ(stats.stream_bytes_received,
            Frame(4, 300).SerializedSize() + Frame(4, 100).SerializedSize() + Frame(6, 50).SerializedSize());
  // The single frame of 300 bytes makes a bigger datagram than the frames of 100 and 50 together,
  // so the first packet stays the largest. Its frame size is that length less 22 bytes.
  EXPECT_EQ(stats.largest_received_packet_size, fast.Length());
  EXPECT_EQ(stats.largest_received_frame_size, fast.Length() - 22);
}

TEST_F(PathReceivingTest, AFastLaneFrameLongerThanItsDatagramIsRefused) {
  MakePath();
  DataPacket packet;
  packet.AddFrame(Frame(4, 100));
  memory::MemSlice datagram = Datagram(&packet, kPeerInitial + 1);
  // Ten bytes are cut from the end while the length in the frame stays, so the frame claims more
  // than the datagram holds.
  datagram.SetRelativeEndPointer(datagram.Length() - 10);
  EXPECT_FALSE(Receive(datagram));
  EXPECT_FALSE(visitor_.Saw("received stream"));
}

TEST_F(PathReceivingTest, EveryUnparsableDatagramIsLoggedInEitherLane) {
  MakePath();
  LogCapture capture;
  constexpr uint32_t kEach = 12;  // more than any per-process cap on a log line
  for (uint32_t i = 0; i < kEach; ++i) {
    DataPacket single;
    single.AddFrame(Frame(4, 100));
    // Fast lane packets use the offsets 1, 3, 5 and the others 2, 4, 6, so no datagram is dropped
    // as a duplicate before it is parsed.
    memory::MemSlice fast = Datagram(&single, kPeerInitial + 1 + 2 * i);
    fast.SetRelativeEndPointer(fast.Length() - 10);
    EXPECT_FALSE(Receive(fast));
    DataPacket two_frames;
    two_frames.AddFrame(Frame(4, 100));
    two_frames.AddFrame(Frame(6, 50));
    memory::MemSlice slow = Datagram(&two_frames, kPeerInitial + 2 + 2 * i);
    slow.SetRelativeEndPointer(slow.Length() - 10);
    EXPECT_FALSE(Receive(slow));
  }
  uint32_t discarded = 0;
  uint32_t with_raw_buffer = 0;
  for (const auto& [severity, text] : capture.lines()) {
    if (text.find("discard packet: fail to parse data packet, size: ") == std::string::npos) continue;
    ++discarded;
    if (text.find(", raw buffer: ") != std::string::npos) ++with_raw_buffer;
  }
  // Twelve rounds with one bad datagram per lane make 24 lines. Only half of them carry the raw
  // buffer, because just one of the two lanes logs it.
  EXPECT_EQ(discarded, 2 * kEach);
  EXPECT_EQ(with_raw_buffer, kEach);
  EXPECT_FALSE(visitor_.Saw("received stream"));
}

TEST_F(PathReceivingTest, AFastLaneFrameLengthShorterThanItsOwnHeaderIsRefused) {
  MakePath();
  DataPacket packet;
  packet.AddFrame(Frame(4, 100));
  const memory::MemSlice sent = Datagram(&packet, kPeerInitial + 1);
  // The bytes are copied so that the frame header can be overwritten in place.
  std::vector<uint8_t> bytes(sent.Data(), sent.Data() + sent.Length());
  // The one stream frame ends the datagram; its common header carries the length above 5 type bits.
  const size_t frame_offset = bytes.size() - StreamFrame::kHeaderSize - 100;
  for (const uint16_t length : {0, 1, StreamFrame::kHeaderSize - 1}) {
    uint16_t header = 0;
    std::memcpy(&header, bytes.data() + frame_offset, sizeof(header));
    // The length sits above the five type bits, which are kept so that only the length is wrong. A
    // length of 1 is written as 1 << 5 = 32 plus the type.
    header = static_cast<uint16_t>((length << 5) | (header & 0x1F));
    std::memcpy(bytes.data() + frame_offset, &header, sizeof(header));
    const memory::MemSlice datagram(memory::MemBuf::Create(bytes.data(), bytes.size()), bytes.size());
    EXPECT_FALSE(Receive(datagram)) << length;
  }
  EXPECT_FALSE(visitor_.Saw("received stream"));
}

TEST_F(PathReceivingTest, BytesAfterAFastLaneFrameNeverReachTheStream) {
  MakePath();
  DataPacket packet;
  packet.AddFrame(Frame(4, 100));
  const memory::MemSlice sent = Datagram(&packet, kPeerInitial + 1);
  std::vector<uint8_t> bytes(sent.Data(), sent.Data() + sent.Length());
  // The frame's own length is left alone, so these 20 bytes lie beyond its end.
  bytes.insert(bytes.end(), 20, 0xEE);
  const memory::MemSlice datagram(memory::MemBuf::Create(bytes.data(), bytes.size()), bytes.size());
  EXPECT_TRUE(Receive(datagram));
  EXPECT_EQ(visitor_.Count("received stream 4 100"), 1);
  // 120 would mean that the payload was taken up to the end of the datagram instead of the frame's
  // length.
  EXPECT_FALSE(visitor_.Saw("received stream 4 120"));
}

TEST_F(PathReceivingTest, InsaneNumbersAreDroppedAndTheLimitthInARowClosesThePath) {
  MakePath();
  ASSERT_TRUE(ReceiveStream(kPeerInitial + 1));
  // The number lies 1000001 above the last good one, too far ahead to be believed; the next line
  // tries one below the peer's first number.
  EXPECT_FALSE(ReceiveStream(kPeerInitial + 1 + 1000001));
  EXPECT_FALSE(ReceiveStream(kPeerInitial - 5));
  EXPECT_EQ(path_->state(), Path::kOpen);
  // A good packet resets the count; then the default limit of 65535 in a row closes.
  ASSERT_TRUE(ReceiveStream(kPeerInitial + 2));
  DataPacket packet;
  packet.AddFrame(Frame(4, 10));
  const memory::MemSlice insane = Datagram(&packet, kPeerInitial + 2 + 2000000);
  // With the two insane packets from above still counted, the path would close inside this loop.
  // Staying open after 65534 shows that the good packet reset the count, and the next one makes
  // 65535. The same datagram can be used throughout because a dropped number is not remembered as
  // received.
  for (int i = 0; i < 65534; ++i) Receive(insane);
  EXPECT_EQ(path_->state(), Path::kOpen);
  Receive(insane);
  EXPECT_EQ(path_->state(), Path::kClosed);
  EXPECT_TRUE(visitor_.Saw("closing peer 7 recv too much insane packet from remote"));
  EXPECT_TRUE(visitor_.Saw("closed"));
}

TEST_F(PathReceivingTest, ARepeatedFirstPacketHasItsPathEventsHonouredAgain) {
  MakePath();
  DataPacket first;
  first.AddFrame(PathEventFrame::ValidateRequest(2, P(kPeerInitial)));
  const memory::MemSlice datagram = Datagram(&first, kPeerInitial);
  EXPECT_TRUE(Receive(datagram));
  EXPECT_EQ(PathEventsSent(), 1);
  // The peer's own repeats, 100 ms apart and more, are each answered: a lost answer is made good.
  for (int repeat = 1; repeat <= 3; ++repeat) {
    loop_.AdvanceBy(Ms(100 * repeat));
    // The packet is refused as a duplicate, yet its validate request still gets an answer.
    EXPECT_FALSE(Receive(datagram));
    EXPECT_EQ(PathEventsSent(), 1 + repeat);
  }
  // A flood of copies in between is not answered.
  for (int i = 0; i < 1000; ++i) Receive(datagram);
  loop_.AdvanceBy(Ms(20));
  // Neither flood gets a reply: the first follows the last answer at once, the second only 20 ms
  // later. The total stays at the first answer plus three repeats.
  for (int i = 0; i < 1000; ++i) Receive(datagram);
  EXPECT_EQ(PathEventsSent(), 4);
}

TEST_F(PathReceivingTest, ADatagramOfManyValidateRequestsIsAnsweredOnce) {
  MakePath();
  // The peer's first packet and an ordinary later one are both tried, and each must give one
  // answer for its fifteen requests.
  for (uint32_t number : {kPeerInitial, kPeerInitial + 1}) {
    DataPacket packet;
    for (int i = 0; i < 15; ++i) packet.AddFrame(PathEventFrame::ValidateRequest(2, P(kPeerInitial)));
    const size_t before = Sent().size();
    EXPECT_TRUE(Receive(Datagram(&packet, number)));
    EXPECT_EQ(Sent().size(), before + 1);
  }
  EXPECT_EQ(PathEventsSent(), 2);
  // Requests for another path of the connection count too: one goes on to the connection.
  DataPacket packet;
  // Path 7 is not this path, so the requests belong to the connection, which must hear of one and
  // not of fifteen.
  for (int i = 0; i < 15; ++i) packet.AddFrame(PathEventFrame::ValidateRequest(7, P(kPeerInitial)));
  visitor_.events.clear();
  EXPECT_TRUE(Receive(Datagram(&packet, kPeerInitial + 2)));
  // Searching backwards from position 0 matches only events that begin with this text.
  EXPECT_EQ(std::count_if(visitor_.events.begin(), visitor_.events.end(),
                          [](const std::string& e) { return e.rfind("path event received", 0) == 0; }),
            1);
}

TEST_F(PathReceivingTest, AcknowledgedFramesComeBackPerStreamWithWritingHeldMeanwhile) {
  MakePathWithRecordingSender();
  // Stream 9 is sent first, as packets 1 and 2, yet stream 8 is reported first below: the order
  // follows the stream id, not the sending.
  SendFrames(2, 9);
  SendFrames(3, 8);
  loop_.AdvanceBy(Ms(50));
  visitor_.events.clear();
  ReceiveAck(kPeerInitial + 1, {1, 2, 3, 4, 5});
  // Writing is disabled before the first callback and enabled after the last, so streams cannot
  // send while the acknowledgement is still being worked through.
  const std::vector<std::string> expected = {"disable writing", "acked stream 8 x3", "acked stream 9 x2",
                                             "enable writing"};
  EXPECT_EQ(visitor_.events, expected);
  ASSERT_EQ(sender_->events.size(), 1u);
  EXPECT_TRUE(sender_->events[0].rtt_updated);
  EXPECT_EQ(sender_->events[0].acked.size(), 5u);
  // 50 ms after sending, less the 5 ms the peer held its acknowledgement.
  EXPECT_EQ(PathPeer::rtt_stats(path_.get()).latest_rtt(), Ms(45));
  EXPECT_EQ(path_->outgoing_packet_stream().bytes_in_flight(), 0u);
}

TEST_F(PathReceivingTest, FramesSentFromAcknowledgementCallbacksShareOnePacket) {
  MakePathWithRecordingSender();
  SendFrames(1);
  loop_.AdvanceBy(Ms(50));
  const size_t before = Sent().size();
  // Both frames ask to be sent directly. They still have to wait for each other, because they are
  // sent from within an acknowledgement callback.
  visitor_.on_stream_acked = [this](uint16_t) {
    path_->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 2, 8, 5000), Path::SendMode::kDirect);
    path_->SendControlFrame(ControlFrame(ControlFrameType::kWindowUpdate, 3, 9, 5000), Path::SendMode::kDirect);
  };
  ReceiveAck(kPeerInitial + 1, {1});
  // If the callback never ran, the packet count below would be meaningless.
  ASSERT_TRUE(visitor_.Saw("acked stream 8 x1"));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back()->control_frames().size(), 2u);
}

TEST_F(PathReceivingTest, AnAckNamingPacketsNeverSentAcknowledgesOnlyTheRealOnesWithoutAnRttSample) {
  MakePathWithRecordingSender();
  SendFrames(3);
  loop_.AdvanceBy(Ms(40));
  // Number 4000 is the largest named but was never sent, so there is no sending time to measure an
  // RTT from.
  ReceiveAck(kPeerInitial + 1, {1, 2, 3, 4000});
  ASSERT_EQ(sender_->events.size(), 1u);
  EXPECT_FALSE(sender_->events[0].rtt_updated);
  EXPECT_EQ(sender_->events[0].acked.size(), 3u);
  EXPECT_EQ(PathPeer::rtt_stats(path_.get()).smoothed_rtt(), Delta::Zero());
  // The same ACK again changes nothing.
  ReceiveAck(kPeerInitial + 2, {1, 2, 3});
  EXPECT_EQ(sender_->events.size(), 1u);
}

TEST_F(PathReceivingTest, ADatagramNamingAMillionNumbersCostsOnlyWhatTheHistoryHolds) {
  MakePathWithRecordingSender();
  SendFrames(5);
  loop_.AdvanceBy(Ms(40));
  // Fifteen frames of 256 runs of 255 numbers one apart, each frame 65,536 above the one before:
  // 979,200 numbers in one datagram, packets 1 to 5 among them.
  DataPacket packet(PacketNumber(0), 60000, nullptr);
  for (uint32_t frame = 0; frame < 15; ++frame) {
    const uint32_t top = 65536 * (frame + 1);
    PacketNumberQueue named;
    // The end of a range is not part of it. In frame 0 the first run covers 65281 to 65535, the
    // next 65025 to 65279, and the last 1 to 255, which includes the five packets sent.
    for (uint32_t run = 0; run < 256; ++run) named.AddRange(P(top - 256 * run - 255), P(top - 256 * run));
    ASSERT_TRUE(packet.AddFrame(AckFrame(nullptr, Now(), Now(), named,
                                         AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)), PacketNumber(),
                                         PacketNumber())));
  }
  const OutgoingPacketStream& outgoing = path_->outgoing_packet_stream();
  const uint64_t before = OutgoingPacketStreamPeer::acknowledgement_lookups(outgoing);
  ASSERT_TRUE(Receive(Datagram(&packet, kPeerInitial + 1)));
  ASSERT_EQ(sender_->events.size(), 1u);
  EXPECT_EQ(sender_->events[0].acked.size(), 5u);
  const uint64_t lookups = OutgoingPacketStreamPeer::acknowledgement_lookups(outgoing) - before;
  // Each of the five real packets needs at least one lookup. The upper bound allows one pass over
  // the history per frame, far below the 979,200 numbers named.
  EXPECT_GE(lookups, 5u);
  EXPECT_LE(lookups, 15 * outgoing.history_size());
}

TEST_F(PathReceivingTest, ALostMtuProbeCountsZeroBytesForTheSenderButItsSizeForTheProber) {
  MakePathWithRecordingSender();
  // The probe goes out first and so takes packet number 1; the stream frames become 2 to 6.
  EXPECT_EQ(path_->TimeToProbeMtu(1225), 1225u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(link_.recorded(0)[0].size(), 1225u);
  SendFrames(5);
  loop_.AdvanceBy(Ms(40));
  // Acknowledging 2 to 6 but not 1 leaves the probe behind five later packets, which gets it
  // declared lost.
  ReceiveAck(kPeerInitial + 1, {2, 3, 4, 5, 6});
  ASSERT_FALSE(sender_->events.empty());
  bool probe_lost = false;
  // The loss may be reported in any of the events, so they are all searched.
  for (const auto& event : sender_->events) {
    for (const auto& lost : event.lost) {
      if (lost.packet_number == P(1)) {
        probe_lost = true;
        // With zero bytes the sender does not take an oversized probe for congestion.
        EXPECT_EQ(lost.bytes, 0u);
      }
    }
  }
  EXPECT_TRUE(probe_lost);
  // The failed probe leaves the packet size where it was.
  EXPECT_EQ(path_->max_packet_size(), 1000u);
}

TEST_F(PathReceivingTest, AnAcknowledgedLargerPacketRaisesTheMtuAndTheStreamPayloadLimit) {
  MakePath();
  path_->TimeToProbeMtu(1225);
  loop_.AdvanceBy(Ms(40));
  ReceiveAck(kPeerInitial + 1, {1});
  EXPECT_EQ(path_->max_packet_size(), 1225u);
  // The payload limit follows the new packet size: 1225 - 22 = 1203.
  EXPECT_TRUE(visitor_.Saw("max stream frame 1203"));
}

TEST_F(PathReceivingTest, PeerFeedbackIsStoredOnlyWhenNewer) {
  MakePath();
  ConnectionStats peer;
  peer.bandwidth_estimate = Bandwidth::FromKBitsPerSecond(800);
  DataPacket packet;
  packet.AddFrame(CongestionFeedbackFrame(peer, 500, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1))));
  Receive(Datagram(&packet, kPeerInitial + 1));
  EXPECT_EQ(path_->GetStats().peer_bandwidth_estimate, Bandwidth::FromKBitsPerSecond(800));
  peer.bandwidth_estimate = Bandwidth::FromKBitsPerSecond(100);
  DataPacket older;
  // This feedback is marked 400, below the 500 already seen, although it comes in a later packet.
  // Its own mark decides its age, so the 100 kbit/s must not replace the 800.
  older.AddFrame(CongestionFeedbackFrame(peer, 400, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1))));
  Receive(Datagram(&older, kPeerInitial + 2));
  EXPECT_EQ(path_->GetStats().peer_bandwidth_estimate, Bandwidth::FromKBitsPerSecond(800));
}

}  // namespace
}  // namespace quaro::kvt::test
