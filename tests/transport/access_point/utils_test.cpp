// The shared rules of the access point: request strategies, names of server and link types,
// address filters, result-code split, NAT64 prefix, answer descriptions and edge addresses.
#include "transport/access_point/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/access_point/connection_response.h"
#include "transport/access_point/transport_type_str.h"
#include "transport/commons/desensitize.h"

namespace quaro::access_point::test {
namespace {

// One table row: a strategy and an attempt number go in, and the two server counts are expected
// back. The rows are filled by position, so the field order and the table below have to change
// together.
struct StrategyCase {
  RequestStrategyType type;
  int attempt;
  int udp;
  int tcp;
};

class RequestStrategyTest : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(RequestStrategyTest, GivesServerCountsOfAttempt) {
  const StrategyCase& c = GetParam();
  // No row expects -1, so a call that leaves a count unwritten fails the comparison instead of
  // passing by luck.
  int udp = -1;
  int tcp = -1;
  Utils::GetConnectionCountByStrategy(&udp, &tcp, c.attempt, c.type);
  EXPECT_EQ(udp, c.udp);
  EXPECT_EQ(tcp, c.tcp);
}

// The rows sit on both sides of each change. Strategy 1 still gives 3 and 1 at attempt 10 but 0
// and 0 at 11, where strategy 2 falls to 1 and 1 instead, and strategy 4 drops to zero between
// attempts 2 and 3.
INSTANTIATE_TEST_SUITE_P(Table, RequestStrategyTest,
                         ::testing::Values(StrategyCase{0, 0, 3, 1}, StrategyCase{0, 1, 1, 1},
                                           StrategyCase{0, 500, 1, 1}, StrategyCase{1, 0, 3, 1},
                                           StrategyCase{1, 10, 3, 1}, StrategyCase{1, 11, 0, 0},
                                           StrategyCase{2, 10, 3, 1}, StrategyCase{2, 11, 1, 1},
                                           StrategyCase{3, 0, 1, 1}, StrategyCase{3, 99, 1, 1},
                                           StrategyCase{4, 2, 3, 1}, StrategyCase{4, 3, 0, 0},
                                           StrategyCase{4, 40, 0, 0}));

// An exhausted strategy writes zeros, but an unknown strategy (5) or a negative attempt writes
// nothing at all. Callers therefore need to give both counts a value before the call.
TEST(UtilsTest, UnknownStrategyOrNegativeAttemptLeavesCountsAlone) {
  int udp = 7;
  int tcp = 8;
  Utils::GetConnectionCountByStrategy(&udp, &tcp, 0, 5);
  Utils::GetConnectionCountByStrategy(&udp, &tcp, -1, 0);
  EXPECT_EQ(udp, 7);
  EXPECT_EQ(tcp, 8);
}

TEST(UtilsTest, NamesServerAndLinkTypes) {
  EXPECT_STREQ(Utils::ToString(kRawUdpServer), "raw-udp");
  EXPECT_STREQ(Utils::ToString(kKvtLongConnectionServer), "kvt-long-connection");
  EXPECT_STREQ(Utils::ToString(static_cast<AccessPointServerType>(9)), "unknown");
  EXPECT_STREQ(Utils::ApLinkTypeToStr(kLinkUdpTcpTls), "udp+tcptls");
  EXPECT_STREQ(Utils::ApLinkTypeToStr(static_cast<ApLinkType>(-1)), "unknown");
  // 258 is 256 + 2, so its low byte is 2 and it gets the name of link type 2, while -1 becomes
  // 255, which has no name.
  EXPECT_STREQ(Utils::ApLinkTypeToStr(static_cast<ApLinkType>(258)), "udp+tcptls");  // taken as a byte
  EXPECT_STREQ(transport::TransportTypeStr(5), "kvt");
  EXPECT_STREQ(transport::TransportTypeStr(9), "unknown");
}

// Type 3 is the one value here that uses both kvt and TLS; 1 is kvt alone and 2 is TLS alone.
// Values past the known types answer false in both checks.
TEST(UtilsTest, LinkTypesPickKvtAndTls) {
  const std::vector<std::pair<int, bool>> kvt = {{0, false}, {1, true}, {2, false}, {3, true}, {5, false}};
  for (const auto& [type, expected] : kvt)
    EXPECT_EQ(Utils::ApLinkUseCryptoKvt(static_cast<ApLinkType>(type)), expected) << type;
  const std::vector<std::pair<int, bool>> tls = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
  for (const auto& [type, expected] : tls)
    EXPECT_EQ(Utils::ApLinkUseTcpTls(static_cast<ApLinkType>(type)), expected) << type;
}

// A host name and an empty text belong to neither family, so both filters drop them without any
// name lookup.
TEST(UtilsTest, FiltersKeepAddressesOfOneFamilyInOrder) {
  const std::vector<std::string> texts = {"10.0.0.1", "ap.example.com", "2001:db8::1", "192.168.1.9", ""};
  EXPECT_EQ(Utils::FilterIpv4(texts), (std::vector<std::string>{"10.0.0.1", "192.168.1.9"}));
  EXPECT_EQ(Utils::FilterIpv6(texts), (std::vector<std::string>{"2001:db8::1"}));
}

TEST(UtilsTest, SplitsResultCodeIntoServiceTypeAndError) {
  // The split is at 10000: 20003 is 2 * 10000 + 3, and 1010005 gives 101 and 5. The last row
  // passes a negative code through uint32_t, so it has to be read as signed again, with both parts
  // keeping the minus sign.
  const std::vector<std::tuple<uint32_t, int, int>> cases = {
      {20003, 2, 3}, {0, 0, 0}, {1010005, 101, 5}, {30101, 3, 101}, {static_cast<uint32_t>(-20003), -2, -3}};
  for (const auto& [code, type, error] : cases) {
    int service_type = 99;
    int err = 99;
    Utils::GetServiceTypeAndError(code, &service_type, &err);
    EXPECT_EQ(service_type, type) << code;
    EXPECT_EQ(err, error) << code;
  }
  // If either output is null, neither is written: the 5 stays and does not become 2.
  int untouched = 5;
  Utils::GetServiceTypeAndError(20003, &untouched, nullptr);
  EXPECT_EQ(untouched, 5);
}

// The prefix is the first 12 of the server address's 16 bytes; the last four, here 5:6, are where
// an IPv4 address would be embedded. An empty seen address is treated like an IPv4 one, while an
// IPv6 one, or a server reached over IPv4, gives no prefix.
TEST(UtilsTest, Nat64PrefixComesFromIpv6ServerThatSawIpv4) {
  const commons::ip::sockaddr_t server = commons::ip::to_address("64:ff9b:1:2:3:4:5:6", 443);
  const std::string expected("\x00\x64\xff\x9b\x00\x01\x00\x02\x00\x03\x00\x04", 12);
  EXPECT_EQ(Utils::ParseNat64Prefix(server, "203.0.113.5"), expected);
  EXPECT_EQ(Utils::ParseNat64Prefix(server, ""), expected);
  EXPECT_EQ(Utils::ParseNat64Prefix(server, "2001:db8::5"), "");
  EXPECT_EQ(Utils::ParseNat64Prefix(commons::ip::to_address("10.1.2.3", 443), "203.0.113.5"), "");
}

TEST(UtilsTest, StackOfAddress) {
  const auto v4 = commons::ip::to_address("10.1.2.3", 1);
  const auto v6 = commons::ip::to_address("2001:db8::1", 1);
  EXPECT_EQ(Utils::GetIpStackFromAddress(v4), kIpStackV4);
  EXPECT_EQ(Utils::GetIpStackFromAddress(v6), kIpStackV6);
  // A zeroed address has family 0, not AF_INET, and is counted as IPv6.
  EXPECT_EQ(Utils::GetIpStackFromAddress(commons::ip::sockaddr_t{}), kIpStackV6);
  EXPECT_TRUE(Utils::IsSameIpStack(kIpStackV4, v4));
  EXPECT_FALSE(Utils::IsSameIpStack(kIpStackV4, v6));
  EXPECT_TRUE(Utils::IsSameIpStack(kIpStackV6, v6));
  EXPECT_FALSE(Utils::IsSameIpStack(static_cast<IpStackType>(3), v6));
}

TEST(UtilsTest, ServiceNamesCoverOneToThirty) {
  EXPECT_STREQ(Utils::ServiceIdToStr(0), "unknown");
  EXPECT_STRNE(Utils::ServiceIdToStr(1), "unknown");
  EXPECT_STRNE(Utils::ServiceIdToStr(30), "unknown");
  EXPECT_STREQ(Utils::ServiceIdToStr(31), "unknown");
  // 4194311 is 0x400007. Its low byte, 7, lies within the named range, so "unknown" shows that
  // service ids are compared whole and not cut to a byte as link types are.
  EXPECT_STREQ(Utils::ServiceIdToStr(4194311), "unknown");
}

TEST(UtilsTest, DescribesAnswerForTheLog) {
  // Masking is a process-wide switch. It has to be off for the expected texts to hold the full
  // address, and it is turned on again at the end so that later tests find it as usual.
  commons::set_desensitize_ip(false);
  ConnectionResponse response;
  response.code = 20003;
  response.cost = 42;
  response.serviceId = 5;
  response.body.uri = 2;
  response.wanIp = "203.0.113.5";
  response.preferredStack = false;
  // The first argument puts "ignore" in front, and the code is printed for a failure only.
  EXPECT_EQ(
      Utils::GetResponseDescription(true, response),
      "ignore response failed code:20003, cost: 42ms, service_id: 5, uri: 2, wan ip: 203.0.113.5, not preferred stack");
  response.code = 0;
  response.preferredStack = true;
  EXPECT_EQ(Utils::GetResponseDescription(false, response),
            "response success, cost: 42ms, service_id: 5, uri: 2, wan ip: 203.0.113.5, is preferred stack");
  commons::set_desensitize_ip(true);
}

// The two conversions treat the 5-byte address differently. The general list leaves it out, so
// three edges give two entries, while ParseEdgeServices keeps its place with a family of 0, so
// that result i still belongs to edge i.
TEST(UtilsTest, EdgeAddressesOfOtherLengthsAreSkippedOrZero) {
  const std::vector<protocol::EdgeServiceAddress> edges = {
      {{10, 0, 0, 1}, 8130}, {{1, 2, 3, 4, 5}, 9}, {std::vector<uint8_t>(16, 0), 7}};
  std::vector<transport::rtc::protocol::general_address_info> out;
  std::vector<protocol::EdgeServiceAddress> with_v6 = edges;
  with_v6[2].ip[15] = 1;  // ::1
  Utils::GetGeneralAddressList(&out, with_v6, "ticket");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ip, "10.0.0.1");
  EXPECT_EQ(out[0].port, 8130);
  EXPECT_EQ(out[0].ticket, "ticket");
  EXPECT_EQ(out[1].ip, "::1");
  EXPECT_EQ(out[1].port, 7);
  // A null list has to be tolerated; the check is simply that the call returns.
  Utils::GetGeneralAddressList(nullptr, with_v6, "ticket");

  const std::vector<commons::ip::sockaddr_t> addresses = Utils::ParseEdgeServices(with_v6);
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(commons::ip::to_string(addresses[0]), "10.0.0.1:8130");
  EXPECT_EQ(addresses[1].sa.sa_family, 0);
  EXPECT_EQ(commons::ip::to_string(addresses[2]), "[::1]:7");
}

}  // namespace
}  // namespace quaro::access_point::test
