// Room administration over the loopback REST server: the lists with their release of dead room
// objects, creation with its member filter, the checks that send nothing, the details
// fetch that joins the room, and the cached lists handed back after a refused gate.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/core/chatroom/ChatroomTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;

// One error object goes through all three list calls, but its code is read only after the first.
// The empty request list at the end covers all three, because the login check has to come before
// anything is sent.
TEST_F(ChatroomTest, ListsNeedALogin) {
  session->logout();
  XQError error;
  auto page = rooms->fetchChatroomsWithCursor("c", 10, error);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(page.result.empty());
  EXPECT_EQ(page.cursor, "");
  EXPECT_TRUE(rooms->fetchAllChatrooms(error).empty());
  EXPECT_EQ(rooms->fetchChatroomsWithPage(1, 10, error).count, 0);
  EXPECT_TRUE(restCalls().empty());
}

TEST_F(ChatroomTest, ListedRoomsAreTheLiveObjectsAndDeadEntriesGo) {
  // The pointer kept here holds room "a" alive until the list arrives. The next line drops its
  // pointer at once, so "released" stays behind as an entry without a living object, which the
  // list call must clear out.
  auto held = rooms->chatroomWithId("a");
  rooms->chatroomWithId("released");
  answerRest("GET /org/app/chatrooms",
             reply(200, R"({"data": [{"id": "a", "name": "A", "owner": "o"}, {"id": "b", "name": "B"}],
                            "count": 2, "cursor": "next"})"));
  XQError error;
  auto all = rooms->fetchAllChatrooms(error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_EQ(all.size(), 2u);
  // This compares pointers, not ids: the list must fill the object the caller already holds
  // instead of making a second one. That is why the subject "A" can be read through the old
  // pointer.
  EXPECT_EQ(all[0], held);
  EXPECT_EQ(held->chatroomSubject(), "A");
  EXPECT_EQ(all[1], rooms->chatroomWithId("b"));
  EXPECT_FALSE(XQChatroomManagerPeer::all(*rooms).contains("released"));
  // rfind with position 0 tests for a prefix, so whatever follows the version in the query is left
  // open.
  EXPECT_EQ(restCalls().back().uri.rfind("/org/app/chatrooms?version=v3", 0), 0u);

  // The same canned reply serves all three list calls, since they share one path and differ only
  // in their query: the cursor form sends limit and cursor, the numbered form pagenum and
  // pagesize.
  auto page = rooms->fetchChatroomsWithCursor("c1", 5, error);
  EXPECT_EQ(page.result.size(), 2u);
  EXPECT_EQ(page.cursor, "next");
  EXPECT_NE(restCalls().back().uri.find("&limit=5&cursor=c1"), std::string::npos);
  auto numbered = rooms->fetchChatroomsWithPage(2, 5, error);
  EXPECT_EQ(numbered.count, 2);
  EXPECT_NE(restCalls().back().uri.find("&pagenum=2&pagesize=5"), std::string::npos);
}

TEST_F(ChatroomTest, CreationSendsOtherMembersOnceAndReadsTheNewRoom) {
  answerRest("POST /org/app/chatrooms", reply(200, R"({"data": {"id": "new1"}})"));
  // The creation reply holds nothing but the id, so the manager reads the room's details
  // afterwards and needs this second answer to finish with code 0.
  answerSpecification("new1", "owner", "alice");
  XQError error;
  // The member list names alice, the logged-in user, and "a" twice. From {"alice", "a", "b", "a"}
  // only "a" and "b" may reach the request body.
  auto room = rooms->createChatroom("s", "d", "hi", XQMucSetting(3, 10, false, ""), {"alice", "a", "b", "a"}, error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->chatroomId(), "new1");
  EXPECT_EQ(rooms->joinedChatroomById("new1"), room);
  const auto calls = restCalls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call is the creation, because the details can be asked for only once the
  // new id is known.
  EXPECT_NE(calls.front().body.find(R"("members":["a","b"])"), std::string::npos) << calls.front().body;
}

TEST_F(ChatroomTest, CreatedRoomIsHandedOutWhenItsDetailsCannotBeRead) {
  // No details answer is set up for "new2", so the creation succeeds and the read after it fails.
  answerRest("POST /org/app/chatrooms", reply(200, R"({"data": {"id": "new2"}})"));
  XQError error;
  auto room = rooms->createChatroom("s", "d", "", XQMucSetting(3, 10, false, ""), {}, error);
  // An error code and a usable room come back together here. The room exists on the server by now,
  // so the caller gets its id, but the room does not count as joined.
  EXPECT_EQ(error.mErrorCode, XQError::CHATROOM_INVALID_ID);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->chatroomId(), "new2");
  EXPECT_EQ(rooms->joinedChatroomById("new2"), nullptr);
}

TEST_F(ChatroomTest, ChangesThatChangeNothingSendNothing) {
  auto room = joined("r1");
  // The subject is written straight into the record, so that the next call finds its new value
  // already in place without any earlier request.
  room->mucPrivate().mMucSubject = "same";
  XQError error;
  EXPECT_EQ(rooms->changeChatroomSubject("r1", "same", error), room);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(rooms->addChatroomAdmin("r1", "alice", error), room);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_TRUE(restCalls().empty());

  // A different subject does send its PUT, which shows that the silence above comes from comparing
  // the values and not from a call that never sends.
  answerRest("PUT /org/app/chatrooms/r1", reply(200, R"({"data": {"name": true}})"));
  rooms->changeChatroomSubject("r1", "other", error);
  ASSERT_EQ(restCalls().size(), 1u);
  EXPECT_EQ(restCalls()[0].method, "PUT");
}

TEST_F(ChatroomTest, DetailsOfAMemberRoomJoinsItOnce) {
  answerSpecification("r1", "member");
  XQError error;
  auto room = rooms->fetchChatroomSpecification("r1", error, false, nullptr);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(room->chatroomSubject(), "n");
  EXPECT_EQ(rooms->joinedChatroomById("r1"), room);
  EXPECT_EQ(rooms->fetchChatroomSpecification("r1", error, false, nullptr), room);
  // There is one entry after two fetches: the second one finds the room already joined, hands back
  // the same object and announces nothing.
  EXPECT_EQ(updates(), Strings{"r1"});
  EXPECT_EQ(storedRooms(), Strings{"r1"});
  EXPECT_EQ(rooms->fetchChatroomSpecification("", error, false, nullptr), nullptr);
  EXPECT_EQ(error.mErrorCode, 700);
}

TEST_F(ChatroomTest, DetailsAnsweredAfterTheLoginEndedJoinTheNextUserToNothing) {
  answerSpecification("r1", "member");
  TestHttpReply held = reply(200, R"({"data": [{"id": "r1", "name": "n", "permission": "member", "roles": []}]})");
  held.holdUntil = "details";
  // Replaces the plain details answer with one that the server holds back until the test releases
  // it.
  answerRest("GET /org/app/chatrooms/r1", held);
  XQError error(-1);
  // The fetch blocks on the held answer, so it needs its own thread. It writes to error by
  // reference, which is why the checks wait until after the join.
  std::thread caller([&] { rooms->fetchChatroomSpecification("r1", error, false, nullptr); });
  // Without this wait the logout could run before the request was sent, and the test would then
  // meet the login check instead of a late answer.
  ASSERT_TRUE(rest.waitForHeld("details", 1, std::chrono::seconds(10)));
  // The host's logout and bob's login with his own store.
  rooms->onDestroy();
  session->logout();
  database->close();
  ASSERT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
  ASSERT_TRUE(database->open("bob", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  rooms->onInit();
  // Taken after bob's login, so that only a change caused by the late answer can make the lists
  // differ.
  const auto before = updates();
  rest.release("details");
  caller.join();
  // 205 tells the caller that the login ended during the call, unlike the 201 given when nobody is
  // logged in at the start.
  EXPECT_EQ(error.mErrorCode, 205);
  EXPECT_FALSE(rooms->joinedChatroomById("r1"));
  EXPECT_TRUE(storedRooms().empty());
  EXPECT_EQ(updates(), before);
}

TEST_F(ChatroomTest, RefusedGateHandsBackTheCachedLists) {
  auto room = joined("r1");
  // The cached lists are filled directly in the record, so whatever the refused calls return can
  // only have come from there.
  room->mucPrivate().setMutes({{"m", 42}});
  room->mucPrivate().addWhitelistMembers({"w"});
  room->mucPrivate().addBans({"b"});
  session->logout();
  XQError error;
  const auto mutes = rooms->fetchChatroomMutes("r1", 1, 10, error);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_EQ(mutes, (std::vector<std::pair<std::string, long long>>{{"m", 42}}));
  EXPECT_EQ(rooms->fetchChatroomWhiteList("r1", error), Strings{"w"});
  EXPECT_EQ(rooms->fetchChatroomBans("r1", 1, 10, error), Strings{"b"});
  EXPECT_EQ(rooms->fetchChatroomMembers("r1", "", 10, error, nullptr).result, Strings{"alice"});
  // The user is still logged out, yet the code is 700 and not 201: an empty room id is refused
  // before the login is looked at.
  EXPECT_TRUE(rooms->fetchChatroomMutes("", 1, 10, error).empty());
  EXPECT_EQ(error.mErrorCode, 700);
  EXPECT_TRUE(restCalls().empty());
}

TEST_F(ChatroomTest, FailedAllowListCheckStoresFalse) {
  auto room = joined("r1");
  // Starts at true, so that the false read at the end proves the failed request overwrote the
  // stored value.
  room->mucPrivate().mIsInWhiteList = true;
  answerRest("GET /org/app/chatrooms/r1/white/users/alice", reply(500, "boom"));
  XQError error;
  EXPECT_FALSE(rooms->fetchIsMemberInWhiteList("r1", error));
  EXPECT_NE(error.mErrorCode, 0);
  EXPECT_FALSE(room->isInWhiteList());
}

TEST_F(ChatroomTest, OperationsOnARoomTheUserIsNotInAreRefusedAfterTheDetails) {
  // The empty permission says that the user has no place in the room. The manager learns this from
  // the details, so some requests do go out before the refusal.
  answerSpecification("r9", "");
  XQError error;
  auto room = rooms->muteAllChatroomMembers("r9", error);
  EXPECT_NE(room, nullptr);
  EXPECT_EQ(error.mErrorCode, 702);
  // Requests for the details are allowed here; only the mute itself, whose path holds "/ban", must
  // not be sent.
  for (const auto& call : restCalls()) EXPECT_EQ(call.uri.find("/ban"), std::string::npos) << call.uri;
}

TEST_F(ChatroomTest, DestroyDropsTheRoomAndItsConversation) {
  joined("r1");
  answerRest("DELETE /org/app/chatrooms/r1", reply(200, R"({"data": {"success": true, "id": "r1"}})"));
  XQError error;
  rooms->destroyChatroom("r1", error);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_EQ(remover.recorded(), Strings{"r1,1,0"});
}

}  // namespace
}  // namespace tenvik::test
