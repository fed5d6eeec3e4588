/*
 * Pins down the values that handshake messages and connection setup are built from: the byte
 * spelling of tags, the byte order of stored integers, and the defaults and copying of the
 * parameter structs. The tests share no state and need neither event loop nor network.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kvt/crypto/crypto_tags.h"
#include "kvt/handshake/dangling_connection_interface.h"
#include "kvt/handshake/handshake_tags.h"
#include "kvt/handshake/zero_rtt_handshake_helper.h"
#include "kvt/network/connection.h"
#include "kvt/network/session_builder_interface.h"
#include "kvt/protocol/initial_packet.h"

namespace quaro::kvt::test {
namespace {

// Takes the lowest byte first by shifting, so the result does not depend on the host: 0x48444954
// gives 54 49 44 48, which reads "TIDH".
std::string BytesOf(KvtTag tag) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(tag >> (8 * i)));
  return bytes;
}

TEST(HandshakeTagsTest, TagBytesSpellTheirNames) {
  EXPECT_EQ(kPEID & 0xFF, static_cast<uint32_t>('P'));
  EXPECT_EQ(BytesOf(kPEID), "PEID");
  // The explicit length keeps the trailing zero, at which a plain literal would end. Three-letter
  // tags are not all padded alike: kCRT ends in 0xff.
  EXPECT_EQ(BytesOf(kSNI), std::string("SNI\0", 4));
  EXPECT_EQ(BytesOf(kCCS), std::string("CCS\0", 4));
  EXPECT_EQ(BytesOf(kCRT), std::string("CRT\xff", 4));
  EXPECT_EQ(BytesOf(k0RTT), "0RTT");
  EXPECT_EQ(kTIDH, 0x48444954u);
  EXPECT_EQ(kMECC, 0x4343454du);
  EXPECT_EQ(kP256, 0x36353250u);
}

TEST(HandshakeTagsTest, AU32ValueIsStoredLittleEndian) {
  InitialPacket packet(1, 0, 0);
  // Four different bytes, so any wrong order would show.
  packet.set_tag(kPEID, 0x00010203u);
  std::string_view value;
  ASSERT_TRUE(packet.get_tag(kPEID, &value));
  EXPECT_EQ(value, std::string("\x03\x02\x01\x00", 4));
}

TEST(ConnectParamsTest, CopiesAndMovesKeepEveryField) {
  SessionBuilderInterface::ConnectParams params;
  // The flags are set to the opposite of their defaults where these are checked below, so a field
  // lost in copying cannot pass unnoticed.
  params.early_data = {1, 2, 3};
  params.config.handshake_protection_rate = 2;
  params.hostname = "kvt.example";
  params.handshake_timeout = time::Time::Delta::FromSeconds(5);
  params.allow_duplicate_connection = false;
  params.context = 77;
  params.local_address = NetworkAddress(uint64_t{9});
  params.enable_zero_rtt = true;
  params.rtt_hint = 2;
  params.forged_protocol_type = 3;
  params.request_multipath = true;
  params.verify_names = {"a.example"};

  // A failed ASSERT inside leaves only this lambda, and the test goes on.
  auto check = [](const SessionBuilderInterface::ConnectParams& p) {
    EXPECT_EQ(p.early_data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(p.config.handshake_protection_rate, Optional<uint64_t>(2));
    EXPECT_EQ(p.hostname, "kvt.example");
    EXPECT_EQ(p.handshake_timeout, time::Time::Delta::FromSeconds(5));
    EXPECT_FALSE(p.allow_duplicate_connection);
    EXPECT_EQ(p.context, 77u);
    ASSERT_TRUE(p.local_address.has_value());
    EXPECT_EQ(*p.local_address, NetworkAddress(uint64_t{9}));
    EXPECT_TRUE(p.enable_zero_rtt);
    EXPECT_EQ(p.rtt_hint, Optional<uint8_t>(2));
    EXPECT_EQ(p.forged_protocol_type, 3);
    EXPECT_TRUE(p.request_multipath);
    EXPECT_EQ(p.verify_names, std::vector<std::string>{"a.example"});
  };
  // The copy is made first because the move below may empty |params|.
  const SessionBuilderInterface::ConnectParams copy = params;
  check(copy);
  const SessionBuilderInterface::ConnectParams moved = std::move(params);
  check(moved);

  const SessionBuilderInterface::ConnectParams defaults;
  EXPECT_TRUE(defaults.handshake_timeout.IsInfinite());
  EXPECT_TRUE(defaults.allow_duplicate_connection);
  EXPECT_FALSE(defaults.local_address.has_value());
}

TEST(InitialInfoTest, StartsWithoutSamplesOrPeerNumber) {
  const Connection::InitialInfo info;
  EXPECT_FALSE(info.peer_initial_packet_number.IsInitialized());
  EXPECT_EQ(info.handshake_rtt, time::Time::Delta::Zero());
  // Without a sample this starts at -1 microsecond, unlike handshake_rtt, which starts at zero.
  EXPECT_EQ(info.initial_rtt, time::Time::Delta::FromMicroseconds(-1));
  EXPECT_FALSE(info.connection_id.has_value());
  EXPECT_TRUE(info.enable_connection_stats);
  EXPECT_FALSE(info.enable_multipath);
}

}  // namespace
}  // namespace quaro::kvt::test
