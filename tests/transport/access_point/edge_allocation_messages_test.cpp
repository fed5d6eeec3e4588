// The edge-allocation messages on the wire, the reading of an access-point answer into one, and
// the conversion of its edge servers into address records.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "transport/access_point/uni_lbs_request.h"
#include "transport/access_point/uni_lbs_response.h"
#include "transport/access_point/utils.h"

namespace quaro::access_point::test {
namespace {

using protocol::EdgeServiceAddress;
using protocol::UniLbsRequest;
using protocol::UniLbsResponse;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string Packed(const commons::packet& message) {
  commons::packer out;
  message.pack(out);
  EXPECT_TRUE(out.good());
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Reads |bytes| into |message| the way a receiver does: past the length field, then unmarshall.
void Unpack(const std::string& bytes, commons::packet& message) {
  commons::unpacker in(bytes.data(), bytes.size());
  EXPECT_EQ(in.pop_uint16(), bytes.size());
  message.unmarshall(in);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.remaining(), 0);
}

// Expected bytes assembled field by field with Python's struct.pack("<...") from the wire layouts
// (u16 lengths and counts, little-endian integers, map entries in ascending key order).
const char kRequestHex[] =
    "2d00" "0000" "0c00"                      // length 45, server type 0, uri 12
    "0100" "01000000"                         // serviceIds [1]
    "0300" "617070"                           // token "app"
    "0400" "696e7374"                         // requestId "inst"
    "0200" "0b000000" "0400" "61726561"       // detail {11: "area",
    "f5010000" "0000"                         //         501: ""}
    "07000000";                               // requestValue 7
const char kResponseHex[] =
    "3f00" "0000" "0200"                      // length 63, server type 0, uri 2
    "44332211" "05000000"                     // value1, value2
    "0200" "6c62" "01"                        // label "lb", flag 1
    "0200" "746b"                             // ticket "tk"
    "0200" "0400" "7f000005" "0017"           // servers [127.0.0.5:5888,
    "1000" "20010db8000000000000000000000001" "bb01"  //  [2001:db8::1]:443]
    "0100" "08000000" "0200" "3137";          // detail {8: "17"}

TEST(EdgeAllocationMessagesTest, RequestPacksToItsWireLayoutAndReadsBack) {
  UniLbsRequest request;
  request.serviceIds = {1};
  request.token = "app";
  request.requestId = "inst";
  request.detail[501] = "";
  request.detail[11] = "area";
  request.requestValue = 7;
  EXPECT_EQ(Packed(request), FromHex(kRequestHex));

  UniLbsRequest read;
  Unpack(FromHex(kRequestHex), read);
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
  response.servers = {{{127, 0, 0, 5}, 5888},
                      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443}};
  response.detail[8] = "17";
  EXPECT_EQ(Packed(response), FromHex(kResponseHex));

  UniLbsResponse read;
  Unpack(FromHex(kResponseHex), read);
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

TEST(EdgeAllocationMessagesTest, ParseResponseReadsOnlyEdgeAllocationAnswersAndAsFarAsTheyGo) {
  AccessPointGenericResponse answer;
  answer.uri = 2;
  answer.payload = FromHex(kResponseHex);
  ASSERT_NE(UniLbsResponse::ParseResponse(answer), nullptr);
  EXPECT_EQ(UniLbsResponse::ParseResponse(answer)->servers.size(), 2u);

  answer.uri = 11;
  EXPECT_EQ(UniLbsResponse::ParseResponse(answer), nullptr);
  answer.uri = 2;
  answer.payload.clear();
  EXPECT_EQ(UniLbsResponse::ParseResponse(answer), nullptr);

  // Cut right after the ticket: the rest reads empty.
  answer.payload = FromHex(kResponseHex).substr(0, 2 + 4 + 8 + 4 + 1 + 4);
  const auto cut = UniLbsResponse::ParseResponse(answer);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->ticket, "tk");
  EXPECT_TRUE(cut->servers.empty());
  EXPECT_TRUE(cut->detail.empty());

  // A payload too short even for its length field reads as an empty answer.
  answer.payload = "\x01";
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
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].ip, "10.1.2.3");
  EXPECT_EQ(addresses[0].port, 5000);
  EXPECT_EQ(addresses[0].ticket, "ticket");
  EXPECT_EQ(addresses[1].ip, "2001:db8::2");
  EXPECT_EQ(addresses[1].port, 5002);
  EXPECT_EQ(addresses[1].ticket, "ticket");
  Utils::GetGeneralAddressList(nullptr, servers, "ticket");  // nowhere to write: nothing happens
}

}  // namespace
}  // namespace quaro::access_point::test
