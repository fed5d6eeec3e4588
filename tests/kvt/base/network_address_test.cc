/*
 * Checks an address that holds either an IP address with a port or an opaque run of bytes, such as
 * a 64-bit id. The cases cover printing, the packed byte form and its parsing, equality and order,
 * and the classification of a change from one address to another. Parsing works on a plain buffer
 * or on a shared reader that moves along several addresses. The printer is a process-wide setting,
 * so the test that replaces it also puts the default back.
 */
#include <gtest/gtest.h>

#include <string>

#include "kvt/base/network_address.h"

namespace quaro::kvt::test {
namespace {

NetworkAddress V4(const char* ip, uint16_t port) { return NetworkAddress(network::GeneralSocketAddress(ip, port)); }

TEST(NetworkAddressTest, OpaqueAddressesPrintAsIdOrHex) {
  const NetworkAddress id(uint64_t{42});
  EXPECT_EQ(id.ToDebugString(), "42");
  EXPECT_EQ(id.GetSocketAddressType(), NetworkAddress::kOpaque);
  EXPECT_EQ(id.GetPort(), 0);
  const uint8_t bytes[] = {0xAB, 0x01};
  EXPECT_EQ(NetworkAddress(bytes, 2).ToDebugString(), "ab01");
  EXPECT_EQ(NetworkAddress(std::string()).ToDebugString(), "");
}

TEST(NetworkAddressTest, PackedFormsRoundTrip) {
  const struct {
    NetworkAddress address;
    std::string packed;
  } cases[] = {
      {V4("192.168.1.2", 443), std::string("\x00\x02\x01\xA8\xC0\xBB\x01", 7)},
      {NetworkAddress(std::string("\xAB\xCD", 2)), std::string("\x03\x02\x00\xAB\xCD", 5)},
      {NetworkAddress(uint64_t{7}), std::string("\x03\x08\x00\x07\x00\x00\x00\x00\x00\x00\x00", 11)},
  };
  // Type byte 0x00 is followed by the IPv4 address, last octet first, and the port, low byte
  // first: 443 is 0x01BB, hence BB 01. Type byte 0x03 is followed by a two-byte little-endian
  // length and the raw bytes, so the id 7 takes 1 + 2 + 8 = 11 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(c.address.ToPackedString(), c.packed);
    NetworkAddress read;
    ASSERT_TRUE(read.FromPackedString(c.packed.data(), c.packed.size()));
    EXPECT_EQ(read, c.address);
  }
  EXPECT_EQ(V4("192.168.1.2", 443).GetPort(), 443);
  // An IPv6 socket address yields an empty packed string.
  EXPECT_EQ(NetworkAddress(network::GeneralSocketAddress("2001:db8::1", 80)).ToPackedString(), "");
}

TEST(NetworkAddressTest, ConsecutivePackedAddressesReadFromOneReader) {
  // The forms take 7 and 11 bytes. Each read must consume exactly its own part, or the second
  // would not start at its type byte.
  const std::string packed = V4("10.0.0.1", 5).ToPackedString() + NetworkAddress(uint64_t{9}).ToPackedString();
  DataReader reader(packed.data(), packed.size());
  NetworkAddress first;
  NetworkAddress second;
  ASSERT_TRUE(first.FromPackedString(&reader));
  ASSERT_TRUE(second.FromPackedString(&reader));
  EXPECT_EQ(first, V4("10.0.0.1", 5));
  EXPECT_EQ(second, NetworkAddress(uint64_t{9}));
  EXPECT_TRUE(reader.IsDoneReading());
}

TEST(NetworkAddressTest, BadPackedFormsLeaveTheAddressUnchanged) {
  // In order: no type byte, types 0x01 and 0x02 with nothing after them, IPv4 with three of its
  // six bytes, and an opaque form that announces five bytes but has one.
  const std::string failing[] = {std::string(), std::string("\x01", 1), std::string("\x02", 1),
                                 std::string("\x00\x02\x01\xA8", 4), std::string("\x03\x05\x00\xAB", 4)};
  for (const auto& bytes : failing) {
    NetworkAddress address(uint64_t{1});
    EXPECT_FALSE(address.FromPackedString(bytes.data(), bytes.size()));
    EXPECT_EQ(address, NetworkAddress(uint64_t{1}));
  }
  NetworkAddress address(uint64_t{1});
  // Type 0x07 counts as success yet changes nothing, unlike the failing inputs above.
  EXPECT_TRUE(address.FromPackedString("\x07", 1));
  EXPECT_EQ(address, NetworkAddress(uint64_t{1}));
}

TEST(NetworkAddressTest, EqualityAndOrder) {
  const uint64_t id = 0x0102030405060708ull;
  // The id, the raw buffer and the string hold the same eight bytes in memory order, so they
  // compare equal.
  EXPECT_EQ(NetworkAddress(id), NetworkAddress(&id, sizeof(id)));
  EXPECT_EQ(NetworkAddress(id), NetworkAddress(std::string(reinterpret_cast<const char*>(&id), 8)));
  EXPECT_NE(V4("1.2.3.4", 1), NetworkAddress(uint64_t{1}));
  // Socket addresses sort before opaque ones. Opaque ones sort by length first, so the single byte
  // 0x01 precedes two zero bytes, and by content when the lengths match.
  EXPECT_TRUE(V4("1.2.3.4", 1) < NetworkAddress(std::string("\x01", 1)));
  EXPECT_FALSE(NetworkAddress(std::string("\x01", 1)) < V4("1.2.3.4", 1));
  EXPECT_TRUE(NetworkAddress(std::string("\x01", 1)) < NetworkAddress(std::string("\x00\x00", 2)));
  EXPECT_TRUE(NetworkAddress(std::string("\x00\x01", 2)) < NetworkAddress(std::string("\x00\x02", 2)));
  EXPECT_FALSE(NetworkAddress(uint64_t{3}) < NetworkAddress(uint64_t{3}));
  EXPECT_EQ(NetworkAddress(uint64_t{3}).GetHash(), NetworkAddress(uint64_t{3}).GetHash());
}

TEST(NetworkAddressTest, ClassifiesAddressChanges) {
  const NetworkAddress v6(network::GeneralSocketAddress("2001:db8::1", 80));
  const NetworkAddress opaque(uint64_t{5});
  const struct {
    NetworkAddress from;
    NetworkAddress to;
    AddressChangeType type;
  } cases[] = {
      {V4("10.0.0.1", 5), V4("10.0.0.1", 5), AddressChangeType::NO_CHANGE},
      {V4("10.0.0.1", 5), V4("10.0.0.1", 6), AddressChangeType::PORT_CHANGE},
      {V4("10.0.0.1", 5), V4("11.0.0.1", 5), AddressChangeType::IPV4_SUBNET_CHANGE},
      {V4("10.0.0.1", 5), V4("10.0.0.2", 5), AddressChangeType::IPV4_TO_IPV4_CHANGE},
      {V4("10.0.0.1", 5), v6, AddressChangeType::IPV4_TO_IPV6_CHANGE},
      {v6, V4("10.0.0.1", 5), AddressChangeType::IPV6_TO_IPV4_CHANGE},
      {opaque, V4("10.0.0.1", 5), AddressChangeType::IPV6_TO_IPV4_CHANGE},
      {V4("10.0.0.1", 5), opaque, AddressChangeType::IPV4_TO_IPV6_CHANGE},
      {opaque, v6, AddressChangeType::IPV6_TO_IPV6_CHANGE},
  };
  for (const auto& c : cases) {
    // Opaque addresses are classed with IPv6: opaque to IPv4 gives IPV6_TO_IPV4_CHANGE, and opaque
    // to a real IPv6 address gives IPV6_TO_IPV6_CHANGE.
    EXPECT_EQ(NetworkAddress::DetermineAddressChangeType(c.from, c.to), c.type) << c.from << " -> " << c.to;
  }
}

TEST(NetworkAddressTest, StringifyMethodIsReplaceable) {
  NetworkAddress::SetStringifyMethod([](const NetworkAddress&) { return std::string("peer"); });
  EXPECT_EQ(NetworkAddress(uint64_t{1}).ToDebugString(), "peer");
  // An empty printer falls back to the default rather than throwing on the next log line.
  NetworkAddress::SetStringifyMethod(nullptr);
  EXPECT_EQ(NetworkAddress(uint64_t{1}).ToDebugString(), "1");
  // The default must be in place at the end, or later tests in the same process would print
  // through the replacement.
  NetworkAddress::SetStringifyMethod(&NetworkAddress::DefaultNetworkAddressStringifyMethod);
  EXPECT_EQ(NetworkAddress(uint64_t{1}).ToDebugString(), "1");
}

}  // namespace
}  // namespace quaro::kvt::test
