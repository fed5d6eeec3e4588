/*
 * Checks the envelope that carries payloads of different namespaces: how ids are generated, which
 * bytes the setters produce, what absent fields read as, and how the debug text decodes a payload.
 * Extensions exist both as wrappers and in the pb() message, so the tests look at both after a
 * change. Golden bytes are used in the two directions, building and parsing.
 */
#include "protocol/Meta.h"

#include <gtest/gtest.h>

#include "protocol/MUCBody.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

TEST(Meta, GeneratedIdsStepBy256AndKeepTheirLowByte) {
  const uint64_t first = Meta::generateId();
  const uint64_t second = Meta::generateId();
  // A step of 256 leaves the low eight bits alone, which is why the low bytes below are equal.
  EXPECT_EQ(second - first, 256u);
  EXPECT_EQ(first & 0xFF, second & 0xFF);
  // Building a Meta from a namespace takes the next id from the same sequence, so another id
  // generated in between would break this check.
  EXPECT_EQ(Meta(Meta::CHAT).metaId(), second + 256);
}

TEST(Meta, WrapperBuildsGoldenBytes) {
  Meta meta(Meta::CHAT);
  meta.setMetaId(4096);
  meta.setFrom(JID("a"));
  meta.setTo(JID("b", "", "d", ""));
  meta.setTimestamp(1700000000000ULL);
  meta.setPayload(std::string("\x08\x01", 2));
  meta.setRouteType(Meta::ROUTE_DIRECT);
  meta.addExt(std::make_unique<KeyValue>("x", "y"));
  meta.setMeta("{}");
  meta.setReceiverList({"b", "c"});
  EXPECT_EQ(meta.serialize2String(), goldenBytes("Meta"));
}

TEST(Meta, ParsedMetaGivesDefaultsForAbsentFields) {
  Meta meta{pb::Meta()};
  // An absent namespace reads as -1, and an absent route type falls back to ROUTE_ALL.
  EXPECT_EQ(meta.nameSpace(), -1);
  EXPECT_EQ(meta.routeType(), Meta::ROUTE_ALL);
  EXPECT_EQ(meta.from().full(), "");
  EXPECT_EQ(meta.metaId(), 0u);
}

TEST(Meta, ParsingWrapsEveryExtensionInOrder) {
  pb::Meta message;
  ASSERT_TRUE(message.ParseFromString(goldenBytes("Meta")));
  Meta meta(message);
  ASSERT_EQ(meta.exts().size(), 1u);
  EXPECT_EQ(meta.exts()[0]->value<std::string>(), "y");
  EXPECT_EQ(meta.receiverList(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(meta.to().full(), "b@d");
}

TEST(Meta, AddExtIgnoresNullAndKeepsOwnedPairs) {
  Meta meta(Meta::CHAT);
  // Null must not create an entry in either list, while the pair added below must show up in the
  // message too.
  meta.addExt(nullptr);
  EXPECT_TRUE(meta.exts().empty());
  meta.addExt(std::make_unique<KeyValue>("k", 5));
  EXPECT_EQ(meta.pb().ext_size(), 1);
  meta.cleanExt();
  EXPECT_EQ(meta.pb().ext_size(), 0);
  EXPECT_TRUE(meta.exts().empty());
}

TEST(Meta, EmptyReceiverListClearsDirectedUsers) {
  Meta meta(Meta::CHAT);
  meta.setReceiverList({"a"});
  // An empty list replaces the earlier one, and the debug text then omits the field altogether.
  meta.setReceiverList({});
  EXPECT_TRUE(meta.receiverList().empty());
  EXPECT_EQ(meta.toString().find("receiverList"), std::string::npos);
}

// The namespace picks the decoder: NOTIFY prints its text as it is, MUC prints a decoded body, and
// CONFERENCE gives an empty string.
TEST(Meta, DebugTextDecodesPayloadByNamespace) {
  pb::Meta message;
  message.set_id(7);
  message.set_ns(pb::Meta::NOTIFY);
  message.set_payload("{\"type\":\"presence\"}");
  EXPECT_EQ(Meta(message).toString(), "{ id : 7, ns : NOTIFY, payload : {\"type\":\"presence\"} }");

  message.set_ns(pb::Meta::CONFERENCE);
  EXPECT_EQ(Meta(message).payloadToString(), "");

  MUCBody body(JID("g"));
  body.setOperation(MUCBody::JOIN);
  message.set_ns(pb::Meta::MUC);
  message.set_payload(body.serialize2String());
  EXPECT_EQ(Meta(message).payloadToString(), "{ muc_id : g, operation : JOIN }");

  // A body payload that does not parse still prints what the parse gave.
  message.set_ns(pb::Meta::CHAT);
  // Field 1 announces five bytes and none follow, so the body cannot be parsed completely.
  message.set_payload(std::string("\x0a\x05", 2));
  EXPECT_NE(Meta(message).payloadToString(), "");
}

}  // namespace
}  // namespace tenvik::protocol::test
