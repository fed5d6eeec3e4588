// Joining and leaving chat rooms over the loopback chat server: the join and leave sent, the
// server's refusals and their codes, the room information of a join answer, the owed leaves sent
// again after a reconnect, and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/chatroom/ChatroomTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;

// The MUC bodies alice uploaded, in order.
std::vector<pb::MUCBody> mucUploads(const ChatTestServer& server) {
  std::vector<pb::MUCBody> bodies;
  for (const auto& meta : server.uploads()) {
    // Bodies are picked by namespace and not by sender, so a body uploaded by bob would be
    // returned too; callAcrossALogin needs that to see that nothing was sent for him.
    if (meta.ns() != pb::Meta::MUC) continue;
    pb::MUCBody body;
    if (body.ParseFromString(meta.payload())) bodies.push_back(body);
  }
  return bodies;
}

// Upload scripts return this to refuse an operation. The client picks its error code from the
// reason text: "muc_not_found" and "x does not exist!" both end as 705, while a leave refused with
// "anything" ends as 303.
pb::Status failure(const std::string& reason) {
  pb::Status status;
  status.set_error_code(pb::Status::FAIL);
  status.set_reason(reason);
  return status;
}

TEST_F(ChatroomTest, JoinSendsTheJoinAndKeepsTheRoom) {
  XQError error;
  auto room = rooms->joinChatroom("r1", error, "hello", true);
  ASSERT_EQ(error.mErrorCode, 0) << error.mDescription;
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(rooms->joinedChatroomById("r1"), room);
  EXPECT_EQ(storedRooms(), Strings{"r1"});
  EXPECT_EQ(updates(), Strings{"r1"});
  // An accepted join is sent once, so exactly one body is expected; the second try seen in
  // RefusedJoinIsTriedTwiceAndUndone follows a refusal.
  const auto sent = mucUploads(chat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation(), pb::MUCBody::JOIN);
  EXPECT_EQ(sent[0].muc_id().name(), "r1");
  EXPECT_EQ(sent[0].from().name(), "alice");
  EXPECT_TRUE(sent[0].is_chatroom());
  EXPECT_EQ(sent[0].ext(), "hello");
  EXPECT_TRUE(sent[0].leave_other_rooms());
}

TEST_F(ChatroomTest, JoinAppliesTheRoomInformationOfTheAnswer) {
  chat.setAnswerScript([](const std::string&, const pb::Meta& meta, pb::CommSyncDL& reply) {
    pb::MUCBody answer;
    answer.mutable_muc_id()->set_name("r1");
    // "member_count" of the wrong type is skipped; the other members apply.
    answer.mutable_status()->set_chatroom_info(
        R"({"r1": {"create_timestamp": 1700000000123, "is_all_mute": true, "is_in_white_list": true,
                   "member_count": "7", "mute_duration": 1800000000000}})");
    // The answer carries the id of the uploaded meta, which ties it to the waiting join. Returning
    // true lets the reply go out; the script in callAcrossALogin returns false to leave a call
    // unanswered.
    pb::Meta carried;
    carried.set_id(meta.id());
    carried.set_ns(pb::Meta::MUC);
    carried.set_payload(answer.SerializeAsString());
    *reply.add_metas() = carried;
    return true;
  });
  // The room object is held before the join, so the join has to fill in and return this same
  // object. The count of 3 is a marker: "7" is a string, not a number, so 3 must still be there
  // afterwards, while a wrongly converted value would show as 7.
  auto room = rooms->chatroomWithId("r1");
  room->mucPrivate().mMembersCount = 3;
  XQError error;
  ASSERT_EQ(rooms->joinChatroom("r1", error, "", false), room);
  EXPECT_EQ(room->chatroomCreateTime(), 1700000000123);
  EXPECT_TRUE(room->chatroomAllMembersMuted());
  EXPECT_TRUE(room->isInWhiteList());
  EXPECT_EQ(room->chatroomMemberCount(), 3);
  EXPECT_EQ(room->muteUntilTimestamp(), 1800000000000);
}

TEST_F(ChatroomTest, RefusedJoinIsTriedTwiceAndUndone) {
  chat.setUploadScript([](const std::string&, const pb::Meta&) { return failure("muc_not_found"); });
  XQError error;
  EXPECT_EQ(rooms->joinChatroom("r1", error, "", false), nullptr);
  EXPECT_EQ(error.mErrorCode, 705);
  EXPECT_EQ(error.mDescription, "Chat room does not exist");
  EXPECT_EQ(mucUploads(chat).size(), 2u);
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_TRUE(storedRooms().empty());
  // Each attempt puts the room in the joined list and takes it out again on refusal, so two
  // attempts give "r1", "", "r1", "". The undo leaves the conversation alone, unlike a real leave,
  // so the remover has recorded nothing.
  EXPECT_EQ(updates(), (Strings{"r1", "", "r1", ""}));
  EXPECT_TRUE(remover.recorded().empty());
}

TEST_F(ChatroomTest, JoinSucceedsOnTheSecondAttempt) {
  // The script stays in the fixture's server after this body returns, so it shares ownership of
  // the counter instead of referring to a local. Upload 1 is refused and later ones get nullopt,
  // which accepts them.
  auto uploads = std::make_shared<std::atomic<int>>(0);
  chat.setUploadScript([uploads](const std::string&, const pb::Meta&) -> std::optional<pb::Status> {
    if (++*uploads == 1) return failure("something else");
    return std::nullopt;
  });
  XQError error;
  EXPECT_NE(rooms->joinChatroom("r1", error, "", false), nullptr);
  EXPECT_EQ(error.mErrorCode, 0);
  // The first attempt adds and undoes the room, the second adds it for good: "r1", "", "r1". The
  // error of the failed first attempt must not survive into the result, hence code 0 above.
  EXPECT_EQ(updates(), (Strings{"r1", "", "r1"}));
  EXPECT_EQ(storedRooms(), Strings{"r1"});
}

TEST_F(ChatroomTest, JoinCancelsAnOwedLeave) {
  // Plants an owed leave by hand. If the join left it in place, the next connect would send that
  // leave and drop the room just joined, as LeaveOwedWhileOfflineIsSentAfterTheNextConnect shows
  // for a real one.
  XQChatroomManagerPeer::pending(*rooms).insert_or_assign("r1", rooms->chatroomWithId("r1"));
  XQError error;
  ASSERT_NE(rooms->joinChatroom("r1", error, "", false), nullptr);
  EXPECT_FALSE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
}

TEST_F(ChatroomTest, JoinAndLeaveCheckTheLoginAndTheId) {
  XQError error;
  EXPECT_EQ(rooms->joinChatroom("", error, "", false), nullptr);
  EXPECT_EQ(error.mErrorCode, 700);
  rooms->leaveChatroom("", error);
  EXPECT_EQ(error.mErrorCode, 700);
  rooms->leaveChatroom("r1", error);
  EXPECT_EQ(error.mErrorCode, 702);
  // r1 is still not joined here, yet the leave below gives 201 and no longer 702, so the login is
  // checked before the membership.
  session->logout();
  EXPECT_EQ(rooms->joinChatroom("r1", error, "", false), nullptr);
  EXPECT_EQ(error.mErrorCode, 201);
  rooms->leaveChatroom("r1", error);
  EXPECT_EQ(error.mErrorCode, 201);
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(mucUploads(chat).empty());
}

TEST_F(ChatroomTest, LeaveSendsTheLeaveAndDropsTheRoomWithItsConversation) {
  XQError error;
  ASSERT_NE(rooms->joinChatroom("r1", error, "", false), nullptr);
  rooms->leaveChatroom("r1", error);
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_TRUE(storedRooms().empty());
  EXPECT_EQ(remover.recorded(), Strings{"r1,1,0"});
  // The first body is the join made above, so the leave is the second.
  const auto sent = mucUploads(chat);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].operation(), pb::MUCBody::LEAVE);
  EXPECT_FALSE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
}

TEST_F(ChatroomTest, LeaveOfARoomTheServerNoLongerKnowsStillLeavesIt) {
  XQError error;
  ASSERT_NE(rooms->joinChatroom("r1", error, "", false), nullptr);
  chat.setUploadScript([](const std::string&, const pb::Meta&) { return failure("x does not exist!"); });
  rooms->leaveChatroom("r1", error);
  // The caller still gets the error although the room is gone locally. The upload count of 2 is
  // one join plus one leave: this refusal is final and is not tried again.
  EXPECT_EQ(error.mErrorCode, 705);
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_EQ(mucUploads(chat).size(), 2u);
}

TEST_F(ChatroomTest, RefusedLeaveIsTriedTwiceAndStaysOwed) {
  XQError error;
  ASSERT_NE(rooms->joinChatroom("r1", error, "", false), nullptr);
  chat.setUploadScript([](const std::string&, const pb::Meta&) { return failure("anything"); });
  rooms->leaveChatroom("r1", error);
  EXPECT_EQ(error.mErrorCode, 303);
  // One join plus two tries of the leave. After the second refusal the room stays joined and the
  // leave is kept as pending, so local state does not claim a leave the server has not accepted.
  EXPECT_EQ(mucUploads(chat).size(), 3u);
  EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_TRUE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
}

TEST_F(ChatroomTest, OwnerMayNotLeaveWhenTheOptionSaysSo) {
  manager->getChatConfigs()->canChatroomOwnerLeave = false;
  auto room = joined("r1", XQMucPrivate::ROLE_OWNER);
  // The owner is written in capitals while the account is "alice"; the leave must be refused all
  // the same, and before anything is uploaded.
  room->mucPrivate().setOwner("ALICE");
  XQError error;
  rooms->leaveChatroom("r1", error);
  EXPECT_EQ(error.mErrorCode, 706);
  EXPECT_EQ(error.mDescription, "Do not allow chat room owner to leave");
  EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_TRUE(mucUploads(chat).empty());
}

TEST_F(ChatroomTest, UnansweredJoinTimesOut) {
  XQChatroomManager::Timeouts limits;
  // The server answers after 1500 ms, well past the 200 ms limit, so the join has to give up by
  // itself with 301.
  limits.protocolAnswer = std::chrono::milliseconds(200);
  rooms->setTimeouts(limits);
  chat.setReplyDelay(std::chrono::milliseconds(1500));
  XQError error;
  EXPECT_EQ(rooms->joinChatroom("slow", error, "", false), nullptr);
  EXPECT_EQ(error.mErrorCode, 301);
  chat.setReplyDelay(std::chrono::milliseconds(0));
}

TEST_F(ChatroomTest, LeaveOwedWhileOfflineIsSentAfterTheNextConnect) {
  XQError error;
  ASSERT_NE(rooms->joinChatroom("r1", error, "", false), nullptr);
  ASSERT_TRUE(waitForUpdates(1));
  // Connections are refused before the current one is dropped; in the other order the client could
  // reconnect at once and the leave would not be made offline.
  chat.setRefuseConnections(true);
  chat.dropConnections("alice");
  // The leave must start only after the client has noticed the disconnect, otherwise it could take
  // the path of a live connection.
  ASSERT_TRUE(recorder.waitFor([](const ConnectionRecorder::Events& e) { return !e.disconnects.empty(); }));
  rooms->leaveChatroom("r1", error);
  EXPECT_EQ(error.mErrorCode, 2);
  EXPECT_TRUE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
  EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);

  chat.setRefuseConnections(false);
  XQError reconnect;
  ASSERT_TRUE(session->checkConnect(reconnect, nullptr));
  // Update 1 was the join; update 2 is the emptied list once the owed leave has gone through.
  ASSERT_TRUE(waitForUpdates(2));
  EXPECT_EQ(updates().back(), "");
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  // The owed entry goes right after the room is dropped, on the manager's own thread.
  EXPECT_TRUE(eventually([&] { return !XQChatroomManagerPeer::pending(*rooms).contains("r1"); }));
  EXPECT_EQ(mucUploads(chat).back().operation(), pb::MUCBody::LEAVE);
}

// A join or leave of alice's waits for its answer across her logout and bob's login, bob having
// joined the same room by then: it ends with 205, sends nothing for bob and leaves bob's room as
// it was (his cache, his store row, his conversation, his membership on the server).
class RoomCallAcrossALoginTest : public ChatroomTest {
 protected:
  // Runs a join or leave on its own thread, holds back its answer, switches the account from alice
  // to bob under it, and then checks that the late end of the call touches nothing of bob's. The
  // error and result are read only after the thread has been joined.
  void callAcrossALogin(bool join) {
    XQChatroomManager::Timeouts limits;
    limits.protocolAnswer = std::chrono::milliseconds(4000);  // time for the logout and bob's login
    limits.attributeRequest = 5;
    rooms->setTimeouts(limits);
    // A leave of a room that is not joined ends at once with 702, so alice has to be in r1 for the
    // leave to wait at all.
    if (!join) joined("r1");
    // alice's room operations are never answered; bob's are.
    std::atomic<int> aliceUploads{0};
    chat.setAnswerScript([&](const std::string& user, const pb::Meta& meta, pb::CommSyncDL&) {
      if (meta.ns() != pb::Meta::MUC || user != "alice") return true;
      ++aliceUploads;
      return false;
    });
    XQError error;
    std::shared_ptr<XQChatroom> result;
    std::thread caller([&] {
      if (join) {
        result = rooms->joinChatroom("r1", error, "", false);
      } else {
        rooms->leaveChatroom("r1", error);
      }
    });
    // A failed ASSERT returns early, and destroying a std::thread that is still joinable ends the
    // process. This guard is declared after the error and result the thread writes, so it joins
    // before they are destroyed.
    struct Joiner {
      std::thread& thread;
      ~Joiner() {
        if (thread.joinable()) thread.join();
      }
    } joiner{caller};
    // The logout must come after the operation has reached the server; earlier, the call could
    // fail its login check with 201 instead of ending with 205.
    ASSERT_TRUE(eventually([&] { return aliceUploads.load() > 0; }));
    rooms->onDestroy();
    session->logout();
    database->close();
    ASSERT_EQ(session->login("bob", "secret-b", XQSessionManager::LOGIN_PASSWORD, false)->mErrorCode, 0);
    ASSERT_TRUE(database->open("bob", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
    rooms->onInit();
    // Bob's room has the same id as the one in alice's call, so any cleanup done by id alone would
    // hit his cache entry, row or conversation.
    auto bobsRoom = joined("r1");
    caller.join();

    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(result, nullptr);
    for (const auto& body : mucUploads(chat)) EXPECT_EQ(body.from().name(), "alice") << body.operation();
    EXPECT_EQ(rooms->joinedChatroomById("r1"), bobsRoom);
    EXPECT_EQ(storedRooms(), Strings{"r1"});
    EXPECT_FALSE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
    EXPECT_TRUE(remover.recorded().empty());
  }
};

TEST_F(RoomCallAcrossALoginTest, AJoinWaitingAcrossALogoutEndsWith205) { callAcrossALogin(true); }

TEST_F(RoomCallAcrossALoginTest, ALeaveWaitingAcrossALogoutEndsWith205) { callAcrossALogin(false); }

}  // namespace
}  // namespace tenvik::test

namespace tenvik::test {
namespace {

TEST_F(ChatroomTest, LeaveAllQuitsEveryStoredRoomButTheOwnersWhenTheyMayNotLeave) {
  manager->getChatConfigs()->canChatroomOwnerLeave = false;
  joined("r1");
  auto owned = joined("r2", XQMucPrivate::ROLE_OWNER);
  owned->mucPrivate().setOwner("alice");
  // The row written by joined() predates the owner name set above, so it is replaced to get the
  // owner into the store.
  database->removeChatroom("r2");
  database->insertChatroom(owned);
  // With the last reference dropped and the caches emptied by onDestroy, the rooms to leave can
  // come only from the stored rows.
  owned.reset();
  rooms->onDestroy();
  answerRest("DELETE /org/app/chatrooms/r1/quit", reply(200, R"({"data": {"result": true}})"));
  // The two joins have already sent updates, so the wait below counts from here: one more update,
  // the list with just r2 left.
  const size_t before = updates().size();
  rooms->leaveAllJoinedChatrooms();
  ASSERT_TRUE(waitForUpdates(before + 1));
  EXPECT_EQ(updates().back(), "r2");
  EXPECT_EQ(storedRooms(), std::vector<std::string>{"r2"});
  EXPECT_EQ(remover.recorded(), std::vector<std::string>{"r1,1,0"});
  const auto calls = restCalls();
  // A single REST call, for r1, shows that no quit was requested for the owned r2.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DELETE");
  EXPECT_EQ(calls[0].uri.rfind("/org/app/chatrooms/r1/quit?version=v3", 0), 0u);
}

}  // namespace
}  // namespace tenvik::test
