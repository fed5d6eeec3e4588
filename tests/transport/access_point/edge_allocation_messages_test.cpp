// The edge-allocation and ticket-renewal messages on the wire, the reading of an access-point
// answer into one, and the conversion of edge servers into address records and socket addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/OpenSslTool.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/access_point/refresh_ticket_request.h"
#include "transport/access_point/refresh_ticket_response.h"
#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/access_point/utils.h"

namespace quaro::access_point::test {
namespace {

using protocol::EdgeServiceAddress;
using protocol::RefreshTicketRequest;
using protocol::RefreshTicketResponse;
using protocol::UniLbsRequest;
using protocol::UniLbsResponse;
using quaro::test::Packed;
using xq::test::FromHex;

// Reads |bytes| into |message| the way a receiver does: past the length field, then unmarshall.
void UnpackChecked(const std::string& bytes, commons::packet& message) {
  // The length field counts itself, so it must equal the size of the whole buffer, for example
  // 0x2d = 45 for the allocation request.
  commons::unpacker in(bytes.data(), bytes.size());
  EXPECT_EQ(in.pop_uint16(), bytes.size());
  message.unmarshall(in);
  EXPECT_TRUE(in.good());
  // A clean stream with nothing left over shows that the reader took exactly the fields the writer
  // laid down, neither fewer nor more.
  EXPECT_EQ(in.remaining(), 0);
}

// Expected bytes assembled field by field with Python's struct.pack("<...") from the wire layouts
// (u16 lengths and counts, little-endian integers, map entries in ascending key order).
const char kAllocationRequestHex[] =
    "2d00" "0000" "0c00"                      // length 45, server type 0, uri 12
    "0100" "01000000"                         // serviceIds [1]
    "0300" "617070"                           // token "app"
    "0400" "696e7374"                         // requestId "inst"
    "0200" "0b000000" "0400" "61726561"       // detail {11: "area",
    "f5010000" "0000"                         //         501: ""}
    "07000000";                               // requestValue 7
// The length adds up as header 6, values 8, label 4, flag 1, ticket 4, servers 2 + 8 + 20, detail
// 10, which makes 63. Address bytes keep their order while ports are little-endian: 5888 is 0x1700
// and is written as 00 17.
const char kAllocationResponseHex[] =
    "3f00" "0000" "0200"                      // length 63, server type 0, uri 2
    "44332211" "05000000"                     // value1, value2
    "0200" "6c62" "01"                        // label "lb", flag 1
    "0200" "746b"                             // ticket "tk"
    "0200" "0400" "7f000005" "0017"           // servers [127.0.0.5:5888,
    "1000" "20010db8000000000000000000000001" "bb01"  //  [2001:db8::1]:443]
    "0100" "08000000" "0200" "3137";          // detail {8: "17"}
// requestValue comes right after serviceIds here, unlike in the allocation request.
const char kRefreshRequestHex[] =
    "2d00" "0000" "1400"                      // length 45, server type 0, uri 20
    "0100" "05000000"                         // serviceIds [5]
    "09000000"                                // requestValue 9
    "0300" "746b32"                           // token "tk2"
    "0300" "726964"                           // requestId "rid"
    "0100" "0400" "7f000005" "c21f"           // servers [127.0.0.5:8130]
    "0100" "03000000" "0100" "78";            // detail {3: "x"}
// Header 6, value 4, ticket 2 + 3 and an empty map's count of 2 make 17. The test that cuts this
// answer relies on the ticket's characters starting at byte 12.
const char kRefreshResponseHex[] =
    "1100" "0000" "0b00"                      // length 17, server type 0, uri 11
    "04000000"                                // value 4
    "0300" "6e6577"                           // ticket "new"
    "0000";                                   // detail {}

// Writing and reading are each checked against the same hand-made bytes. A plain round trip would
// still pass if both sides had the same field in the wrong place.
TEST(EdgeAllocationMessagesTest, RequestPacksToItsWireLayoutAndReadsBack) {
  UniLbsRequest request;
  request.serviceIds = {1};
  request.token = "app";
  request.requestId = "inst";
  // Key 501 goes in before 11, yet 11 comes first on the wire: the order comes from the map's
  // sorting, not from insertion.
  request.detail[501] = "";
  request.detail[11] = "area";
  request.requestValue = 7;
  EXPECT_EQ(Packed(request), FromHex(kAllocationRequestHex));

  UniLbsRequest read;
  UnpackChecked(FromHex(kAllocationRequestHex), read);
  // UnpackChecked takes off just the length, so server type and uri have to be read by unmarshall
  // itself.
  EXPECT_EQ(read.server_type(), 0);
  EXPECT_EQ(read.uri(), 12);
  EXPECT_EQ(read.serviceIds, request.serviceIds);
  EXPECT_EQ(read.token, "app");
  EXPECT_EQ(read.requestId, "inst");
  EXPECT_EQ(read.detail, request.detail);
  EXPECT_EQ(read.requestValue, 7u);
}

TEST(EdgeAllocationMessagesTest, ResponsePacksToItsWireLayoutAndReadsBack) {
  UniLbsResponse response;
  response.value1 = 0x11223344;
  response.value2 = 5;
  response.label = "lb";
  response.flag = 1;
  response.ticket = "tk";
  // One list mixes both address families. Each address is written with its own byte count, 4 or
  // 16, which is what lets the reader find where the port begins.
  response.servers = {{{127, 0, 0, 5}, 5888},
                      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}};
  response.detail[8] = "17";
  EXPECT_EQ(Packed(response), FromHex(kAllocationResponseHex));

  UniLbsResponse read;
  UnpackChecked(FromHex(kAllocationResponseHex), read);
  EXPECT_EQ(read.uri(), 2);
  EXPECT_EQ(read.value1, response.value1);
  EXPECT_EQ(read.value2, 5u);
  EXPECT_EQ(read.label, "lb");
  EXPECT_EQ(read.flag, 1);
  EXPECT_EQ(read.ticket, "tk");
  ASSERT_EQ(read.servers.size(), 2u);
  EXPECT_EQ(read.servers[0].ip, response.servers[0].ip);
  EXPECT_EQ(read.servers[0].port, 5888);
  EXPECT_EQ(read.servers[1].ip, response.servers[1].ip);
  EXPECT_EQ(read.servers[1].port, 443);
  EXPECT_EQ(read.detail, response.detail);
}

// A wrong uri or an empty payload gives null, while a payload that merely ends early still gives
// an object holding whatever could be read. Callers therefore cannot take a non-null result as a
// complete answer.
TEST(EdgeAllocationMessagesTest, ParseResponseReadsOnlyEdgeAllocationAnswersAndAsFarAsTheyGo) {
  AccessPointGenericResponse answer;
  answer.uri = 2;
  answer.payload = FromHex(kAllocationResponseHex);
  ASSERT_NE(UniLbsResponse::ParseResponse(answer), nullptr);
  EXPECT_EQ(UniLbsResponse::ParseResponse(answer)->servers.size(), 2u);

  // The payload is still the full valid one, so the null result comes from the uri alone.
  answer.uri = 11;
  EXPECT_EQ(UniLbsResponse::ParseResponse(answer), nullptr);
  answer.uri = 2;
  answer.payload.clear();
  EXPECT_EQ(UniLbsResponse::ParseResponse(answer), nullptr);

  // Cut right after the ticket: the rest reads empty.
  answer.payload = FromHex(kAllocationResponseHex).substr(0, 2 + 4 + 8 + 4 + 1 + 4);
  // The 23 bytes kept are length 2, server type and uri 4, the two values 8, label 4, flag 1 and
  // ticket 4. The length field still claims 63, and that mismatch does not make the parse fail.
  const auto cut = UniLbsResponse::ParseResponse(answer);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->ticket, "tk");
  EXPECT_TRUE(cut->servers.empty());
  EXPECT_TRUE(cut->detail.empty());

  // A payload too short even for its length field reads as an empty answer.
  answer.payload = "\x01";
  // One byte is enough to get an object, in contrast to the empty payload above, which gives null.
  const auto tiny = UniLbsResponse::ParseResponse(answer);
  ASSERT_NE(tiny, nullptr);
  EXPECT_TRUE(tiny->servers.empty());
}

TEST(EdgeAllocationMessagesTest, GeneralAddressListKeepsFourAndSixteenByteAddresses) {
  const std::vector<EdgeServiceAddress> servers = {
      {{10, 1, 2, 3}, 5000},
      {{10, 1, 2, 3, 4}, 5001},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 5002},
  };
  std::vector<transport::rtc::protocol::general_address_info> addresses;
  Utils::GetGeneralAddressList(&addresses, servers, "ticket");
  // The five-byte entry is dropped without leaving a gap, so addresses[1] comes from servers[2],
  // with port 5002. The one ticket passed in is copied to each record that is kept.
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].ip, "10.1.2.3");
  EXPECT_EQ(addresses[0].port, 5000);
  EXPECT_EQ(addresses[0].ticket, "ticket");
  EXPECT_EQ(addresses[1].ip, "2001:db8::2");
  EXPECT_EQ(addresses[1].port, 5002);
  EXPECT_EQ(addresses[1].ticket, "ticket");
  Utils::GetGeneralAddressList(nullptr, servers, "ticket");  // nowhere to write: nothing happens
}

TEST(EdgeAllocationMessagesTest, RefreshRequestPacksToItsWireLayoutAndReadsBack) {
  RefreshTicketRequest request;
  request.serviceIds = {5};
  request.requestValue = 9;
  request.token = "tk2";
  request.requestId = "rid";
  // Port 8130 is 0x1fc2, so its wire bytes are c2 1f.
  request.servers = {{{127, 0, 0, 5}, 8130}};
  request.detail[3] = "x";
  EXPECT_EQ(Packed(request), FromHex(kRefreshRequestHex));

  RefreshTicketRequest read;
  UnpackChecked(FromHex(kRefreshRequestHex), read);
  EXPECT_EQ(read.uri(), 20);
  EXPECT_EQ(read.serviceIds, request.serviceIds);
  EXPECT_EQ(read.requestValue, 9u);
  EXPECT_EQ(read.token, "tk2");
  EXPECT_EQ(read.requestId, "rid");
  ASSERT_EQ(read.servers.size(), 1u);
  EXPECT_EQ(read.servers[0].ip, request.servers[0].ip);
  EXPECT_EQ(read.servers[0].port, 8130);
  EXPECT_EQ(read.detail, request.detail);
}

// The value 1400 stands twice in the expected bytes for different reasons: the length is 6 + 2 + 4
// + 4 * 2 = 20, and the message's uri is 20 as well. Empty fields still take their two count
// bytes, and the reader depends on finding them.
TEST(EdgeAllocationMessagesTest, EmptyListsAreWrittenAsZeroCounts) {
  RefreshTicketRequest request;
  // header, empty serviceIds, requestValue, two empty strings, empty servers, empty detail
  EXPECT_EQ(Packed(request), FromHex("1400" "0000" "1400" "0000" "00000000" "0000" "0000" "0000" "0000"));
  RefreshTicketRequest read;
  UnpackChecked(Packed(request), read);
  EXPECT_TRUE(read.serviceIds.empty());
  EXPECT_TRUE(read.servers.empty());
  EXPECT_TRUE(read.detail.empty());
}

TEST(EdgeAllocationMessagesTest, RefreshResponseIsReadFromAnswersOfItsUriOnly) {
  AccessPointGenericResponse answer;
  answer.uri = 11;
  answer.payload = FromHex(kRefreshResponseHex);
  const auto parsed = RefreshTicketResponse::ParseResponse(answer);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->value, 4u);
  EXPECT_EQ(parsed->ticket, "new");
  EXPECT_TRUE(parsed->detail.empty());

  // Packing is checked from a freshly filled message, not from the parsed one, so a reading error
  // could not cancel out a writing error.
  RefreshTicketResponse again;
  again.value = 4;
  again.ticket = "new";
  EXPECT_EQ(Packed(again), FromHex(kRefreshResponseHex));

  // Cut inside the ticket: the ticket and what follows read empty.
  answer.payload = FromHex(kRefreshResponseHex).substr(0, 12);
  // Twelve bytes hold the header 6, the value 4 and the ticket's count 2. The count promises three
  // characters that do not follow, so the value survives and the ticket stays empty.
  ASSERT_NE(RefreshTicketResponse::ParseResponse(answer), nullptr);
  EXPECT_EQ(RefreshTicketResponse::ParseResponse(answer)->value, 4u);
  EXPECT_TRUE(RefreshTicketResponse::ParseResponse(answer)->ticket.empty());

  // The same cut payload was accepted under uri 11 just above; under the allocation answer's uri
  // it is refused.
  answer.uri = 2;
  EXPECT_EQ(RefreshTicketResponse::ParseResponse(answer), nullptr);
}

// One row of the table below: a raw address and port, the prefix to apply, and the text the
// resulting socket address should print as.
struct AddressCase {
  const char* name;
  std::vector<uint8_t> raw;
  uint16_t port;
  // Raw bytes, not address text. Twelve of them in front of a four-byte IPv4 address make the
  // sixteen bytes of an IPv6 one.
  std::string nat64_prefix;
  const char* expected;  // to_string of the socket address; "" for all zero
};

// Holds no state; it exists so that each row runs as a separate test and a failure names its row.
class EdgeAddressMappingTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(EdgeAddressMappingTest, RawAddressBecomesSocketAddress) {
  const AddressCase& c = GetParam();
  const commons::ip::sockaddr_t address = protocol::ToSocketAddress({c.raw, c.port}, c.nat64_prefix);
  // Here the expected result is a wholly zero address. Comparing the whole structure also catches
  // a port left behind beside a rejected address. There is no address to convert back, so the test
  // stops here.
  if (std::string(c.expected).empty()) {
    const commons::ip::sockaddr_t zero{};
    EXPECT_EQ(std::memcmp(&address, &zero, sizeof(zero)), 0);
    return;
  }
  EXPECT_EQ(commons::ip::to_string(address), c.expected);
  // And back: the record of the socket address holds its raw bytes and port.
  const EdgeServiceAddress back = protocol::ToEdgeServiceAddress(address);
  // The comparison is with the socket address and not with c.raw: in the NAT64 case four bytes
  // went in, but the record coming back holds the sixteen of the mapped IPv6 address.
  EXPECT_EQ(commons::ip::from_vector(back.ip), commons::ip::address_to_ip(address));
  EXPECT_EQ(back.port, c.port);
}

// The explicit length is needed because the first byte is zero: built from the literal alone, the
// string would end there and be empty.
const std::string kNat64Prefix("\x00\x64\xff\x9b\x00\x00\x00\x00\x00\x00\x00\x00", 12);

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeAddressMappingTest,
    ::testing::Values(AddressCase{"V4", {10, 0, 0, 7}, 8130, "", "10.0.0.7:8130"},
                      AddressCase{"V6", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 443, "",
                                  "[2001:db8::9]:443"},
                      AddressCase{"V4WithNat64Prefix", {10, 0, 0, 7}, 8130, kNat64Prefix, "[64:ff9b::a00:7]:8130"},
                      AddressCase{"V6IgnoresPrefix", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 443,
                                  kNat64Prefix, "[2001:db8::9]:443"},
                      AddressCase{"FiveBytes", {10, 0, 0, 7, 1}, 8130, "", ""},
                      AddressCase{"Empty", {}, 8130, kNat64Prefix, ""}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST(EdgeAllocationMessagesTest, AddressWithoutIpFamilyMapsToNoBytes) {
  // Family 0 is neither IPv4 nor IPv6, so there is no address to copy, and the port comes out as 0
  // too. This is the reverse of the rejected cases above, where unusable bytes give a zero
  // address.
  const commons::ip::sockaddr_t zero{};
  const EdgeServiceAddress record = protocol::ToEdgeServiceAddress(zero);
  EXPECT_TRUE(record.ip.empty());
  EXPECT_EQ(record.port, 0);
}

}  // namespace
}  // namespace quaro::access_point::test
