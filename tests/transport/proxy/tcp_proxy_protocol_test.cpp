// The messages of the TCP cloud proxy on the wire, the 32-bit address form, and how the client's
// dispatcher treats short or unknown packets.
#include "transport/proxy/tcp_proxy_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/OpenSslTool.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/commons/event_dispatcher.h"

namespace quaro::transport::proxy::protocol::test {
namespace {

using quaro::test::Packed;
using xq::test::FromHex;

// Reads |bytes| the way the client's dispatcher does: past the length, then unmarshall.
template <typename T>
T Read(const std::string& bytes) {
  T message;
  commons::unpacker in(bytes.data() + 2, bytes.size() - 2);
  message.unmarshall(in);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.remaining(), 0);
  return message;
}

// Expected bytes built with Python's struct.pack("<...") from the message tables: u16 length, u16
// server type 5, u16 uri, then the fields; strings with a u16 length; map entries by ascending key.
TEST(TcpProxyProtocolTest, JoinRequestWithEmptyTicket) {
  PJoinReq join;
  join.value = 1;
  join.sid = "sid";
  join.detail[1] = "app";
  const std::string hex = "1c00" "0500" "0100" "01000000" "0300736964" "0000" "0100" "01000000" "0300617070";
  EXPECT_EQ(Packed(join), FromHex(hex));
  const PJoinReq read = Read<PJoinReq>(FromHex(hex));
  EXPECT_EQ(read.server_type(), 5);
  EXPECT_EQ(read.sid, "sid");
  EXPECT_TRUE(read.ticket.empty());
  EXPECT_EQ(read.detail.at(1), "app");
}

TEST(TcpProxyProtocolTest, AllocationRequestCarriesTheFullRequestNumberAndTheRemote) {
  PAllocateChannelReq request;
  request.requestNo = 70000;
  request.channelKind = kTcpLinkKind;
  request.ip = AddressToIp(commons::ip::to_address("10.0.0.1", 443));
  request.port = 443;
  // 10.0.0.1 is 0x0a000001, written little-endian: 01 00 00 0a.
  EXPECT_EQ(Packed(request), FromHex("1100" "0500" "0300" "70110100" "04" "0100000a" "bb01"));
}

TEST(TcpProxyProtocolTest, DatagramRoundTripsWithItsSource) {
  PUdpData data;
  data.ip = 0x7f000001;
  data.port = 5000;
  data.linkId = 3;
  data.payload = "hi";
  const std::string hex = "1200" "0500" "0700" "0100007f" "8813" "0300" "0200" "6869";
  EXPECT_EQ(Packed(data), FromHex(hex));
  const PUdpData read = Read<PUdpData>(FromHex(hex));
  EXPECT_EQ(commons::ip::to_string(IpToAddress(read.ip, read.port)), "127.0.0.1:5000");
  EXPECT_EQ(read.payload, "hi");
}

TEST(TcpProxyProtocolTest, ChannelConfigWritesItsKeysInAscendingOrder) {
  PChannelConfig config;
  config.detail[3] = "0.0.60.11";
  config.detail[2] = "room";
  config.detail[1] = "77";
  config.detail[0] = "1";
  EXPECT_EQ(Packed(config), FromHex("3200" "0500" "0b00" "ffff" "0400" "00000000" "010031" "01000000" "02003737"
                                    "02000000" "0400726f6f6d" "03000000" "0900302e302e36302e3131"));
}

TEST(TcpProxyProtocolTest, PingAndStatusLayouts) {
  PPing ping;
  ping.ts = 0x0102030405060708ull;
  EXPECT_EQ(Packed(ping), FromHex("0e00" "0500" "0900" "0807060504030201"));
  const PChannelStatus status = Read<PChannelStatus>(FromHex("0f00" "0500" "0600" "ffff" "0200" "0300626164"));
  EXPECT_EQ(status.linkId, kNoLink);
  EXPECT_EQ(status.status, 2);
  EXPECT_EQ(status.text, "bad");
}

TEST(TcpProxyProtocolTest, OnlyIpv4AddressesHaveTheThirtyTwoBitForm) {
  EXPECT_EQ(AddressToIp(commons::ip::to_address("192.168.1.2", 80)), 0xc0a80102u);
  EXPECT_EQ(AddressToIp(commons::ip::to_address("2001:db8::1", 80)), 0u);
  EXPECT_EQ(AddressToIp(commons::ip::sockaddr_t{}), 0u);
  EXPECT_EQ(commons::ip::to_string(IpToAddress(0xc0a80102u, 80)), "192.168.1.2:80");
}

TEST(TcpProxyProtocolTest, ShortOrUnknownPacketIsNotHandled) {
  commons::event_dispatcher dispatcher;
  int handled = 0;
  dispatcher.add_handler(PAllocateChannelRes::kUri, &PAllocateChannelRes::create,
                         [&](commons::packet&, const commons::ip::sockaddr_t*, bool) { ++handled; });
  PAllocateChannelRes answer;
  answer.requestNo = 1;
  answer.linkId = 9;
  std::string whole = Packed(answer);
  EXPECT_TRUE(dispatcher.on_event(whole));
  // Without its linkId the answer runs past its end.
  std::string cut = whole.substr(0, whole.size() - 2);
  cut[0] = static_cast<char>(cut.size());
  EXPECT_FALSE(dispatcher.on_event(cut));
  PPing unknown;
  EXPECT_FALSE(dispatcher.on_event(Packed(unknown)));
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace quaro::transport::proxy::protocol::test
