// Roster and statistics bodies and their metas.
#include "protocol/RosterBody.h"

#include <gtest/gtest.h>

#include "foundation/XQConstants.h"
#include "protocol/RosterMeta.h"
#include "protocol/Statistics.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

TEST(RosterBody, ParsesGoldenBodyAndPrintsIt) {
  RosterBody body;
  ASSERT_TRUE(body.parseFromString(goldenBytes("RosterBody")));
  ASSERT_NE(body.status(), nullptr);
  EXPECT_EQ(body.status()->statusCode(), 2);
  EXPECT_EQ(body.to().size(), 1u);
  EXPECT_EQ(body.toString(),
            "{ operation : ADD, status : { error_code : 2, description : d }, from : a, tos : [ b "
            "], reason : hi, roster_ver : v1, bi_direction : 1 }");
}

// The meta's constructor writes the target list into the body it takes over, so both JIDs must
// come back in order once the payload is parsed again. The meta itself is addressed to the bare
// chat domain, with no user name.
TEST(RosterMeta, AddressesTheChatDomainAndCarriesTheTargets) {
  auto body = std::make_unique<RosterBody>();
  body->setOperation(RosterBody::REMOVE);
  // Setting an empty reason still marks the field as present, which has_reason() confirms after
  // the round trip.
  body->setReasone("");
  RosterMeta meta({JID("x"), JID("y")}, std::move(body));
  EXPECT_EQ(meta.to().userName(), "");
  EXPECT_EQ(meta.to().domain(), DEFAULT_CHATDOMAIN);
  RosterMeta parsed(meta.pb());
  ASSERT_NE(parsed.rosterBody(), nullptr);
  ASSERT_EQ(parsed.rosterBody()->pb().to_size(), 2);
  EXPECT_EQ(parsed.rosterBody()->pb().to(1).name(), "y");
  EXPECT_TRUE(parsed.rosterBody()->pb().has_reason());
  RosterMeta empty({JID("x")}, nullptr);
  EXPECT_FALSE(empty.pb().has_payload());
}

TEST(StatisticsBody, TimesWrapAt32BitsAndTextOmitsLocation) {
  StatisticsBody body;
  // 4294967297 is 2^32 + 1, so keeping only the low 32 bits leaves 1.
  body.setImTime(4294967297L);
  EXPECT_EQ(body.imTime(), 1);
  StatisticsBody parsed(goldenBytes("StatisticsBody"));
  EXPECT_EQ(parsed.toString(),
            "{ operation : 2, os : OS_OTHER, version : 1, network : 1, im_time : 5, chat_time : 6, "
            "session_id : s, replace_device_name : dev, reason : r }");
  StatisticsBody onlyOperation;
  onlyOperation.setOperation(StatisticsBody::USER_LOGIN_ANOTHER_DEVICE);
  EXPECT_EQ(onlyOperation.toString(), "{ operation : 2 }");
  EXPECT_EQ(onlyOperation.getReplaceDeviceName(), "");
  EXPECT_EQ(onlyOperation.getLocation(), "");
}

TEST(Statistics, WithoutBodyAnswersDefaults) {
  // With no body to ask, operation() answers -1 and sessionId() an empty string.
  Statistics empty(std::unique_ptr<StatisticsBody>{});
  EXPECT_EQ(empty.operation(), -1);
  EXPECT_EQ(empty.sessionId(), "");
  auto body = std::make_unique<StatisticsBody>();
  body->setOperation(StatisticsBody::USER_REMOVED);
  Statistics sent(std::move(body));
  Statistics received(sent.pb());
  EXPECT_EQ(received.operation(), StatisticsBody::USER_REMOVED);
  pb::Meta broken = sent.pb();
  // Key 0a announces a length-delimited field 1 and 05 a length of five, but no bytes follow, so
  // the payload cannot be parsed. A body object exists all the same: a non-null body() does not
  // prove a good payload, and operation() gives -1.
  broken.set_payload(std::string("\x0a\x05", 2));
  Statistics bad(broken);
  ASSERT_NE(bad.body(), nullptr);
  EXPECT_EQ(bad.operation(), -1);
}

}  // namespace
}  // namespace tenvik::protocol::test
