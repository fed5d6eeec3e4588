/*
 * Checks the disguise headers that can be put in front of a datagram, and the packet writer that
 * adds them before sending. Serializers are first tested alone, by comparing header bytes and by
 * stripping headers from buffers. The writer then sends into a recording network, which shows the
 * addresses, options and final bytes of each datagram. A writer holds only a plain pointer to its
 * serializer, so the tests declare the serializer first and let it live longer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt/network/forged_protocol_serializer.h"
#include "kvt/network/packet_writer_impl.h"
#include "kvt/network/random_serializer.h"
#include "kvt/network/rtp_serializer.h"
#include "kvt/network/socks5_serializer.h"
#include "tests/kvt/crypto/crypto_test_util.h"
#include "transport/memory/mem_buf.h"

namespace quaro::kvt::test {
namespace {

// Records each send with the form it took.
class RecordingNetwork : public NetworkInterface {
 public:
  // |with_local| tells which overload was called, as an empty local address alone would not show
  // it.
  struct Send {
    bool with_local;
    NetworkAddress local;
    NetworkAddress remote;
    std::string bytes;
    PacketOptions options;
  };
  void RegisterEventCallback(EventCallback*) override {}
  bool SendBuffer(const NetworkAddress& from, const NetworkAddress& to, const memory::MemSliceSpan& span) override {
    // The forms without options record 0, so they look the same as a call that passes 0.
    return Record(true, from, to, span, 0);
  }
  bool SendBuffer(const NetworkAddress& to, const memory::MemSliceSpan& span) override {
    return Record(false, NetworkAddress(), to, span, 0);
  }
  bool SendBufferWithOpt(const NetworkAddress& from, const NetworkAddress& to, const memory::MemSliceSpan& span,
                         PacketOptions options) override {
    return Record(true, from, to, span, options);
  }
  bool SendBufferWithOpt(const NetworkAddress& to, const memory::MemSliceSpan& span,
                         PacketOptions options) override {
    return Record(false, NetworkAddress(), to, span, options);
  }
  std::vector<Send> sends;

 private:
  bool Record(bool with_local, const NetworkAddress& local, const NetworkAddress& remote,
              const memory::MemSliceSpan& span, PacketOptions options) {
    // The bytes are copied into a string, so a record stays readable after the span is gone.
    const auto bytes = span.ToRawBuffer();
    sends.push_back({with_local, local, remote, std::string(bytes.begin(), bytes.end()), options});
    // Sending always succeeds here, so a false from Write() must come from the writer or its
    // serializer.
    return true;
  }
};

// Returns the header followed by |payload|, as it would go out. Stateful serializers advance with
// each call.
std::string Serialized(ForgedProtocolSerializer* serializer, const std::string& payload) {
  memory::MemSliceSpan span(payload.data(), payload.size());
  EXPECT_TRUE(serializer->SerializeTo(&span));
  const auto bytes = span.ToRawBuffer();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ForgedProtocolTest, Socks5HeaderIsFixed) {
  Socks5Serializer serializer;
  EXPECT_EQ(ToHex(Serialized(&serializer, "data")), "010000010100007f1027" + ToHex("data"));
  // A second datagram gets the same ten bytes: this header carries no counter.
  EXPECT_EQ(ToHex(Serialized(&serializer, "more")), "010000010100007f1027" + ToHex("more"));
}

TEST(ForgedProtocolTest, RtpCountsItsSequenceFromOneAndWraps) {
  SimpleRandom random(21);
  SimpleRandom same(21);
  // A second generator with the same seed foretells the source value, provided the serializer
  // draws it first from its own generator.
  const uint32_t source = same.RandUint32();
  std::string source_bytes;
  for (int i = 0; i < 4; ++i) source_bytes.push_back(static_cast<char>(source >> (8 * i)));

  RTPSerializer serializer(&random);
  // The header takes 12 bytes: two fixed ones, a sequence of two and a count of four, both
  // big-endian, then the source value with its lowest byte first.
  EXPECT_EQ(ToHex(Serialized(&serializer, "x")), "8160" "0001" "00000001" + ToHex(source_bytes) + ToHex("x"));
  EXPECT_EQ(Serialized(&serializer, "").substr(2, 6), std::string("\x00\x02\x00\x00\x00\x02", 6));
  EXPECT_EQ(Serialized(&serializer, "").substr(2, 2), std::string("\x00\x03", 2));
  while (serializer.sequence() != 0xFFFF) Serialized(&serializer, "");
  // After 0xFFFF both counters read zero; the four-byte one does not go on to 0x00010000.
  EXPECT_EQ(Serialized(&serializer, "").substr(2, 6), std::string(6, '\0'));
  EXPECT_EQ(serializer.sequence(), 0);
}

TEST(ForgedProtocolTest, RandomHeaderEndsItsFirstByteIn001) {
  SimpleRandom random(22);
  RandomSerializer serializer(&random);
  // The remaining bits are random, so one sample would prove little. Each output is 13 bytes, a
  // 12-byte header and the one-byte payload.
  for (int i = 0; i < 50; ++i) {
    const std::string out = Serialized(&serializer, "p");
    ASSERT_EQ(out.size(), 13u);
    EXPECT_EQ(static_cast<uint8_t>(out[0]) & 0x07, 0x01);
  }
}

TEST(ForgedProtocolTest, StrippingNeverRunsPastTheDatagram) {
  SimpleRandom random(23);
  struct Case {
    uint8_t type;
    uint32_t header;
  };
  // Pairs each type with the length of its header.
  for (const Case c : {Case{1, 10}, Case{2, 12}, Case{3, 12}}) {
    auto serializer = ForgedProtocolSerializer::Create(c.type, &random);
    ASSERT_NE(serializer, nullptr);
    memory::MemSlice longer(memory::MemBuf::Create(20), 20);
    EXPECT_TRUE(serializer->SerializeFrom(&longer));
    // Of 20 bytes, 10 remain for type 1 and 8 for types 2 and 3.
    EXPECT_EQ(longer.Length(), 20 - c.header);
    // 7 bytes are shorter than any of the headers; stripping then stops at the end, leaves nothing
    // and still reports success.
    memory::MemSlice short_one(memory::MemBuf::Create(7), 7);
    EXPECT_TRUE(serializer->SerializeFrom(&short_one));
    EXPECT_EQ(short_one.Length(), 0u);
  }
  // Types run from 1 to 3; the values on either side give no serializer.
  EXPECT_EQ(ForgedProtocolSerializer::Create(0, &random), nullptr);
  EXPECT_EQ(ForgedProtocolSerializer::Create(4, &random), nullptr);
}

// A span already holding its 255 slices has no room for a disguise header: every kind reports the
// failure and leaves the datagram as it was, and the writer sends nothing.
TEST(ForgedProtocolTest, FullSpanIsRefusedAndNotSentBare) {
  SimpleRandom random(24);
  const NetworkAddress remote(uint64_t{2});
  for (const uint8_t type : {1, 2, 3}) {
    SCOPED_TRACE(int{type});
    auto serializer = ForgedProtocolSerializer::Create(type, &random);
    ASSERT_NE(serializer, nullptr);
    memory::MemSliceSpan full;
    for (uint32_t i = 0; i < memory::MemSliceSpan::kMaxSlices; ++i) {
      ASSERT_NE(full.EmplaceBack(memory::MemSlice(memory::MemBuf::Create("\xa0", 1), 1)), nullptr);
    }
    // The attempt is made on a copy, so |full| is still at its limit when the writer gets it
    // below.
    memory::MemSliceSpan copy(full);
    EXPECT_FALSE(serializer->SerializeTo(&copy));
    // Each slice holds one byte, so the slice count and the byte total are the same number, and
    // both must be unchanged.
    EXPECT_EQ(copy.Count(), memory::MemSliceSpan::kMaxSlices);
    EXPECT_EQ(copy.Total(), memory::MemSliceSpan::kMaxSlices);

    // A new network for each type, so the send counts start from zero.
    auto network = std::make_shared<RecordingNetwork>();
    PacketWriterImpl writer(network, remote);
    writer.SetForgedProtocolSerializer(serializer.get());
    EXPECT_FALSE(writer.Write(std::move(full), 0));
    EXPECT_TRUE(network->sends.empty());
    // One slice fewer leaves room for the header again.
    memory::MemSliceSpan fits;
    // Starting at 1 gives 254 slices, and the header takes the last free place.
    for (uint32_t i = 1; i < memory::MemSliceSpan::kMaxSlices; ++i) {
      ASSERT_NE(fits.EmplaceBack(memory::MemSlice(memory::MemBuf::Create("\xa0", 1), 1)), nullptr);
    }
    EXPECT_TRUE(writer.Write(std::move(fits), 0));
    ASSERT_EQ(network->sends.size(), 1u);
    // 264 bytes for type 1, which is 10 + 254, and 266 for the other two.
    EXPECT_EQ(network->sends[0].bytes.size(), (type == 1 ? 10u : 12u) + memory::MemSliceSpan::kMaxSlices - 1);
  }
  // The refused datagram took no RTP sequence number.
  RTPSerializer rtp(&random);
  memory::MemSliceSpan full;
  for (uint32_t i = 0; i < memory::MemSliceSpan::kMaxSlices; ++i) {
    ASSERT_NE(full.EmplaceBack(memory::MemSlice(memory::MemBuf::Create("\xa0", 1), 1)), nullptr);
  }
  EXPECT_FALSE(rtp.SerializeTo(&full));
  // The next datagram is numbered 1, the first value the serializer hands out.
  EXPECT_EQ(Serialized(&rtp, "").substr(2, 2), std::string("\x00\x01", 2));
}

TEST(PacketWriterTest, SendsBetweenItsAddressesWithTheDisguiseHeader) {
  auto network = std::make_shared<RecordingNetwork>();
  const NetworkAddress local(uint64_t{1});
  const NetworkAddress remote(uint64_t{2});
  Socks5Serializer socks5;
  PacketWriterImpl with_local(network, local, remote);
  with_local.SetForgedProtocolSerializer(&socks5);
  // The options value 7 has no meaning here beyond being recognizable when the network records it.
  EXPECT_TRUE(with_local.Write(memory::MemSliceSpan("ab", 2), 7));
  ASSERT_EQ(network->sends.size(), 1u);
  EXPECT_TRUE(network->sends[0].with_local);
  EXPECT_EQ(network->sends[0].local, local);
  EXPECT_EQ(network->sends[0].remote, remote);
  EXPECT_EQ(network->sends[0].options, 7);
  // Ten header bytes and two of payload.
  EXPECT_EQ(network->sends[0].bytes.size(), 12u);

  PacketWriterImpl without_local(network, remote);
  without_local.SetForgedProtocolSerializer(&socks5);
  // The original has no local address, so the clone ignores the one offered and sends without it.
  // It does take over the serializer, as the header bytes below show.
  auto clone = without_local.Clone(NetworkAddress(uint64_t{3}), NetworkAddress(uint64_t{4}));
  EXPECT_TRUE(clone->Write(memory::MemSliceSpan("cd", 2), 0));
  ASSERT_EQ(network->sends.size(), 2u);
  EXPECT_FALSE(network->sends[1].with_local);
  EXPECT_EQ(network->sends[1].remote, NetworkAddress(uint64_t{4}));
  EXPECT_EQ(network->sends[1].bytes.substr(0, 10), std::string("\x01\x00\x00\x01\x01\x00\x00\x7f\x10\x27", 10));
  EXPECT_TRUE(clone->local().bytes().empty());

  // A writer that has a local address passes that trait on, and its clone uses the new one.
  auto local_clone = with_local.Clone(NetworkAddress(uint64_t{5}), NetworkAddress(uint64_t{6}));
  EXPECT_EQ(local_clone->local(), NetworkAddress(uint64_t{5}));
  // Unlike Clone(), this changes the writer itself.
  with_local.UpdateRemoteAddress(NetworkAddress(uint64_t{9}));
  EXPECT_EQ(with_local.remote(), NetworkAddress(uint64_t{9}));
  EXPECT_FALSE(with_local.IsWriteBlocked());
}

}  // namespace
}  // namespace quaro::kvt::test
