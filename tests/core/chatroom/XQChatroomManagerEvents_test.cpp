// Room events delivered by the loopback chat server: the current user's own joins, leaves and
// removals, other users' events turned into room changes and listener calls on the callback
// thread, the mute details of a mute event and the stale-change filter of details events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "protocol/MUCBody.h"
#include "tests/core/chatroom/ChatroomTestSupport.h"

namespace tenvik::test {
namespace {

using Strings = std::vector<std::string>;
using Op = protocol::MUCBody;

class ChatroomEventTest : public ChatroomTest {
 protected:
  // Delivers |body|, then a marker event of a room of its own, and returns the listener lines
  // that came before the marker's: the events reach the listeners in delivery order.
  Strings linesOf(const pb::MUCBody& body) {
    const std::string marker = "marker" + std::to_string(++markers);
    const std::string markerLine = "allmuted " + marker + " 1";
    const size_t before = listener.lines().size();
    answerSpecification(marker, "");
    deliver(body);
    deliver(event(Op::BAN_GROUP, marker, "bob"));
    for (size_t count = before + 1; listener.waitFor(count); ++count) {
      Strings lines = listener.lines();
      auto end = std::find(lines.begin() + static_cast<long>(before), lines.end(), markerLine);
      if (end != lines.end()) return Strings(lines.begin() + static_cast<long>(before), end);
    }
    ADD_FAILURE() << "the marker event did not arrive";
    return {};
  }

  int markers = 0;
};

struct EventCase {
  const char* name;
  int operation;
  const char* from;
  Strings tos;
  const char* reason;
  const char* ext;
  Strings lines;
};

class ChatroomEventDecodingTest : public ChatroomEventTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ChatroomEventDecodingTest, TellsTheListenersWhatTheEventSays) {
  const EventCase& c = GetParam();
  joined("r1");
  auto body = event(c.operation, "r1", c.from, c.tos);
  body.set_reason(c.reason);
  body.set_ext(c.ext);
  body.set_muc_member_count(4);
  EXPECT_EQ(linesOf(body), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ChatroomEventDecodingTest,
    ::testing::Values(
        EventCase{"Presence", Op::PRESENCE, "bob", {}, "", "x", {"joined r1 bob x"}},
        EventCase{"Absence", Op::ABSENCE, "bob", {}, "", "", {"left r1 bob"}},
        EventCase{"AssignOwner", Op::ASSIGN_OWNER, "o", {"bob", "carl"}, "", "", {"owner r1 bob o"}},
        EventCase{"AssignOwnerWithoutReceiver", Op::ASSIGN_OWNER, "o", {}, "", "", {}},
        EventCase{"AddAdmin", Op::ADD_ADMIN, "o", {"bob"}, "", "", {"admin+ r1 bob"}},
        EventCase{"RemoveAdmin", Op::REMOVE_ADMIN, "o", {"bob"}, "", "", {"admin- r1 bob"}},
        EventCase{"MuteMap", Op::ADD_MUTE, "o", {"ignored"}, "",
                  R"({"user_mute_time": {"bob": 5, "carl": "6", "bob": 7, "dan": 8}})",
                  {"mutes r1 bob,dan 4638873600000", "mutemap r1 bob=5,dan=8"}},
        EventCase{"MuteWithoutDetails", Op::ADD_MUTE, "o", {"bob", "carl"}, "", "",
                  {"mutes r1 bob,carl 4638873600000"}},
        EventCase{"MuteWithNumberDetails", Op::ADD_MUTE, "o", {"bob"}, "", R"({"user_mute_time": 3})",
                  {"mutes r1 bob 4638873600000"}},
        EventCase{"Unmute", Op::REMOVE_MUTE, "o", {"bob", "carl"}, "", "", {"unmutes r1 bob,carl"}},
        EventCase{"Announcement", Op::UPDATE_ANNOUNCEMENT, "o", {}, "news", "", {"announcement r1 news"}},
        EventCase{"DeletedAnnouncement", Op::DELETE_ANNOUNCEMENT, "o", {}, "old", "", {"announcement r1 "}},
        EventCase{"Allow", Op::ADD_USER_WHITE_LIST, "o", {"bob"}, "", "", {"allow r1 bob"}},
        EventCase{"Disallow", Op::REMOVE_USER_WHITE_LIST, "o", {"bob"}, "", "", {"disallow r1 bob"}},
        EventCase{"AllUnmuted", Op::REMOVE_BAN_GROUP, "o", {}, "", "", {"allmuted r1 0"}},
        EventCase{"Destroyed", Op::DESTROY, "o", {}, "", "", {"leave r1 1"}},
        EventCase{"KickedOffline", Op::KICK, "alice", {}, "chatroom kick offline user", "", {"leave r1 2"}},
        EventCase{"KickedOtherReason", Op::KICK, "o", {}, "Chatroom kick offline user", "", {"leave r1 0"}},
        EventCase{"OwnEventIgnored", Op::PRESENCE, "alice", {}, "", "", {}},
        EventCase{"OwnDestroyIgnored", Op::DESTROY, "alice", {}, "", "", {}},
        EventCase{"OthersJoinIgnored", Op::JOIN, "bob", {}, "", "", {}},
        EventCase{"GroupOperationIgnored", Op::APPLY, "bob", {}, "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatroomEventTest, EventsChangeTheRoomBeforeTheListenersHearOfThem) {
  auto room = joined("r1");
  room->mucPrivate().setOwner("o");
  room->mucPrivate().setMembers({"alice", "bob"});
  room->mucPrivate().mMembersCount = 2;
  auto muteMe = event(Op::ADD_MUTE, "r1", "o");
  muteMe.set_ext(R"({"user_mute_time": {"alice": 99}})");
  linesOf(muteMe);
  EXPECT_EQ(room->muteUntilTimestamp(), 99);
  linesOf(event(Op::ADD_MUTE, "r1", "o", {"alice"}));
  EXPECT_EQ(room->muteUntilTimestamp(), 99);
  linesOf(event(Op::REMOVE_MUTE, "r1", "o", {"alice"}));
  EXPECT_EQ(room->muteUntilTimestamp(), 0);

  linesOf(event(Op::ADD_ADMIN, "r1", "o", {"bob"}));
  EXPECT_EQ(room->mucPrivate().mAdmins.copy().count("bob"), 1u);
  EXPECT_EQ(room->chatroomAdmins(), Strings{"bob"});
  linesOf(event(Op::ADD_ADMIN, "r1", "o", {"carl"}));
  EXPECT_EQ(room->chatroomAdmins(), Strings{"bob"});
  linesOf(event(Op::ADD_ADMIN, "r1", "o", {"alice"}));
  EXPECT_EQ(room->chatroomMemberType(), 1);
  linesOf(event(Op::REMOVE_ADMIN, "r1", "o", {"alice"}));
  EXPECT_EQ(room->chatroomMemberType(), 0);

  auto join = event(Op::PRESENCE, "r1", "dave");
  join.set_muc_member_count(3);
  linesOf(join);
  EXPECT_EQ(room->chatroomMembers(), (Strings{"alice", "dave"}));
  EXPECT_EQ(room->chatroomMemberCount(), 3);
  auto ownerJoin = event(Op::PRESENCE, "r1", "o");
  ownerJoin.set_muc_member_count(-1);
  linesOf(ownerJoin);
  EXPECT_EQ(room->chatroomMembers(), (Strings{"alice", "dave"}));
  EXPECT_EQ(room->chatroomMemberCount(), 3);

  linesOf(event(Op::ASSIGN_OWNER, "r1", "o", {"alice"}));
  EXPECT_EQ(room->owner(), "alice");
  EXPECT_EQ(room->chatroomMemberType(), 2);
  EXPECT_EQ(room->chatroomMembers(), (Strings{"dave", "o"}));
  linesOf(event(Op::ASSIGN_OWNER, "r1", "alice", {"dave"}));
  EXPECT_EQ(room->chatroomMemberType(), 2);  // the current user's own event is ignored

  linesOf(event(Op::ADD_USER_WHITE_LIST, "r1", "o", {"alice"}));
  EXPECT_TRUE(room->isInWhiteList());
  linesOf(event(Op::BAN_GROUP, "r1", "o"));
  EXPECT_TRUE(room->chatroomAllMembersMuted());
}

TEST_F(ChatroomEventTest, StaleDetailsChangesAreSkippedKeyByKey) {
  auto room = joined("r1");
  room->mucPrivate().setSetting(std::make_shared<XQMucSetting>(3, 100, false, ""));
  const auto change = [&](const std::string& text) {
    auto body = event(Op::UPDATE, "r1", "o");
    body.mutable_event_info()->set_ext(text);
    return linesOf(body);
  };
  EXPECT_EQ(change(R"({"last_modified": "300", "name": "a"})"), Strings{"spec r1"});
  EXPECT_EQ(room->chatroomSubject(), "a");
  change(R"({"last_modified": "200", "name": "b", "description": "d1"})");
  EXPECT_EQ(room->chatroomSubject(), "a");
  EXPECT_EQ(room->chatroomDescription(), "d1");
  change(R"({"last_modified": "350", "name": "c"})");
  EXPECT_EQ(room->chatroomSubject(), "c");
  // Older than the newest applied (350) though newer than the first (300): a late change that
  // must not undo the newer one.
  change(R"({"last_modified": "320", "name": "later"})");
  EXPECT_EQ(room->chatroomSubject(), "c");
  change(R"({"name": "zero"})");
  EXPECT_EQ(room->chatroomSubject(), "c");
  change(R"({"max_users": 3000000000})");
  EXPECT_EQ(room->chatroomMemberMaxCount(), 100);
  change(R"({"max_users": 50, "last_modified": "1"})");
  EXPECT_EQ(room->chatroomMemberMaxCount(), 50);
  EXPECT_EQ(change("not json"), Strings{"spec r1"});
  EXPECT_EQ(change("[1]"), Strings{"spec r1"});
  XQMap<std::string, std::weak_ptr<XQChatroom>> made;
  auto stored = database->loadAllChatroomsFromDB(made);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->chatroomSubject(), "c");
  EXPECT_EQ(stored[0]->chatroomDescription(), "d1");
}

// A details read on the caller's thread installs new settings while a details change is being
// applied on the callback thread: the change's limit goes into the settings installed, not into
// the ones replaced. The change is held before its name is set (the record's lock), then before
// its limit's time stamp is checked (the time stamps' lock); the read is made, and then the change
// goes on.
TEST_F(ChatroomEventTest, ALimitChangedWhileADetailsReadInstallsSettingsIsKept) {
  auto room = joined("r1");
  XQMucPrivate& record = room->mucPrivate();
  record.setSetting(std::make_shared<XQMucSetting>(3, 100, false, ""));
  answerRest("GET /org/app/chatrooms/r1",
             reply(200, R"({"data": [{"id": "r1", "name": "n", "maxusers": 500, "permission": "member",
                                      "roles": []}]})"));
  answerRest("GET /org/app/chatrooms/r1/roles", reply(200, R"({"data": []})"));
  auto& stamps = XQChatroomManagerPeer::changeStamps(*rooms);
  const auto stamped = [&](const std::string& key) {
    const auto all = stamps.copy();
    const auto forRoom = all.find("r1");
    return forRoom != all.end() && forRoom->second.copy().count(key) > 0;
  };
  std::unique_lock<std::recursive_mutex> recordHeld(record.mMutex);
  auto body = event(Op::UPDATE, "r1", "o");
  body.mutable_event_info()->set_ext(R"({"last_modified": "5", "name": "N", "max_users": 77})");
  deliver(body);
  ASSERT_TRUE(eventually([&] { return stamped("name"); }));
  std::unique_lock<XQMap<std::string, XQMap<std::string, unsigned long long>>> stampsHeld(stamps);
  recordHeld.unlock();
  ASSERT_TRUE(eventually([&] { return room->chatroomSubject() == "N"; }));
  XQError error;
  rooms->fetchChatroomSpecification("r1", error, false, nullptr);
  EXPECT_EQ(error.mErrorCode, XQError::EM_NO_ERROR);
  EXPECT_EQ(room->chatroomMemberMaxCount(), 500);
  stampsHeld.unlock();
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_EQ(listener.lines(), Strings{"spec r1"});
  EXPECT_EQ(room->chatroomMemberMaxCount(), 77);
}

TEST_F(ChatroomEventTest, EventsOfRoomsNotJoinedAskForTheDetailsFirst) {
  answerSpecification("r2", "");
  auto held = rooms->chatroomWithId("r2");
  EXPECT_EQ(linesOf(event(Op::ABSENCE, "r2", "bob")), Strings{"left r2 bob"});
  EXPECT_EQ(held->chatroomSubject(), "n");
  // A failed details request still tells the listeners.
  EXPECT_EQ(linesOf(event(Op::ABSENCE, "r3", "bob")), Strings{"left r3 bob"});
}

TEST_F(ChatroomEventTest, AttributeEventsPassTheirTextOn) {
  auto set = event(Op::SET_METADATA, "r1", "bob");
  set.mutable_event_info()->set_ext(R"({"k":"v"})");
  EXPECT_EQ(linesOf(set), Strings{R"(attrs+ r1 {"k":"v"} bob)"});
  EXPECT_EQ(linesOf(event(Op::DELETE_METADATA, "r1", "bob")), Strings{"attrs- r1  bob"});
  EXPECT_EQ(linesOf(event(Op::DELETE_METADATA, "", "bob")), Strings{});
}

TEST_F(ChatroomEventTest, OwnJoinsAndLeavesChangeTheJoinedRoomsWithoutListeners) {
  XQChatroomManagerPeer::pending(*rooms).insert_or_assign("r1", rooms->chatroomWithId("r1"));
  EXPECT_EQ(linesOf(event(Op::JOIN, "r1", "alice")), Strings{});
  EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_FALSE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
  EXPECT_EQ(storedRooms(), Strings{"r1"});
  linesOf(event(Op::LEAVE, "r1", "alice"));
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_EQ(remover.recorded(), Strings{"r1,1,0"});
  EXPECT_EQ(updates(), (Strings{"r1", ""}));
}

TEST_F(ChatroomEventTest, RemovalOfTheUserEndsTheRoomAndItsOwedLeave) {
  joined("r1");
  XQChatroomManagerPeer::pending(*rooms).insert_or_assign("r1", rooms->chatroomWithId("r1"));
  EXPECT_EQ(linesOf(event(Op::KICK, "r1", "o", {"alice"})), Strings{"leave r1 0"});
  EXPECT_EQ(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_FALSE(XQChatroomManagerPeer::pending(*rooms).contains("r1"));
  EXPECT_EQ(remover.recorded(), Strings{"r1,1,0"});
}

// Takes another listener out of the manager when a mute-all event reaches it.
class RemovingListener : public XQChatroomManagerListener {
 public:
  void onAllMemberMuteChangedFromChatroom(std::shared_ptr<XQChatroom>, bool) override {
    ++calls;
    if (other != nullptr) rooms->removeListener(other);
  }
  XQChatroomManager* rooms = nullptr;
  XQChatroomManagerListener* other = nullptr;
  std::atomic<int> calls{0};
};

TEST_F(ChatroomEventTest, AListenerRemovedByAnotherDuringAnEventIsNotCalled) {
  // The listeners are walked by address, so the first of the two removes the second before
  // its turn; its owner may have deleted it by then.
  RemovingListener pair[2];
  pair[0].rooms = rooms.get();
  pair[0].other = &pair[1];
  rooms->addListener(&pair[0]);
  rooms->addListener(&pair[1]);
  joined("r1");
  EXPECT_EQ(linesOf(event(Op::REMOVE_BAN_GROUP, "r1", "o")), Strings{"allmuted r1 0"});
  rooms->removeListener(&pair[0]);
  EXPECT_GE(pair[0].calls.load(), 1);
  EXPECT_EQ(pair[1].calls.load(), 0);
}

TEST_F(ChatroomEventTest, AListenerThatRemovesItselfDuringAnEventLetsTheNextOnesBeCalled) {
  RemovingListener trio[3];
  for (auto& one : trio) {
    one.rooms = rooms.get();
    one.other = &one;
    rooms->addListener(&one);
  }
  joined("r1");
  EXPECT_EQ(linesOf(event(Op::REMOVE_BAN_GROUP, "r1", "o")), Strings{"allmuted r1 0"});
  EXPECT_EQ(linesOf(event(Op::REMOVE_BAN_GROUP, "r1", "o")), Strings{"allmuted r1 0"});
  for (auto& one : trio) EXPECT_EQ(one.calls.load(), 1) << "called once, then gone";
}

TEST_F(ChatroomEventTest, AListenerRegisteredTwiceIsCalledOnce) {
  rooms->addListener(&listener);
  rooms->addListener(nullptr);  // refused: the walk would call through it
  joined("r1");
  EXPECT_EQ(linesOf(event(Op::REMOVE_BAN_GROUP, "r1", "o")), Strings{"allmuted r1 0"});
}

TEST_F(ChatroomEventTest, AnEventQueuedWhenTheManagerGoesIsDropped) {
  joined("r1");
  // The callback thread is held busy, so the event's task still waits in its queue when the
  // manager is deleted. It is let go on every way out, the fixture's end included.
  struct Hold {
    std::promise<void> promise;
    bool done = false;
    void letGo() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Hold() { letGo(); }
  } hold;
  auto callbacks = session->callbackThread();
  callbacks->executeTask([held = hold.promise.get_future().share()] { held.wait(); });
  deliver(event(Op::BAN_GROUP, "r1", "o"));
  ASSERT_TRUE(eventually([&] { return callbacks->taskCount() >= 2; }));
  dropRooms();
  hold.letGo();
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> drained = ran->get_future();
  callbacks->executeTask([ran] { ran->set_value(); });
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(listener.lines(), Strings{});
}

// A kick still queued on the callback thread when the user logs out leaves the next login's room,
// its conversation and its listeners alone.
TEST_F(ChatroomEventTest, QueuedKickOfAnEndedLoginIsDropped) {
  joined("r1");
  {
    HeldWorker held(session->callbackThread());
    deliver(event(Op::KICK, "r1", "o", {"alice"}));
    // alice's own join of "marker", through the same queue as the kick: it is taken where events
    // are received, so once the room is joined the kick's task waits behind the held one.
    pb::Meta meta;
    meta.set_ns(pb::Meta::MUC);
    meta.mutable_from()->set_name("o");
    meta.mutable_to()->set_name("alice");
    meta.set_payload(event(Op::JOIN, "marker", "alice").SerializeAsString());
    chat.deliver("alice", meta);
    ASSERT_TRUE(eventually([&] { return rooms->joinedChatroomById("marker") != nullptr; }));
    XQSessionManagerPeer::nextLogin(*session);
  }
  EXPECT_TRUE(listener.lines().empty());
  EXPECT_NE(rooms->joinedChatroomById("r1"), nullptr);
  EXPECT_TRUE(remover.recorded().empty());
}

// An event of a room the user had not joined waits for the room's details; answered only after
// the user logged out and the next one logged in, it must not act on the next user's room of that
// id: bob, in r2 too, keeps it, its row and its conversation, and his listeners hear nothing.
TEST_F(ChatroomEventTest, AnEventWhoseDetailsReadOutlivesTheLoginIsDropped) {
  TestHttpReply held = reply(200, R"({"data": [{"id": "r2", "name": "n", "permission": "member", "roles": []}]})");
  held.holdUntil = "details";
  answerRest("GET /org/app/chatrooms/r2", held);
  deliver(event(Op::DESTROY, "r2", "o"));
  ASSERT_TRUE(rest.waitForHeld("details", 1, std::chrono::seconds(10)));
  // The host's logout and bob's login with his own store.
  rooms->onDestroy();
  XQSessionManagerPeer::nextLogin(*session);
  manager->loginInfo().loginUser() = "bob";
  database->close();
  ASSERT_TRUE(database->open("bob", "6F1D2C3B-4A59-4E6F-8071-92A3B4C5D6E7", false));
  joined("r2");
  const auto before = updates();
  rest.release("details");
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> drained = ran->get_future();
  session->callbackThread()->executeTask([ran] { ran->set_value(); });
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(listener.lines().empty());
  EXPECT_TRUE(remover.recorded().empty());
  EXPECT_NE(rooms->joinedChatroomById("r2"), nullptr);
  EXPECT_EQ(storedRooms(), Strings{"r2"});
  EXPECT_EQ(updates(), before);
}

}  // namespace
}  // namespace tenvik::test
