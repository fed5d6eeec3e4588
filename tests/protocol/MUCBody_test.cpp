// Group, chat-room and thread bodies and their metas.
#include "protocol/MUCBody.h"

#include <gtest/gtest.h>

#include "protocol/MUCMeta.h"
#include "tests/protocol/WireGolden.h"

namespace tenvik::protocol::test {
namespace {

TEST(MUCBody, ParsesGoldenBodyWithTargetsStatusAndEvent) {
  MUCBody body;
  ASSERT_TRUE(body.parseFromString(goldenBytes("MUCBody")));
  EXPECT_EQ(body.operation(), MUCBody::INVITE);
  ASSERT_EQ(body.tos().size(), 2u);
  EXPECT_EQ(body.tos()[1].userName(), "c");
  // The asserts on the pointers stop the test before a null status or info would be dereferenced.
  ASSERT_NE(body.status(), nullptr);
  EXPECT_EQ(body.status()->chatroom_info(), "i");
  ASSERT_NE(body.info(), nullptr);
  EXPECT_EQ(body.info()->type(), 1);
  // Parsing keeps the -1 from the wire. Raising low values to 1 is done by Setting::setMaxUsers,
  // not by the parser.
  EXPECT_EQ(body.pb().setting().max_users(), -1);
  EXPECT_EQ(body.toString(),
            "{ muc_id : g, operation : INVITE, from : a, tos : [ b, c ], setting : { name : n, "
            "desc : d, muc_type : 3, max_users : -1, owner : o }, reason : r, is_chatroom : true, "
            "status : { error_code : 0, description : x, chatroom_info : i }, eventInfo : { "
            "eventType : 1, ext : e }, muc_name : m, muc_parent_id : p, is_thread : true, "
            "muc_member_count : 3, ext : x, leave_other_rooms : 1 }");
}

// setMaxUsers turns both -5 and 0 into 1 and keeps 3000.
TEST(MUCBody, BuiltBodyHasNoStatusAndKeepsTargetsInStep) {
  MUCBody::Setting setting;
  setting.setMaxUsers(-5);
  EXPECT_EQ(setting.pb().max_users(), 1);
  setting.setMaxUsers(0);
  EXPECT_EQ(setting.pb().max_users(), 1);
  setting.setMaxUsers(3000);
  std::vector<JID> tos{JID("b"), JID("c"), JID("d")};
  MUCBody body(JID("g"), MUCBody::CREATE, JID("a"), &tos, "", &setting);
  // The body took its own copy of the setting when it was built, so the later 7 does not reach it.
  setting.setMaxUsers(7);
  EXPECT_EQ(body.pb().setting().max_users(), 3000);
  EXPECT_EQ(body.status(), nullptr);
  EXPECT_FALSE(body.pb().has_reason());
  ASSERT_EQ(body.pb().to_size(), 3);
  EXPECT_EQ(body.pb().to(2).name(), "d");
  // Targets exist as wrappers in tos() and as the schema's repeated field, and clearing must empty
  // both or they would disagree.
  body.clearTo();
  EXPECT_TRUE(body.tos().empty());
  EXPECT_EQ(body.pb().to_size(), 0);
}

TEST(MUCBody, EmptyReasonRemovesButEmptyExtIsPresent) {
  // The cast gives the null target pointer the type JID, as the same argument can also be a
  // pointer to a vector of targets.
  MUCBody body(JID("g"), MUCBody::JOIN, JID("a"), static_cast<const JID*>(nullptr), "hi");
  body.setReason("");
  EXPECT_FALSE(body.pb().has_reason());
  body.setExt("");
  EXPECT_TRUE(body.pb().has_ext());
  body.setOperation(MUCBody::THREAD_UPDATE);
  // This operation prints as its number, 38, whereas INVITE in the golden body prints as a name.
  EXPECT_NE(body.toString().find("operation : 38"), std::string::npos);
}

// A payload is decoded into a body when the meta's namespace is MUC. For a ROSTER meta body() is
// null and the payload text is empty.
TEST(MUCMeta, DecodesOnlyMucPayloads) {
  MUCMeta meta(JID("g"), std::make_unique<MUCBody>(JID("g")));
  MUCMeta parsed(meta.pb());
  ASSERT_NE(parsed.body(), nullptr);
  EXPECT_EQ(parsed.body()->mucJid().userName(), "g");
  Meta roster(Meta::ROSTER);
  MUCMeta other(roster.pb());
  EXPECT_EQ(other.body(), nullptr);
  EXPECT_EQ(other.payloadToString(), "");
}

}  // namespace
}  // namespace tenvik::protocol::test
