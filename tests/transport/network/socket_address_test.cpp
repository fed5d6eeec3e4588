/*
 * Checks socket addresses built from text or from numeric values: their family, port, printed
 * form, equality and hash. The IPv4 view converts between network storage and host-order values,
 * and the hash takes a different path for each family. A small string view is tested here as well.
 */
#include "transport/network/socket_address.h"

#include <gtest/gtest.h>

#include "transport/base/city_hash.h"
#include "transport/strings/string_piece.h"

namespace quaro::network {
namespace {

TEST(SocketAddressTest, TypeAndPortByFamily) {
  const GeneralSocketAddress none;
  EXPECT_EQ(none.GetSocketAddressType(), 2);
  EXPECT_EQ(none.GetPort(), 0);
  const GeneralSocketAddress v4("192.0.2.4", 80);
  EXPECT_EQ(v4.GetSocketAddressType(), 0);
  EXPECT_EQ(v4.GetPort(), 80);
  // The printed form masks the two middle octets.
  EXPECT_EQ(v4.ToDebugString(), "192.******.4:80");
  const GeneralSocketAddress v6("2001:db8::1", 443);
  EXPECT_EQ(v6.GetSocketAddressType(), 1);
  EXPECT_EQ(v6.Length(), 28u);
  // Text that is not a numeric address is not resolved; it gives the same type as an empty
  // address.
  EXPECT_EQ(GeneralSocketAddress("host", 80).GetSocketAddressType(), 2);
}

TEST(SocketAddressTest, Ipv4HashUsesFirstTwoOctetsAndPort) {
  const GeneralSocketAddress a("192.0.2.4", 80);
  EXPECT_EQ(a.GetHash(), (uint64_t{0} << 24) | (uint64_t{192} << 16) | 80);
  EXPECT_EQ(a.GetHash(), GeneralSocketAddress("192.0.9.9", 80).GetHash());
  EXPECT_NE(a.GetHash(), GeneralSocketAddress("192.1.2.4", 80).GetHash());
  EXPECT_NE(a.GetHash(), GeneralSocketAddress("192.0.2.4", 81).GetHash());
}

TEST(SocketAddressTest, Ipv6HashIsCityHashOfAddressAndLittleEndianPort) {
  // The two bytes of this port differ, so a swapped order would change the hash.
  const GeneralSocketAddress a("2001:db8::1", 0x1234);
  uint8_t key[18] = {0x20, 0x01, 0x0d, 0xb8};
  key[15] = 1;
  key[16] = 0x34;
  key[17] = 0x12;
  EXPECT_EQ(a.GetHash(), base::CityHash64(key, sizeof(key)));
}

TEST(SocketAddressTest, Ipv4ViewsConvertByteOrders) {
  const GeneralSocketAddress from_host(NewSockAddress4{0xC0000204, 8080});
  EXPECT_EQ(from_host, GeneralSocketAddress("192.0.2.4", 8080));
  const SocketAddress4 view(from_host);
  EXPECT_EQ(view.ToNewSockAddress4().address, 0xC0000204u);
  EXPECT_EQ(view.ToNewSockAddress4().port, 8080);
  EXPECT_EQ(SocketAddress4(commons::ipv4::from_string("192.0.2.4"), 8080), from_host);
  EXPECT_FALSE(from_host == GeneralSocketAddress("192.0.2.4", 8081));
}

TEST(StringPieceTest, ViewsAndCopies) {
  const std::string text = "bytes";
  const strings::StringPiece piece(text);
  EXPECT_EQ(piece.size(), 5u);
  EXPECT_EQ(piece.as_string(), "bytes");
  EXPECT_EQ(strings::StringPiece().as_string(), "");
}

}  // namespace
}  // namespace quaro::network
