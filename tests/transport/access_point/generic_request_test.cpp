// The access-point request on the wire: its exact bytes, read back field by field, and the copy
// of the connection layer's request.
#include "transport/access_point/generic_request.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/OpenSslTool.h"
#include "tests/transport/transport_test_helpers.h"
#include "transport/access_point/connection_request.h"

namespace quaro::access_point::test {
namespace {

using protocol::GenericRequest;
using quaro::test::Packed;
using quaro::test::Unpack;
using xq::test::FromHex;

// Assembled field by field with Python's struct.pack("<...") from the request layout: u16
// length, server type, uri; requester id, opId, connectTs, application id, empty extra bytes,
// empty detail, then the body count and each body (u16 uri, u16-counted payload).
const char kRequestHex[] =
    "3000"
    "0000"
    "5800"  // length 48, server type 0, uri 88
    "0200"
    "7271"              // requesterId "rq"
    "0807060504030201"  // opId 0x0102030405060708
    "e803000000000000"  // connectTs 1000
    "0300"
    "617070"  // applicationId "app"
    "0000"
    "0000"  // extraBytes, detail
    "0200"  // two bodies
    "1f00"
    "0300"
    "78797a"  // {31, "xyz"}
    "0c00"
    "0000";  // {12, ""}
const char kEmptyRequestHex[] =
    "2000"
    "0000"
    "5800"
    "0000"
    "0100000000000000"
    "0200000000000000"
    "0000"
    "0000"
    "0000"
    "0000";

TEST(GenericRequestTest, PacksFieldsInWireOrder) {
  GenericRequest request;
  request.requesterId = "rq";
  request.opId = 0x0102030405060708ull;
  request.connectTs = 1000;
  request.applicationId = "app";
  request.bodies = {{31, "xyz"}, {12, ""}};
  EXPECT_EQ(Packed(request), FromHex(kRequestHex));

  GenericRequest read;
  ASSERT_TRUE(Unpack(FromHex(kRequestHex), read));
  EXPECT_EQ(read.get_uri(), 88);
  EXPECT_EQ(read.requesterId, "rq");
  EXPECT_EQ(read.opId, request.opId);
  EXPECT_EQ(read.connectTs, 1000u);
  EXPECT_EQ(read.applicationId, "app");
  ASSERT_EQ(read.bodies.size(), 2u);
  EXPECT_EQ(read.bodies[0].uri, 31);
  EXPECT_EQ(read.bodies[0].payload, "xyz");
  EXPECT_EQ(read.bodies[1].uri, 12);
}

TEST(GenericRequestTest, RequestWithoutQuestionsPacksZeroCounts) {
  GenericRequest request;
  request.opId = 1;
  request.connectTs = 2;
  EXPECT_EQ(Packed(request), FromHex(kEmptyRequestHex));
}

TEST(GenericRequestTest, CopyOfConnectionRequestKeepsBodiesFlagsAndSharesServers) {
  ConnectionRequest request;
  request.bodies = {{1, "a"}, {2, "b"}};
  request.udpLinkCount = 3;
  request.tcpLinkCount = 1;
  request.apLinkType = 2;
  request.direct = true;
  request.ignoreCertificate = true;
  request.logPrefix = "[p] ";
  request.servers = std::make_shared<ServerCollectionMap>();
  const ConnectionRequest copy = request;
  EXPECT_EQ(Packed(copy), Packed(request));
  EXPECT_EQ(copy.udpLinkCount, 3);
  EXPECT_EQ(copy.tcpLinkCount, 1);
  EXPECT_EQ(copy.apLinkType, 2);
  EXPECT_TRUE(copy.direct);
  EXPECT_TRUE(copy.ignoreCertificate);
  EXPECT_EQ(copy.logPrefix, "[p] ");
  EXPECT_EQ(copy.servers.get(), request.servers.get());
  const ConnectionRequest fresh;
  EXPECT_EQ(fresh.apLinkType, -1);
  EXPECT_FALSE(fresh.servers);
}

}  // namespace
}  // namespace quaro::access_point::test
