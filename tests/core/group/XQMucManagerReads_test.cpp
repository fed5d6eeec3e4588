// The REST reads of one group or chat room and the list reads, each against the loopback REST
// host: the request each sends and what the reply does to the record and the caller's lists.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "src/group/XQMucManager.h"
#include "tests/core/group/MucRestTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;

// Fixture for reads of a single group or room. It sets a device resource after the base has set up
// the manager, so the expected URIs show which reads add "resource=res" and which leave it out.
// Tests usually seed the record with "old" or "kept", script the reply, run one read, then check
// the error, the URI, the caller's list and the record.
class MucReadTest : public MucRestTest {
 protected:
  void SetUp() override {
    MucRestTest::SetUp();
    manager->setDeviceResource("res");
  }
  XQMucPrivate& muc() { return group.mucPrivate(); }
};

TEST_F(MucReadTest, SpecificationFillsTheRecordAndItsAdmins) {
  // Seeded so that the final check tells replacing from adding: "old" must be gone.
  muc().setAdmins({"old"});
  // "data" is an array here and the group is its first element. The role entry without an "admin"
  // key is skipped.
  answer(primary, httpReply(200, R"({"data": [{"id": "g1", "name": "n", "owner": "o",
      "roles": [{"admin": "a1"}, {"member": "m"}, {"admin": "a2"}]}]})"));
  XQError error;
  groups->fetchMucSpecification(&muc(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(group.groupOwner(), "o");
  EXPECT_EQ(group.groupAdmins(), (Strings{"a1", "a2"}));
}

TEST_F(MucReadTest, UnusableSpecificationRepliesGive303) {
  muc().setAdmins({"kept"});
  muc().mMucSubject = "kept";
  // In turn: another group's object, an empty array, an object in place of the array, and no
  // "data" at all. The first has an empty "roles", which would clear the admins if it were applied
  // before the id was compared.
  for (const char* body : {R"({"data": [{"id": "g2", "name": "x", "roles": []}]})", R"({"data": []})",
                           R"({"data": {"id": "g1"}})", R"({})"}) {
    answer(primary, httpReply(200, body));
    XQError error;
    groups->fetchMucSpecification(&muc(), error, nullptr);
    EXPECT_EQ(error.mErrorCode, 303) << body;
  }
  EXPECT_EQ(group.groupSubject(), "kept");
  EXPECT_EQ(group.groupAdmins(), (Strings{"kept"}));
  // Without "roles" the fields are applied and the admins emptied, yet the read fails.
  answer(primary, httpReply(200, R"({"data": [{"id": "g1", "name": "new"}]})"));
  XQError error;
  groups->fetchMucSpecification(&muc(), error, nullptr);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(group.groupSubject(), "new");
  EXPECT_TRUE(group.groupAdmins().empty());
}

// One read of a member page. The cursor goes in as the position to read from and comes back as the
// position of the next page.
struct MembersCase {
  const char* name;
  const char* cursor;
  int pageSize;
  const char* uri;
  const char* body;
  Strings members;       // the record's member set after the read, which started as {"old"}
  const char* nextCursor;
};

class MucMembersTest : public MucReadTest, public ::testing::WithParamInterface<MembersCase> {};

TEST_P(MucMembersTest, PagesReplaceOrExtendTheMembers) {
  const MembersCase& c = GetParam();
  muc().setMembers({"old"});
  answer(primary, httpReply(200, c.body));
  std::string cursor = c.cursor;
  // The caller's list is not empty at the start. The read appends to it, and the record then
  // receives the whole list, which is why "given" turns up among the expected members.
  Strings page{"given"};
  XQError error;
  groups->fetchMucMembersWithCursor(&muc(), cursor, c.pageSize, page, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, c.uri);
  EXPECT_EQ(group.groupMembers(), c.members);
  EXPECT_EQ(cursor, c.nextCursor);
}

// An empty cursor means the first page, which replaces the members; a non-empty one adds to them.
// Without a page size neither limit nor cursor is sent, yet the non-empty "c1" still makes the
// read add. A reply without a cursor empties the caller's, which ends the paging. "data" of the
// wrong type is no error here: the members stay and the new cursor is still taken. The 5 in the
// first body is skipped as no string.
INSTANTIATE_TEST_SUITE_P(
    Pages, MucMembersTest,
    ::testing::Values(
        MembersCase{"FirstPageReplaces", "", 20, "/org/app/chatgroups/g1/users?version=v3&resource=res&limit=20",
                    R"({"data": ["m1", 5, "m2"], "cursor": "c2"})", {"given", "m1", "m2"}, "c2"},
        MembersCase{"LaterPageAdds", "c 1", 20,
                    "/org/app/chatgroups/g1/users?version=v3&resource=res&limit=20&cursor=c%201",
                    R"({"data": ["m1"]})", {"given", "m1", "old"}, ""},
        MembersCase{"NoPageSizeSendsNoPagingAndAdds", "c1", 0, "/org/app/chatgroups/g1/users?version=v3&resource=res",
                    R"({"data": ["m1"], "cursor": "c9"})", {"given", "m1", "old"}, "c9"},
        MembersCase{"DataNotAnArrayChangesNoMembers", "", 20,
                    "/org/app/chatgroups/g1/users?version=v3&resource=res&limit=20",
                    R"({"data": {}, "cursor": "c3"})", {"old"}, "c3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A page request, the query it must add to the URI and whether the reply replaces the record's
// list or extends it.
struct PagedCase {
  const char* name;
  int pageNum;
  int pageSize;
  const char* query;
  bool replaces;
};

class MucPagedListTest : public MucReadTest, public ::testing::WithParamInterface<PagedCase> {};

// Runs the same page through the block list and the mute list, since both follow one rule for the
// query and for replacing.
TEST_P(MucPagedListTest, BlocksAndMutesReplaceOnTheFirstPage) {
  const PagedCase& c = GetParam();
  muc().setBans({"old"});
  muc().setMutes({{"old", 1}});
  // The object among the names is skipped; only strings count as blocked users.
  answer(primary, httpReply(200, R"({"data": ["b1", {"x": 1}]})"));
  Strings bans;
  XQError error;
  groups->fetchMucBans(&muc(), c.pageNum, c.pageSize, bans, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, std::string("/org/app/chatgroups/g1/blocks/users?version=v3&resource=res") + c.query);
  EXPECT_EQ(bans, Strings{"b1"});
  EXPECT_EQ(group.groupBans(), c.replaces ? Strings{"b1"} : (Strings{"b1", "old"}));

  // Only u1 and u5 are usable. A negative expiry, a fraction, a string and an entry without a user
  // are each dropped without failing the read, while an expiry of 0 is kept.
  answer(primary, httpReply(200, R"({"data": [{"user": "u1", "expire": 100}, {"user": "u2", "expire": -1},
      {"user": "u3", "expire": 1.5}, {"user": "u4", "expire": "100"}, {"expire": 5}, {"user": "u5", "expire": 0}]})"));
  std::vector<std::pair<std::string, int64_t>> mutes;
  groups->fetchMucMutes(&muc(), c.pageNum, c.pageSize, mutes, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(calls(primary).back().uri, std::string("/org/app/chatgroups/g1/mute?version=v3&resource=res") + c.query);
  const std::vector<std::pair<std::string, int64_t>> read = {{"u1", 100}, {"u5", 0}};
  EXPECT_EQ(mutes, read);
  auto expected = read;
  // When the page extends the record, the earlier entry stays and is expected ahead of the new
  // ones.
  if (!c.replaces) expected.insert(expected.begin(), {"old", 1});
  EXPECT_EQ(group.groupMutes(), expected);
}

// Two separate rules meet here. The paging query is sent only when page number and size are both
// above 0, so the last two cases send none. Replacing depends on the page number alone: 0 and 1
// replace, 2 and 3 extend, even when page 3 has no size and so was never asked for by number.
INSTANTIATE_TEST_SUITE_P(Pages, MucPagedListTest,
                         ::testing::Values(PagedCase{"PageOne", 1, 10, "&pagenum=1&pagesize=10", true},
                                           PagedCase{"PageTwo", 2, 10, "&pagenum=2&pagesize=10", false},
                                           PagedCase{"PageZero", 0, 10, "", true},
                                           PagedCase{"NoSize", 3, 0, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MucReadTest, AllowListIsOnlyExtended) {
  // There is no paging for this list, and the read still does not replace: "kept" has to survive
  // next to the two names of the reply.
  muc().addWhitelistMembers({"kept"});
  answer(primary, httpReply(200, R"({"data": ["w1", "w2"]})"));
  Strings list;
  XQError error;
  groups->fetchMucWhiteList(&muc(), list, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, "/org/app/chatgroups/g1/white/users?version=v3");
  EXPECT_EQ(list, (Strings{"w1", "w2"}));
  EXPECT_EQ(group.groupWhiteList(), (Strings{"kept", "w1", "w2"}));
}

// The flag's value before the call, the reply, and the error code and flag value expected after
// it.
struct FlagCase {
  const char* body;
  bool start;
  int code;
  bool result;
};

TEST_F(MucReadTest, AllowListCheckLeavesTheResultUnlessTold) {
  // The third case starts at true so that an untouched flag can be told from one reset to false:
  // an object without "white" succeeds and changes nothing. "data" that is no object fails with
  // 303.
  const FlagCase cases[] = {{R"({"data": {"white": true}})", false, 0, true},
                            {R"({"data": {"white": false}})", true, 0, false},
                            {R"({"data": {}})", true, 0, true},
                            {R"({"data": true})", false, 303, false}};
  // The path names the logged-in user, and the space in the name must arrive as %20.
  manager->loginInfo().loginUser() = "al ice";
  for (const FlagCase& c : cases) {
    answer(primary, httpReply(200, c.body));
    bool result = c.start;
    XQError error;
    rooms->fetchMucIsMemberInWhiteList(&room.mucPrivate(), result, error, nullptr);
    EXPECT_EQ(error.mErrorCode, c.code) << c.body;
    EXPECT_EQ(result, c.result) << c.body;
  }
  EXPECT_EQ(calls(primary).back().uri, "/org/app/chatrooms/r1/white/users/al%20ice?version=v3");
}

TEST_F(MucReadTest, MuteCheckReadsTheFlagUnderTheSdkPath) {
  // Here "data" itself is the boolean. A string "true" is not accepted, and a failed read leaves
  // the flag at its starting value, true in one case and false in the other.
  const FlagCase cases[] = {{R"({"data": true})", false, 0, true},
                            {R"({"data": false})", true, 0, false},
                            {R"({"data": "true"})", true, 303, true},
                            {R"({})", false, 303, false}};
  for (const FlagCase& c : cases) {
    answer(primary, httpReply(200, c.body));
    bool result = c.start;
    XQError error;
    rooms->fetchMucIsMemberInMuteList(&room.mucPrivate(), result, error, nullptr);
    EXPECT_EQ(error.mErrorCode, c.code) << c.body;
    EXPECT_EQ(result, c.result) << c.body;
  }
  EXPECT_EQ(calls(primary).back().uri, "/org/app/sdk/chatrooms/r1/mute/alice?version=v3");
}

TEST_F(MucReadTest, FailedReadLeavesRecordAndListsAlone) {
  muc().setBans({"old"});
  // Both hosts answer alike, so the outcome does not depend on whether the request is repeated on
  // the backup.
  answer(primary, httpReply(404));
  answer(backup, httpReply(404));
  Strings bans{"given"};
  XQError error;
  groups->fetchMucBans(&muc(), 1, 10, bans, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 600);
  EXPECT_EQ(bans, Strings{"given"});
  EXPECT_EQ(group.groupBans(), Strings{"old"});
}

// ---- Lists -------------------------------------------------------------------------------------

struct ListPathCase {
  const char* name;
  bool chatroom;
  int form;  // 0 by page, 1 by page with flags, 2 by cursor
  int pageNum;
  int pageSize;
  bool flag;  // public flag, or both need-flags of the second form
  const char* cursor;
  const char* uri;
};

// Checks only the request of the list reads: which path, and which query parameters in which
// order, each combination of arguments leads to.
class MucListPathTest : public MucRestTest, public ::testing::WithParamInterface<ListPathCase> {};

TEST_P(MucListPathTest, AsksTheListPath) {
  const ListPathCase& c = GetParam();
  manager->setDeviceResource("res");
  // The form with flags reads its list from "entities" and the others from "data", so one reply
  // holding both, empty, satisfies each form.
  answer(primary, httpReply(200, R"({"data": [], "entities": []})"));
  std::vector<std::shared_ptr<XQBaseObject>> list;
  XQError error;
  int count = 0;
  std::string next;
  // The two page forms are overloads told apart by their argument order: the first takes the
  // public flag and a count, the second ends with the two need-flags.
  switch (c.form) {
    case 0:
      client(c.chatroom).fetchMucsByPage(c.pageNum, c.pageSize, c.flag, list, count, error, nullptr);
      break;
    case 1:
      client(c.chatroom).fetchMucsByPage(c.pageNum, c.pageSize, list, error, nullptr, c.flag, c.flag);
      break;
    default:
      client(c.chatroom).fetchMucsByCursor(c.cursor, c.pageSize, c.flag, list, next, error, nullptr);
  }
  EXPECT_EQ(error.mErrorCode, 0);
  const TestHttpRequest request = only(primary);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.uri, c.uri);
}

// Rooms use one path whatever the public flag says. The first form drops the paging at page 0,
// while the second still sends page 0 and drops the paging only at -1. A page size of 0 also drops
// the cursor, so "c1" is missing from the last URI. The cursor "a&b=c" is escaped, as it would
// otherwise split into further parameters.
INSTANTIATE_TEST_SUITE_P(
    Paths, MucListPathTest,
    ::testing::Values(
        ListPathCase{"Joined", false, 0, 1, 20, false, "",
                     "/org/app/users/alice/joined_chatgroups?detail=true&version=v3&resource=res&pagenum=1&pagesize=20"},
        ListPathCase{"PublicPageZero", false, 0, 0, 20, true, "", "/org/app/publicchatgroups?version=v3&resource=res"},
        ListPathCase{"RoomIgnoresPublic", true, 0, 2, 5, true, "",
                     "/org/app/chatrooms?version=v3&resource=res&pagenum=2&pagesize=5"},
        ListPathCase{"SecondFormPageZero", false, 1, 0, 20, false, "",
                     "/org/app/chatgroups/user/alice?&resource=res&pagenum=0&pagesize=20"},
        ListPathCase{"SecondFormFlags", false, 1, -1, 20, true, "",
                     "/org/app/chatgroups/user/alice?&needAffiliations=true&needRole=true&resource=res"},
        ListPathCase{"CursorPublic", false, 2, 0, 10, true, "a&b=c",
                     "/org/app/publicchatgroups?version=v3&resource=res&limit=10&cursor=a%26b%3Dc"},
        ListPathCase{"CursorNoSize", false, 2, 0, 0, false, "c1",
                     "/org/app/users/alice/joined_chatgroups?detail=true&version=v3&resource=res"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MucRestTest, ListRepliesBecomeObjectsOfTheCreator) {
  answer(primary, httpReply(200, R"({"data": [{"id": "g1", "name": "one", "owner": "o"}, {"name": "no id"},
      {"id": "g2", "name": "two"}], "count": 12, "cursor": "n"})"));
  // Starts with one entry to show that reads append: 1 there before plus 2 usable objects make 3.
  // The object without an id is skipped and does not fail the read.
  std::vector<std::shared_ptr<XQBaseObject>> list{nullptr};
  int count = -5;
  XQError error;
  groups->fetchMucsByPage(1, 10, true, list, count, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], creator.groups["g1"]);
  EXPECT_EQ(creator.groups["g1"]->groupSubject(), "one");
  EXPECT_EQ(creator.groups["g1"]->groupOwner(), "");  // a public listing carries no owner
  EXPECT_EQ(count, 12);

  answer(primary, httpReply(200, R"({"data": [{"id": "r1", "name": "room", "owner": "o"}]})"));
  // The reply has no cursor, and the caller's old one must be emptied, or paging would go on from
  // a stale position.
  std::string next = "stale";
  rooms->fetchMucsByCursor("", 10, false, list, next, error, nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(list.back(), creator.rooms["r1"]);
  EXPECT_EQ(creator.rooms["r1"]->owner(), "o");
  EXPECT_EQ(next, "");

  // Unlike the cursor, the count keeps the caller's value when the reply has none.
  count = 4;
  answer(primary, httpReply(200, R"({"data": []})"));
  groups->fetchMucsByPage(1, 10, false, list, count, error, nullptr);
  EXPECT_EQ(count, 4);
}

TEST_F(MucRestTest, UnreadableListsAppendNothing) {
  // An object in place of the array, text that is no JSON, and a list under the key of the other
  // form.
  for (const char* body : {R"({"data": {}})", "[", R"({"entities": []})"}) {
    answer(primary, httpReply(200, body));
    std::vector<std::shared_ptr<XQBaseObject>> list;
    int count = 0;
    XQError error;
    groups->fetchMucsByPage(1, 10, false, list, count, error, nullptr);
    EXPECT_EQ(error.mErrorCode, 303) << body;
    EXPECT_TRUE(list.empty());
  }
  // The reverse of the last body above: a list under "data" does not serve the form with flags,
  // which wants "entities".
  answer(primary, httpReply(200, R"({"data": [{"id": "g1"}]})"));
  std::vector<std::shared_ptr<XQBaseObject>> list;
  XQError error;
  groups->fetchMucsByPage(1, 10, list, error, nullptr, false, false);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_TRUE(list.empty());
}

// The expected code and the number of requests that primary and backup receive together.
struct ListErrorCase {
  int status;
  const char* body;
  int code;
  size_t requests;
};

TEST_F(MucRestTest, ListFailuresUseTheListMapping) {
  // The status and the error text both count. A 404 gives 204 here, not the 600 of the other
  // reads. The same status 400 gives 112 or 300 depending on its text, and only the 300 case goes
  // out a second time.
  const ListErrorCase cases[] = {
      {404, "", 204, 1},
      {400, R"({"error_description": "query param reaches limit"})", 112, 1},
      {400, R"({"error": "illegal_argument"})", 300, 2},
      {500, R"({"error_description": "you have no permission to do this"})", 603, 1},
  };
  for (const ListErrorCase& c : cases) {
    answer(primary, httpReply(c.status, c.body));
    answer(backup, httpReply(c.status, c.body));
    // The hosts keep the calls of earlier cases, so each case counts only what was added since
    // this point.
    const size_t before = calls(primary).size() + calls(backup).size();
    std::vector<std::shared_ptr<XQBaseObject>> list;
    std::string next;
    XQError error;
    groups->fetchMucsByCursor("", 10, true, list, next, error, nullptr);
    EXPECT_EQ(error.mErrorCode, c.code) << c.status << c.body;
    EXPECT_EQ(calls(primary).size() + calls(backup).size() - before, c.requests) << c.status << c.body;
  }
}

TEST_F(MucRestTest, UserChangedDuringTheRequestEndsTheList) {
  // The user changes while the host is answering, so the request went out as alice and its valid
  // reply arrives when bob is the user.
  primary.setResponder([this](const TestHttpRequest&) {
    manager->loginInfo().loginUser() = "bob";
    return httpReply(200, R"({"data": [{"id": "g1"}]})");
  });
  auto report = std::make_shared<XQRequestReport>(XQReportEvent::GROUP_FETCH_ALLGROUPS);
  std::vector<std::shared_ptr<XQBaseObject>> list;
  int count = 0;
  XQError error;
  groups->fetchMucsByPage(1, 10, false, list, count, error, report);
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_EQ(error.mDescription, XQError::defaultDescription(205));
  EXPECT_TRUE(list.empty());
  // A result dropped for a changed user is not reported as an event either.
  EXPECT_EQ(XQRequestReportPeer::eventCount(*report), 0u);

  // The responder is still in place and switches to bob again, so the name is put back first to
  // let the count run into the same change.
  manager->loginInfo().loginUser() = "alice";
  EXPECT_EQ(groups->fetchMucsCount(error, nullptr), -1);
  EXPECT_EQ(error.mErrorCode, 205);
}

// A logout and the same user's next login while a list read or the count is out: the answer
// belongs to the login that ended and is not taken.
TEST_F(MucRestTest, ALogoutAndTheSameUsersNextLoginDuringTheRequestEndTheListRead) {
  using List = std::vector<std::shared_ptr<XQBaseObject>>;
  // One read wrapped to a common signature, and the value it must return when its answer is
  // dropped.
  struct Case {
    const char* name;
    bool chatroom;
    // Runs the read; returns the count it answered (0 for the lists).
    std::function<int(XQMucManager&, List&, XQError&)> read;
    int result;
  };
  // Returns the count the read filled in. The scripted reply says 1, so a result of 0 shows that
  // the count was not taken from it.
  const auto byPage = [](XQMucManager& m, List& list, XQError& e) {
    int count = 0;
    m.fetchMucsByPage(1, 10, false, list, count, e, nullptr);
    return count;
  };
  const auto withRoles = [](XQMucManager& m, List& list, XQError& e) {
    m.fetchMucsByPage(1, 10, list, e, nullptr, true, true);
    return 0;
  };
  // Turns the cursor into a number: 1 would mean that "c2" from the dropped reply reached the
  // caller.
  const auto byCursor = [](XQMucManager& m, List& list, XQError& e) {
    std::string next;
    m.fetchMucsByCursor("", 10, false, list, next, e, nullptr);
    return next.empty() ? 0 : 1;
  };
  const auto count = [](XQMucManager& m, List&, XQError& e) { return m.fetchMucsCount(e, nullptr); };
  const Case cases[] = {
      {"joined groups by page", false, byPage, 0},   {"joined groups with roles", false, withRoles, 0},
      {"joined groups by cursor", false, byCursor, 0}, {"joined-group count", false, count, -1},
      {"rooms by page", true, byPage, 0},            {"rooms by cursor", true, byCursor, 0},
      {"joined-room count", true, count, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with its own login and token, because the case before it ended with a login
    // made anew.
    manager->setLogin("alice", "pw", false);
    XQConfigManagerPeer::setToken(*manager, "tok", kNow);
    // The count reads are the cases that expect -1, and they need a number under "data" where the
    // lists need an array.
    const bool counting = c.result < 0;
    TestHttpReply held = httpReply(200, counting ? R"({"data": 3})"
                                                 : R"({"data": [{"id": "x1"}], "entities": [{"id": "x1"}], )"
                                                   R"("count": 1, "cursor": "c2"})");
    // The host holds this reply until the test releases it by name, which keeps the request open
    // while the login changes.
    held.holdUntil = c.name;
    answer(primary, held);
    List list;
    XQError error;
    int result = 0;
    // The read blocks until its reply comes, so it runs on a thread of its own and leaves this one
    // free to log out and in.
    std::thread caller([&] { result = c.read(client(c.chatroom), list, error); });
    // Waits until the request has reached the host. Logging out earlier could let the read start
    // under the second login, whose answer would rightly be taken.
    ASSERT_TRUE(primary.waitForHeld(c.name, 1, std::chrono::seconds(10)));
    manager->clearLoginInfo();
    // The same name and password as before, so comparing user names would notice nothing; the read
    // has to tell one login from the next.
    manager->setLogin("alice", "pw", false);
    // Released only after the second login, so the reply certainly arrives after the first one has
    // ended.
    primary.release(c.name);
    // The list, the error and the result are written by the other thread and may be read only
    // after the join.
    caller.join();
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(error.mDescription, XQError::defaultDescription(205));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(MucRestTest, CountIsReadFromData) {
  answer(primary, httpReply(200, R"({"data": 7})"));
  XQError error;
  EXPECT_EQ(groups->fetchMucsCount(error, nullptr), 7);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(only(primary).uri, "/org/app/chatgroups/user/alice/joined_count");

  // With no device resource set, the first URI has no query at all; from here on the resource is
  // added as the only parameter.
  manager->setDeviceResource("res");
  // The number 7 was accepted, but the string "7" is not: the count then is -1 with 303.
  answer(primary, httpReply(200, R"({"data": "7"})"));
  EXPECT_EQ(rooms->fetchMucsCount(error, nullptr), -1);
  EXPECT_EQ(error.mErrorCode, 303);
  EXPECT_EQ(calls(primary).back().uri, "/org/app/chatrooms/user/alice/joined_count?resource=res");

  answer(primary, httpReply(404));
  answer(backup, httpReply(404));
  EXPECT_EQ(groups->fetchMucsCount(error, nullptr), -1);
  EXPECT_EQ(error.mErrorCode, 600);  // the count keeps the general mapping
}

}  // namespace
}  // namespace tenvik::test
