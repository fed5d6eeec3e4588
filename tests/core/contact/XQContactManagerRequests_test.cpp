// Friend invitations, removal and the block list against loopback REST hosts: the requests they
// send, how their statuses and replies read, and what they change in the store and the caches.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "src/contact/XQContactManager.h"
#include "tests/core/contact/ContactTestSupport.h"
#include "tests/core/store/StoreTestSupport.h"

namespace tenvik::test {
namespace {

// Drives the contact manager's calls for invitations, removals and the block list, and checks what
// goes over the wire and what stays behind locally. A test scripts the hosts' replies, runs an
// operation, then compares the error code, the recorded requests, the stored list and the cached
// list. The last scripted reply also answers later requests, so one entry can serve a retry, the
// backup host or a second operation. Reads through the contact manager show the cache; onDestroy()
// drops that cache, so the next read comes from the store.
constexpr char kResource[] = "?resource=phone%201";

class ContactRequestsTest : public ContactManagerTest {
 protected:
  void SetUp() override {
    ContactManagerTest::SetUp();
    // The capital and the space are deliberate: "Phone 1" has to arrive as phone%201, so each URI
    // compared with kResource also checks lower-casing and percent-encoding.
    manager->setDeviceResource("Phone 1");
  }
};

TEST_F(ContactRequestsTest, InvitationSendsTheNameAsGivenAndChecksTheLowerCasedReply) {
  // The number 5 ahead of the name shows that an entry that is not a string is passed over and the
  // search goes on to "ann", which matches although the request said "Ann".
  script({reply(200, R"({"data": {"applyContacts": [5, "ann"]}})")});
  contacts->inviteContact("Ann", "hi \"there\"", error);
  EXPECT_EQ(error.mErrorCode, 0);
  const auto sent = calls(primary);
  // Stops the test when the count is wrong, because sent[0] below would otherwise read past the
  // end of an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].uri, std::string("/org/app/users/me/contacts/apply") + kResource);
  // Compared as exact text, so key order and spacing count as well as the escaped quotes in the
  // reason.
  EXPECT_EQ(sent[0].body, R"({"reason":"hi \"there\"","usernames":["Ann"]})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // Status 200 alone does not make an invitation succeed: a list without the invited name, a
  // missing list and a body that is not JSON each give 303.
  for (const char* body : {R"({"data": {"applyContacts": ["bob"]}})", R"({"data": {}})", "x"}) {
    script({reply(200, body)});
    contacts->inviteContact("Ann", "", error);
    EXPECT_EQ(error.mErrorCode, 303) << body;
  }

  // Empty names and oneself are refused before any request.
  clearRequests();
  contacts->inviteContact("", "", error);
  EXPECT_EQ(error.mErrorCode, 101);
  // The logged-in user is "me", so refusing "ME" shows that the comparison with one's own name
  // ignores case.
  contacts->inviteContact("ME", "", error);
  EXPECT_EQ(error.mErrorCode, 101);
  EXPECT_TRUE(calls(primary).empty());
}

TEST_F(ContactRequestsTest, InvitationStatusesReadTheServersTexts) {
  struct Case {
    const char* name;
    TestHttpReply answer;
    // Expected codes of invite, delete, accept and decline.
    std::array<int, 4> codes;
  };
  // The same answer reads differently by operation. With "Inviter's contact max count reached" a
  // 403 gives 1001 for invite and accept but 300 for delete and decline, and a 403 with other text
  // gives 1000 for invite alone. A 404 becomes 204 only when its exception text names
  // UserNotFoundException; otherwise it is 303.
  const std::vector<Case> cases = {
      {"inviter limit", reply(403, R"({"error_description": "Inviter's contact max count reached"})"),
       {1001, 300, 1001, 300}},
      {"invitee limit", reply(403, R"({"error_description": "Invitee's contact max count reached"})"),
       {1002, 300, 1002, 300}},
      {"other 403", reply(403, R"({"error_description": "no"})"), {1000, 300, 300, 300}},
      {"user not found", reply(404, R"({"exception": "a.UserNotFoundException"})"), {204, 204, 204, 204}},
      {"other 404", reply(404, R"({"error_description": "gone"})"), {303, 303, 303, 303}},
      {"server error", reply(500, R"({"error_description": "down"})"), {1000, 300, 1000, 300}},
      {"401 twice", reply(401), {202, 202, 202, 202}},
      {"unexpected reply", reply(200, R"({"x": 1})"), {303, 303, 303, 303}},
  };
  // The order must match the columns of codes, since index i picks both the operation and its
  // expected code. The lambdas capture by reference, so each one writes to the fixture's error
  // that the loop resets.
  const std::vector<std::function<void()>> operations = {
      [&] { contacts->inviteContact("bob", "r", error); },
      [&] { contacts->deleteContact("bob", error, false); },
      [&] { contacts->acceptInvitation("bob", error); },
      [&] { contacts->declineInvitation("bob", error); },
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < operations.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + " operation " + std::to_string(i));
      clearRequests();
      script({c.answer});
      // No case expects -1, so an operation that returns without setting the error fails the
      // comparison instead of passing on the previous code.
      error = XQError(-1);
      operations[i]();
      EXPECT_EQ(error.mErrorCode, c.codes[i]);
      // A 500 moves the request to the backup host, which must receive the same path and query;
      // the other statuses in the table are not checked for a switch.
      if (c.answer.status == 500) {
        ASSERT_EQ(calls(backup).size(), 1u);
        EXPECT_EQ(calls(backup)[0].uri, calls(primary)[0].uri);
      }
      // Both limits keep the server's text in the description, so a caller sees more than the
      // code.
      if (c.codes[i] == 1001 || c.codes[i] == 1002) {
        EXPECT_NE(error.mDescription.find("max count"), std::string::npos);
      }
    }
  }
  // Each deletion above passed false, which asks for the conversation to go too, yet none
  // succeeded: a failed deletion must leave the conversation alone.
  EXPECT_TRUE(removals.taken().empty());
}

TEST_F(ContactRequestsTest, AnswersAndRemovalUseTheirPathsAndRemoveTheConversationOnlyWhenAsked) {
  struct Case {
    std::function<void()> run;
    std::string method;
    std::string uri;
    std::string reply;
  };
  // The URIs leave out the resource query, which the loop appends. The name "a b" checks encoding
  // in the path, and the two deletions differ in their last argument: true keeps the conversation,
  // false removes it with its messages.
  const std::vector<Case> cases = {
      {[&] { contacts->acceptInvitation("a b", error); }, "POST", "/org/app/users/me/contacts/accept/users/a%20b",
       R"({"data": {}})"},
      {[&] { contacts->declineInvitation("bob", error); }, "POST", "/org/app/users/me/contacts/decline/users/bob",
       R"({"data": {}})"},
      {[&] { contacts->deleteContact("bob", error, true); }, "DELETE", "/org/app/users/me/contacts/users/bob",
       R"({"entities": []})"},
      {[&] { contacts->deleteContact("carl", error, false); }, "DELETE", "/org/app/users/me/contacts/users/carl",
       R"({"entities": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    clearRequests();
    // The 401 makes every operation run twice, so the checks below look at sent[1], the repeat,
    // which must carry the token T1.
    script({reply(401), reply(200, c.reply)});
    c.run();
    EXPECT_EQ(error.mErrorCode, 0);
    const auto sent = calls(primary);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, c.method);
    EXPECT_EQ(sent[1].uri, c.uri + kResource);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer T1");
  }
  // Only "carl" was deleted with false, so bob's deletion must leave no entry here.
  EXPECT_EQ(removals.taken(), std::vector<std::string>{"carl messages"});

  // Not logged in: 201 without a request.
  clearRequests();
  XQSessionManagerPeer::setLoginState(*session, 0);
  contacts->acceptInvitation("bob", error);
  EXPECT_EQ(error.mErrorCode, 201);
  contacts->saveBlackList({"x"}, error);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(calls(primary).empty());
}

// A name that holds '/' or '?' reaches the server as one path segment, whether it is the user's
// own or the other user's.
TEST_F(ContactRequestsTest, UserNamesStayOnePathSegmentEach) {
  // The user's own name goes into every path below, so it holds the two characters that would
  // otherwise split the path or start the query: "m/e?x" must appear as m%2Fe%3Fx.
  manager->loginInfo().loginUser() = "m/e?x";
  const std::string me = "/org/app/users/m%2Fe%3Fx";
  // Blocking and unblocking go through this path, while downloading the block list uses the one
  // under users.
  const std::string sdk = "/org/app/sdk/user/m%2Fe%3Fx";
  struct Case {
    std::function<void()> run;
    std::string uri;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {[&] { contacts->inviteContact("x/y?z", "", error); }, me + "/contacts/apply" + kResource,
       R"({"data": {"applyContacts": ["x/y?z"]}})"},
      {[&] { contacts->deleteContact("x/y?z", error, false); }, me + "/contacts/users/x%2Fy%3Fz" + kResource,
       R"({"entities": []})"},
      {[&] { contacts->acceptInvitation("x/y?z", error); }, me + "/contacts/accept/users/x%2Fy%3Fz" + kResource,
       R"({"data": {}})"},
      {[&] { contacts->declineInvitation("x/y?z", error); }, me + "/contacts/decline/users/x%2Fy%3Fz" + kResource,
       R"({"data": {}})"},
      {[&] { contacts->getBlackListFromServer(error); }, me + "/blocks/users", R"({"data": []})"},
      {[&] { contacts->saveBlackList({"x/y?z"}, error); }, sdk + "/blocks" + kResource, R"({"data": {}})"},
      {[&] { contacts->removeFromBlackList("x/y?z", error); }, sdk + "/blocks/x%2Fy%3Fz" + kResource,
       R"({"entities": []})"},
      // The stored roster version stays one query value.
      {[&] { contacts->getContactsFromServer(error); }, me + "/rosters/?version=a%26b%23c&needReturnRemark=true",
       R"({"data": {"version": "a&b#c"}})"},
      {[&] { contacts->fetchAllContactsFromServer(error); },
       me + "/contacts/users/?version=a%26b%23c&needReturnRemark=true",
       R"({"version": "a&b#c", "data": {}, "entities": []})"},
  };
  // Both roster downloads send this version, and their replies repeat it. An unchanged version
  // writes nothing, so the second download still finds "a&b#c" to send; unescaped, '&' would end
  // the value and '#' would cut off the rest of the URI.
  ASSERT_TRUE(database->saveRosterVersion("a&b#c"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    clearRequests();
    script({reply(200, c.reply)});
    c.run();
    EXPECT_EQ(error.mErrorCode, 0) << error.mDescription;
    const auto sent = calls(primary);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].uri, c.uri);
  }
}

// ---- block list ----------------------------------------------------------------------------------

TEST_F(ContactRequestsTest, BlockListReadsTheStoreOnceThenFollowsTheCache) {
  database->saveBlackList(XQVector<std::string>({"a", "b"}));
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b"}));
  // Empties the store behind the contact manager's back; the list read next can then come only
  // from the cache.
  database->clearBlackList();
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b"}));
  // With the cache dropped, the next read reaches the store, which is empty by now.
  contacts->onDestroy();
  EXPECT_TRUE(contacts->blacklist(error).empty());
}

TEST_F(ContactRequestsTest, BlockListDownloadReplacesStoreAndCacheOnlyOnSuccess) {
  database->saveBlackList(XQVector<std::string>({"old"}));
  // The number and the empty name are skipped and the repeated "a" is kept, so the call returns a,
  // b, a. The store holds each name once and ends up with a, b.
  script({reply(200, R"({"data": ["a", 3, "", "b", "a"]})")});
  EXPECT_EQ(contacts->getBlackListFromServer(error), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(calls(primary)[0].uri, "/org/app/users/me/blocks/users");
  EXPECT_EQ(database->getBlackList(), (std::vector<std::string>{"a", "b"}));
  // The cache is the download's result as it came, a name the server lists twice included.
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b", "a"}));

  // Where "data" is not an array or the body is not JSON, the call returns an empty list with 303,
  // and the cache keeps its three entries.
  for (const char* body : {R"({"data": {}})", "nope"}) {
    script({reply(200, body)});
    EXPECT_TRUE(contacts->getBlackListFromServer(error).empty());
    EXPECT_EQ(error.mErrorCode, 303);
    EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b", "a"}));
  }
  // A bare 404 gives 204 here, unlike block and unblock, which need the exception text for 204 and
  // answer 303 without it.
  script({reply(404)});
  contacts->getBlackListFromServer(error);
  EXPECT_EQ(error.mErrorCode, 204);

  // An empty array is a valid list and clears both store and cache. The returned list is empty
  // after a failure too, so only the error code tells the two apart.
  script({reply(200, R"({"data": []})")});
  EXPECT_TRUE(contacts->getBlackListFromServer(error).empty());
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(database->getBlackList().empty());
  EXPECT_TRUE(contacts->blacklist(error).empty());
}

// A downloaded block list the store refuses (a full disk) is a failure: the stored list, which the
// next login reads, and the cache stay as they were.
TEST_F(ContactRequestsTest, ABlockListTheStoreRefusesKeepsTheStoredList) {
  script({reply(200, R"({"data": ["a", "b"]})")});
  contacts->getBlackListFromServer(error);
  ASSERT_EQ(error.mErrorCode, 0);
  Connection* db = XQDatabasePeer::connection(*database);
  // The trigger refuses just 'c', the last of the three names, so the write fails after "a" and
  // "b" were accepted. Finding the old list intact afterwards shows that the replacement is undone
  // as a whole.
  ASSERT_EQ(db->StepSql("CREATE TRIGGER refused BEFORE INSERT ON blacklist WHEN NEW.username = 'c' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_DONE);
  script({reply(200, R"({"data": ["a", "b", "c"]})")});
  EXPECT_TRUE(contacts->getBlackListFromServer(error).empty());
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(error.mDescription.rfind("block list: the local store refused the write", 0), 0u) << error.mDescription;
  EXPECT_EQ(database->getBlackList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b"}));
  // The check before this one saw the cache; dropping it makes the next one read what a new login
  // would find.
  contacts->onDestroy();
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b"}));

  db->StepSql("DROP TRIGGER refused");
  script({reply(200, R"({"data": ["a", "b", "c"]})")});
  EXPECT_EQ(contacts->getBlackListFromServer(error), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(database->getBlackList(), (std::vector<std::string>{"a", "b", "c"}));
}

// A login goes on when the user's store cannot open; the downloaded block list is then only
// cached, and the download succeeds.
TEST_F(ContactRequestsTest, ABlockListWithoutAnOpenStoreIsCachedAndReturned) {
  // A closed store is treated differently from one that refuses a write: the result is 0 and the
  // names are cached, not DATABASE_ERROR.
  database->close();
  script({reply(200, R"({"data": ["a", "b"]})")});
  EXPECT_EQ(contacts->getBlackListFromServer(error), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b"}));
}

// A block or unblock the server made but the store refused (a full disk) is a failure: the cache
// and the stored list, which the next login reads, stay as they were.
TEST_F(ContactFullDiskTest, ABlockOrUnblockTheStoreRefusesLeavesTheListAsItWas) {
  ASSERT_TRUE(database->saveBlackList(XQVector<std::string>({"a"})));
  const std::vector<std::string> before{"a"};
  // Reading the list here also fills the cache, so the failed calls below have a cached list they
  // could wrongly change.
  EXPECT_EQ(contacts->blacklist(error), before);
  // From here until heal() the store's writes fail while the server still confirms, so both calls
  // must report DATABASE_ERROR.
  disk.failAfter(0);
  script({reply(200, R"({"data": {}})")});
  contacts->saveBlackList({"b", "c"}, error);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  script({reply(200, R"({"entities": []})")});
  contacts->removeFromBlackList("a", error);
  EXPECT_EQ(error.mErrorCode, XQError::DATABASE_ERROR);
  disk.heal();
  EXPECT_EQ(contacts->blacklist(error), before);
  contacts->onDestroy();
  EXPECT_EQ(contacts->blacklist(error), before);

  // With the disk working again the same kind of calls go through: blocking "b" turns a into a, b,
  // and unblocking "a" leaves b in cache and store alike.
  script({reply(200, R"({"data": {}})")});
  contacts->saveBlackList({"b"}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  script({reply(200, R"({"entities": []})")});
  contacts->removeFromBlackList("a", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"b"});
  EXPECT_EQ(database->getBlackList(), std::vector<std::string>{"b"});
}

TEST_F(ContactRequestsTest, BlockingAddsAndUnblockingRemovesOnlyAfterTheServerConfirms) {
  database->saveBlackList(XQVector<std::string>({"a"}));
  // Loads the cache first, so that the calls below have to update a list already in memory.
  contacts->blacklist(error);
  script({reply(200, R"({"data": {}})")});
  // The request carries the names as given, the empty one and the already blocked "a" included.
  // Locally the empty name is dropped and "a" is not repeated, so a plus {b, "", a} becomes a, b.
  contacts->saveBlackList({"b", "", "a"}, error);
  EXPECT_EQ(error.mErrorCode, 0);
  auto sent = calls(primary);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].uri, std::string("/org/app/sdk/user/me/blocks") + kResource);
  EXPECT_EQ(sent[0].body, R"({"usernames":["b","","a"]})");
  EXPECT_EQ(contacts->blacklist(error), (std::vector<std::string>{"a", "b"}));

  clearRequests();
  script({reply(200, R"({"entities": []})")});
  contacts->removeFromBlackList("a", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(calls(primary)[0].method, "DELETE");
  EXPECT_EQ(calls(primary)[0].uri, std::string("/org/app/sdk/user/me/blocks/a") + kResource);
  EXPECT_EQ(contacts->blacklist(error), std::vector<std::string>{"b"});

  clearRequests();
  script({reply(200, R"({"data": {}})")});
  // Blocking a single name sends the same body as a list of one.
  contacts->addToBlackList("c", false, error);
  EXPECT_EQ(calls(primary)[0].body, R"({"usernames":["c"]})");

  clearRequests();
  // An empty list and an empty name are refused with 101 before a request is made. A list that
  // merely contains an empty name is accepted, as above.
  contacts->saveBlackList({}, error);
  EXPECT_EQ(error.mErrorCode, 101);
  contacts->removeFromBlackList("", error);
  EXPECT_EQ(error.mErrorCode, 101);
  EXPECT_TRUE(calls(primary).empty());
}

TEST_F(ContactRequestsTest, BlockAndUnblockStatusesReadTheServersTexts) {
  struct Case {
    const char* name;
    TestHttpReply answer;
    int blockCode;
    int unblockCode;
  };
  // The upper-range text matters only when blocking, where it turns a 400 into 4; unblocking gives
  // 300 for either 400. A 200 without the expected key is 303 for both.
  const std::vector<Case> cases = {
      {"limit", reply(400, R"({"error_description": "has almost reached or been greater than the upper range"})"), 4,
       300},
      {"other 400", reply(400, R"({"error_description": "bad"})"), 303, 300},
      {"user not found", reply(404, R"({"exception": "UserNotFoundException"})"), 204, 204},
      {"other 404", reply(404), 303, 303},
      {"reply without its key", reply(200, R"({"nothing": 1})"), 303, 303},
      {"server error", reply(503), 300, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This single answer serves both the block and the unblock that follow.
    script({c.answer});
    contacts->saveBlackList({"x"}, error);
    EXPECT_EQ(error.mErrorCode, c.blockCode);
    contacts->removeFromBlackList("x", error);
    EXPECT_EQ(error.mErrorCode, c.unblockCode);
  }
  // "x" was sent for blocking in each case and never confirmed, so it must not have entered the
  // list.
  EXPECT_TRUE(contacts->blacklist(error).empty());
}

}  // namespace
}  // namespace tenvik::test
