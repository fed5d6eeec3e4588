// Cutting received bytes into transport packets: one packet per offer, nothing while a packet is
// incomplete, and packets too short to hold a header discarded with everything offered.
#include "transport/transport/network_packet_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaro::transport::test {
namespace {

struct Delivered {
  uint16_t server_type;
  uint16_t uri;
  uint32_t first_field;
};

class RecordingObserver : public INetworkPacketObserver {
 public:
  void OnConnect(INetworkTransport*, bool) override {}
  void OnError(INetworkTransport*, TransportErrorType) override {}
  void OnPacket(INetworkTransport*, commons::unpacker& in, uint16_t server_type, uint16_t uri) override {
    // The packet's own reader starts at the server type.
    const uint16_t read_type = in.pop_uint16();
    const uint16_t read_uri = in.pop_uint16();
    EXPECT_EQ(read_type, server_type);
    EXPECT_EQ(read_uri, uri);
    reader_sizes.push_back(in.size());
    packets.push_back({server_type, uri, in.pop_uint32()});
    reads_good.push_back(in.good());
  }
  std::vector<Delivered> packets;
  std::vector<uint16_t> reader_sizes;  // the size each packet's reader covers
  std::vector<bool> reads_good;        // whether the u32 field could be read
};

// A packet of |length| bytes (at least 6) with the given header and a u32 field.
std::string Packet(uint16_t server_type, uint16_t uri, uint32_t field) {
  std::string bytes;
  auto u16 = [&](uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  u16(10);
  u16(server_type);
  u16(uri);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((field >> (8 * i)) & 0xff));
  return bytes;
}

TEST(NetworkPacketObserverTest, TwoPacketsInOneOfferAreHandedOverOneAtATime) {
  RecordingObserver observer;
  const std::string both = Packet(0, 89, 1) + Packet(3, 12, 2);
  EXPECT_EQ(observer.OnData(nullptr, both.data(), both.size()), 10);
  ASSERT_EQ(observer.packets.size(), 1u);
  EXPECT_EQ(observer.OnData(nullptr, both.data() + 10, 10), 10);
  ASSERT_EQ(observer.packets.size(), 2u);
  EXPECT_EQ(observer.packets[0].uri, 89);
  EXPECT_EQ(observer.packets[0].first_field, 1u);
  EXPECT_EQ(observer.packets[1].server_type, 3);
  EXPECT_EQ(observer.packets[1].uri, 12);
  EXPECT_EQ(observer.packets[1].first_field, 2u);
}

TEST(NetworkPacketObserverTest, IncompletePacketConsumesNothing) {
  RecordingObserver observer;
  std::string bytes = Packet(0, 89, 1);
  EXPECT_EQ(observer.OnData(nullptr, bytes.data(), 2), 0);
  bytes[0] = 20;  // says 20, 10 offered
  EXPECT_EQ(observer.OnData(nullptr, bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(observer.packets.empty());
}

TEST(NetworkPacketObserverTest, PacketWithoutRoomForHeaderIsDiscardedWithTheRest) {
  RecordingObserver observer;
  for (uint8_t declared : {0, 3, 6}) {
    std::string bytes = Packet(0, 89, 1) + Packet(0, 89, 2);
    bytes[0] = static_cast<char>(declared);
    EXPECT_EQ(observer.OnData(nullptr, bytes.data(), bytes.size()), 20) << int{declared};
  }
  EXPECT_TRUE(observer.packets.empty());
}

// A packet's reader ends where the packet does: a packet that declares less than its reader asks
// for fails its read instead of reading on into the packet after it.
TEST(NetworkPacketObserverTest, APacketsReaderCoversOnlyItsOwnBytes) {
  RecordingObserver observer;
  std::string first = Packet(0, 89, 1);
  first[0] = 8;  // header and two bytes of the field
  first.resize(8);
  const std::string both = first + Packet(0, 89, 2);
  EXPECT_EQ(observer.OnData(nullptr, both.data(), both.size()), 8);
  ASSERT_EQ(observer.reader_sizes, std::vector<uint16_t>{6});
  EXPECT_EQ(observer.reads_good, std::vector<bool>{false});
}

}  // namespace
}  // namespace quaro::transport::test
