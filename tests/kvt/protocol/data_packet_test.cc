/*
 * Checks the datagram a DataPacket builds and parses: a four-byte header word with flags and
 * packet number, an optional eight-byte connection id, a four-byte fixed part that ends with the
 * frame count, then the frames. AddFrame collects frames and keeps the byte counts, SerializeTo
 * writes them as a chain of slices, and SerializeFrom rebuilds the packet from one contiguous
 * slice. FillEveryKind and ExpectEveryKind are a matched pair that the plain, encrypted and reuse
 * tests share, so a change to one must be mirrored in the other. A null crypter pair gives a
 * plaintext packet.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "kvt/protocol/data_packet.h"
#include "tests/kvt/protocol/frame_test_util.h"
#include "tests/kvt/protocol/xor_crypter.h"

namespace quaro::kvt::test {
namespace {

using Delta = time::Time::Delta;

// A stream frame costs six bytes on top of its payload, which the size sums below rely on. With
// size 0 no payload is set at all.
StreamFrame Stream(uint16_t id, size_t payload_size, uint8_t fill = 0x5A) {
  StreamFrame frame(id);
  if (payload_size > 0) frame.set_payload(SliceOf(Bytes(payload_size, fill)));
  return frame;
}

// Flattens the slice chain into the bytes that would go on the wire. The headroom is not part of
// them: EncryptedPacketRoundTripsInPlace asks for 8 bytes and still gets just the packet plus its
// tag.
Bytes Datagram(const DataPacket& packet, uint32_t headroom = 0) {
  memory::MemSliceSpan span;
  EXPECT_TRUE(packet.SerializeTo(&span, headroom));
  return span.ToRawBuffer();
}

TEST(DataPacketTest, EmptyPacketAndConnectionId) {
  DataPacket packet(PacketNumber(7), 1000, nullptr);
  EXPECT_EQ(packet.size(), 8);
  EXPECT_TRUE(packet.Empty());
  packet.set_connection_id(1);
  // Setting the id again replaces it, and its eight bytes are counted once: 8 + 8 = 16. The flag
  // 0x02 in the header word tells the parser that an id follows.
  packet.set_connection_id(2);
  EXPECT_EQ(packet.size(), 16);
  EXPECT_EQ(packet.header_word(), (7u << 8) | 0x03);
  EXPECT_EQ(packet.connection_id(), 2u);
}

TEST(DataPacketTest, PingPacketBytes) {
  DataPacket packet(PacketNumber(5), 1000, nullptr);
  ASSERT_TRUE(packet.AddFrame(PingFrame()));
  ASSERT_TRUE(packet.AddFrame(PingFrame()));  // a second ping changes nothing
  EXPECT_EQ(packet.size(), 10);
  EXPECT_EQ(Datagram(packet), (Bytes{0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00}));
  // Size() counts frames and size() counts bytes. A ping is not among the counted frames, so
  // Size() is 0 although the packet is not empty.
  EXPECT_EQ(packet.Size(), 0u);
  EXPECT_FALSE(packet.Empty());
}

TEST(DataPacketTest, KeepsToItsMaximumSize) {
  DataPacket full(PacketNumber(1), 1000, nullptr);
  // 8 bytes of overhead, 6 of stream frame header and 986 of payload make exactly 1000, so even a
  // two-byte ping is refused.
  ASSERT_TRUE(full.AddFrame(Stream(1, 992 - 6)));
  EXPECT_EQ(full.size(), 1000);
  EXPECT_FALSE(full.AddFrame(PingFrame()));

  DataPacket oversize(PacketNumber(1), 1000, nullptr);
  ASSERT_TRUE(oversize.AddFrame(Stream(1, 1200 - 6)));  // alone in the packet: accepted
  EXPECT_FALSE(oversize.AddFrame(Stream(2, 1)));
  EXPECT_FALSE(oversize.AddFrame(CloseFrame(0, ErrorCode::kReset, "")));
  // Refused frames leave the packet as it was, with its single oversize frame.
  EXPECT_EQ(oversize.Size(), 1u);
}

TEST(DataPacketTest, CountsBytesPerKind) {
  DataPacket packet(PacketNumber(1), 1400, nullptr);
  StreamFrame padding = Stream(StreamFrame::kPaddingStreamId, 10);
  StreamFrame repair = Stream(4, 20);
  // One frame may belong to several kinds: its 20 + 6 bytes are added to both the repair and the
  // retransmission counts below.
  repair.set_accounting_flags(StreamFrame::kFecRepairFrame | StreamFrame::kRetransmittedFrame);
  repair.add_flags(StreamFrame::kReinjectedFlag);
  repair.set_packet_options(0x4);
  repair.set_duplicate_count(2);
  ASSERT_TRUE(packet.AddFrame(std::move(padding)));
  ASSERT_TRUE(packet.AddFrame(std::move(repair)));
  ASSERT_TRUE(packet.AddFrame(Frame::PreSerializedAck{1, 2, 3, 4}));
  ASSERT_TRUE(packet.AddFrame(Frame::PreSerializedAck{1, 2}));  // replaces the earlier bytes
  EXPECT_EQ(packet.padding_bytes(), 16);
  // Padding counts towards the frame bytes but not towards the payload bytes, so the latter is
  // just the 20 of the repair frame.
  EXPECT_EQ(packet.stream_frame_bytes(), 16 + 26);
  EXPECT_EQ(packet.stream_payload_bytes(), 20);
  EXPECT_EQ(packet.fec_bytes(), 26);
  EXPECT_EQ(packet.retransmitted_bytes(), 26);
  EXPECT_EQ(packet.ack_bytes(), 2);
  // The second ack takes the place of the first, whose four bytes are taken off again: 8 + 16 + 26
  // + 2 = 52. For the same reason Size() is 3 and not 4.
  EXPECT_EQ(packet.size(), 8 + 16 + 26 + 2);
  EXPECT_EQ(packet.reinjection_mark(), 2);
  EXPECT_EQ(packet.packet_options(), 0x4);
  EXPECT_EQ(packet.duplicate_count(), 2);
  EXPECT_EQ(packet.Size(), 3u);
  EXPECT_TRUE(packet.IsRetransmittable());
}

// A packet with one frame of every kind.
void FillEveryKind(DataPacket* packet) {
  packet->set_connection_id(0x1122334455667788ull);
  packet->set_path_id(3);
  packet->set_largest_acked(PacketNumber(99));
  ASSERT_TRUE(packet->AddFrame(Stream(9, 300, 0x11)));
  ASSERT_TRUE(packet->AddFrame(Stream(10, 40, 0x22)));
  ASSERT_TRUE(packet->AddFrame(PingFrame()));
  PacketNumberQueue acked;
  acked.AddRange(PacketNumber(50), PacketNumber(60));
  // Packets 50 to 59, ten numbers. Neither a stream nor the current clock is involved, so two
  // packets filled here have identical bytes, which the encryption test needs.
  ASSERT_TRUE(packet->AddFrame(AckFrame(nullptr, time::Time::FromMilliseconds(5), time::Time::FromMilliseconds(1),
                                        acked, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)),
                                        AckFrame::kKeepNewest, PacketNumber())));
  ASSERT_TRUE(packet->AddFrame(CloseFrame(9, ErrorCode::kReset, "bye")));
  ConnectionStats stats;
  ASSERT_TRUE(packet->AddFrame(CongestionFeedbackFrame(stats, 5, AckFrame::ReceivedPacketTimes(Delta::FromMicroseconds(-1)))));
  ASSERT_TRUE(packet->AddFrame(ControlFrame(ControlFrameType::kWindowUpdate, 1, 9, 4096)));
  ASSERT_TRUE(packet->AddFrame(PathEventFrame::ValidateAnswer(3, PacketNumber(8))));
}

void ExpectEveryKind(const DataPacket& parsed) {
  EXPECT_EQ(parsed.connection_id(), 0x1122334455667788ull);
  EXPECT_EQ(parsed.path_id(), 3);
  EXPECT_EQ(parsed.largest_acked(), PacketNumber(99));
  EXPECT_TRUE(parsed.ping());
  // The counts are exact, so frames left over from an earlier parse are caught too. They are
  // ASSERTs because the next lines index into the lists.
  ASSERT_EQ(parsed.stream_frames().size(), 2u);
  EXPECT_EQ(parsed.stream_frames()[0].payload().ToRawBuffer(), Bytes(300, 0x11));
  EXPECT_EQ(parsed.stream_frames()[1].payload().ToRawBuffer(), Bytes(40, 0x22));
  ASSERT_EQ(parsed.ack_frames().size(), 1u);
  EXPECT_EQ(parsed.ack_frames()[0].packets().NumPacketsSlow(), 10u);
  ASSERT_EQ(parsed.close_frames().size(), 1u);
  EXPECT_EQ(parsed.close_frames()[0].detail(), "bye");
  EXPECT_EQ(parsed.feedback_frames().size(), 1u);
  ASSERT_EQ(parsed.control_frames().size(), 1u);
  EXPECT_EQ(parsed.control_frames()[0].byte_offset(), 4096u);
  ASSERT_EQ(parsed.path_event_frames().size(), 1u);
  EXPECT_EQ(parsed.path_event_frames()[0].ack(), PacketNumber(8));
}

TEST(DataPacketTest, PlainPacketTravelsAsASharedSliceChain) {
  DataPacket packet(PacketNumber(0x123456), 1400, nullptr);
  FillEveryKind(&packet);
  memory::MemSliceSpan span;
  ASSERT_TRUE(packet.SerializeTo(&span, 16));
  // Header block (with the first stream frame's header), its payload, then header + payload of the second.
  ASSERT_EQ(span.Count(), 4u);
  // The same buffer pointer shows that the payload was chained into the output rather than copied.
  EXPECT_EQ(span[1].Buffer(), packet.stream_frames()[0].payload()[0].Buffer());
  EXPECT_EQ(span[0].BeginOffset(), 16u);  // the headroom stays free in front
  EXPECT_EQ(span.Total(), packet.size());

  // The parser takes a single slice, so the chain is flattened first, as it would be by a network.
  memory::MemSlice received = SliceOf(span.ToRawBuffer());
  DataPacket parsed(nullptr);
  ASSERT_TRUE(parsed.SerializeFrom(received));
  EXPECT_EQ(parsed.pkt_no(), PacketNumber(0x123456));
  EXPECT_EQ(parsed.size(), packet.size());
  ExpectEveryKind(parsed);
  EXPECT_EQ(parsed.stream_frames()[0].payload()[0].Buffer(), received.Buffer());  // no payload copy
}

// The first frame's payload slices fill the output span, so the second frame's header is refused.
TEST(DataPacketTest, PlainPacketWhoseSlicesOverflowTheSpanFails) {
  memory::MemSliceSpan pieces;
  // The loop makes kMaxSlices - 1 pieces. With the slice for the first frame's header they fill
  // the span exactly.
  for (uint32_t i = 0; i + 1 < memory::MemSliceSpan::kMaxSlices; ++i) pieces.EmplaceBack(SliceOf({0x5A}));
  StreamFrame first(3);
  first.set_payload(MemSliceSpanWithCtx(std::move(pieces)));
  DataPacket packet(PacketNumber(1), 1000, nullptr);
  ASSERT_TRUE(packet.AddFrame(std::move(first)));
  ASSERT_TRUE(packet.AddFrame(Stream(5, 4)));
  memory::MemSliceSpan span;
  EXPECT_FALSE(packet.SerializeTo(&span, 0));
  // A failed call does not roll back: the slices written so far stay in the span, so the caller
  // must not use it after a false result.
  EXPECT_EQ(span.Count(), memory::MemSliceSpan::kMaxSlices);
}

// A head room that leaves no room for the packet in one buffer is refused, plain or encrypted,
// rather than wrapping the buffer's size.
TEST(DataPacketTest, HeadRoomBeyondOneBufferIsRefused) {
  CrypterPair crypters{std::make_shared<XorEncrypter>(0x3C), std::make_shared<XorDecrypter>(0x3C)};
  // The cast gives both list elements the type CrypterPair*; a bare nullptr would keep the type of
  // the list from being deduced.
  for (CrypterPair* pair : {static_cast<CrypterPair*>(nullptr), &crypters}) {
    // Adding just the 14 bytes of packet overhead and stream header to 0xFFFFFFFA wraps to 8,
    // which would look like a tiny buffer. The last value does not wrap but leaves no room for the
    // packet itself.
    for (const uint32_t headroom : {0xFFFFFFFFu, 0xFFFFFFFAu, 0xFFFFFF00u, memory::MemSlice::kMaxWholeBlockView}) {
      DataPacket packet(PacketNumber(9), 1400, pair);
      ASSERT_TRUE(packet.AddFrame(Stream(3, 200)));
      memory::MemSliceSpan span;
      EXPECT_FALSE(packet.SerializeTo(&span, headroom)) << headroom << (pair != nullptr ? " encrypted" : " plain");
      // The refusal must come before anything is put into the span.
      EXPECT_EQ(span.Count(), 0u);
    }
  }
}

TEST(DataPacketTest, EncryptedPacketRoundTripsInPlace) {
  CrypterPair crypters{std::make_shared<XorEncrypter>(0x3C), std::make_shared<XorDecrypter>(0x3C)};
  DataPacket packet(PacketNumber(77), 1400, &crypters);
  FillEveryKind(&packet);
  const Bytes wire = Datagram(packet, 8);
  ASSERT_EQ(wire.size(), packet.size() + XorEncrypter::kTagSize);

  // A plaintext packet with the same contents gives the reference bytes. Bytes 0 to 11 are the
  // header word and connection id; the fixed part and the frames after them must differ.
  DataPacket plain_twin(PacketNumber(77), 1400, nullptr);
  FillEveryKind(&plain_twin);
  const Bytes plain = Datagram(plain_twin);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, wire.begin()));  // header and id stay clear
  EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), wire.begin() + 12));

  DataPacket parsed(&crypters);
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  ExpectEveryKind(parsed);

  Bytes tampered = wire;
  // Byte 1 is the low byte of the packet number, so the receiver would read 76 instead of 77. It
  // travels in clear, but changing it must still make the parse fail.
  tampered[1] ^= 0x01;  // the header word is associated data
  DataPacket rejected(&crypters);
  EXPECT_FALSE(rejected.SerializeFrom(SliceOf(tampered)));
}

TEST(DataPacketTest, FifteenFramesAtMost) {
  DataPacket packet(PacketNumber(1), 1400, nullptr);
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(packet.AddFrame(Stream(static_cast<uint16_t>(i), 1)));
  DataPacket parsed(nullptr);
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(Datagram(packet))));
  EXPECT_EQ(parsed.stream_frames().size(), 15u);
  // AddFrame does not enforce the limit; the failure comes at serialization. A ping takes up one
  // of the fifteen places on the wire although Size() leaves it out.
  ASSERT_TRUE(packet.AddFrame(PingFrame()));  // the sixteenth frame cannot be counted
  memory::MemSliceSpan span;
  EXPECT_FALSE(packet.SerializeTo(&span, 0));
}

TEST(DataPacketTest, ParsesOnlyTheAnnouncedFrames) {
  // Fixed part announces 2 frames; three pings follow.
  const Bytes bytes = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x42, 0x00, 0x42, 0x00, 0x42, 0x00};
  DataPacket packet(nullptr);
  // Bytes after the last announced frame are ignored rather than treated as an error.
  EXPECT_TRUE(packet.SerializeFrom(SliceOf(bytes)));
  EXPECT_TRUE(DataPacket::IsPossiblyValidPlaintextDataPacket(SliceOf(bytes)));
}

TEST(DataPacketTest, RefusesMalformedDatagrams) {
  const Bytes cases[] = {
      {0x01, 0x01, 0x00},                                                  // no header word
      {0x03, 0x01, 0x00, 0x00, 0x01, 0x02},                                // connection id cut short
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00},                                // no fixed part
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},                    // zero frames
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x47, 0x00},        // frame type 7
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x42, 0x00},        // second frame missing
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x61, 0x00, 0x00},  // frame longer than the datagram
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x22, 0x00},        // frame length 1
  };
  for (const auto& bytes : cases) {
    DataPacket packet(nullptr);
    EXPECT_FALSE(packet.SerializeFrom(SliceOf(bytes))) << bytes.size();
  }
  // The quick check looks beyond the header: it rejects a frame count of zero and a count that is
  // larger than the frames present.
  EXPECT_FALSE(DataPacket::IsPossiblyValidPlaintextDataPacket(SliceOf(cases[3])));
  EXPECT_FALSE(DataPacket::IsPossiblyValidPlaintextDataPacket(SliceOf(cases[5])));
}

TEST(DataPacketTest, ClearedPacketParsesAgain) {
  DataPacket sent(PacketNumber(3), 1400, nullptr);
  FillEveryKind(&sent);
  const memory::MemSlice received = SliceOf(Datagram(sent));
  DataPacket reused(nullptr);
  // Each round must find two stream frames again, not four or six. The first Clear runs on a
  // packet that has not parsed anything yet and must do no harm.
  for (int i = 0; i < 3; ++i) {
    reused.Clear();
    ASSERT_TRUE(reused.SerializeFrom(received));
    ExpectEveryKind(reused);
  }
}

TEST(DataPacketTest, ClearedPacketCountsEachDatagramsOwnSize) {
  // One packet object parses datagrams with and without a connection id in turn; each parse must
  // give the size a fresh packet gives, since the path adds it to its received-byte statistics.
  DataPacket with_id(PacketNumber(3), 1000, nullptr);
  with_id.set_connection_id(0x1122334455667788u);
  ASSERT_TRUE(with_id.AddFrame(Stream(2, 20)));
  DataPacket without_id(PacketNumber(4), 1000, nullptr);
  ASSERT_TRUE(without_id.AddFrame(Stream(2, 20)));
  const memory::MemSlice datagrams[] = {SliceOf(Datagram(with_id)), SliceOf(Datagram(without_id))};
  DataPacket reused(nullptr);
  for (int round = 0; round < 4; ++round) {
    // Alternating covers the change in both directions. The datagrams are 16 + 26 = 42 and 8 + 26
    // = 34 bytes, so a connection id left over from the round before would show as 8 extra bytes.
    const memory::MemSlice& datagram = datagrams[round % 2];
    DataPacket fresh(nullptr);
    ASSERT_TRUE(fresh.SerializeFrom(datagram));
    reused.Clear();
    // Clear must bring the size back to the minimum before the next parse adds to it.
    EXPECT_EQ(reused.size(), kMinPacketOverhead());
    ASSERT_TRUE(reused.SerializeFrom(datagram));
    EXPECT_EQ(reused.size(), fresh.size()) << "round " << round;
  }
}

TEST(DataPacketTest, PrintsItsSummary) {
  DataPacket packet(PacketNumber(4), 1000, nullptr);
  packet.AddFrame(Stream(2, 3));
  packet.AddFrame(PingFrame());
  std::ostringstream text;
  text << packet;
  // The text is compared in full, so a change to the wording or order of a field has to be made
  // here too. The first size is the stream frame, 6 + 3 = 9, and the last is the packet, 8 + 9 + 2
  // = 19.
  EXPECT_EQ(text.str(),
            "pkt no: 4, STREAM: stream id: 2, push: 0, opt: 0, meta: 0, payload: 3, size: 9, ACK: 0, CLOSE: 0, "
            "CC: 0, CTL: 0, PATH: 0, PING: 1, PAD: 0, size: 19");
}

}  // namespace
}  // namespace quaro::kvt::test
