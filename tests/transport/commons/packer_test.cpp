/*
 * Pins down the byte layout that packer writes and checks that unpacker reads it back unchanged.
 * Elements go in behind two bytes kept for the packet length, and pack() stores the total there,
 * those two bytes included. Strings, vectors and maps carry a 16-bit count, and this count and the
 * 16-bit length set the limits that the refusal cases probe. A refused push clears good(), and
 * Reset() makes the same packer usable again.
 */
#include "transport/commons/packer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "transport/commons/packet.h"
#include "transport/commons/unpacker.h"

namespace quaro::commons {
namespace {

std::vector<uint8_t> Packed(const packer& out) {
  return std::vector<uint8_t>(out.data(), out.data() + out.length());
}

// A message with one element of every kind, as the access-point messages combine them.
struct AllKinds : packet {
  AllKinds() : packet(7, 12) {}
  // The base class writes its header fields first, then the body follows in the order unmarshall
  // reads it. The bytes carry no field names or types, so a change of order or width here needs
  // the same change there.
  void marshall(packer& out) const override {
    packet::marshall(out);
    out << u8 << u16 << u32 << s32 << u64 << text << bytes << entries << ids;
  }
  void unmarshall(unpacker& in) override {
    packet::unmarshall(in);
    in >> u8 >> u16 >> u32 >> s32 >> u64 >> text >> bytes >> entries >> ids;
  }
  uint16_t get_uri() const override { return 12; }

  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int32_t s32 = 0;
  uint64_t u64 = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  std::map<int, std::string> entries;
  std::vector<uint32_t> ids;
};

TEST(PackerTest, HeaderOnlyPacketIsSixBytes) {
  packer out;
  // With one argument the value lands in the second header field and the first stays zero. Both
  // are little-endian, so 0x0102 becomes 02 01.
  packet(0x0102).pack(out);
  EXPECT_EQ(Packed(out), (std::vector<uint8_t>{6, 0, 0, 0, 0x02, 0x01}));
  out.Reset();
  packet(0x0a0b, 0x0c0d).pack(out);
  EXPECT_EQ(Packed(out), (std::vector<uint8_t>{6, 0, 0x0b, 0x0a, 0x0d, 0x0c}));
}

TEST(PackerTest, WritesElementsLittleEndianWithCounts) {
  packer out;
  out << std::string() << std::map<int, std::string>() << std::vector<uint32_t>();
  out.push(uint32_t{0x01020304}).push(uint64_t{0x1122334455667788ULL}).push("xy", 2).push("", 0);
  // A map is written in ascending key order; -1 is written as its two's-complement bits.
  out << std::map<int, std::string>{{5, "b"}, {-1, "a"}};
  out.pack();
  // The length counts itself: 2 + 6 + 4 + 8 + 2 + 2 + 7 + 7 = 38. The push of "" with size 0 adds
  // nothing.
  const std::vector<uint8_t> expected = {
      38, 0,                                           // length
      0, 0, 0, 0, 0, 0,                                // empty string, map, vector
      0x04, 0x03, 0x02, 0x01,                          // u32
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // u64
      'x', 'y',                                        // raw bytes, no count
      2, 0,                                            // map count
      0xff, 0xff, 0xff, 0xff, 1, 0, 'a',               // -1 -> "a"
      5, 0, 0, 0, 1, 0, 'b',                           // 5 -> "b"
  };
  EXPECT_EQ(Packed(out), expected);
}

TEST(PackerTest, GrowsFourfoldOrToExactSize) {
  packer out;
  std::vector<uint8_t> filler(1021, 1);
  out.push(filler.data(), filler.size());  // position 1023
  EXPECT_EQ(out.buffer_size(), 1024u);
  // 1023 + 2 = 1025 no longer fits in 1024, so the buffer grows to 4 * 1024.
  out.push(uint16_t{7});
  EXPECT_EQ(out.buffer_size(), 4096u);
  packer big;
  std::vector<uint8_t> large(5000, 2);
  big.push(large.data(), large.size());
  EXPECT_EQ(big.buffer_size(), 5002u);  // beyond four times: exactly position + n
}

TEST(PackerTest, RefusesWhatTheFormatCannotDescribe) {
  packer out;
  // The largest 16-bit count is 65535, so this string is one character too long.
  out.push(std::string(65536, 'x'));
  EXPECT_FALSE(out.good());
  out.pack();
  EXPECT_EQ(out.length(), 0);  // nothing malformed to send

  out.Reset();
  std::vector<uint8_t> chunk(40000, 3);
  // The first chunk fits, at 2 + 40000 = 40002 bytes; the second would need 80002.
  out.push(chunk.data(), chunk.size());
  out.push(chunk.data(), chunk.size());  // the packet would outgrow 65535 bytes
  EXPECT_FALSE(out.good());
  out.Reset();
  out << std::vector<uint32_t>(65536, 1);
  EXPECT_FALSE(out.good());

  out.Reset();
  // 65533 + 2 = 65535, the largest length the prefix can hold. Success here also shows that
  // Reset() cleared the earlier failure.
  std::vector<uint8_t> fits(65533, 4);
  out.push(fits.data(), fits.size());
  out.pack();
  EXPECT_TRUE(out.good());
  EXPECT_EQ(out.length(), 65535);
}

TEST(PackerTest, RoundTripsEveryElementKind) {
  AllKinds sent;
  sent.u8 = 0xfe;
  sent.u16 = 0xbeef;
  sent.u32 = 0xdeadbeef;
  sent.s32 = -5;
  sent.u64 = 0x0123456789abcdefULL;
  sent.text = "hello";
  sent.bytes = {0, 1, 2};
  sent.entries = {{3, "c"}, {-7, "neg"}};
  sent.ids = {9, 8, 7};
  packer out;
  sent.pack(out);

  unpacker in(out.data(), out.length());
  // Steps over the length prefix, because unmarshall starts at the header fields behind it.
  in.set_position(2);
  AllKinds received;
  in >> received;
  ASSERT_TRUE(in.good());
  EXPECT_EQ(in.remaining(), 0);
  EXPECT_EQ(received.server_type(), 7);
  EXPECT_EQ(received.u8, sent.u8);
  EXPECT_EQ(received.u16, sent.u16);
  EXPECT_EQ(received.u32, sent.u32);
  EXPECT_EQ(received.s32, sent.s32);
  EXPECT_EQ(received.u64, sent.u64);
  EXPECT_EQ(received.text, sent.text);
  EXPECT_EQ(received.bytes, sent.bytes);
  EXPECT_EQ(received.entries, sent.entries);
  EXPECT_EQ(received.ids, sent.ids);

  // Every truncation of the packet reads short and clears good, without reading outside.
  for (uint16_t cut = 2; cut < out.length(); ++cut) {
    // The full packet has 69 bytes, so the cuts run from the bare prefix to 68 bytes, where just
    // the last id is incomplete.
    unpacker partial(out.data(), cut);
    partial.set_position(2);
    AllKinds damaged;
    partial >> damaged;
    EXPECT_FALSE(partial.good()) << cut;
  }
}

}  // namespace
}  // namespace quaro::commons
