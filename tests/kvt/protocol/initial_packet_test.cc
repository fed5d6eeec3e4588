#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <vector>

#include "kvt/protocol/initial_packet.h"
#include "tests/kvt/protocol/frame_test_util.h"

namespace quaro::kvt::test {
namespace {

Bytes Wire(const InitialPacket& packet) {
  memory::MemSlice slice;
  EXPECT_TRUE(packet.SerializeTo(&slice));
  return BytesOf(slice);
}

TEST(InitialPacketTest, MatchesItsByteVectors) {
  InitialPacket hello(5, 0, 0);
  EXPECT_EQ(Wire(hello), (Bytes{0x00, 0x05, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));

  InitialPacket full(1, 7, 0x123456);
  full.set_syn();
  full.set_ack();
  full.set_connection_id(0x0102030405060708ull);
  full.set_opt({0x09, 0x45});
  full.set_early_data({0xEE});
  full.set_tag(MakeKvtTag('V', 'E', 'R', 'S'), std::string_view("Q1"));
  const Bytes expected = {0x02, 0x01, 0x00, 0x00,                          // header word, connection-id bit
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // connection id
                          0x07, 0x00, 0x3B, 0x00, 0x56, 0x34, 0x12, 0x00,  // client value, flags, ack
                          0x02, 0x09, 0x45,                                // option block
                          0x01, 0x00, 0xEE,                                // early data
                          0x01, 'V', 'E', 'R', 'S', 0x02, 0x00, 'Q', '1'};  // one tag
  EXPECT_EQ(Wire(full), expected);
  EXPECT_EQ(full.SerializedSize(), expected.size());
  InitialPacket parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(expected)));
  EXPECT_EQ(parsed, full);
  EXPECT_EQ(parsed.connection_id(), full.connection_id());
  std::string_view value;
  ASSERT_TRUE(parsed.get_tag(MakeKvtTag('V', 'E', 'R', 'S'), &value));
  EXPECT_EQ(value, "Q1");
}

// The acknowledged field is four bytes on the wire and is read whole: a filled top byte makes it a
// different number from its low 24 bits.
TEST(InitialPacketTest, ParsedAcknowledgedNumberKeepsItsWholeWord) {
  const Bytes wire = {0x00, 0x05, 0x00, 0x00, 0, 0, 0x02, 0x00, 0x56, 0x34, 0x12, 0xAB};
  InitialPacket parsed;
  ASSERT_TRUE(parsed.SerializeFrom(SliceOf(wire)));
  EXPECT_EQ(parsed.ack_packet_number(), 0xAB123456u);
  InitialPacket built(5, 0, 0x123456);
  built.set_ack();
  EXPECT_FALSE(parsed == built);
}

TEST(InitialPacketTest, EmptyBlocksChangeNothing) {
  InitialPacket packet(1, 0, 0);
  packet.set_opt({});
  packet.set_early_data({});
  EXPECT_EQ(packet.flags(), 0);
  EXPECT_EQ(packet.SerializedSize(), 12u);
}

TEST(InitialPacketTest, RefusesTruncatedOrOverlongInput) {
  const Bytes cases[] = {
      {0x00, 0x05, 0x00},
      {0x02, 0x05, 0x00, 0x00, 1, 2, 3},                                  // connection id cut short
      {0x00, 0x05, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x99},             // one byte left over
      {0x00, 0x05, 0x00, 0x00, 0, 0, 0x08, 0, 0, 0, 0, 0, 0x03, 0x01},    // option block cut short
      {0x00, 0x05, 0x00, 0x00, 0, 0, 0x10, 0, 0, 0, 0, 0, 0x05},          // early-data length cut short
      {0x00, 0x05, 0x00, 0x00, 0, 0, 0x20, 0, 0, 0, 0, 0, 0x01, 'V', 'E'},  // tag cut short
  };
  for (const auto& bytes : cases) {
    InitialPacket packet;
    EXPECT_FALSE(packet.SerializeFrom(SliceOf(bytes))) << bytes.size();
  }
}

// Each block has a length field of fixed width: a block it cannot describe is refused, the
// largest it can is written.
TEST(InitialPacketTest, RefusesBlocksLongerThanTheirLengthFields) {
  const auto with_tags = [](size_t count) {
    InitialPacket packet(1, 0, 0);
    for (size_t i = 0; i < count; ++i) packet.set_tag(static_cast<KvtTag>(i + 1), 7u);
    return packet;
  };
  const auto with_opt = [](size_t size) {
    InitialPacket packet(1, 0, 0);
    packet.set_opt(std::vector<uint8_t>(size, 1));
    return packet;
  };
  const auto with_early_data = [](size_t size) {
    InitialPacket packet(1, 0, 0);
    packet.set_early_data(std::vector<uint8_t>(size, 1));
    return packet;
  };
  const struct {
    const char* what;
    InitialPacket packet;
    bool written;
  } cases[] = {
      {"255-byte option block", with_opt(255), true},
      {"256-byte option block", with_opt(256), false},
      {"65535 bytes of early data", with_early_data(65535), true},
      {"65536 bytes of early data", with_early_data(65536), false},
      {"255 tags", with_tags(255), true},
      {"256 tags", with_tags(256), false},
  };
  for (const auto& c : cases) {
    memory::MemSlice slice;
    EXPECT_EQ(c.packet.SerializeTo(&slice), c.written) << c.what;
    if (!c.written) continue;
    InitialPacket parsed;
    EXPECT_TRUE(parsed.SerializeFrom(slice)) << c.what;
    EXPECT_EQ(parsed, c.packet) << c.what;
  }
}

TEST(InitialPacketTest, EqualityCountsTagsButNotTheirValues) {
  InitialPacket a(1, 0, 0);
  InitialPacket b(1, 0, 0);
  a.set_tag(1, 10u);
  b.set_tag(1, 20u);
  EXPECT_EQ(a, b);
  b.set_tag(2, 20u);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(InitialPacket().IsInitialized());
  EXPECT_TRUE(a.IsInitialized());
}

TEST(InitialPacketTest, SettersDropTheCachedForm) {
  InitialPacket packet(1, 0, 0);
  memory::MemSlice first;
  memory::MemSlice again;
  ASSERT_TRUE(packet.SerializeTo(&first));
  ASSERT_TRUE(packet.SerializeTo(&again));
  EXPECT_EQ(first.Buffer(), again.Buffer());
  packet.set_ack();
  memory::MemSlice changed;
  ASSERT_TRUE(packet.SerializeTo(&changed));
  EXPECT_NE(changed.Buffer(), first.Buffer());
  EXPECT_EQ(BytesOf(changed)[6], InitialPacket::kAck);
}

TEST(InitialPacketTest, PacketNumberWrapsAndKeepsHeaderFlags) {
  InitialPacket packet(16777215, 0, 0);
  packet.set_connection_id(1);
  packet.IncrementPktNo();
  EXPECT_EQ(packet.packet_number(), 0u);
  EXPECT_TRUE(packet.has_connection_id());
}

TEST(InitialPacketTest, PrintsFlagsTagsAndConnectionId) {
  InitialPacket packet(3, 0, 2);
  packet.set_syn();
  packet.set_ack();
  packet.set_tag(MakeKvtTag('P', 'E', 'I', 'D'), 0x01020304u);
  packet.set_tag(MakeKvtTag('V', 'E', 'R', 'S'), std::string_view("Q043"));
  packet.set_early_data({1, 2});
  packet.set_connection_id(77);
  std::ostringstream text;
  text << packet;
  EXPECT_EQ(text.str(), "3|syn|ack:2, early data: 2, tags: PEID:04030201, VERS:Q043, CID: 77");
  // The hex of the PEID value leaves the stream's fill and base as they were.
  text << '|' << std::setw(3) << 10;
  EXPECT_EQ(text.str().substr(text.str().size() - 4), "| 10");
}

// A handshake packet is logged whole before its sender is known: the tag values a peer chose
// reach the log line as hex unless they are printable, whatever the tag.
TEST(InitialPacketTest, APeersTagValuesReachItsLogFormOnlyAsPrintableText) {
  // Packet 1 (handshake), client value 0, flags: tags, ack 0; tag "ABCD" = "\n\x1b[2", tag "SNO\0"
  // = "\n[E]", tag "PEID" = "\r\n\r\n".
  const std::vector<uint8_t> wire = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0,    0,    0,    0,
                                     0x03, 'A',  'B',  'C',  'D',  0x04, 0x00, '\n', 0x1b, '[',  '2',  'S',
                                     'N',  'O',  0x00, 0x04, 0x00, '\n', '[',  'E',  ']',  'P',  'E',  'I',
                                     'D',  0x04, 0x00, '\r', '\n', '\r', '\n'};
  memory::MemSlice slice(memory::MemBuf::Create(wire.data(), static_cast<uint32_t>(wire.size())),
                         static_cast<uint32_t>(wire.size()));
  InitialPacket packet;
  ASSERT_TRUE(packet.SerializeFrom(slice));
  std::ostringstream text;
  text << packet;
  EXPECT_EQ(text.str(), "1, early data: 0, tags: SNO :0a5b455d, ABCD:0a1b5b32, PEID:0d0a0d0a");
}

}  // namespace
}  // namespace quaro::kvt::test
