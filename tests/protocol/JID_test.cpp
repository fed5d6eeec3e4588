/*
 * Checks how a JID prints, how it is laid out as protobuf bytes, and that copies do not share
 * state. A table of cases drives the printing test, while the remaining tests build their own JID
 * and look at its pb() message or its printed form. The golden bytes are looked up by name through
 * WireGolden.h.
 */
#include "protocol/JID.h"

#include <gtest/gtest.h>

#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

struct JidCase {
  const char* name;
  JID jid;
  const char* bare;
  const char* full;
};

class JidForms : public ::testing::TestWithParam<JidCase> {};

TEST_P(JidForms, PrintsBareAndFullForms) {
  JID jid = GetParam().jid;
  EXPECT_EQ(jid.bare(), GetParam().bare);
  EXPECT_EQ(jid.full(), GetParam().full);
  EXPECT_EQ(jid.toString(), GetParam().full);
}

// A missing part takes its separator with it: all four parts print as k_u@d/r, without an app key
// the underscore goes, and a lone resource prints as r without a slash.
INSTANTIATE_TEST_SUITE_P(
    TableOfCases, JidForms,
    ::testing::Values(JidCase{"AllParts", JID("u", "k", "d", "r"), "k_u@d", "k_u@d/r"},
                      JidCase{"NoAppKey", JID("u", "", "d", "r"), "u@d", "u@d/r"},
                      JidCase{"AppKeyAndDomainOnly", JID("", "k", "d", ""), "k@d", "k@d"},
                      JidCase{"NameAndResource", JID("u", "", "", "r"), "u", "u/r"},
                      JidCase{"ResourceOnly", JID("", "", "", "r"), "", "r"},
                      JidCase{"Empty", JID(""), "", ""},
                      JidCase{"NameOnly", JID("u"), "u", "u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JID, EmptyNameLeavesEveryPartUnset) {
  JID jid("");
  EXPECT_EQ(jid.pb().SerializeAsString(), "");
}

// The setter differs from the constructor, which skips an empty name. In the expected bytes, 12 is
// the tag of field 2 with a length-delimited value and 00 is its length.
TEST(JID, SettingEmptyNameWritesPresentEmptyField) {
  JID jid("");
  jid.setUserName("");
  EXPECT_TRUE(jid.pb().has_name());
  EXPECT_EQ(jid.pb().SerializeAsString(), bytesFromHex("1200"));
}

TEST(JID, WritesGoldenBytesAndParsesThemBack) {
  JID jid("u", "k", "d.io", "r");
  EXPECT_EQ(jid.pb().SerializeAsString(), goldenBytes("JID"));
  pb::JID parsed;
  ASSERT_TRUE(parsed.ParseFromString(goldenBytes("JID")));
  EXPECT_EQ(JID(parsed).full(), "k_u@d.io/r");
}

TEST(JID, CopiesAndClonesAreIndependent) {
  JID a("u", "k", "d", "r");
  JID b = a;
  b.setUserName("v");
  EXPECT_EQ(a.userName(), "u");
  auto clone = a.clone();
  // The clone is a separate message, so renaming it must not reach a.
  clone->set_name("w");
  EXPECT_EQ(a.userName(), "u");
  const JID& same = a;  // a self-assignment the compiler does not flag
  a = same;
  EXPECT_EQ(a.full(), "k_u@d/r");
  b = a;
  EXPECT_EQ(b.full(), "k_u@d/r");
}

}  // namespace
}  // namespace tenvik::protocol::test
