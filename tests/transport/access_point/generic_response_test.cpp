// The access-point answer on the wire: every field read back, and an answer cut short.
#include "transport/access_point/generic_response.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/transport/transport_test_helpers.h"

namespace quaro::access_point::test {
namespace {

using protocol::GenericResponse;
using quaro::test::Packed;
using quaro::test::Unpack;

// Builds one sample answer that both tests pack and then read back, once whole and once cut short.
// The neighbouring aux values differ, so reading them in swapped order would be noticed. The tests
// spell out the expected values again, so a change here has to be made there too.
GenericResponse SampleResponse() {
  GenericResponse response;
  response.opId = 77;
  response.serviceId = 4194311;
  response.auxValue1 = 5;
  response.auxValue2 = 6;
  response.code = 20003;
  response.wanIpBytes = {10, 0, 0, 9};
  response.detail = {{502, "value"}, {7, "x"}};
  response.body = {32, "conf"};
  return response;
}

TEST(GenericResponseTest, ReadsBackEveryField) {
  const std::string bytes = Packed(SampleResponse());
  // Length takes bytes 0 and 1 and server type 2 and 3, so byte 4 is the low byte of the
  // little-endian uri.
  ASSERT_EQ(static_cast<uint8_t>(bytes[4]), 89);  // uri
  GenericResponse read;
  ASSERT_TRUE(Unpack(bytes, read));
  EXPECT_EQ(read.opId, 77u);
  EXPECT_EQ(read.serviceId, 4194311u);
  EXPECT_EQ(read.auxValue1, 5u);
  EXPECT_EQ(read.auxValue2, 6u);
  EXPECT_EQ(read.code, 20003u);
  EXPECT_EQ(read.wanIpBytes, (std::vector<uint8_t>{10, 0, 0, 9}));
  EXPECT_EQ(read.detail, (std::map<int, std::string>{{7, "x"}, {502, "value"}}));
  EXPECT_EQ(read.body.uri, 32);
  EXPECT_EQ(read.body.payload, "conf");
}

TEST(GenericResponseTest, AnswerCutAfterCodeReadsTheRestEmpty) {
  const std::string whole = Packed(SampleResponse());
  // Header 6, opId 8, serviceId 4, two aux values 16, code 4.
  const std::string cut = whole.substr(0, 38);
  GenericResponse read;
  // Unpack reports the failure, yet fields read before the cut keep their values; the later ones
  // stay at their defaults.
  EXPECT_FALSE(Unpack(cut, read));
  EXPECT_EQ(read.code, 20003u);
  EXPECT_TRUE(read.wanIpBytes.empty());
  EXPECT_TRUE(read.detail.empty());
  EXPECT_EQ(read.body.uri, 0);
  EXPECT_TRUE(read.body.payload.empty());
}

}  // namespace
}  // namespace quaro::access_point::test
