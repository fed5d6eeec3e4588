// The chat-room manager's caches: one live room object per id, the joined rooms kept in step
// with the store and told to the list-update function, logout, the stale-change filter of the
// details events and the membership gate of the administrative operations.
#include <gtest/gtest.h>

#include "tests/core/chatroom/ChatroomTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;

TEST_F(ChatroomTest, OneLiveObjectPerRoomIdUntilTheLastHolderLetsGo) {
  auto first = rooms->chatroomWithId("r1");
  first->mucPrivate().mMucSubject = "kept";
  EXPECT_EQ(rooms->chatroomWithId("r1"), first);
  EXPECT_EQ(rooms->createChatroomWithId("r1"), first);
  // The manager does not keep a room alive by itself: once the last holder lets go, the same id
  // gives a new object, and the subject "kept" is lost.
  first.reset();
  auto fresh = rooms->chatroomWithId("r1");
  EXPECT_EQ(fresh->chatroomSubject(), "");
  EXPECT_EQ(fresh->chatroomId(), "r1");

  auto gone = rooms->chatroomWithId("r2");
  gone.reset();
  // Removes the entries whose object is gone. The entry for r1 has to stay because fresh still
  // holds its room.
  rooms->clearReleasedChatrooms();
  EXPECT_FALSE(XQChatroomManagerPeer::all(*rooms).contains("r2"));
  EXPECT_TRUE(XQChatroomManagerPeer::all(*rooms).contains("r1"));
}

TEST_F(ChatroomTest, JoinedRoomsChangeWithTheStoreAndTellTheListOnce) {
  auto room = joined("r1");
  EXPECT_EQ(room->chatroomMembers(), Strings{"alice"});
  // Inserting a room that is already joined sends no update, which is why the list below has two
  // entries for three inserts. The ids are listed in sorted order, r0 before r1, although r1 was
  // joined first.
  rooms->insertMyChatroom(room);
  joined("r0");
  EXPECT_EQ(updates(), (Strings{"r1", "r0,r1"}));
  EXPECT_EQ(storedRooms(), (Strings{"r0", "r1"}));
  EXPECT_EQ(rooms->joinedChatroomById("r1"), room);

  // An unknown id causes no update. The flag decides on the conversation: false for r1 leaves it,
  // true for r0 passes it to the remover, so just r0 is recorded.
  rooms->removeMyChatroom("unknown", true);
  rooms->removeMyChatroom("r1", false);
  rooms->removeMyChatroom("r0", true);
  EXPECT_EQ(updates(), (Strings{"r1", "r0,r1", "r0", ""}));
  EXPECT_TRUE(room->chatroomMembers().empty());
  EXPECT_TRUE(storedRooms().empty());
  EXPECT_EQ(remover.recorded(), Strings{"r0,1,0"});
}

TEST_F(ChatroomTest, LogoutEmptiesTheCachesButKeepsTheRows) {
  joined("r1");
  XQChatroomManagerPeer::pending(*rooms).insert_or_assign("r1", rooms->chatroomWithId("r1"));
  rooms->onDestroy();
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_EQ(XQChatroomManagerPeer::pending(*rooms).size(), 0u);
  EXPECT_EQ(XQChatroomManagerPeer::all(*rooms).size(), 0u);
  EXPECT_EQ(storedRooms(), Strings{"r1"});
  // The one update is from the join above; emptying the caches at logout is not reported as a
  // change of the list.
  EXPECT_EQ(updates().size(), 1u);
}

TEST_F(ChatroomTest, DetailsChangesOlderThanTheNewestAppliedAreRefused) {
  // Every answer compares with the newest time stamp let through: 100, then 150.
  const std::vector<std::pair<unsigned long long, bool>> steps = {
      {100, true}, {90, false}, {100, true}, {150, true}, {120, false}, {0, false}, {150, true}};
  for (const auto& [stamp, expected] : steps) {
    EXPECT_EQ(rooms->checkAndSaveSpecificationChangedTimestamp("r1", "name", stamp), expected) << stamp;
  }
  // The newest stamp is kept per room and per kind of change, so 1 passes here although "name" of
  // r1 already stands at 150.
  EXPECT_TRUE(rooms->checkAndSaveSpecificationChangedTimestamp("r1", "description", 1));
  EXPECT_TRUE(rooms->checkAndSaveSpecificationChangedTimestamp("r2", "name", 1));
}

TEST_F(ChatroomTest, NegativeMemberCountsAreRefused) {
  auto room = rooms->chatroomWithId("r1");
  room->mucPrivate().mMembersCount = 5;
  rooms->changeChatroomMemberCount(room, -1);
  EXPECT_EQ(room->chatroomMemberCount(), 5);
  // Zero is a valid count; the limit lies just below it. The null room in the last call has to be
  // tolerated without a crash.
  rooms->changeChatroomMemberCount(room, 0);
  EXPECT_EQ(room->chatroomMemberCount(), 0);
  rooms->changeChatroomMemberCount(nullptr, 3);
}

TEST_F(ChatroomTest, GateChecksMembershipOfRoomsNotJoined) {
  XQError error;
  EXPECT_EQ(rooms->getValidJoinedChatroomById("", error, nullptr), nullptr);
  EXPECT_EQ(error.mErrorCode, 700);

  answerSpecification("out", "");
  auto room = rooms->getValidJoinedChatroomById("out", error, nullptr);
  // A room object comes back even though the gate refuses, so callers must go by the error code
  // and not by the pointer.
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(error.mErrorCode, 702);
  EXPECT_EQ(rooms->joinedChatroomById("out"), nullptr);

  answerSpecification("in", "member");
  room = rooms->getValidJoinedChatroomById("in", error, nullptr);
  // The error object still holds 702 from the previous call, so 0 here also shows that success
  // resets it. The room found to be joined on the server is added to the joined cache.
  EXPECT_EQ(error.mErrorCode, 0);
  EXPECT_EQ(rooms->joinedChatroomById("in"), room);

  // After the logout the gate gives 201 both for a room in the joined cache and for one not seen
  // before, and still returns an object for each.
  session->logout();
  room = rooms->getValidJoinedChatroomById("in", error, nullptr);
  EXPECT_NE(room, nullptr);
  EXPECT_EQ(error.mErrorCode, 201);
  room = rooms->getValidJoinedChatroomById("elsewhere", error, nullptr);
  EXPECT_NE(room, nullptr);
  EXPECT_EQ(error.mErrorCode, 201);
}

}  // namespace
}  // namespace tenvik::test
