// The configuration service's question and answer on the wire: the bytes of a question by app
// key and by app id, and an answer read back as written and read from a cut-short packet.
#include <gtest/gtest.h>

#include <string>

#include "tests/transport/transport_test_helpers.h"
#include "transport/access_point/tenvik_conf_request.h"
#include "transport/access_point/tenvik_conf_response.h"
#include "transport/commons/packer.h"
#include "transport/commons/unpacker.h"

namespace quaro::access_point::protocol::test {
namespace {

using quaro::test::Packed;

// Expected bytes: the layout written out by hand (u16 length, u16 server type, u16 uri, u16-counted
// key, empty u16-counted text, empty u16-counted map), all little-endian.
TEST(TenvikConfRequestTest, QuestionByAppKeyIsTheKeyBehindTheHeaderAndTwoEmptyFields) {
  TenvikConfRequest request;
  request.key = "a#b";
  EXPECT_EQ(Packed(request), std::string("\x0f\x00\x00\x00\x1f\x00\x03\x00\x61\x23\x62\x00\x00\x00\x00", 15));
}

TEST(TenvikConfRequestTest, QuestionByAppIdCarriesUri35) {
  TenvikConfRequestByAppid request;
  request.key = "x";
  EXPECT_EQ(request.get_uri(), 35);
  EXPECT_EQ(Packed(request), std::string("\x0d\x00\x00\x00\x23\x00\x01\x00\x78\x00\x00\x00\x00", 13));
}

TEST(TenvikConfResponseTest, AnswerReadsBackAsWritten) {
  TenvikConfResponse written(TenvikConfResponse::kUriByAppid);
  written.code = -3;
  written.config = R"({"plexo-im":{}})";
  written.detail = {{TenvikConfResponse::kDetailVid, "42"}, {TenvikConfResponse::kDetailAppKey, "org#app"}};
  const std::string bytes = Packed(written);
  commons::unpacker in(bytes.data() + 2, bytes.size() - 2);
  TenvikConfResponse read;
  read.unmarshall(in);
  EXPECT_TRUE(in.good());
  EXPECT_EQ(read.get_uri(), 36);
  EXPECT_EQ(read.code, -3);
  EXPECT_EQ(read.config, written.config);
  EXPECT_EQ(read.detail, written.detail);
}

TEST(TenvikConfResponseTest, AnswerEndingAfterItsUriReadsAsSuccessWithNothing) {
  const std::string bytes("\x06\x00\x00\x00\x20\x00", 6);
  commons::unpacker in(bytes.data() + 2, bytes.size() - 2);
  TenvikConfResponse read;
  read.unmarshall(in);
  EXPECT_FALSE(in.good());
  EXPECT_EQ(read.get_uri(), 32);
  EXPECT_EQ(read.code, 0);
  EXPECT_TRUE(read.config.empty());
  EXPECT_TRUE(read.detail.empty());
}

}  // namespace
}  // namespace quaro::access_point::protocol::test
