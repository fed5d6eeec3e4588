/*
 * Checks the address helpers: turning socket addresses into text and back, comparing them, sorting
 * address texts into classes, splitting host and port, and building IPv6 addresses from a NAT64
 * prefix. Many helpers report failure through an empty text or a zeroed address rather than an
 * error, so the tests pin those results as well. The masking switch and the edge domain suffix are
 * global state, which the tests put back when they are done.
 */
#include "transport/commons/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "transport/commons/desensitize.h"

namespace quaro::commons {
namespace {

// Masking is reset on both sides of a test, so one that turns it off can't change the next, even
// if it stops early.
class IpTest : public ::testing::Test {
 protected:
  void SetUp() override { set_desensitize_ip(true); }
  void TearDown() override { set_desensitize_ip(true); }
};

TEST_F(IpTest, MasksAddressesForLogs) {
  // The first and last groups stay readable and the middle is replaced, with brackets and port
  // untouched. In "::1" the first group is empty, hence the leading colon in ":******:1". Texts
  // that are not addresses pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.20", "198.******.20"},
      {"198.51.100.20:8080", "198.******.20:8080"},
      {"[2001:db8::1]:443", "[2001:******:1]:443"},
      {"2001:db8::1", "2001:******:1"},
      {"::1", ":******:1"},
      {"1.2", "1.2"},
      {"localhost", "localhost"},
  };
  for (const auto& [plain, masked] : cases) EXPECT_EQ(desensitizeIp(plain), masked) << plain;
  EXPECT_EQ(ip::to_desensitize_string(std::string("198.51.100.20")), "198.******.20");
  set_desensitize_ip(false);
  EXPECT_EQ(ip::to_desensitize_string(std::string("198.51.100.20")), "198.51.100.20");
}

// Just the empty piece after a final separator is dropped; one at the start is kept, which differs
// from SplitString in the base string utilities.
TEST_F(IpTest, SplitKeepsInnerEmptyPiecesOnly) {
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split(",a", ','), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(split("", ',').empty());
}

TEST_F(IpTest, SocketAddressTextsByFamily) {
  ip::sockaddr_t zero_v4{};
  // The family is set although the address is 0. The general to_string goes by the family and
  // prints it, while the ipv4 one gives an empty text for address 0.
  zero_v4.sin = ipv4::to_address(0, 5);
  EXPECT_EQ(ip::to_string(zero_v4), "0.0.0.0:5");
  EXPECT_EQ(ipv4::to_string(zero_v4.sin), "");

  const ip::sockaddr_t loop6 = ip::to_address("::1", 443);
  EXPECT_EQ(ip::to_string(loop6), "[::1]:443");
  EXPECT_EQ(ip::to_desensitize_string(loop6), "[:******:1]:443");
  EXPECT_EQ(ip::address_to_port(loop6), 443);
  // 28 and, further down, 16 are the sizes of sockaddr_in6 and sockaddr_in, the lengths that
  // socket calls need beside the address.
  EXPECT_EQ(ip::length_from_address(loop6), 28u);

  const ip::sockaddr_t v4 = ip::to_address("192.0.2.4", 80);
  EXPECT_EQ(ip::to_string(v4), "192.0.2.4:80");
  EXPECT_EQ(ip::from_address(v4), "192.0.2.4");
  EXPECT_EQ(ip::from_address(v4.sa), "192.0.2.4");
  EXPECT_EQ(ip::length_from_address(v4), 16u);

  // 0.0.0.0 is not a valid address: the result is the all-zero value.
  const ip::sockaddr_t none = ip::to_address("0.0.0.0", 80);
  EXPECT_EQ(none.sa.sa_family, 0);
  EXPECT_EQ(ip::to_string(none), "");
  EXPECT_EQ(ip::address_to_port(none), 0);
}

TEST_F(IpTest, EqualityComparesFamilyPortAndAddress) {
  ip::sockaddr_t a{}, b{};
  EXPECT_TRUE(ip::is_same_address(a, b));
  a = ip::to_address("192.0.2.1", 80);
  b = ip::to_address("::1", 80);
  EXPECT_FALSE(ip::is_same_address(a, b));
  b = ip::to_address("192.0.2.1", 80);
  b.sin.sin_zero[3] = 7;  // padding is ignored
  EXPECT_TRUE(ip::is_same_address(a, b));
  b.sin.sin_port = htons(81);
  EXPECT_FALSE(ip::is_same_address(a, b));
  sockaddr_in6 x = ipv6::to_address("2001:db8::1", 1);
  sockaddr_in6 y = x;
  // The scope id takes no part in the comparison, but the flow info does.
  y.sin6_scope_id = 9;
  EXPECT_TRUE(ipv6::is_same_address(x, y));
  y.sin6_flowinfo = 1;
  EXPECT_FALSE(ipv6::is_same_address(x, y));
  // Texts are compared by the address they stand for, so letter case and the way zeros are
  // shortened don't matter.
  EXPECT_TRUE(ipv6::is_same_address(std::string("2001:db8::1"), std::string("2001:DB8:0::1")));
}

TEST_F(IpTest, TextClassification) {
  EXPECT_FALSE(ipv4_2::is_valid("0.0.0.0"));
  EXPECT_TRUE(ipv4_2::is_valid("10.1.2.3"));
  EXPECT_FALSE(ipv4_2::is_private("172.16.20.1"));
  EXPECT_TRUE(ipv4_2::is_private("172.16.3.1"));
  EXPECT_FALSE(ipv4_2::is_private("172.20.1.1"));
  EXPECT_FALSE(ipv4_2::is_private("10.1.2.3"));
  EXPECT_TRUE(ipv4_2::is_private("10.0.0.7"));
  EXPECT_TRUE(ipv4_2::is_loopback("127.0.0.5"));
  EXPECT_TRUE(ipv4_2::is_link_local("169.254.1.1"));
  EXPECT_TRUE(ipv4::is_loopback(ipv4::from_string("127.0.0.1")));
  EXPECT_FALSE(ipv4::is_loopback(ipv4::from_string("127.0.0.2")));

  // The zone after the percent sign is cut off.
  EXPECT_EQ(ipv6::from_string("fe80::1%en0"), "fe80::1");
  EXPECT_TRUE(ipv6::is_link_local("fe80::1"));
  // Link-local is fe80::/10, which fixes ten bits and so runs from fe80 to febf; fec0 is the first
  // value beyond it and belongs to site-local.
  EXPECT_TRUE(ipv6::is_link_local("febf::1"));
  EXPECT_FALSE(ipv6::is_link_local("fec0::1"));
  EXPECT_TRUE(ipv6::is_site_local("fec0::1"));
  EXPECT_TRUE(ipv6::is_multicast("ff02::1"));
  EXPECT_TRUE(ipv6::is_global_unicast("2001:db8::1"));
  EXPECT_FALSE(ipv6::is_global_unicast("not an address"));
  EXPECT_TRUE(ipv6::is_nat64("64:ff9b::c000:201"));
  EXPECT_TRUE(ipv6::is_loopback("0:0:0:0:0:0:0:1"));

  // A public address wins wherever it stands in the list. With none, the first candidate is taken,
  // and an empty list gives an empty text.
  EXPECT_EQ(ipv4_2::ip_from_candidates({}), "");
  EXPECT_EQ(ipv4_2::ip_from_candidates({"10.0.0.1", "192.168.1.1"}), "10.0.0.1");
  EXPECT_EQ(ipv4_2::ip_from_candidates({"10.0.0.1", "203.0.113.9"}), "203.0.113.9");
  EXPECT_EQ(ipv6::ip_from_candidates({"fe80::1", "2001:db8::2"}), "2001:db8::2");
  EXPECT_EQ(ip::from_string("fe80::1"), "fe80::1");
  EXPECT_EQ(ip::from_string("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(ip::from_string("host"), "");
  EXPECT_TRUE(ip::is_loopback("::1"));
  EXPECT_FALSE(ip::is_loopback("host"));
}

TEST_F(IpTest, RawBytesRoundTrip) {
  EXPECT_EQ(ip::to_vector("192.0.2.1"), (std::vector<uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(ip::from_vector({192, 0, 2, 1}), "192.0.2.1");
  const std::vector<uint8_t> v6 = ip::to_vector("2001:db8::1");
  ASSERT_EQ(v6.size(), 16u);
  EXPECT_EQ(ip::from_vector(v6), "2001:db8::1");
  EXPECT_EQ(ip::from_vector({1, 2, 3, 4, 5}), "");
  EXPECT_EQ(ip::from_vector(std::vector<uint8_t>(4, 0)), "");
  EXPECT_TRUE(ip::to_vector("host").empty());
}

TEST_F(IpTest, ConvertIpPortSplitsHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    uint16_t port;
  };
  // The "-" and 7 in the rows are the starting values, so they show which outputs were left alone.
  // "[::1]" has no port and keeps 7. Ports are cut to 16 bits: 70000 - 65536 = 4464, and -1
  // becomes 65535. Digits are read up to the first other character, so "8x" is 8 but "x8" fails.
  // 2147483648 no longer fits an int and is refused, and an IPv6 address without brackets is
  // refused too.
  const Case cases[] = {
      {"192.0.2.4:80", true, "192.0.2.4", 80}, {"[::1]:80", true, "::1", 80},
      {"[::1]", true, "::1", 7},               {"host", true, "host", 7},
      {"host:70000", true, "host", 4464},      {"2001:db8::1", false, "-", 7},
      {"host:", false, "-", 7},                {"host:8x", true, "host", 8},
      {"host:-1", true, "host", 65535},        {"host: +80", true, "host", 80},
      {"host:x8", false, "-", 7},              {"host:2147483648", false, "-", 7},
      {"host:99999999999999999999", false, "-", 7}, {"]x:[:1", false, "-", 7},
  };
  for (const Case& c : cases) {
    std::string ip = "-";
    uint16_t port = 7;
    EXPECT_EQ(ip::convert_ip_port(c.text, ip, port), c.ok) << c.text;
    EXPECT_EQ(ip, c.ip) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_F(IpTest, Nat64PrefixAdaptsIpv4Addresses) {
  const std::string well_known("\x00\x64\xff\x9b\0\0\0\0\0\0\0\0", 12);
  ip::sockaddr_t address = ip::to_address("192.0.2.1", 80);
  ip::adapt_address_with_nat64_prefix(well_known, address);
  EXPECT_EQ(ip::to_string(address), "[64:ff9b::c000:201]:80");

  // The call above turned this address into IPv6, and an IPv6 address is left as it is, so it has
  // to be built anew.
  address = ip::to_address("192.0.2.1", 80);
  ip::adapt_address_with_nat64_prefix(std::string("\x20\x01\x0d\xb8", 4), address);
  EXPECT_EQ(ip::to_string(address), "[2001:db8::c000:201]:80");  // bytes 4-11 zero

  ip::sockaddr_t v6 = ip::to_address("::1", 1);
  ip::adapt_address_with_nat64_prefix(well_known, v6);
  EXPECT_EQ(ip::to_string(v6), "[::1]:1");
  address = ip::to_address("192.0.2.1", 80);
  // With no prefix there is nothing to adapt and the address stays IPv4.
  ip::adapt_address_with_nat64_prefix("", address);
  EXPECT_TRUE(ip::is_ipv4(address));

  std::string text = "192.0.2.1";
  ip::adapt_address_with_nat64_prefix(well_known, text);
  EXPECT_EQ(text, "64:ff9b::c000:201");
  text = "host";
  ip::adapt_address_with_nat64_prefix(well_known, text);
  EXPECT_EQ(text, "host");

  const sockaddr_in v4 = ipv4_2::to_address("192.0.2.1", 9);
  EXPECT_EQ(ipv6::to_string(ipv4::to_ipv6_ffff_address(v4)), "::ffff:192.0.2.1");
  EXPECT_TRUE(ipv6::is_nat64(ipv4::to_ipv6_nat64_address(v4)));
}

TEST_F(IpTest, InitializesAndReadsPeerAddresses) {
  size_t length = 99;
  ip::sockaddr_t address = ip::initialize_address(AF_INET6, length);
  EXPECT_EQ(length, 28u);
  EXPECT_TRUE(ip::is_ipv6(address));
  // An unsupported family sets the length to 0, overwriting the 28 from the call before.
  ip::initialize_address(AF_UNIX, length);
  EXPECT_EQ(length, 0u);

  // A socket without a peer gives the zeroed value with the family set.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in peer = ip::fd_to_address(fd);
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(peer.sin_addr.s_addr, 0u);
  // The IPv6 reader sets its own family even for this IPv4 socket.
  EXPECT_EQ(ip::fd_to_address6(fd).sin6_family, AF_INET6);
  close(fd);
}

TEST_F(IpTest, EdgeDomainReplacesDotsAndAppendsSuffix) {
  ip::set_edge_domain_suffix(".edge.example");
  EXPECT_EQ(ip::gen_domain_from_ip("192.0.2.4"), "192-0-2-4.edge.example");
  // The suffix outlives the test, so it is cleared here.
  ip::set_edge_domain_suffix("");
}

}  // namespace
}  // namespace quaro::commons
