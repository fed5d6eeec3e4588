// The group manager's membership operations against the loopback group REST host: creation with
// cleaned members, joining and applying by the group's style and room, leaving and destroying,
// answering applications and invitations, and finding public groups.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// One body serves the create, apply, quit, destroy and verify routes. Creation needs its "id",
// since createGroup is given no group id and reads the details of g1 next.
const TestHttpReply kOk = httpReply(200, R"({"data": {"result": true, "id": "g1"}})");
constexpr char kMembershipSpecPath[] = "GET /org/app/chatgroups/g1";

// The list {"bob", "alice", "carol", "bob", "Bob"} is sent as bob, carol, Bob: the logged-in user
// alice and the second "bob" are dropped, case matters and the order stays. Two requests go out,
// the creation and then the details read.
TEST_F(GroupManagerTest, CreateSendsCleanedMembersAndJoinsTheNewGroup) {
  on("POST /org/app/chatgroups", kOk);
  on(kMembershipSpecPath, spec("g1", "owner", 0));
  std::shared_ptr<XQGroup> group = groupManager->createGroup("s", "d", "welcome", XQMucSetting(0, 10, false, ""),
                                                             {"bob", "alice", "carol", "bob", "Bob"}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->groupMemberType(), 2);
  EXPECT_EQ(groupManager->joinedGroupById("g1"), group);
  const auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find(R"("members":["bob","carol","Bob"])"), std::string::npos) << sent[0].body;
  EXPECT_EQ(settledLists().back(), std::vector<std::string>{"g1"});
}

// Two members against a maximum of 1 give GROUP_MEMBERS_FULL. The login state is cleared only
// after that, so that the first call fails on the count and the second on the login. Neither
// reaches the host.
TEST_F(GroupManagerTest, CreateRefusesWithoutLoginAndTooManyMembersWithoutRequest) {
  groupManager->createGroup("s", "d", "", XQMucSetting(0, 1, false, ""), {"bob", "carol"}, error);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_MEMBERS_FULL);
  XQSessionManagerPeer::setLoginState(*session, 0);
  XQError loggedOut;
  EXPECT_FALSE(groupManager->createGroup("s", "d", "", XQMucSetting(0, 10, false, ""), {}, loggedOut));
  EXPECT_EQ(loggedOut.mErrorCode, XQError::USER_NOT_LOGIN);
  EXPECT_TRUE(requests().empty());
}

// One row of the join table: the group's style and room as the details reply tells them, and the
// error code expected from each way in, where 0 means success. Where joinCode is 0 the test ends
// before applyCode is compared.
struct JoinCase {
  const char* name;
  int style;
  int maxUsers;
  int count;
  int joinCode;   // joinPublicGroup
  int applyCode;  // applyJoinPublicGroup
};

class GroupJoinTest : public GroupManagerTest, public testing::WithParamInterface<JoinCase> {};

TEST_P(GroupJoinTest, JoinAndApplyFollowTheStyleAndTheRoom) {
  const JoinCase& c = GetParam();
  on(kMembershipSpecPath, spec("g1", "", c.style, c.maxUsers, c.count));
  on("POST /org/app/chatgroups/g1/apply", kOk);
  XQError joinError;
  std::shared_ptr<XQGroup> joined = groupManager->joinPublicGroup("g1", joinError);
  EXPECT_EQ(joinError.mErrorCode, c.joinCode);
  EXPECT_EQ(joined != nullptr, c.joinCode == 0);
  // After a successful join the group is already joined, so an application would no longer test
  // the style and the room.
  if (c.joinCode == 0) {
    EXPECT_TRUE(groupManager->joinedGroupById("g1"));
    return;
  }
  XQError applyError;
  groupManager->applyJoinPublicGroup("g1", "nick", "please", applyError);
  EXPECT_EQ(applyError.mErrorCode, c.applyCode);
}

// A join checks the room where an application looks at the style: FullPrivate has 3 of 3 users and
// gives 604 on joining but 603 on applying. FullOpen passes the style check and gives 604 both
// times. ByApproval refuses a direct join with 603 and takes an application. The names become part
// of the test names, so they must be plain letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Styles, GroupJoinTest,
                         testing::Values(JoinCase{"Open", 3, 10, 2, 0, 0},
                                         JoinCase{"FullPrivate", 0, 3, 3, 604, 603},
                                         JoinCase{"FullOpen", 3, 3, 3, 604, 604},
                                         JoinCase{"ByApproval", 2, 10, 2, 603, 0},
                                         JoinCase{"PrivateMembersInvite", 1, 10, 2, 603, 603}),
                         [](const auto& info) { return std::string(info.param.name); });

// Style 3 turns the application into a join. The given "nick" and "please" are not used: the body
// carries the login name alice as nickname and has no message.
TEST_F(GroupManagerTest, ApplyingToAnOpenGroupJoinsAtOnceWithoutNicknameOrMessage) {
  on(kMembershipSpecPath, spec("g1", "", 3));
  on("POST /org/app/chatgroups/g1/apply", kOk);
  EXPECT_TRUE(groupManager->applyJoinPublicGroup("g1", "nick", "please", error));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(groupManager->joinedGroupById("g1"));
  const std::string body = calls(primary).back().body;
  EXPECT_NE(body.find(R"("nickname":"alice")"), std::string::npos) << body;
  EXPECT_EQ(body.find("message"), std::string::npos) << body;
}

// With style 2 the message is sent, and the empty nickname is replaced by the login name alice.
// The call succeeds, yet the group is not listed as joined, because the application still has to
// be accepted.
TEST_F(GroupManagerTest, ApplyingByApprovalSendsNicknameAndMessageAndStaysOutside) {
  on(kMembershipSpecPath, spec("g1", "", 2));
  on("POST /org/app/chatgroups/g1/apply", kOk);
  EXPECT_TRUE(groupManager->applyJoinPublicGroup("g1", "", "please", error));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  const std::string body = calls(primary).back().body;
  EXPECT_NE(body.find(R"("nickname":"alice")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("message":"please")"), std::string::npos) << body;
}

// insertMyGroup makes g1 a joined group without any request. Both calls then return that same
// group object together with an error, so a caller must not take a non-null result for a new join.
TEST_F(GroupManagerTest, JoiningAJoinedGroupGives601AndSendsNothing) {
  std::shared_ptr<XQGroup> group = groupManager->groupWithId("g1");
  groupManager->insertMyGroup(group);
  EXPECT_EQ(groupManager->joinPublicGroup("g1", error), group);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_ALREADY_JOINED);
  XQError accept;
  EXPECT_EQ(groupManager->acceptInvitationFromGroup("g1", "bob", accept), group);
  EXPECT_EQ(accept.mErrorCode, XQError::GROUP_ALREADY_JOINED);
  EXPECT_TRUE(requests().empty());
}

// The group is not in memory at first, so leaving reads its details, and the permission "member"
// lists it as joined. The refused quit must leave it listed and the conversations untouched.
TEST_F(GroupManagerTest, LeavingDropsTheGroupAndRefusalChangesNothing) {
  on(kMembershipSpecPath, spec("g1", "member"));
  on("DELETE /org/app/chatgroups/g1/quit",
     httpReply(403, R"({"error": "forbidden_op", "error_description": "owner can not quit group"})"));
  groupManager->leaveGroup("g1", error);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_PERMISSION_DENIED);
  EXPECT_TRUE(groupManager->joinedGroupById("g1"));
  EXPECT_TRUE(chats.taken().empty());

  // With this setting off, leaving records only the "remind g1 0" entry and no removal of the
  // messages. The new reply for the quit route replaces the 403 set above.
  manager->getChatConfigs()->deleteMessagesOnLeaveGroup = false;
  on("DELETE /org/app/chatgroups/g1/quit", kOk);
  XQError leave;
  groupManager->leaveGroup("g1", leave);
  EXPECT_EQ(leave.mErrorCode, 0);
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  EXPECT_EQ(chats.taken(), std::vector<std::string>{"remind g1 0"});
}

// Leaving or destroying a group not yet in memory, and creating one, read the group's details on
// their way. A store that refuses the group's row (a full disk) fails none of them: the user still
// gets out of the group, and a created group exists on the server, so that a failed answer would
// have the host make a second one.
TEST_F(GroupManagerTest, LeaveDestroyAndCreateGoThroughWhenTheStoreRefusesTheGroup) {
  // The field sent holds the expected requests in their order, and listed tells whether g1 must be
  // a joined group afterwards.
  struct Case {
    const char* name;
    const char* permission;
    std::function<std::shared_ptr<XQGroup>(XQError&)> call;
    std::vector<std::string> sent;
    bool listed;
  };
  // Leaving and destroying read the details before their DELETE, while creation posts first and
  // reads afterwards. Creation stands last because it leaves g1 listed, and the other cases must
  // start without it.
  const std::vector<Case> cases = {
      {"leave", "member", [&](XQError& e) { groupManager->leaveGroup("g1", e); return nullptr; },
       {kMembershipSpecPath, "DELETE /org/app/chatgroups/g1/quit"}, false},
      {"destroy", "owner", [&](XQError& e) { groupManager->destroyGroup("g1", e); return nullptr; },
       {kMembershipSpecPath, "DELETE /org/app/chatgroups/g1"}, false},
      {"create", "owner",
       [&](XQError& e) { return groupManager->createGroup("s", "d", "", XQMucSetting(0, 10, false, ""), {"bob"}, e); },
       {"POST /org/app/chatgroups", kMembershipSpecPath}, true},
  };
  on("DELETE /org/app/chatgroups/g1/quit", kOk);
  on("DELETE /org/app/chatgroups/g1", kOk);
  on("POST /org/app/chatgroups", kOk);
  Connection* db = XQDatabasePeer::connection(*database);
  // The trigger makes each insert into the group table fail with an error, while reads and deletes
  // still work. It stays in place for all three cases.
  ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON 'group' BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A group that is already joined would skip the details read, and the case would no longer
    // test the refused insert.
    ASSERT_FALSE(groupManager->joinedGroupById("g1"));
    on(kMembershipSpecPath, spec("g1", c.permission));
    forgetRequests();
    XQError result;
    std::shared_ptr<XQGroup> group = c.call(result);
    EXPECT_EQ(result.mErrorCode, 0) << result.mDescription;
    EXPECT_EQ(requests(), c.sent);
    EXPECT_EQ(groupManager->joinedGroupById("g1"), c.listed ? group : nullptr);
  }
}

// Leaving or destroying a joined group whose removal the store refuses (a full disk): the user is
// out of the group on the server, and the caller hears 3, since the stored row would list the
// group again at the next login.
TEST_F(GroupManagerTest, LeaveAndDestroyTellARemovalTheStoreRefuses) {
  struct Case {
    const char* name;
    const char* route;
    std::function<void(XQError&)> call;
  };
  const std::vector<Case> cases = {
      {"leave", "DELETE /org/app/chatgroups/g1/quit", [&](XQError& e) { groupManager->leaveGroup("g1", e); }},
      {"destroy", "DELETE /org/app/chatgroups/g1", [&](XQError& e) { groupManager->destroyGroup("g1", e); }},
  };
  Connection* db = XQDatabasePeer::connection(*database);
  // This trigger refuses deletes only, so insertMyGroup can still store the row. SQLite fires it
  // per row, so there must be a stored row for the removal to fail.
  ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE DELETE ON 'group' BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on(c.route, kOk);
    // Being joined in memory, the group needs no details read, and the DELETE is the one request
    // expected below.
    groupManager->insertMyGroup(groupManager->groupWithId("g1"));
    forgetRequests();
    XQError result;
    c.call(result);
    EXPECT_EQ(result.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(result.mDescription.find("the local store refused the write"), std::string::npos) << result.mDescription;
    EXPECT_EQ(requests(), std::vector<std::string>{c.route});
    // The group leaves the joined list even though its row could not be removed. Memory follows
    // the server, and the error tells the caller about the row.
    EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  }
  // The row that could not be removed is still in the store. Without the trigger an ordinary leave
  // succeeds and takes it out, so loading finds no groups.
  db->StepSql("DROP TRIGGER refused");
  on("DELETE /org/app/chatgroups/g1/quit", kOk);
  groupManager->insertMyGroup(groupManager->groupWithId("g1"));
  XQError stored;
  groupManager->leaveGroup("g1", stored);
  EXPECT_EQ(stored.mErrorCode, 0) << stored.mDescription;
  bool loaded = false;
  XQDatabase::GroupMap rows;
  EXPECT_TRUE(database->loadAllGroupsFromDB(rows, loaded).empty());
}

// Joining an open group, applying to one, or accepting an invitation, when the store refuses the
// new group row (a full disk): the user is in the group on the server, and the caller hears 3,
// since the group would be missing at the next login. The group is not listed without its row, so
// that a details read lists and stores it.
TEST_F(GroupManagerTest, AJoinWhoseRowTheStoreRefusesIsTold) {
  struct Case {
    const char* id;
    const char* answer;  // the route of the join's own request
    std::function<std::shared_ptr<XQGroup>(const std::string&, XQError&)> call;
  };
  // Each case has its own group id, so that no group object or row from an earlier case can answer
  // for it.
  const std::vector<Case> cases = {
      {"g1", "/apply", [&](const std::string& id, XQError& e) { return groupManager->joinPublicGroup(id, e); }},
      {"g2", "/apply",
       [&](const std::string& id, XQError& e) { return groupManager->applyJoinPublicGroup(id, "nick", "please", e); }},
      {"g3", "/invite_verify",
       [&](const std::string& id, XQError& e) { return groupManager->acceptInvitationFromGroup(id, "bob", e); }},
  };
  Connection* db = XQDatabasePeer::connection(*database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = std::string("/org/app/chatgroups/") + c.id;
    // The trigger is created anew in each round, because the second half of the round drops it to
    // let the row be stored.
    ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON 'group' BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
              SQLITE_DONE);
    // The empty permission says that the user is not a member yet, and style 3 lets both joining
    // and applying enter at once.
    on("GET " + path, spec(c.id, "", 3));
    on("POST " + path + c.answer, httpReply(200, std::string(R"({"data": {"result": true, "id": ")") + c.id + R"("}})"));
    XQError result;
    c.call(c.id, result);
    EXPECT_EQ(result.mErrorCode, XQError::DATABASE_ERROR);
    EXPECT_NE(result.mDescription.find("the local store refused the write"), std::string::npos) << result.mDescription;
    EXPECT_FALSE(groupManager->joinedGroupById(c.id));
    // With room again, the details read lists the group and stores its row.
    ASSERT_EQ(db->StepSql("DROP TRIGGER refused"), SQLITE_DONE);
    // The details now say "member", which is what makes the read list the group and write its row.
    // With the empty permission from above the group would stay unlisted.
    on("GET " + path, spec(c.id, "member", 3));
    XQError read;
    groupManager->fetchGroupSpecification(c.id, read, false, nullptr);
    EXPECT_EQ(read.mErrorCode, 0) << read.mDescription;
    EXPECT_TRUE(groupManager->joinedGroupById(c.id));
    bool loaded = false;
    XQDatabase::GroupMap rows;
    EXPECT_EQ(idsOf(database->loadAllGroupsFromDB(rows, loaded)), std::vector<std::string>{c.id});
    // Clearing the table keeps this group's row out of the next round, which expects to load its
    // own id alone.
    ASSERT_TRUE(groupManager->cleanAllGroupsFromDB());
  }
}

// The empty permission means no membership, so the call stops after the details read and sends no
// DELETE.
TEST_F(GroupManagerTest, DestroyingAGroupOfWhichTheUserIsNoMemberGives602) {
  on(kMembershipSpecPath, spec("g1", ""));
  groupManager->destroyGroup("g1", error);
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_NOT_JOINED);
  EXPECT_EQ(requests(), std::vector<std::string>{kMembershipSpecPath});

  on(kMembershipSpecPath, spec("g1", "owner"));
  on("DELETE /org/app/chatgroups/g1", kOk);
  // onDestroy() comes between the two calls so that the second one does not rest on the details
  // already read, which said that the user is no member.
  groupManager->onDestroy();
  XQError destroy;
  groupManager->destroyGroup("g1", destroy);
  EXPECT_EQ(destroy.mErrorCode, 0);
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  EXPECT_EQ(chats.taken(), (std::vector<std::string>{"remind g1 0", "remove g1 messages"}));
}

// A group request of alice answered only after alice logged out and bob logged in: 205, and bob's
// joined groups, store, conversations and listeners stay as they were.
TEST_F(GroupManagerTest, AnAnswerAfterTheLoginEndedLeavesTheNextUsersGroupsAlone) {
  struct Case {
    const char* name;
    const char* route;
    TestHttpReply reply;
    std::function<void(XQGroupManager&, XQError&)> call;
  };
  const std::vector<Case> cases = {
      {"details", "GET /org/app/chatgroups/g2", spec("g2", "member"),
       [](XQGroupManager& m, XQError& e) { m.fetchGroupSpecification("g2", e, false, nullptr); }},
      {"leave", "DELETE /org/app/chatgroups/g1/quit", kOk, [](XQGroupManager& m, XQError& e) { m.leaveGroup("g1", e); }},
      {"destroy", "DELETE /org/app/chatgroups/g1", kOk, [](XQGroupManager& m, XQError& e) { m.destroyGroup("g1", e); }},
      // The invitation's answer comes at once; the details read after it is the late one.
      {"accept invitation", "GET /org/app/chatgroups/g3", spec("g3", "member"),
       [](XQGroupManager& m, XQError& e) { m.acceptInvitationFromGroup("g3", "carol", e); }},
  };
  // These replies come at once. Leaving and destroying g1 can then get past their details read to
  // the DELETE, which is the reply held back for them.
  on(kMembershipSpecPath, spec("g1", "owner"));
  on("POST /org/app/chatgroups/g3/invite_verify", httpReply(200, R"({"data": {"result": true, "id": "g3"}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpReply held = c.reply;
    // The host keeps this reply until release() is called with the same name, which gives the test
    // time to change the login while the request is under way.
    held.holdUntil = c.name;
    on(c.route, held);
    XQError result;
    // The call blocks until its reply arrives, so it runs on a thread of its own while the test
    // thread logs alice out and bob in.
    std::thread caller([&] { c.call(*groupManager, result); });
    // Waiting until the host holds the request makes sure that it went out under alice. Without
    // the wait the login could change before the call had even started.
    ASSERT_TRUE(primary.waitForHeld(c.name, 1, std::chrono::seconds(10)));
    // The host's logout and bob's login with his own store; bob is a member of g1 too.
    groupManager->onDestroy();
    database->close();
    XQSessionManagerPeer::nextLogin(*session);
    // A different user name for each case opens a different store, so rows from an earlier case
    // cannot appear in the check below.
    const std::string bob = "bob " + std::string(c.name);  // a store of his own for each case
    manager->loginInfo().loginUser() = bob;
    ASSERT_TRUE(database->open(bob, "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    groupManager->onInit();
    // With bob in g1 too, a late leave or destroy that was wrongly applied would have a group and
    // a row of his to remove.
    groupManager->insertMyGroup(groupManager->groupWithId("g1"));
    // The count is taken and the conversation record emptied after bob's own set-up, so that the
    // checks below see only what the late reply causes.
    const size_t told = settledLists().size();
    (void)chats.taken();
    // The reply is released only now, under bob's login. Joining the thread before the checks
    // makes sure that the manager has finished with it.
    primary.release(c.name);
    caller.join();
    EXPECT_EQ(result.mErrorCode, 205);
    EXPECT_TRUE(groupManager->joinedGroupById("g1"));
    // The late details of g2 and g3 say "member" and would list these groups for bob if they were
    // applied.
    EXPECT_FALSE(groupManager->joinedGroupById("g2"));
    EXPECT_FALSE(groupManager->joinedGroupById("g3"));
    bool loaded = false;
    XQDatabase::GroupMap stored;
    EXPECT_EQ(idsOf(database->loadAllGroupsFromDB(stored, loaded)), std::vector<std::string>{"g1"});
    EXPECT_TRUE(chats.taken().empty());
    EXPECT_EQ(settledLists().size(), told);
    // Back to alice for the next case.
    groupManager->onDestroy();
    database->close();
    manager->loginInfo().loginUser() = "alice";
    // The login name is set and the store opened before onInit(), the same order as for bob, so
    // that the manager starts on alice's data.
    ASSERT_TRUE(database->open("alice", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    groupManager->onInit();
  }
}

// An empty applicant is refused for both answers before anything is sent. With a name given,
// accepting goes through the apply_verify route.
TEST_F(GroupManagerTest, ApplicationAnswersNeedAnApplicant) {
  EXPECT_FALSE(groupManager->acceptJoinGroupApplication("g1", "", error));
  EXPECT_EQ(error.mErrorCode, XQError::INVALID_USER_NAME);
  XQError decline;
  groupManager->declineJoinGroupApplication("g1", "", "no", decline);
  EXPECT_EQ(decline.mErrorCode, XQError::INVALID_USER_NAME);
  EXPECT_TRUE(requests().empty());

  on(kMembershipSpecPath, spec("g1", "owner"));
  on("POST /org/app/chatgroups/g1/apply_verify", kOk);
  XQError accept;
  EXPECT_TRUE(groupManager->acceptJoinGroupApplication("g1", "dave", accept));
  EXPECT_EQ(accept.mErrorCode, 0);
}

// The invitation is accepted on the server before the details read fails with 500. The call
// therefore returns the group and lists it, but also reports an error: a caller that looks at the
// error alone would miss the join.
TEST_F(GroupManagerTest, AcceptedInvitationJoinsEvenWhenTheFollowingReadFails) {
  on("POST /org/app/chatgroups/g1/invite_verify", kOk);
  on(kMembershipSpecPath, httpReply(500));
  std::shared_ptr<XQGroup> group = groupManager->acceptInvitationFromGroup("g1", "bob", error);
  EXPECT_NE(error.mErrorCode, 0);
  ASSERT_TRUE(group);
  EXPECT_TRUE(groupManager->joinedGroupById("g1"));

  // Declining passes the reason on to the host and never lists the group.
  on("POST /org/app/chatgroups/g2/invite_verify", kOk);
  XQError decline;
  groupManager->declineInvitationFromGroup("g2", "bob", "busy", decline);
  EXPECT_EQ(decline.mErrorCode, 0);
  EXPECT_NE(calls(primary).back().body.find(R"("reason":"busy")"), std::string::npos);
  EXPECT_FALSE(groupManager->joinedGroupById("g2"));
}

// The host does answer for g1, but its style 0 is private, so the search reports GROUP_NOT_EXIST
// as if there were no such group.
TEST_F(GroupManagerTest, SearchFindsPublicGroupsOnlyAndAsksOncePerObject) {
  on(kMembershipSpecPath, spec("g1", "", 0));
  // Holding the pointer keeps the group object alive between the two searches. The second one
  // answers from the details already read into it, so one request is enough.
  std::shared_ptr<XQGroup> held = groupManager->groupWithId("g1");
  EXPECT_FALSE(groupManager->searchPublicGroup("g1", error));
  EXPECT_EQ(error.mErrorCode, XQError::GROUP_NOT_EXIST);
  XQError again;
  groupManager->searchPublicGroup("g1", again);
  EXPECT_EQ(again.mErrorCode, XQError::GROUP_NOT_EXIST);
  EXPECT_EQ(requests().size(), 1u);

  // Style 2 counts as public although joining needs approval, so g2 is found. An empty id is
  // refused with GROUP_INVALID_ID.
  on("GET /org/app/chatgroups/g2", spec("g2", "", 2));
  XQError found;
  EXPECT_TRUE(groupManager->searchPublicGroup("g2", found));
  EXPECT_EQ(found.mErrorCode, 0);
  XQError empty;
  EXPECT_FALSE(groupManager->searchPublicGroup("", empty));
  EXPECT_EQ(empty.mErrorCode, XQError::GROUP_INVALID_ID);
}

}  // namespace
}  // namespace tenvik::test
