// The public room over its core record: the readings and their empty values, the member list
// shared as one snapshot until the members change, the options, and the bridge listener's
// conversion of core room events into delegate calls.
#include "quarochat/QuaroChatroom.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/chatroom/QuaroChatroomCore.h"
#include "api/chatroom/QuaroChatroomManager.h"
#include "src/message/XQChatroom.h"
#include "src/message/XQMucPrivate.h"
#include "src/message/XQMucSetting.h"

namespace quarochat::test {
namespace {

using Names = std::vector<std::string>;

// The record is filled before the room is wrapped around it, yet writes made later in the test
// show through too: the readings go to the shared record, not to a copy.
TEST(QuaroChatroomTest, RoomReadsItsCoreRecordAndMuteTable) {
  auto core = std::make_shared<tenvik::XQChatroom>("r1");
  tenvik::XQMucPrivate& record = core->mucPrivate();
  record.mMucSubject = "";
  record.mMemberType = tenvik::XQMucPrivate::ROLE_OWNER;
  record.mMembersCount = 12;
  record.mCreateTime = 77;
  record.mIsInWhiteList = true;
  record.mMuteUntilTimestamp = 999;
  // The two mute readings treat the empty name differently. muteList gives both names in key
  // order, the empty one first, while muteMembers leaves it out and keeps only u1 with 900.
  record.setMutes({{"u1", 900}, {"", 5}});
  record.setOnlineAdmins({"boss"});
  // The second argument is the limit that maxOccupantsCount reads back as 300; the current count
  // of 12 comes from the record itself.
  record.setSetting(std::make_shared<tenvik::XQMucSetting>(0, 300, true, ""));
  auto room = quaro::chatroomWithCoreImpl(core);
  EXPECT_EQ(room->chatroomId(), "r1");
  EXPECT_EQ(room->subject(), "");
  EXPECT_EQ(room->permissionType(), QuaroChatPermissionType::Owner);
  EXPECT_EQ(room->occupantsCount(), 12);
  EXPECT_EQ(room->maxOccupantsCount(), 300);
  EXPECT_EQ(room->createTimestamp(), 77);
  EXPECT_TRUE(room->isInWhitelist());
  EXPECT_EQ(room->muteExpireTimestamp(), 999);
  EXPECT_EQ(room->adminList(), (Names{"boss"}));
  EXPECT_EQ(room->muteList(), (Names{"", "u1"}));
  EXPECT_EQ(room->muteMembers(), (std::map<std::string, int64_t>{{"u1", 900}}));
  // No members loaded and no owner on record read as none, while an empty subject is "".
  EXPECT_EQ(room->memberList(), std::nullopt);
  EXPECT_EQ(room->owner(), std::nullopt);
  record.mMucOwner = "carl";
  EXPECT_EQ(room->owner(), "carl");
  // Neither byte can occur in UTF-8. A single text that does not decode reads as none, whereas a
  // member list keeps a place for such a name.
  record.mMucDescription = std::string("\xff\xfe", 2);
  EXPECT_EQ(room->description(), std::nullopt);
  // The role is stored as a plain integer, so a number without a matching permission must come
  // back as None instead of being passed on as one.
  for (const int stored : {3, 200, -1}) {
    record.mMemberType = stored;
    EXPECT_EQ(room->permissionType(), QuaroChatPermissionType::None) << stored;
  }

  // A room can be made over no record at all. The factory still returns an object, and each
  // reading has to supply its own empty value instead of reaching through the null record.
  const auto empty = quaro::chatroomWithCoreImpl(nullptr);
  ASSERT_NE(empty, nullptr);
  // Compared with none, not with an empty string: over a real record an empty subject is a value
  // of its own, so callers can tell the two apart.
  for (const auto& text : {empty->chatroomId(), empty->subject(), empty->description(), empty->owner(),
                           empty->announcement()}) {
    EXPECT_EQ(text, std::nullopt);
  }
  EXPECT_EQ(empty->permissionType(), QuaroChatPermissionType::None);
  EXPECT_EQ(empty->muteExpireTimestamp(), -1);
  EXPECT_EQ(empty->occupantsCount(), 0);
  EXPECT_EQ(empty->memberCount(), 0u);
  EXPECT_EQ(empty->memberList(), std::nullopt);
  EXPECT_TRUE(empty->adminList().empty());
  EXPECT_TRUE(empty->muteMembers().empty());
  EXPECT_FALSE(empty->isMuteAllMembers());

  QuaroChatroomOptions options;
  EXPECT_EQ(options.maxUsersCount(), 0);
  // Each pair is the value set and the value read. The setter raises anything below 1, so 0 and -5
  // both read as 1 and 7 passes through, although the untouched default is 0.
  for (const auto& [set, read] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {-5, 1}, {7, 7}}) {
    options.setMaxUsersCount(set);
    EXPECT_EQ(options.maxUsersCount(), read) << set;
  }
}

TEST(QuaroChatroomTest, MemberReadsListTheRecordAtTheTimeOfTheRead) {
  auto core = std::make_shared<tenvik::XQChatroom>("r1");
  // The undecodable name sorts last because 0xff is above every ASCII letter. It becomes an empty
  // string only after the sort; converted first, it would lead the list.
  core->mucPrivate().setMembers({"carl", "alice", std::string("\xff\xfe", 2)});
  auto room = quaro::chatroomWithCoreImpl(core);

  // Two reads, one list: nothing copied the second time.
  EXPECT_EQ(core->chatroomMembersSnapshot().get(), core->chatroomMembersSnapshot().get());
  ASSERT_TRUE(room->memberList().has_value());
  const Names before = *room->memberList();
  EXPECT_EQ(room->memberCount(), 3u);
  // In byte order; a name that is not UTF-8 reads as "".
  EXPECT_EQ(before, (Names{"alice", "carl", ""}));

  // Held, so a new list cannot take the old one's address.
  const auto first = core->chatroomMembersSnapshot();
  // Adding a member must retire the shared list, or the next read would still give three names.
  // The new list is sorted again: bob lands between alice and carl, not at the end.
  core->mucPrivate().addMember("bob");
  EXPECT_NE(core->chatroomMembersSnapshot().get(), first.get());
  // A list taken before the change keeps what it saw.
  EXPECT_EQ(before.size(), 3u);
  EXPECT_EQ(room->memberList(), (Names{"alice", "bob", "carl", ""}));
  core->mucPrivate().removeMember("carl");
  EXPECT_EQ(room->memberList(), (Names{"alice", "bob", ""}));
}

// The room object stays the same while the record under it is swapped, so a pointer to the room
// stays usable and only its readings change.
TEST(QuaroChatroomTest, ReplacedCoreRecordIsTheRoomEveryReadReaches) {
  auto first = std::make_shared<tenvik::XQChatroom>("r1");
  auto room = quaro::chatroomWithCoreImpl(first);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*room), first);

  auto second = std::make_shared<tenvik::XQChatroom>("r2");
  second->mucPrivate().mMucSubject = "other";
  second->mucPrivate().mMembersCount = 4;
  second->mucPrivate().setMembers({"ann"});
  // Watches the old record without keeping it alive. Once the test's own pointer is reset below, a
  // reference left in the room would stop this one from expiring.
  const std::weak_ptr<tenvik::XQChatroom> old = first;
  QuaroChatCoreAccess::setImpl(*room, second);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*room), second);
  EXPECT_EQ(quaro::coreRoomOf(*room), second);
  EXPECT_EQ(room->chatroomId(), "r2");
  EXPECT_EQ(room->subject(), "other");
  EXPECT_EQ(room->occupantsCount(), 4);
  EXPECT_EQ(*room->memberList(), Names{"ann"});
  // Replacing releases the room's reference to the old record.
  first.reset();
  EXPECT_TRUE(old.expired());

  // A room that has answered from real records must fall back to the same empty readings as one
  // made without a record.
  QuaroChatCoreAccess::setImpl(*room, nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*room), nullptr);
  EXPECT_EQ(room->chatroomId(), std::nullopt);
  EXPECT_EQ(room->muteExpireTimestamp(), -1);
  EXPECT_EQ(room->memberList(), std::nullopt);
}

// Every delegate call as a line.
class RoomEventRecorder : public QuaroChatroomManagerDelegate {
 public:
  // The reason is written as its integer. In the rows below a destroyed room gives 1, and a leave
  // reason cast from 7 gives 0.
  void didDismissFromChatroom(const std::shared_ptr<QuaroChatroom>& room, QuaroChatroomBeKickedReason reason) override {
    lines.push_back("dismissed " + room->chatroomId().value_or("") + " " + std::to_string(static_cast<int>(reason)));
  }
  void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& user) override {
    lines.push_back("joined " + room->chatroomId().value_or("") + " " + user);
  }
  // One join calls both overloads. The ext= suffix tells them apart, so the expected lines also
  // fix which comes first.
  void userDidJoinChatroom(const std::shared_ptr<QuaroChatroom>& room, const std::string& user,
                           const std::string& ext) override {
    lines.push_back("joined " + room->chatroomId().value_or("") + " " + user + " ext=" + ext);
  }
  void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room, const Names& members,
                                                  int64_t expire) override {
    lines.push_back("muted " + room->chatroomId().value_or("") + " [" + joined(members) + "] " + std::to_string(expire));
  }
  void chatroomMuteListDidUpdateAddedMutedMembers(const std::shared_ptr<QuaroChatroom>& room,
                                                  const std::map<std::string, int64_t>& mutes) override {
    std::string text;
    // Map order keeps the text stable. For an empty name with 4 and ann with 5, the first pass
    // gives "=4" and the second adds ",ann=5".
    for (const auto& [user, expire] : mutes) text += (text.empty() ? "" : ",") + user + "=" + std::to_string(expire);
    lines.push_back("mutemap " + room->chatroomId().value_or("") + " {" + text + "}");
  }
  void chatroomAdminListDidUpdateAddedAdmin(const std::shared_ptr<QuaroChatroom>& room,
                                            const std::string& admin) override {
    lines.push_back("admin+ " + room->chatroomId().value_or("") + " " + admin);
  }
  // None is written as (none), so a row can tell it from an announcement that is present but
  // empty.
  void chatroomAnnouncementDidUpdate(const std::shared_ptr<QuaroChatroom>& room,
                                     const std::optional<std::string>& text) override {
    lines.push_back("announcement " + room->chatroomId().value_or("") + " " + text.value_or("(none)"));
  }
  void chatroomAttributesDidUpdated(const std::string& roomId, const std::map<std::string, std::string>& attributes,
                                    const std::string& from) override {
    std::string text;
    for (const auto& [key, value] : attributes) text += (text.empty() ? "" : ",") + key + "=" + value;
    lines.push_back("attrs+ " + roomId + " {" + text + "} " + from);
  }
  void chatroomAttributesDidRemoved(const std::string& roomId, const Names& keys, const std::string& from) override {
    lines.push_back("attrs- " + roomId + " [" + joined(keys) + "] " + from);
  }

  // A comma goes in only once the text is non-empty, so leading empty names leave no trace: two
  // empty names join to nothing, and the mute row expects [] for them.
  static std::string joined(const Names& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
  }
  // Filled without a lock, which relies on the inline queue running each task on the thread that
  // raised the event.
  Names lines;
};

struct RoomEventCase {
  const char* name;
  std::function<void(xqsdk::QuaroChatroomManagerListener&, std::shared_ptr<tenvik::XQChatroom>)> event;
  // Compared in full and in order, so an empty list states that none of the recorded calls may
  // arrive.
  Names lines;
};

class QuaroChatroomListenerTest : public ::testing::TestWithParam<RoomEventCase> {};

TEST_P(QuaroChatroomListenerTest, TurnsCoreEventsIntoDelegateCalls) {
  xqsdk::QuaroChatroomManagerListener listener;
  auto recorder = std::make_shared<RoomEventRecorder>();
  // Delivered on the caller's thread, in order.
  listener.addDelegate(recorder, std::make_shared<quaro::QuaroChatDispatchQueue>(
                                     "inline", [](std::function<void()> task) { task(); }));
  // With the inline queue the delegate calls are finished when the event returns, so the lines can
  // be compared without waiting.
  GetParam().event(listener, std::make_shared<tenvik::XQChatroom>("r1"));
  EXPECT_EQ(recorder->lines, GetParam().lines);
}

// Hosts and the library delete listeners and delegates through their interfaces.
static_assert(std::has_virtual_destructor_v<QuaroChatroomManagerDelegate>);
// Deleting a derived object through a base without a virtual destructor is undefined behaviour;
// checked here, it stops the build instead of a run.
static_assert(std::has_virtual_destructor_v<tenvik::XQChatroomManagerListener>);
static_assert(std::has_virtual_destructor_v<IQuaroChatroomManager>);

TEST(QuaroChatroomListenerLifeTest, DelegatesAddedAtOnceFromTwoThreadsAllLand) {
  // In a single round the two adds may simply run one after the other. Twenty rounds, each with a
  // new listener, give them more chances to overlap.
  for (int round = 0; round < 20; ++round) {
    xqsdk::QuaroChatroomManagerListener listener;
    auto first = std::make_shared<RoomEventRecorder>();
    auto second = std::make_shared<RoomEventRecorder>();
    auto queue = std::make_shared<quaro::QuaroChatDispatchQueue>("inline", [](std::function<void()> task) { task(); });
    std::thread a([&] { listener.addDelegate(first, queue); });
    std::thread b([&] { listener.addDelegate(second, queue); });
    // Both threads must end before the count is read and before the listener they hold by
    // reference goes out of scope.
    a.join();
    b.join();
    EXPECT_EQ(listener.delegates().count(), 2u);
  }
}

using RoomBridge = xqsdk::QuaroChatroomManagerListener;
using BridgedRoom = std::shared_ptr<tenvik::XQChatroom>;

INSTANTIATE_TEST_SUITE_P(
    Events, QuaroChatroomListenerTest,
    ::testing::Values(
        RoomEventCase{"JoinSendsBothFormsPlainFirst",
                     [](RoomBridge& l, BridgedRoom r) { l.onMemberJoinedChatroom(r, "bob", "hi"); },
                     {"joined r1 bob", "joined r1 bob ext=hi"}},
        RoomEventCase{"UnknownLeaveReasonIsARemoval",
                     [](RoomBridge& l, BridgedRoom r) { l.onLeaveChatroom(r, static_cast<tenvik::XQMuc::XQMucLeaveReason>(7)); },
                     {"dismissed r1 0"}},
        RoomEventCase{"DestroyedRoom", [](RoomBridge& l, BridgedRoom r) { l.onLeaveChatroom(r, tenvik::XQMuc::DESTROYED); },
                     {"dismissed r1 1"}},
        RoomEventCase{"MissingRoomSendsNothing", [](RoomBridge& l, BridgedRoom) { l.onMemberJoinedChatroom(nullptr, "bob", ""); },
                     {}},
        RoomEventCase{"MuteOfOnlyEmptyNamesStillTells",
                     [](RoomBridge& l, BridgedRoom r) { l.onAddMutesFromChatroom(r, Names{"", ""}, 5); }, {"muted r1 [] 5"}},
        RoomEventCase{"EmptyMuteListSendsNothing", [](RoomBridge& l, BridgedRoom r) { l.onAddMutesFromChatroom(r, Names{}, 5); },
                     {}},
        // Names that are not UTF-8 are left out, not read as "" where they would share one entry.
        RoomEventCase{"MuteMapLeavesOutNamesThatAreNotUtf8",
                     [](RoomBridge& l, BridgedRoom r) {
                       // Four entries go in and two come out: a stray 0xff and the overlong form
                       // c0 af drop the last two, while the empty name is valid UTF-8 and stays.
                       l.onAddMutesFromChatroom(
                           r, std::map<std::string, long long>{{"", 4}, {"ann", 5}, {"x\xff", 6}, {"y\xc0\xaf", 7}});
                     },
                     {"mutemap r1 {=4,ann=5}"}},
        RoomEventCase{"EmptyAdminSendsNothing", [](RoomBridge& l, BridgedRoom r) { l.onAddAdminFromChatroom(r, ""); }, {}},
        RoomEventCase{"EmptyAnnouncementIsNone", [](RoomBridge& l, BridgedRoom r) { l.onUpdateAnnouncementFromChatroom(r, ""); },
                     {"announcement r1 (none)"}},
        RoomEventCase{"AttributeChangeTakesSetKeysWithValues",
                     [](RoomBridge& l, BridgedRoom) {
                       // Three keys are reported as set but only a is told: b has an empty value
                       // and c has no entry under properties.
                       l.onChatroomAttributesChanged(
                           "r1", R"({"result": {"successKeys": ["a", "b", "c"]}, "properties": {"a": "1", "b": ""}})",
                           "bob");
                     },
                     {"attrs+ r1 {a=1} bob"}},
        RoomEventCase{"AttributeChangeThatIsNotJsonTellsAnEmptyMap",
                     [](RoomBridge& l, BridgedRoom) { l.onChatroomAttributesChanged("r1", "not json", "bob"); },
                     {"attrs+ r1 {} bob"}},
        // Event texts that are not UTF-8, or whose escapes decode to text that is not, do not parse.
        RoomEventCase{"AttributeChangeWithTextThatIsNotUtf8TellsAnEmptyMap",
                     [](RoomBridge& l, BridgedRoom) {
                       // Not a raw string, so that the JSON text holds a real 0xff byte.
                       l.onChatroomAttributesChanged(
                           "r1", "{\"result\": {\"successKeys\": [\"a\"]}, \"properties\": {\"a\": \"x\xff\"}}", "bob");
                       // In a raw string the escape reaches the JSON parser as written. It names a
                       // lone low surrogate, which has no UTF-8 form, and the whole text is
                       // rejected: even the good pair a=1 is not told.
                       l.onChatroomAttributesChanged(
                           "r1", R"({"result": {"successKeys": ["a"]}, "properties": {"a": "1", "k\udc00": "2"}})",
                           "bob");
                     },
                     {"attrs+ r1 {} bob", "attrs+ r1 {} bob"}},
        RoomEventCase{"AttributeRemovalWithTextThatIsNotUtf8SendsNothing",
                     [](RoomBridge& l, BridgedRoom) {
                       l.onChatroomAttributesRemoved("r1", "{\"result\": {\"successKeys\": [\"k\xfe\"]}}", "bob");
                       // The lone high surrogate in the second key drops the whole event, so the
                       // removal of a is not told either.
                       l.onChatroomAttributesRemoved("r1", R"({"result": {"successKeys": ["a", "\ud800"]}})", "bob");
                     },
                     {}},
        // The room id and the operator come from the server's event like every other text.
        RoomEventCase{"AttributeEventsReadARoomIdAndOperatorThatAreNotUtf8AsEmpty",
                     [](RoomBridge& l, BridgedRoom) {
                       // The payload is good here, so the event still goes out with a=1. Only the
                       // broken id and the operator, cut off inside a two-byte character, become
                       // empty.
                       l.onChatroomAttributesChanged(
                           "r\xff", R"({"result": {"successKeys": ["a"]}, "properties": {"a": "1"}})", "b\xc3");
                       // The bytes ed b0 80 spell a surrogate and c0 af is an overlong slash. Both
                       // have plausible lead and continuation bytes, so a check of the byte
                       // pattern alone would let them pass.
                       l.onChatroomAttributesRemoved("r\xed\xb0\x80", R"({"result": {"successKeys": ["a"]}})",
                                                     "b\xc0\xaf");
                     },
                     {"attrs+  {a=1} ", "attrs-  [a] "}},
        RoomEventCase{"AttributeRemovalNamesTheKeys",
                     [](RoomBridge& l, BridgedRoom) {
                       l.onChatroomAttributesRemoved("r1", R"({"result": {"successKeys": ["a", "b"]}})", "bob");
                     },
                     {"attrs- r1 [a,b] bob"}},
        RoomEventCase{"AttributeRemovalWithoutKeysSendsNothing",
                     [](RoomBridge& l, BridgedRoom) {
                       // An empty key list and a missing one lead to the same silence, unlike an
                       // attribute change, where an unreadable event still tells an empty map.
                       l.onChatroomAttributesRemoved("r1", R"({"result": {"successKeys": []}})", "bob");
                       l.onChatroomAttributesRemoved("r1", R"({"result": {}})", "bob");
                     },
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarochat::test
