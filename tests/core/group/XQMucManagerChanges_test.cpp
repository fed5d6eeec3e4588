// The REST changes of a group or room: the request each sends (method, path, body) and what the
// server's confirmation writes into the record; roles, creation, destruction and the
// membership requests.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/XQJsonReader.h"
#include "src/group/XQMucManager.h"
#include "tests/core/group/MucRestTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;

// One row of the request table: an operation, whether it runs on the room or the group, and the
// exact method, path and body it must put on the wire. Further down, the change tests feed replies
// to the same operations and check what the record holds afterwards, and the creation tests
// compare whole request bodies. Throughout, the error object carries the outcome, with 0 for a
// confirmed change and 303 for a reply that does not confirm it.
struct RequestCase {
  const char* name;
  std::function<void(XQMucManager&, XQMucPrivate*, XQError&)> call;
  bool chatroom;
  const char* method;
  const char* uri;
  const char* body;  // the JSON body as sent (keys in order), or empty for none
};

class MucRequestFormTest : public MucRestTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(MucRequestFormTest, SendsTheOperationsRequest) {
  const RequestCase& c = GetParam();
  // The device resource shows up as "resource=res" in most of the expected paths. Adding to the
  // allow list and muting or unmuting everyone send just the version, so their rows lack it.
  manager->setDeviceResource("res");
  answer(primary, httpReply(200, "{}"));
  XQError error;
  // The client and the record must be of the same kind, because the rows expect "chatrooms" or
  // "chatgroups" in the path according to this flag.
  c.call(client(c.chatroom), c.chatroom ? &room.mucPrivate() : &group.mucPrivate(), error);
  EXPECT_EQ(error.mErrorCode, 303);  // "{}" confirms nothing
  const TestHttpRequest request = only(primary);
  EXPECT_EQ(request.method, c.method);
  EXPECT_EQ(request.uri, c.uri);
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer tok");
  if (*c.body) {
    EXPECT_EQ(request.body, c.body);
  } else {
    // Operations without data of their own may send either no body or an empty JSON object; both
    // are accepted.
    EXPECT_TRUE(request.body.empty() || request.body == "{}") << request.body;
  }
}

using M = XQMucManager;

// Names in a path are encoded one by one and then joined with plain commas, so "x,y" and "../z"
// become "x%2Cy,..%2Fz"; an empty list leaves the path ending in "users/". Empty values are
// treated differently by operation: an invitation sends an empty welcome and an attribute change
// an empty extension, but an empty decline reason is left out and an application with neither
// nickname nor message has no body. Row names become test names, so they must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, MucRequestFormTest,
    ::testing::Values(
        RequestCase{"ChangeName", [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::NAME, "N", e, nullptr); },
                    false, "PUT", "/org/app/chatgroups/g1?version=v3&resource=res", R"({"name":"N"})"},
        RequestCase{"ChangeEmptyExtension",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::EXTENSION, "", e, nullptr); },
                    true, "PUT", "/org/app/chatrooms/r1?version=v3&resource=res", R"({"custom":""})"},
        RequestCase{"Invite",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {"a", "b"}, M::ADD_MEMBERS, e, nullptr, ""); },
                    false, "POST", "/org/app/chatgroups/g1/invite?version=v3&resource=res",
                    R"({"usernames":["a","b"],"welcome":""})"},
        RequestCase{"RemoveMembers",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {"a", "b", "c"}, M::REMOVE_MEMBERS, e, nullptr, ""); },
                    false, "DELETE", "/org/app/chatgroups/g1/users/a,b,c?version=v3&resource=res", ""},
        RequestCase{"RemoveNobody",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {}, M::REMOVE_MEMBERS, e, nullptr, ""); },
                    false, "DELETE", "/org/app/chatgroups/g1/users/?version=v3&resource=res", ""},
        RequestCase{"UnmuteEncodesNames",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {"x,y", "../z"}, M::UNMUTE_MEMBERS, e, nullptr, ""); },
                    true, "DELETE", "/org/app/chatrooms/r1/mute/x%2Cy,..%2Fz?version=v3&resource=res", ""},
        RequestCase{"Block",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {"a"}, M::BLOCK_MEMBERS, e, nullptr, ""); },
                    false, "POST", "/org/app/chatgroups/g1/blocks/users?version=v3&resource=res", R"({"usernames":["a"]})"},
        RequestCase{"Unblock",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {"a"}, M::UNBLOCK_MEMBERS, e, nullptr, ""); },
                    false, "DELETE", "/org/app/chatgroups/g1/blocks/users/a?version=v3&resource=res", ""},
        RequestCase{"RemoveFromAllowList",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucProcessOccupants(p, {"a"}, M::REMOVE_WHITELIST, e, nullptr, ""); },
                    false, "DELETE", "/org/app/chatgroups/g1/white/users/a?version=v3&resource=res", ""},
        RequestCase{"Mute", [](M& m, XQMucPrivate* p, XQError& e) { m.muteOccupants(p, {"a"}, 4102444800000, e, nullptr); },
                    false, "POST", "/org/app/chatgroups/g1/mute?version=v3&resource=res",
                    R"({"mute_duration":4102444800000,"usernames":["a"]})"},
        RequestCase{"AddToAllowList", [](M& m, XQMucPrivate* p, XQError& e) { m.addWhiteList(p, {"a"}, e, nullptr); },
                    false, "POST", "/org/app/chatgroups/g1/white/users?version=v3", R"({"usernames":["a"]})"},
        RequestCase{"MuteAll", [](M& m, XQMucPrivate* p, XQError& e) { m.muteAllMembers(p, e, nullptr); }, false, "POST",
                    "/org/app/chatgroups/g1/ban?version=v3", ""},
        RequestCase{"UnmuteAll", [](M& m, XQMucPrivate* p, XQError& e) { m.unmuteAllMembers(p, e, nullptr); }, true,
                    "DELETE", "/org/app/chatrooms/r1/ban?version=v3", ""},
        RequestCase{"AssignOwner", [](M& m, XQMucPrivate* p, XQError& e) { m.mucRoleOperation(p, M::ASSIGN_OWNER, "b", e, nullptr); },
                    false, "PUT", "/org/app/chatgroups/g1?version=v3&resource=res", R"({"newowner":"b"})"},
        RequestCase{"AddAdmin", [](M& m, XQMucPrivate* p, XQError& e) { m.mucRoleOperation(p, M::ADD_ADMIN, "b", e, nullptr); },
                    false, "POST", "/org/app/chatgroups/g1/admin?version=v3&resource=res", R"({"newadmin":"b"})"},
        RequestCase{"RemoveAdmin", [](M& m, XQMucPrivate* p, XQError& e) { m.mucRoleOperation(p, M::REMOVE_ADMIN, "b/c", e, nullptr); },
                    true, "DELETE", "/org/app/chatrooms/r1/admin/b%2Fc?version=v3&resource=res", ""},
        RequestCase{"Destroy", [](M& m, XQMucPrivate* p, XQError& e) { m.mucDestroy(p, e, nullptr); }, false, "DELETE",
                    "/org/app/chatgroups/g1?version=v3&resource=res", ""},
        RequestCase{"RoleStatus", [](M& m, XQMucPrivate* p, XQError& e) { m.mucFetchRoleStatus(p, e, nullptr); }, true,
                    "GET", "/org/app/chatrooms/r1/roles?version=v3&resource=res", ""},
        RequestCase{"BlockMessages", [](M& m, XQMucPrivate* p, XQError& e) { m.mucBlockMessageOperation(p, true, e, nullptr); },
                    false, "POST", "/org/app/chatgroups/g1/shield?version=v3&resource=res", ""},
        RequestCase{"UnblockMessages", [](M& m, XQMucPrivate* p, XQError& e) { m.mucBlockMessageOperation(p, false, e, nullptr); },
                    false, "DELETE", "/org/app/chatgroups/g1/shield?version=v3&resource=res", ""},
        RequestCase{"DeclineInvitation",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucInviteDisposeOperation(p, false, e, nullptr, "busy"); },
                    false, "POST", "/org/app/chatgroups/g1/invite_verify?version=v3&resource=res",
                    R"({"invitee":"alice","reason":"busy","verifyResult":false})"},
        RequestCase{"AcceptInvitationDropsReason",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucInviteDisposeOperation(p, true, e, nullptr, "r"); },
                    false, "POST", "/org/app/chatgroups/g1/invite_verify?version=v3&resource=res",
                    R"({"invitee":"alice","verifyResult":true})"},
        RequestCase{"DeclineApplicationWithoutReason",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.mucJoinApplicationOperation(p, "bob", false, e, nullptr, ""); },
                    false, "POST", "/org/app/chatgroups/g1/apply_verify?version=v3&resource=res",
                    R"({"applicant":"bob","verifyResult":false})"},
        RequestCase{"Quit", [](M& m, XQMucPrivate* p, XQError& e) { m.mucQuit(p, e, nullptr); }, false, "DELETE",
                    "/org/app/chatgroups/g1/quit?version=v3&resource=res", ""},
        RequestCase{"ApplyWithMessage", [](M& m, XQMucPrivate* p, XQError& e) { m.mucApply(p, "nick", "hi", e, nullptr); },
                    false, "POST", "/org/app/chatgroups/g1/apply?version=v3&resource=res",
                    R"({"message":"hi","nickname":"nick"})"},
        RequestCase{"ApplyEmpty", [](M& m, XQMucPrivate* p, XQError& e) { m.mucApply(p, "", "", e, nullptr); }, false,
                    "POST", "/org/app/chatgroups/g1/apply?version=v3&resource=res", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Works on one group record for the whole test, so each step starts from what the earlier
// confirmations wrote into it.
class MucChangeTest : public MucRestTest {
 protected:
  XQMucPrivate& muc() { return group.mucPrivate(); }
  // Runs |call| on the group client against the reply |body| and returns the code.
  int confirm(const std::string& body, const std::function<void(XQMucManager&, XQMucPrivate*, XQError&)>& call) {
    answer(primary, httpReply(200, body));
    XQError error;
    call(*groups, &muc(), error);
    return error.mErrorCode;
  }
  // The request names "x" whatever the reply says. The users that appear in the record therefore
  // come from the server's reply and not from the names passed in.
  int occupants(const std::string& body, M::MucListOperationType operation) {
    return confirm(body, [operation](M& m, XQMucPrivate* p, XQError& e) {
      m.mucProcessOccupants(p, {"x"}, operation, e, nullptr, "");
    });
  }
};

// The reply carries just a true or false under the attribute's key, so the value written to the
// record is the one passed to the call. A false gives 303 and leaves the old subject in place.
TEST_F(MucChangeTest, AttributeChangesNeedTheServersConfirmation) {
  muc().mMucSubject = "old";
  EXPECT_EQ(confirm(R"({"data": {"name": false}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::NAME, "new", e, nullptr); }),
            303);
  EXPECT_EQ(group.groupSubject(), "old");
  EXPECT_EQ(confirm(R"({"data": {"name": true}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::NAME, "new", e, nullptr); }),
            0);
  EXPECT_EQ(group.groupSubject(), "new");
  EXPECT_EQ(confirm(R"({"data": {"description": true}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::DESCRIPTION, "d", e, nullptr); }),
            0);
  EXPECT_EQ(group.groupDescription(), "d");
  // The extension of a record without settings yet lands in new settings.
  EXPECT_EQ(confirm(R"({"data": {"custom": true}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::EXTENSION, "e", e, nullptr); }),
            0);
  ASSERT_NE(group.groupSetting(), nullptr);
  EXPECT_EQ(group.groupSetting()->ext(), "e");
  // An empty extension is a real value: once confirmed it replaces "e" instead of being taken as
  // no change.
  EXPECT_EQ(confirm(R"({"data": {"custom": true}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.changeMucAttribute(p, M::EXTENSION, "", e, nullptr); }),
            0);
  EXPECT_EQ(group.groupSetting()->ext(), "");
}

// An entry counts when its result is the JSON value true and it names a user. Of the six entries
// "a" and "d" qualify; "b" is false, "c" has a string for a result, one has no user and one is a
// number. The member count goes from 3 to 5.
TEST_F(MucChangeTest, InvitationsAddConfirmedUsersUnlessTheyMustAccept) {
  muc().mMembersCount = 3;
  const std::string body = R"({"data": [{"result": true, "user": "a"}, {"result": false, "user": "b"},
      {"result": "true", "user": "c"}, {"result": true}, 7, {"result": true, "user": "d"}]})";
  EXPECT_EQ(occupants(body, M::ADD_MEMBERS), 0);
  EXPECT_EQ(group.groupMembers(), (Strings{"a", "d"}));
  EXPECT_EQ(group.groupMembersCount(), 5);

  // The third argument makes invitations need the invitee's consent. The server's confirmation
  // then means merely that "e" was invited, so the call succeeds but neither the members nor the
  // count change.
  muc().setSetting(std::make_shared<XQMucSetting>(1, 100, true, ""));
  EXPECT_EQ(occupants(R"({"data": [{"result": true, "user": "e"}]})", M::ADD_MEMBERS), 0);
  EXPECT_EQ(group.groupMembers(), (Strings{"a", "d"}));
  EXPECT_EQ(group.groupMembersCount(), 5);
}

// A removed user may be a member or an admin, so both sets must be searched and the count lowered
// for either. Removing "a1" and "m1" takes the count from 5 to 3.
TEST_F(MucChangeTest, RemovalsAndBlocksTakeAdminsOutOfTheAdminSet) {
  muc().setMembers({"m1", "m2"});
  muc().setAdmins({"a1", "a2"});
  muc().mMembersCount = 5;
  EXPECT_EQ(occupants(R"({"data": [{"result": true, "user": "a1"}, {"result": true, "user": "m1"}]})",
                      M::REMOVE_MEMBERS),
            0);
  EXPECT_EQ(group.groupAdmins(), Strings{"a2"});
  EXPECT_EQ(group.groupMembers(), Strings{"m2"});
  EXPECT_EQ(group.groupMembersCount(), 3);
  // Blocking also ends the membership: "a2" leaves the admins, enters the block list and lowers
  // the count to 2.
  EXPECT_EQ(occupants(R"({"data": [{"result": true, "user": "a2"}]})", M::BLOCK_MEMBERS), 0);
  EXPECT_TRUE(group.groupAdmins().empty());
  EXPECT_EQ(group.groupMembers(), Strings{"m2"});
  EXPECT_EQ(group.groupBans(), Strings{"a2"});
  EXPECT_EQ(group.groupMembersCount(), 2);
  // Unblocking takes the user off the block list but does not bring them back, so the count stays
  // at 2 and the admin set stays empty.
  EXPECT_EQ(occupants(R"({"data": [{"result": true, "user": "a2"}]})", M::UNBLOCK_MEMBERS), 0);
  EXPECT_TRUE(group.groupBans().empty());
  EXPECT_EQ(group.groupMembersCount(), 2);
}

// Mutes and the allow list are kept apart from membership, so none of these steps may move the
// member count, which is still 0 at the end.
TEST_F(MucChangeTest, MutesAndAllowListFollowTheConfirmedUsers) {
  muc().addMute({"kept", 5});
  // A mute is stored with the expiry from the reply, not the 1000 passed to the call. "b" has no
  // expiry and "c" a negative one, so both are skipped, and "kept" is already muted and keeps its
  // 5 instead of taking the 9.
  const std::string muted = R"({"data": [{"result": true, "user": "a", "expire": 100},
      {"result": true, "user": "b"}, {"result": true, "user": "c", "expire": -1},
      {"result": true, "user": "kept", "expire": 9}]})";
  EXPECT_EQ(confirm(muted, [](M& m, XQMucPrivate* p, XQError& e) { m.muteOccupants(p, {"a"}, 1000, e, nullptr); }), 0);
  EXPECT_EQ(group.groupMutes(), (std::vector<std::pair<std::string, int64_t>>{{"a", 100}, {"kept", 5}}));
  EXPECT_EQ(occupants(R"({"data": [{"result": true, "user": "a"}]})", M::UNMUTE_MEMBERS), 0);
  EXPECT_EQ(group.groupMutes(), (std::vector<std::pair<std::string, int64_t>>{{"kept", 5}}));

  EXPECT_EQ(confirm(R"({"data": [{"result": true, "user": "w"}]})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.addWhiteList(p, {"w"}, e, nullptr); }),
            0);
  EXPECT_EQ(group.groupWhiteList(), Strings{"w"});
  EXPECT_EQ(occupants(R"({"data": [{"result": true, "user": "w"}]})", M::REMOVE_WHITELIST), 0);
  EXPECT_TRUE(group.groupWhiteList().empty());
  EXPECT_EQ(group.groupMembersCount(), 0);
}

TEST_F(MucChangeTest, UnusableOccupantRepliesChangeNothing) {
  muc().setMembers({"m"});
  // An empty list, an object in place of the list and text that is not JSON are all failures with
  // 303, and the members stay as they were.
  for (const char* body : {R"({"data": []})", R"({"data": {}})", "nope"}) {
    EXPECT_EQ(occupants(body, M::REMOVE_MEMBERS), 303) << body;
  }
  EXPECT_EQ(group.groupMembers(), Strings{"m"});
}

// Muting and adding to the allow list have methods of their own, so the general occupant call
// refuses those two types, as it does the value 8, which it does not handle. The refusal is code
// 205 with its default description.
TEST_F(MucChangeTest, OperationsWithoutARequestOfTheirOwnAreRefused) {
  for (const auto operation : {M::MUTE_MEMBERS, M::ADD_WHITELIST, static_cast<M::MucListOperationType>(8)}) {
    XQError error;
    groups->mucProcessOccupants(&muc(), {"a"}, operation, error, nullptr, "");
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(error.mDescription, XQError::defaultDescription(205));
  }
  XQError error;
  // The value 3 lies outside the attributes and roles these calls handle, so it is refused in the
  // same way.
  groups->changeMucAttribute(&muc(), static_cast<M::MucAttributeType>(3), "v", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 205);
  groups->mucRoleOperation(&muc(), static_cast<M::MucRoleOperationType>(3), "v", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 205);
  // Refusal has to come before any network traffic, so the host must have seen nothing.
  EXPECT_TRUE(primary.requests().empty());
}

// The flag is taken from the reply and not from the operation called: an unmute answered with
// "mute" true leaves everyone muted. The string "false" is not a boolean, so it gives 303 and the
// flag keeps its value.
TEST_F(MucChangeTest, MuteOfAllFollowsTheReply) {
  EXPECT_EQ(confirm(R"({"data": {"mute": true}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.unmuteAllMembers(p, e, nullptr); }),
            0);
  EXPECT_TRUE(group.groupAllMembersMuted());
  EXPECT_EQ(confirm(R"({"data": {"mute": "false"}})",
                    [](M& m, XQMucPrivate* p, XQError& e) { m.muteAllMembers(p, e, nullptr); }),
            303);
  EXPECT_TRUE(group.groupAllMembersMuted());
}

// Handing over ownership has to update several parts of the record together: "bob" becomes owner
// and leaves the admins, "alice" becomes an ordinary member, and the own member type drops from 2
// to 0.
TEST_F(MucChangeTest, OwnershipMovesToAnAdmin) {
  for (const bool chatroom : {false, true}) {
    XQMuc& target = chatroom ? static_cast<XQMuc&>(room) : static_cast<XQMuc&>(group);
    XQMucPrivate& record = target.mucPrivate();
    record.setOwner("alice");
    record.mMemberType = 2;
    record.setAdmins({"bob"});
    record.setOnlineAdmins({"bob"});
    answer(primary, httpReply(200, R"({"data": {"newowner": true}})"));
    XQError error;
    client(chatroom).mucRoleOperation(&record, M::ASSIGN_OWNER, "bob", error, nullptr);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(target.mucMemberType(), 0);
    EXPECT_EQ(target.mucOwner(), "bob");
    EXPECT_EQ(target.mucMembers(), Strings{"alice"});
    EXPECT_TRUE(target.mucAdmins().empty());
    // This is where the two kinds differ: a room also takes the new owner out of its online
    // admins, while a group leaves that list alone.
    EXPECT_EQ(target.mucOnlineAdmins().empty(), chatroom);
  }
}

// The reply must name the same user as the request. "carl" in answer to a request for "bob" gives
// 303 and moves nobody.
TEST_F(MucChangeTest, AdminChangesCheckTheNamedUser) {
  muc().setMembers({"bob"});
  // Builds the call for a given role change on "bob". The type is captured by value because the
  // returned function runs after this one has ended.
  auto role = [](M::MucRoleOperationType type) {
    return [type](M& m, XQMucPrivate* p, XQError& e) { m.mucRoleOperation(p, type, "bob", e, nullptr); };
  };
  EXPECT_EQ(confirm(R"({"data": {"newadmin": "carl"}})", role(M::ADD_ADMIN)), 303);
  EXPECT_EQ(group.groupMembers(), Strings{"bob"});
  // Promotion moves the user from the members to the admins, so a name is not listed in both.
  EXPECT_EQ(confirm(R"({"data": {"newadmin": "bob"}})", role(M::ADD_ADMIN)), 0);
  EXPECT_EQ(group.groupAdmins(), Strings{"bob"});
  EXPECT_TRUE(group.groupMembers().empty());
  // Taking the role away needs the exact text "success" as well as the right name; "ok" is
  // refused. Once confirmed, "bob" goes back to the members.
  EXPECT_EQ(confirm(R"({"data": {"result": "ok", "oldadmin": "bob"}})", role(M::REMOVE_ADMIN)), 303);
  EXPECT_EQ(confirm(R"({"data": {"result": "success", "oldadmin": "bob"}})", role(M::REMOVE_ADMIN)), 0);
  EXPECT_TRUE(group.groupAdmins().empty());
  EXPECT_EQ(group.groupMembers(), Strings{"bob"});
}

// A room keeps its full admin set and its online admins separately, and chatroomAdmins reads the
// latter. A promotion must therefore write to both, or the new admin would be missing there until
// the next fetch of the roles.
TEST_F(MucChangeTest, ARoomsConfirmedNewAdminLeavesTheMembersAndIsListedAsAdminAtOnce) {
  room.mucPrivate().setMembers({"bob", "dan"});
  answer(primary, httpReply(200, R"({"data": {"newadmin": "bob"}})"));
  XQError error;
  rooms->mucRoleOperation(&room.mucPrivate(), M::ADD_ADMIN, "bob", error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(room.mucAdmins(), Strings{"bob"});
  EXPECT_EQ(room.chatroomMembers(), Strings{"dan"});
  // The server makes only a member who is in the room an admin, so the room lists it at once.
  EXPECT_EQ(room.chatroomAdmins(), Strings{"bob"});
}

// The fetched roles replace the online admins, so "stale" disappears. Just "a" has the admin role
// and a boolean true for online: "b" is offline, "o" is the owner, "x" is not an object and "c"
// has a string.
TEST_F(MucChangeTest, OnlineAdminsAreTheOnlineAdminRoles) {
  room.mucPrivate().setOnlineAdmins({"stale"});
  answer(primary, httpReply(200, R"({"data": [{"role": "admin", "username": "a", "online": true},
      {"role": "admin", "username": "b", "online": false}, {"role": "owner", "username": "o", "online": true},
      "x", {"role": "admin", "username": "c", "online": "true"}]})"));
  XQError error;
  rooms->mucFetchRoleStatus(&room.mucPrivate(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(room.chatroomAdmins(), Strings{"a"});
  // An empty list is a valid answer here and clears the online admins, whereas the occupant
  // operations treat an empty list as a failure.
  answer(primary, httpReply(200, R"({"data": []})"));
  rooms->mucFetchRoleStatus(&room.mucPrivate(), error, nullptr);
  EXPECT_TRUE(room.chatroomAdmins().empty());
}

// Success and a changed flag are separate things: a "data" object without a result, or with a
// false one, still gives 0 but leaves the flag as it was. Just a true result applies the requested
// state.
TEST_F(MucChangeTest, MessageBlockFollowsAConfirmedResult) {
  auto block = [](bool on) {
    return [on](M& m, XQMucPrivate* p, XQError& e) { m.mucBlockMessageOperation(p, on, e, nullptr); };
  };
  EXPECT_EQ(confirm(R"({"data": {}})", block(true)), 0);
  EXPECT_FALSE(group.isMessageBlocked());
  EXPECT_EQ(confirm(R"({"data": {"result": true}})", block(true)), 0);
  EXPECT_TRUE(group.isMessageBlocked());
  EXPECT_EQ(confirm(R"({"data": {"result": false}})", block(false)), 0);
  EXPECT_TRUE(group.isMessageBlocked());
  // An array in place of the object is not a usable reply, so this fails with 303.
  EXPECT_EQ(confirm(R"({"data": []})", block(false)), 303);
}

// Unlike the message block, quitting fails unless the result is the JSON value true; the string
// "true" and a missing result both give 303.
TEST_F(MucChangeTest, MembershipRequestsNeedATrueResult) {
  const auto quit = [](M& m, XQMucPrivate* p, XQError& e) { m.mucQuit(p, e, nullptr); };
  EXPECT_EQ(confirm(R"({"data": {"result": true}})", quit), 0);
  EXPECT_EQ(confirm(R"({"data": {"result": "true"}})", quit), 303);
  EXPECT_EQ(confirm(R"({"data": {}})", quit), 303);
}

// The confirmation must repeat the id of the record being destroyed, so a reply about "g2" does
// not confirm the end of "g1".
TEST_F(MucChangeTest, DestroyNeedsTheRecordsId) {
  const auto destroy = [](M& m, XQMucPrivate* p, XQError& e) { m.mucDestroy(p, e, nullptr); };
  EXPECT_EQ(confirm(R"({"data": {"id": "g2"}})", destroy), 303);
  EXPECT_EQ(confirm(R"({"data": {"id": "g1"}})", destroy), 0);
}

// One group style with an extension, and the complete creation body they must produce.
struct CreateCase {
  const char* name;
  int style;
  const char* ext;
  const char* body;
};

class MucCreateTest : public MucRestTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(MucCreateTest, BodyCarriesTheStyleFlags) {
  const CreateCase& c = GetParam();
  answer(primary, httpReply(200, R"({"data": {"id": "new1"}})"));
  std::string id;
  XQError error;
  // Two members with a maximum of 2 sit exactly on the limit, which is allowed. The new id comes
  // back through the id argument, and the owner in the body is the logged-in user.
  groups->mucCreate("s", "d", XQMucSetting(c.style, 2, true, c.ext), {"a", "b"}, "hi", id, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(id, "new1");
  const TestHttpRequest request = only(primary);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.uri, "/org/app/chatgroups?version=v3");
  EXPECT_EQ(request.body, c.body);
}

// The style number turns into flags: 0 and 1 are private and differ in whether members may invite,
// 2 and 3 are public and differ in whether joining needs approval. Private styles therefore send
// "allowinvites" and public ones "membersonly", never both. An empty extension is left out, unlike
// in an attribute change. Keys are expected in alphabetical order, since the body is compared as
// text.
INSTANTIATE_TEST_SUITE_P(
    Styles, MucCreateTest,
    ::testing::Values(
        CreateCase{"PrivateOwnerInvites", 0, "",
                   R"({"allowinvites":false,"description":"d","invite_need_confirm":true,"maxusers":2,"members":["a","b"],"name":"s","owner":"alice","public":false,"welcome":"hi"})"},
        CreateCase{"PrivateMembersInvite", 1, "x",
                   R"({"allowinvites":true,"custom":"x","description":"d","invite_need_confirm":true,"maxusers":2,"members":["a","b"],"name":"s","owner":"alice","public":false,"welcome":"hi"})"},
        CreateCase{"PublicByApproval", 2, "",
                   R"({"description":"d","invite_need_confirm":true,"maxusers":2,"members":["a","b"],"membersonly":true,"name":"s","owner":"alice","public":true,"welcome":"hi"})"},
        CreateCase{"PublicOpen", 3, "",
                   R"({"description":"d","invite_need_confirm":true,"maxusers":2,"members":["a","b"],"membersonly":false,"name":"s","owner":"alice","public":true,"welcome":"hi"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The arguments are checked before anything is sent. Two members against a maximum of 1 give 604,
// and so does a maximum of -1 even with no members.
TEST_F(MucRestTest, CreationRefusesTooManyMembersAndUnknownStyles) {
  std::string id = "none";
  XQError error;
  rooms->mucCreate("s", "d", XQMucSetting(0, 1, false, ""), {"a", "b"}, "", id, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 604);
  // Clearing the error makes sure the next 604 comes from the next call and is not left over from
  // this one.
  error.setErrorCode(XQError::EM_NO_ERROR, "");
  groups->mucCreate("s", "d", XQMucSetting(0, -1, false, ""), {}, "", id, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 604);
  // Styles run from 0 to 3, so 4 is refused with 205 although one member fits within the maximum
  // of 5.
  groups->mucCreate("s", "d", XQMucSetting(4, 5, false, ""), {"a"}, "", id, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_TRUE(primary.requests().empty());
  // The new id must be a string. The number 5 gives 303, and the caller's id keeps its earlier
  // value "none" through all four failed calls.
  answer(primary, httpReply(200, R"({"data": {"id": 5}})"));
  rooms->mucCreate("s", "d", XQMucSetting(3, 1, false, ""), {"a"}, "", id, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(only(primary).uri, "/org/app/chatrooms?version=v3");
  EXPECT_EQ(id, "none");
}

}  // namespace
}  // namespace tenvik::test
