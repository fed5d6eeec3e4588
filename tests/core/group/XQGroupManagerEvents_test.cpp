// The group manager's handling of group event bodies: the user's own results applied at once,
// every other event brought into the group and then told to the listeners on the callback
// thread, details change texts gated by their change times, and member-attribute texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "mucbody.pb.h"
#include "protocol/MUCBody.h"
#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"

namespace tenvik::test {
namespace {

using protocol::MUCBody;

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Every group event a listener hears, as one line of text.
class GroupEventLines : public XQGroupManagerListener {
 public:
  void onReceiveInviteFromGroup(const std::string id, const std::string name, const std::string& inviter,
                                const std::string& message) override {
    add("invite " + id + " " + name + " " + inviter + " " + message);
  }
  void onReceiveInviteAcceptionFromGroup(std::shared_ptr<XQGroup> g, const std::string& invitee) override {
    add("inviteAccepted " + g->groupId() + " " + invitee);
  }
  void onAutoAcceptInvitationFromGroup(std::shared_ptr<XQGroup> g, const std::string& inviter,
                                       const std::string& message) override {
    add("autoAccepted " + g->groupId() + " " + inviter + " " + message);
  }
  void onLeaveGroup(std::shared_ptr<XQGroup> g, XQMuc::XQMucLeaveReason reason) override {
    add("leave " + g->groupId() + " " + std::to_string(reason));
  }
  void onReceiveJoinGroupApplication(std::shared_ptr<XQGroup> g, const std::string& applicant,
                                     const std::string& reason) override {
    add("application " + g->groupId() + " " + applicant + " " + reason);
  }
  void onReceiveRejectionFromGroup(const std::string& id, const std::string& reason, const std::string& decliner,
                                   const std::string& applicant) override {
    add("rejected " + id + " " + reason + " " + decliner + " " + applicant);
  }
  void onAddMutesFromGroup(std::shared_ptr<XQGroup> g, const std::vector<std::string>& members,
                           int64_t expire) override {
    add("mutes " + g->groupId() + " " + joined(members) + " " + std::to_string(expire));
  }
  void onAddWhiteListMembersFromGroup(std::shared_ptr<XQGroup> g, const std::vector<std::string>& members) override {
    add("allow " + g->groupId() + " " + joined(members));
  }
  void onAllMemberMuteChangedFromGroup(std::shared_ptr<XQGroup> g, bool muted) override {
    add("allMuted " + g->groupId() + " " + std::to_string(muted));
  }
  void onAddAdminFromGroup(std::shared_ptr<XQGroup> g, const std::string& admin) override {
    add("admin " + g->groupId() + " " + admin);
  }
  void onAssignOwnerFromGroup(std::shared_ptr<XQGroup> g, const std::string& newOwner,
                              const std::string& oldOwner) override {
    add("owner " + g->groupId() + " " + newOwner + " " + oldOwner);
  }
  void onMemberJoinedGroup(std::shared_ptr<XQGroup> g, const std::string& member) override {
    add("memberJoined " + g->groupId() + " " + member);
  }
  void onMemberLeftGroup(std::shared_ptr<XQGroup> g, const std::string& member) override {
    add("memberLeft " + g->groupId() + " " + member);
  }
  void onUpdateAnnouncementFromGroup(std::shared_ptr<XQGroup> g, const std::string& text) override {
    add("announcement " + g->groupId() + " '" + text + "'");
  }
  void onUploadSharedFileFromGroup(std::shared_ptr<XQGroup> g, std::shared_ptr<XQMucSharedFile> file) override {
    add("file " + g->groupId() + " " + file->mFileId);
  }
  void onDisabledStateChangedFromGroup(std::shared_ptr<XQGroup> g, bool disabled) override {
    add("disabled " + g->groupId() + " " + std::to_string(disabled));
  }
  void onUpdateSpecificationFromGroup(std::shared_ptr<XQGroup> g) override { add("details " + g->groupId()); }
  void onUpdateMemberAttributesFromGroup(const std::string& id, const std::string& member,
                                         const std::unordered_map<std::string, std::string>& attributes,
                                         const std::string& operatorId) override {
    std::string text;
    for (const auto& [key, value] : attributes) text += key + "=" + value;
    add("attributes " + id + " " + member + " " + text + " " + operatorId);
  }

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class GroupEventsTest : public GroupManagerTest {
 protected:
  void SetUp() override {
    GroupManagerTest::SetUp();
    groupManager->addListener(&events);
    group = groupManager->groupWithId("g1");
    group->mucPrivate().setSetting(std::make_shared<XQMucSetting>(3, 100, false, ""));
    group->mucPrivate().setMembers({"alice", "bob"});
    group->mucPrivate().mMemberType = XQMucPrivate::ROLE_MEMBER;
    groupManager->insertMyGroup(group);
    settledLists();
  }
  void TearDown() override {
    if (groupManager) groupManager->removeListener(&events);
    GroupManagerTest::TearDown();
  }

  // Hands the body of |operation| on |groupId| from |from| to |tos| to the manager, |edit| first.
  void deliver(int operation, const std::string& groupId, const std::string& from,
               const std::vector<std::string>& tos = {}, const std::string& reason = "",
               const std::function<void(pb::MUCBody&)>& edit = {}) {
    pb::MUCBody pbBody;
    pbBody.set_operation(static_cast<pb::MUCBody::Operation>(operation));
    if (!groupId.empty()) pbBody.mutable_muc_id()->set_name(groupId);
    pbBody.mutable_from()->set_name(from);
    for (const auto& to : tos) pbBody.add_to()->set_name(to);
    if (!reason.empty()) pbBody.set_reason(reason);
    if (edit) edit(pbBody);
    MUCBody body;
    ASSERT_TRUE(body.parseFromString(pbBody.SerializeAsString()));
    groupManager->handleMUCOperation(body);
  }
  // The listener lines once every task posted so far has run.
  std::vector<std::string> heard() {
    settledLists();
    return events.taken();
  }

  GroupEventLines events;
  std::shared_ptr<XQGroup> group;
};

TEST_F(GroupEventsTest, OtherUsersEventsReachTheListenersWithTheGroupUpdated) {
  struct Case {
    int operation;
    std::vector<std::string> tos;
    std::string reason;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {MUCBody::APPLY, {}, "let me in", {"application g1 bob let me in"}},
      {MUCBody::APPLY_DECLINE, {"carol"}, "no", {"rejected g1 no bob carol"}},
      {MUCBody::KICK, {"carol"}, "", {}},
      {MUCBody::ADD_MUTE, {"carol", "dave"}, "", {"mutes g1 carol,dave 4638873600000"}},
      {MUCBody::ADD_USER_WHITE_LIST, {"carol"}, "", {"allow g1 carol"}},
      {MUCBody::DELETE_ANNOUNCEMENT, {}, "", {"announcement g1 ''"}},
      {MUCBody::UPDATE_ANNOUNCEMENT, {}, "hello", {"announcement g1 'hello'"}},
      {MUCBody::UPLOAD_FILE, {}, R"({"data": {"file_id": "f1", "file_name": "n", "file_owner": "bob", "created": 3}})",
       {"file g1 f1"}},
      {MUCBody::UPLOAD_FILE, {}, "not a file", {}},
      {MUCBody::BAN_GROUP, {}, "", {"allMuted g1 1"}},
      {MUCBody::DISABLE_GROUP, {}, "", {"disabled g1 1"}},
      {MUCBody::PRESENCE, {}, "", {"memberJoined g1 bob"}},
      {MUCBody::UPDATE, {}, "", {"details g1"}},
      {MUCBody::CREATE, {}, "", {}},
      {MUCBody::JOIN, {}, "", {}},
      {MUCBody::LEAVE, {}, "", {}},
  };
  for (const auto& c : cases) {
    deliver(c.operation, "g1", "bob", c.tos, c.reason);
    EXPECT_EQ(heard(), c.lines) << c.operation;
  }
  EXPECT_TRUE(group->groupAllMembersMuted());
  EXPECT_TRUE(group->isDisabled());
  EXPECT_EQ(group->groupAnnouncement(), "hello");
  EXPECT_EQ(group->groupMutes().size(), 2u);
  EXPECT_EQ(group->groupWhiteList(), std::vector<std::string>{"carol"});
  EXPECT_EQ(group->groupSharedFiles().size(), 1u);
  EXPECT_TRUE(requests().empty());  // a joined group is found in the cache
}

TEST_F(GroupEventsTest, RolesNamingTheUserChangeHerMemberType) {
  deliver(MUCBody::ADD_ADMIN, "g1", "bob", {"alice"});
  EXPECT_EQ(heard(), std::vector<std::string>{"admin g1 alice"});
  EXPECT_EQ(group->groupMemberType(), 1);
  deliver(MUCBody::ASSIGN_OWNER, "g1", "bob", {"alice"});
  EXPECT_EQ(heard(), std::vector<std::string>{"owner g1 alice bob"});
  EXPECT_EQ(group->groupMemberType(), 2);
  EXPECT_EQ(group->groupOwner(), "alice");
  EXPECT_EQ(group->groupMembers(), std::vector<std::string>{"bob"});  // the former owner is a member
  // A member leaving who is an admin leaves the admins only.
  group->mucPrivate().setAdmins({"carol"});
  group->mucPrivate().addMember("carol");
  deliver(MUCBody::ABSENCE, "g1", "carol", {}, "", [](pb::MUCBody& b) { b.set_muc_member_count(5); });
  heard();
  EXPECT_TRUE(group->groupAdmins().empty());
  EXPECT_EQ(group->groupMembersCount(), 5);
  const std::vector<std::string> members = group->groupMembers();
  EXPECT_NE(std::find(members.begin(), members.end(), "carol"), members.end());
  // Handing the ownership on makes her a member again.
  deliver(MUCBody::ASSIGN_OWNER, "g1", "alice", {"bob"});
  heard();
  EXPECT_EQ(group->groupMemberType(), 0);
}

// A role event that names nobody changes nothing and tells nobody: an empty name would wipe the
// owner, or stand among the admins or the members, and be stored so.
TEST_F(GroupEventsTest, RoleEventsWithoutATargetChangeNothing) {
  group->mucPrivate().setOwner("bob");
  group->mucPrivate().setAdmins({"carol"});
  const std::pair<int, const char*> cases[] = {
      {MUCBody::ASSIGN_OWNER, "bob"}, {MUCBody::ASSIGN_OWNER, "alice"},  // another user's and her own
      {MUCBody::ADD_ADMIN, "bob"},    {MUCBody::REMOVE_ADMIN, "bob"}};
  for (const auto& [operation, from] : cases) {
    deliver(operation, "g1", from);
    EXPECT_TRUE(heard().empty()) << operation << " from " << from;
    EXPECT_EQ(group->groupOwner(), "bob") << operation << " from " << from;
    EXPECT_EQ(group->groupAdmins(), std::vector<std::string>{"carol"}) << operation << " from " << from;
    EXPECT_EQ(group->groupMembers(), (std::vector<std::string>{"alice", "bob"})) << operation << " from " << from;
  }
}

TEST_F(GroupEventsTest, RemovalOrDestructionDropsTheGroupBeforeTellingTheListeners) {
  deliver(MUCBody::KICK, "g1", "bob", {"carol", "alice", "alice"});
  EXPECT_EQ(heard(), std::vector<std::string>{"leave g1 0"});
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  EXPECT_EQ(settledLists().back(), std::vector<std::string>{});
}

TEST_F(GroupEventsTest, OwnResultsChangeTheJoinedListAtOnce) {
  deliver(MUCBody::CREATE, "g2", "alice");
  std::shared_ptr<XQGroup> created = groupManager->joinedGroupById("g2");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->groupOwner(), "alice");
  deliver(MUCBody::JOIN, "g3", "alice", {}, "",
          [](pb::MUCBody& b) { b.mutable_status()->set_error_code(pb::MUCBody_Status::PERMISSION_DENIED); });
  EXPECT_FALSE(groupManager->joinedGroupById("g3"));
  deliver(MUCBody::LEAVE, "g1", "alice");
  EXPECT_FALSE(groupManager->joinedGroupById("g1"));
  EXPECT_TRUE(heard().empty());  // no leave notification for the user's own leaving
  deliver(MUCBody::UPDATE, "g2", "alice", {}, "", [](pb::MUCBody& b) { b.set_is_chatroom(true); });
  deliver(MUCBody::DESTROY, "g2", "bob", {}, "", [](pb::MUCBody& b) { b.set_is_thread(true); });
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(groupManager->joinedGroupById("g2"));
}

// The user's own create, join or acceptance event that names no group files no group "" as joined,
// in memory or in the store.
TEST_F(GroupEventsTest, AnOwnResultWithoutAGroupIdFilesNothing) {
  for (const int operation : {MUCBody::CREATE, MUCBody::JOIN, MUCBody::INVITE_ACCEPT}) {
    SCOPED_TRACE(operation);
    deliver(operation, "", "alice");
    EXPECT_FALSE(groupManager->joinedGroupById(""));
    bool loaded = false;
    XQDatabase::GroupMap rows;
    EXPECT_EQ(idsOf(database->loadAllGroupsFromDB(rows, loaded)), std::vector<std::string>{"g1"});
  }
}

// The server's event of the user's own joining may come before the answer of her join or
// acceptance: she joined the group, she does not own it, in memory or in its row, and the row gets
// the details the acceptance reads after it.
TEST_F(GroupEventsTest, OwnJoinSeenBeforeTheJoinsAnswerKeepsTheGroupsOwner) {
  struct Case {
    int operation;
    const char* id;
    const char* heldRequest;
  };
  const Case cases[] = {{MUCBody::JOIN, "g5", "POST /org/app/chatgroups/g5/apply"},
                        {MUCBody::INVITE_ACCEPT, "g6", "POST /org/app/chatgroups/g6/invite_verify"}};
  for (const auto& c : cases) {
    const std::string id = c.id;
    on("GET /org/app/chatgroups/" + id, spec(id, c.operation == MUCBody::JOIN ? "" : "member"));
    TestHttpReply held = httpReply(200, R"({"data": {"result": true}})");
    held.holdUntil = id;
    on(c.heldRequest, held);
    XQError joinError;
    std::shared_ptr<XQGroup> joinedGroup;
    std::thread caller([&] {
      joinedGroup = c.operation == MUCBody::JOIN ? groupManager->joinPublicGroup(id, joinError)
                                                 : groupManager->acceptInvitationFromGroup(id, "bob", joinError);
    });
    const bool wasHeld = primary.waitForHeld(id, 1, std::chrono::seconds(10));
    deliver(c.operation, id, "alice");
    primary.release(id);
    caller.join();
    ASSERT_TRUE(wasHeld) << id;
    EXPECT_EQ(joinError.mErrorCode, XQError::EM_NO_ERROR) << id;
    std::shared_ptr<XQGroup> cached = groupManager->joinedGroupById(id);
    ASSERT_TRUE(cached) << id;
    EXPECT_EQ(cached->groupOwner(), "bob") << id;
  }
  bool loaded = false;
  XQDatabase::GroupMap fresh;
  const auto rows = database->loadAllGroupsFromDB(fresh, loaded);
  EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"g1", "g5", "g6"}));
  for (const auto& row : rows) {
    if (row->groupId() == "g1") continue;
    EXPECT_EQ(row->groupOwner(), "bob") << row->groupId();
    EXPECT_EQ(row->groupSubject(), "name of " + row->groupId()) << row->groupId();
  }
}

TEST_F(GroupEventsTest, InvitationsAreAcceptedByTheOptionOrReported) {
  on("POST /org/app/chatgroups/g2/invite_verify", httpReply(200, R"({"data": {"result": true}})"));
  on("GET /org/app/chatgroups/g2", spec("g2", "member"));
  deliver(MUCBody::INVITE, "g2", "bob", {"alice"}, "join us");
  EXPECT_EQ(heard(), std::vector<std::string>{"autoAccepted g2 bob join us"});
  EXPECT_TRUE(groupManager->joinedGroupById("g2"));

  // A failing accept tells nobody.
  on("POST /org/app/chatgroups/g3/invite_verify", httpReply(403, R"({"error_description": "group is disabled"})"));
  deliver(MUCBody::INVITE, "g3", "bob", {"alice"}, "join us");
  EXPECT_TRUE(heard().empty());

  manager->getChatConfigs()->autoAcceptGroupInvitation = false;
  deliver(MUCBody::INVITE, "g4", "bob", {"alice"}, "hi", [](pb::MUCBody& b) { b.set_muc_name("Four"); });
  deliver(MUCBody::INVITE, "", "bob", {"alice"}, "hi");
  EXPECT_EQ(heard(), std::vector<std::string>{"invite g4 Four bob hi"});
}

TEST_F(GroupEventsTest, MemberEventsOfAnInvalidGroupAreDropped) {
  // The server does not know "gone" (404): the event is still reported with the group object,
  // and the read remembers the id.
  deliver(MUCBody::BAN_GROUP, "gone", "bob");
  EXPECT_EQ(heard(), std::vector<std::string>{"allMuted gone 1"});
  // Member, mute and allow-list events of a remembered id are dropped without a request.
  deliver(MUCBody::PRESENCE, "gone", "bob");
  deliver(MUCBody::ADD_MUTE, "gone", "bob", {"carol"});
  deliver(MUCBody::ADD_USER_WHITE_LIST, "gone", "bob", {"carol"});
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /org/app/chatgroups/gone"});
}

TEST_F(GroupEventsTest, MemberAttributeEventsCarryTheTextsAttributes) {
  deliver(MUCBody::GROUP_MEMBER_METADATA_UPDATE, "g1", "bob", {}, "", [](pb::MUCBody& b) {
    b.mutable_event_info()->set_ext(R"({"username": "u1", "properties": {"a": "1", "b": 2}})");
  });
  deliver(MUCBody::GROUP_MEMBER_METADATA_UPDATE, "", "bob");
  EXPECT_EQ(heard(), std::vector<std::string>{"attributes g1 u1 a=1 bob"});

  struct Case {
    const char* text;
    const char* user;
    size_t count;
  };
  const Case cases[] = {{R"({"username": "u1", "properties": {"a": "1", "a": "2"}})", "u1", 1},
                        {R"({"properties": ["a"]})", "kept", 0},
                        {"not json", "kept", 0},
                        {R"({"username": 5, "properties": {"x": "y"}})", "kept", 1}};
  for (const auto& c : cases) {
    std::string user = "kept";
    const auto attributes = XQGroupManager::convertEventInfoExtToMap(c.text, user);
    EXPECT_EQ(user, c.user) << c.text;
    EXPECT_EQ(attributes.size(), c.count) << c.text;
  }
  std::string user;
  EXPECT_EQ(XQGroupManager::convertEventInfoExtToMap(R"({"properties": {"a": "1", "a": "2"}})", user).at("a"), "1");
}

// A change carries only the fields that changed: every fresh field is applied, a field older than
// the newest change of it applied is not, and the style follows the style keys present, keeping
// from the group's style what they leave open.
TEST_F(GroupEventsTest, DetailsChangesApplyFreshFieldsOnly) {
  struct Step {
    const char* text;
    const char* subject;
    int style;
    int maxUsers;
  };
  const Step steps[] = {
      {R"({"last_modified": "100", "name": "A"})", "A", 3, 100},  // a rename keeps the group public
      {R"({"last_modified": "90", "name": "old"})", "A", 3, 100},
      {R"({"last_modified": "110", "name": 5, "title": "T"})", "A", 3, 100},
      {R"({"last_modified": "105", "name": "B"})", "A", 3, 100},  // older than 110, the newest of "name"
      {R"({"last_modified": "120", "title": "T"})", "T", 3, 100},
      {R"({"last_modified": "120", "public": true, "members_only": true})", "T", 2, 100},
      {R"({"last_modified": "130", "members_only": false})", "T", 3, 100},
      {R"({"last_modified": "130", "allow_user_invites": true})", "T", 3, 100},  // a public group stays so
      {R"({"last_modified": "140", "public": false})", "T", 0, 100},
      {R"({"last_modified": "140", "allow_user_invites": true})", "T", 1, 100},
      {R"({"last_modified": "150", "max_users": 50, "description": "d"})", "T", 1, 50},
      {R"({"last_modified": "135", "public": true})", "T", 1, 50},  // older than 140, the newest of "public"
      {R"({"last_modified": "160", "public": true})", "T", 3, 50},
      {R"({"last_modified": "160", "public": true, "members_only": "yes"})", "T", 3, 50},
      {R"({"last_modified": "170", "public": false, "allow_user_invites": 1})", "T", 0, 50},
      {R"({"last_modified": "170", "max_users": 3000000000})", "T", 0, 50},
      {R"({"last_modified": "170", "max_users": 12.5})", "T", 0, 50},
      {R"({"last_modified": "180", "public": true, "members_only": true})", "T", 2, 50},
      {R"({"last_modified": "180", "public": true})", "T", 3, 50},  // a fresh "public" decides the style whole
      {R"({"last_modified": "190", "public": false, "allow_user_invites": true})", "T", 1, 50},
      {R"({"last_modified": "190", "public": false})", "T", 0, 50},
      {R"(["not", "an", "object"])", "T", 0, 50},
      {"not json", "T", 0, 50},
  };
  for (const auto& s : steps) {
    groupManager->callbackGroupSpecificationChanged("g1", s.text);
    EXPECT_EQ(heard(), std::vector<std::string>{"details g1"}) << s.text;
    EXPECT_EQ(group->groupSubject(), s.subject) << s.text;
    EXPECT_EQ(group->groupSetting()->mStyle, s.style) << s.text;
    EXPECT_EQ(group->groupSetting()->mMaxUsers, s.maxUsers) << s.text;
  }
  EXPECT_EQ(group->groupDescription(), "d");
  bool loaded = false;
  XQDatabase::GroupMap fresh;
  const auto rows = database->loadAllGroupsFromDB(fresh, loaded);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->groupSubject(), "T");
}

// Changes may arrive out of order: one older than a change already applied does not undo it,
// neither in the group the listeners are told of nor in its row.
TEST_F(GroupEventsTest, ALateOlderChangeDoesNotUndoANewerOne) {
  for (const char* text : {R"({"last_modified": "100", "name": "A", "public": false})",
                           R"({"last_modified": "300", "name": "C", "public": true, "members_only": true})",
                           R"({"last_modified": "200", "name": "B", "public": false})"}) {
    deliver(MUCBody::UPDATE, "g1", "bob", {}, "", [&](pb::MUCBody& b) { b.mutable_event_info()->set_ext(text); });
    EXPECT_EQ(heard(), std::vector<std::string>{"details g1"}) << text;
  }
  EXPECT_EQ(group->groupSubject(), "C");
  EXPECT_EQ(group->groupSetting()->mStyle, XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL);
  bool loaded = false;
  XQDatabase::GroupMap fresh;
  const auto rows = database->loadAllGroupsFromDB(fresh, loaded);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->groupSubject(), "C");
  EXPECT_EQ(rows[0]->groupSetting()->mStyle, XQMucSetting::PUBLIC_JOIN_NEED_APPROVAL);
}

// A details change's texts are any text, zero bytes included: they reach the listener's call and
// the stored row whole.
TEST_F(GroupEventsTest, DetailsChangeTextsWithZeroBytesArriveWhole) {
  // What the group holds when the listener is told.
  struct DetailsSeen : XQGroupManagerListener {
    void onUpdateSpecificationFromGroup(std::shared_ptr<XQGroup> g) override {
      std::lock_guard<std::mutex> lock(mutex);
      seen = {g->groupSubject(), g->groupDescription(), g->groupSetting()->ext()};
    }
    std::vector<std::string> taken() {
      std::lock_guard<std::mutex> lock(mutex);
      return std::exchange(seen, {});
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  } details;
  groupManager->addListener(&details);
  using namespace std::string_literals;
  struct Case {
    const char* text;
    std::vector<std::string> expected;  // subject, description, extension
  };
  const Case cases[] = {
      {R"({"last_modified": "100", "name": "Team\u0000Blue", "description": "a\u0000b", "custom": "x\u0000y"})",
       {"Team\0Blue"s, "a\0b"s, "x\0y"s}},
      {R"({"last_modified": "110", "title": "\u0000T"})", {"\0T"s, "a\0b"s, "x\0y"s}},
  };
  for (const auto& c : cases) {
    deliver(MUCBody::UPDATE, "g1", "bob", {}, "", [&](pb::MUCBody& b) { b.mutable_event_info()->set_ext(c.text); });
    EXPECT_EQ(heard(), std::vector<std::string>{"details g1"}) << c.text;
    EXPECT_EQ(details.taken(), c.expected) << c.text;
    bool loaded = false;
    XQDatabase::GroupMap fresh;
    const auto rows = database->loadAllGroupsFromDB(fresh, loaded);
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1u) continue;
    EXPECT_EQ((std::vector<std::string>{rows[0]->groupSubject(), rows[0]->groupDescription(),
                                        rows[0]->groupSetting()->ext()}),
              c.expected)
        << c.text;
  }
  groupManager->removeListener(&details);
}

// Details changes arrive on the callback thread while the host reads the group's settings on its
// own: a reader sees the settings before or after a change, never a mix (the thread sanitizer
// sees settings written under a reader).
TEST_F(GroupEventsTest, SettingsChangedByAnEventAreNeverSeenHalfWritten) {
  const char* open = R"({"last_modified": "100", "public": true, "max_users": 300, "invite_need_confirm": true})";
  const char* closed =
      R"({"last_modified": "100", "public": false, "max_users": 200, "invite_need_confirm": false})";
  groupManager->callbackGroupSpecificationChanged("g1", closed);
  ASSERT_EQ(heard(), std::vector<std::string>{"details g1"});
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      const std::shared_ptr<XQMucSetting> setting = group->groupSetting();
      const bool isOpen = setting->mStyle == XQMucSetting::PUBLIC_OPEN_JOIN;
      if (setting->mMaxUsers != (isOpen ? 300 : 200) || setting->mInviteNeedConfirm != isOpen) ++mixed;
    }
  });
  for (int i = 0; i < 200; ++i) {
    groupManager->callbackGroupSpecificationChanged("g1", i % 2 ? closed : open);
    heard();
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(group->groupSetting()->mMaxUsers, 200);
}

TEST_F(GroupEventsTest, TasksQueuedWhenTheManagerGoesAwayDoNotReachIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  session->callbackThread()->executeTask([released] { released.wait(); });
  deliver(MUCBody::BAN_GROUP, "g1", "bob");
  groupManager->removeListener(&events);
  groupManager.reset();
  release.set_value();
  auto drained = std::make_shared<std::promise<void>>();
  std::future<void> done = drained->get_future();
  session->callbackThread()->executeTask([drained] { drained->set_value(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(events.taken().empty());
}

// Group events still queued on the callback thread when the user logs out change nothing of the
// next login: no invitation is accepted, no joined group removed, no listener told.
TEST_F(GroupEventsTest, QueuedEventsOfAnEndedLoginAreDropped) {
  on("POST /org/app/chatgroups/g2/invite_verify", httpReply(200, R"({"data": {"result": true}})"));
  on("GET /org/app/chatgroups/g2", spec("g2", "member"));
  forgetRequests();
  {
    HeldWorker held(session->callbackThread());
    deliver(MUCBody::INVITE, "g2", "carol", {"alice"}, "join us");
    deliver(MUCBody::KICK, "g1", "carol", {"alice"});
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(groupManager->joinedGroupById("g1"));
  EXPECT_FALSE(groupManager->joinedGroupById("g2"));
  EXPECT_TRUE(requests().empty());
}

// An event of a group the user had not cached waits for the group's details; answered only after
// the user logged out and the next one logged in, it must not act on the next user's group of
// that id: bob, a member of g3 too, keeps it, its row and its conversation, and hears nothing.
TEST_F(GroupEventsTest, AnEventWhoseDetailsReadOutlivesTheLoginIsDropped) {
  TestHttpReply held = spec("g3", "member");
  held.holdUntil = "details";
  on("GET /org/app/chatgroups/g3", held);
  deliver(MUCBody::KICK, "g3", "carol", {"alice"});
  ASSERT_TRUE(primary.waitForHeld("details", 1, std::chrono::seconds(10)));
  loginNext("bob");
  std::shared_ptr<XQGroup> bobs = groupManager->groupWithId("g3");
  bobs->mucPrivate().setMembers({"bob", "carol"});
  groupManager->insertMyGroup(bobs);
  (void)chats.taken();
  primary.release("details");
  EXPECT_TRUE(heard().empty());
  EXPECT_TRUE(chats.taken().empty());
  EXPECT_TRUE(groupManager->joinedGroupById("g3"));
  bool loaded = false;
  XQDatabase::GroupMap stored;
  EXPECT_EQ(idsOf(database->loadAllGroupsFromDB(stored, loaded)), std::vector<std::string>{"g3"});
}

}  // namespace
}  // namespace tenvik::test
