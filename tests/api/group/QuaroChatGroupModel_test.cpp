// The public group model over core records: every read is live, the role and style tables,
// empty groups, the options' member limit, shared files without setters that change nothing,
// the counts and member pages that avoid a copy; and the bridge that turns core group events
// into delegate calls.
#include "quarochat/QuaroChat.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/client/QuaroChatCoreAccess.h"
#include "api/group/QuaroChatGroupCore.h"
#include "api/group/QuaroChatGroupManager.h"
#include "api/platform/QuaroChatDispatchQueue.h"
#include "src/message/XQMucPrivate.h"

namespace quarochat::test {
namespace {

// Builds the core record that most tests here start from. The tests keep the returned shared
// pointer beside the wrapping group, so they can change the record afterwards and check what the
// group then reads. Changing a value here also means changing the expectations in
// GroupReadsItsCoreRecordLive.
std::shared_ptr<tenvik::XQGroup> filledCoreGroup() {
  auto group = std::make_shared<tenvik::XQGroup>("g1");
  tenvik::XQMucPrivate& record = group->mucPrivate();
  record.mMucSubject = "Friends";
  record.mMucDescription = "about";
  record.mMucAnnouncement = "news";
  record.setOwner("owner");
  record.mMembersCount = 5;
  record.mMemberType = tenvik::XQMucPrivate::ROLE_ADMIN;
  record.mAllMembersMuted = true;
  record.mMessageBlocked = true;
  record.setAdmins({"adm"});
  // The order m2, m1, m3 differs from the sorted order the reads are expected to give, so a read
  // that kept the insertion order would fail.
  record.setMembers({"m2", "m1", "m3"});
  record.setBans({"bad"});
  record.addWhiteListMember("ok");
  // Each entry pairs a name with a number. muteList() is expected to give the names alone, sorted,
  // so "loud" comes before "quiet" although it is inserted second.
  record.setMutes({{"quiet", 900}, {"loud", 5}});
  // The last two arguments are the creation time and then the size. Both are plain numbers, so
  // swapping them would still compile.
  record.setSharedFiles({std::make_shared<tenvik::XQMucSharedFile>("f1", "a.txt", "owner", 100, 10)});
  // The arguments are style, member limit, invite confirmation and extension text. Style 2 reads
  // back as PublicJoinNeedApproval, and the limit of 0 exercises the lower bound of maxUsers().
  record.setSetting(std::make_shared<tenvik::XQMucSetting>(2, 0, false, "ext"));
  return group;
}

TEST(QuaroChatGroupModelTest, GroupReadsItsCoreRecordLive) {
  auto core = filledCoreGroup();
  auto group = quaro::groupWithCoreImpl(core);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->groupId(), "g1");
  EXPECT_EQ(group->subject(), "Friends");
  EXPECT_EQ(group->description(), "about");
  EXPECT_EQ(group->announcement(), "news");
  EXPECT_EQ(group->occupantsCount(), 5);
  EXPECT_EQ(group->permissionType(), QuaroChatPermissionType::Admin);
  EXPECT_TRUE(group->isMuteAllMembers());
  EXPECT_TRUE(group->isBlocked());
  // The expected order is the owner, then the admins, then the sorted members, which makes 1 + 1 +
  // 3 = 5 names. The order between these parts matters, since a plain sort of all five would put
  // "adm" first.
  EXPECT_EQ(group->users(), (std::vector<std::string>{"owner", "adm", "m1", "m2", "m3"}));
  EXPECT_EQ(group->blacklist(), std::vector<std::string>{"bad"});
  EXPECT_EQ(group->whiteList(), std::vector<std::string>{"ok"});
  EXPECT_EQ(group->muteList(), (std::vector<std::string>{"loud", "quiet"}));
  // This asserts instead of expecting because the next line indexes element 0, which would be out
  // of range on an empty list.
  ASSERT_EQ(group->sharedFileList().size(), 1u);
  EXPECT_EQ(group->sharedFileList()[0]->fileName(), "a.txt");
  const auto settings = group->settings();
  // The optional is dereferenced below, so the test has to stop here if it holds nothing.
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->style(), QuaroChatGroupStyle::PublicJoinNeedApproval);
  EXPECT_EQ(settings->maxUsers(), 3);  // a core limit below 4 reads as 3
  EXPECT_FALSE(settings->IsInviteNeedConfirm());
  EXPECT_EQ(settings->ext(), "ext");

  // Counts and pages read the record without copying the lists.
  EXPECT_EQ(group->memberCount(), 3u);
  EXPECT_EQ(group->adminCount(), 1u);
  EXPECT_EQ(group->muteCount(), 2u);
  EXPECT_EQ(group->blacklistCount(), 1u);
  EXPECT_EQ(group->whiteListCount(), 1u);
  EXPECT_EQ(group->sharedFileCount(), 1u);
  EXPECT_TRUE(group->containsMember("m2"));
  // An admin is not counted among the plain members, which is also why memberCount() is 3 while
  // users() has five names.
  EXPECT_FALSE(group->containsMember("adm"));
  // Pages index the sorted members m1, m2, m3. Starting at 1 skips m1, and the second argument
  // reaches past the end, so the page is cut to the two names left.
  EXPECT_EQ(group->memberList(1, 5), (std::vector<std::string>{"m2", "m3"}));
  // A start equal to the member count is just past the last entry and gives an empty page, not an
  // error.
  EXPECT_TRUE(group->memberList(3, 5).empty());
  EXPECT_TRUE(group->memberList(0, 0).empty());

  // Live: a later change of the record shows through the same object.
  core->mucPrivate().setOwner("");
  // The new name is added last but sorts before m1, so it shows both that the page is live and
  // that the order is kept after an insertion.
  core->mucPrivate().addMember("m0");
  // With the owner emptied, users() must leave the owner out instead of starting with an empty
  // name, so the admin moves to the front.
  EXPECT_EQ(group->users().front(), "adm");
  EXPECT_EQ(group->memberList(0, 1), std::vector<std::string>{"m0"});
  EXPECT_EQ(group->memberCount(), 4u);
}

TEST(QuaroChatGroupModelTest, ReplacedCoreRecordIsTheGroupEveryReadReaches) {
  auto first = filledCoreGroup();
  auto group = quaro::groupWithCoreImpl(first);
  // A second object over the same core record. It shows later that setImpl() changes one object
  // and not the record that others share.
  auto twin = quaro::groupWithCoreImpl(first);
  // Compares pointers, so the group must hold the very record it was given and not a copy of it.
  EXPECT_EQ(QuaroChatCoreAccess::impl(*group), first);

  auto second = std::make_shared<tenvik::XQGroup>("g2");
  second->mucPrivate().mMucSubject = "Other";
  second->mucPrivate().setMembers({"x"});
  // A weak pointer watches the old record without keeping it alive, so its expiry at the end
  // depends only on the real owners.
  const std::weak_ptr<tenvik::XQGroup> old = first;
  QuaroChatCoreAccess::setImpl(*group, second);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*group), second);
  EXPECT_EQ(group->groupId(), "g2");
  // groupName() reads the same stored field as subject(), namely mMucSubject.
  EXPECT_EQ(group->groupName(), "Other");
  EXPECT_EQ(group->memberList(), std::vector<std::string>{"x"});
  // The second record never got a setting, while the first one had one. A value here would mean
  // that something of the old record was kept.
  EXPECT_FALSE(group->settings().has_value());
  // Another object over the old record keeps it.
  EXPECT_EQ(twin->groupId(), "g1");

  // Replacing releases the object's reference to the old record.
  twin.reset();
  // The twin and this local pointer are the other owners of the old record. Both have to let go
  // before the expiry check, or it would fail even if the group had released its reference.
  first.reset();
  EXPECT_TRUE(old.expired());

  // A null record is allowed on an existing object. The reads after it must fall back to no value,
  // None or an empty list instead of following the null pointer.
  QuaroChatCoreAccess::setImpl(*group, nullptr);
  EXPECT_EQ(QuaroChatCoreAccess::impl(*group), nullptr);
  EXPECT_EQ(group->groupId(), std::nullopt);
  EXPECT_EQ(group->permissionType(), QuaroChatPermissionType::None);
  EXPECT_TRUE(group->users().empty());
}

TEST(QuaroChatGroupModelTest, RoleAndPublicStyleTables) {
  auto core = filledCoreGroup();
  auto group = quaro::groupWithCoreImpl(core);
  // The stored role is a plain integer, so it can hold values outside the known roles. 0, 1 and 2
  // map to Member, Admin and Owner, while 3, -1 and 200 must all read as None and not as the
  // nearest role.
  const std::pair<int, QuaroChatPermissionType> roles[] = {
      {0, QuaroChatPermissionType::Member}, {1, QuaroChatPermissionType::Admin}, {2, QuaroChatPermissionType::Owner},
      {3, QuaroChatPermissionType::None},   {-1, QuaroChatPermissionType::None}, {200, QuaroChatPermissionType::None}};
  for (const auto& [stored, role] : roles) {
    // The group is not rebuilt between rows. Only the record changes, so each row relies on
    // permissionType() reading it afresh.
    core->mucPrivate().mMemberType = stored;
    EXPECT_EQ(group->permissionType(), role) << stored;
  }
  // Styles 2 and 3 are public. Style 4 lies outside the table and must read as not public, so a
  // check such as "at least 2" would fail on the last row.
  const std::pair<int, bool> styles[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
  for (const auto& [style, isPublic] : styles) {
    // The other arguments stay the same in each row, so only the style can change the result.
    core->mucPrivate().setSetting(std::make_shared<tenvik::XQMucSetting>(style, 200, true, ""));
    EXPECT_EQ(group->isPublic(), isPublic) << style;
  }
  // A record may have no setting at all. isPublic() then answers false, and settings() gives no
  // value instead of a default setting.
  core->mucPrivate().setSetting(nullptr);
  EXPECT_FALSE(group->isPublic());
  EXPECT_FALSE(group->settings().has_value());
}

TEST(QuaroChatGroupModelTest, EmptyGroupsOptionsAndSharedFiles) {
  // The factory and the constructor treat null differently: the factory gives no object, while the
  // constructor below gives an object without a record, whose reads must still work.
  EXPECT_EQ(quaro::groupWithCoreImpl(nullptr), nullptr);
  const QuaroChatGroup empty(nullptr);
  EXPECT_EQ(empty.groupId(), std::nullopt);
  EXPECT_EQ(empty.owner(), std::nullopt);
  EXPECT_EQ(empty.occupantsCount(), 0);
  EXPECT_EQ(empty.permissionType(), QuaroChatPermissionType::None);
  EXPECT_TRUE(empty.users().empty());
  EXPECT_EQ(empty.memberCount(), 0u);
  EXPECT_TRUE(empty.memberList(0, 10).empty());
  EXPECT_FALSE(empty.settings().has_value());
  // Without a record the push setting reads as enabled, unlike the other flags and counts, which
  // fall back to false or zero.
  EXPECT_TRUE(empty.isPushNotificationEnabled());

  QuaroChatGroupOptions options;
  EXPECT_EQ(options.maxUsers(), 200);
  EXPECT_TRUE(options.IsInviteNeedConfirm());
  EXPECT_EQ(options.ext(), std::nullopt);
  // An unset extension is no value in the options, but the core setting holds a plain string, so
  // the translation turns it into an empty one.
  EXPECT_EQ(quaro::translateGroupSetting(options).ext(), "");
  // Limits below 4 read as 3, so -5 and 0 give 3, while 4 is kept as it is. The last row leaves
  // 3000 in the options, and the translation check further down depends on it, so a row added at
  // the end changes that expectation.
  const std::pair<int64_t, int64_t> limits[] = {{-5, 3}, {0, 3}, {3, 3}, {4, 4}, {3000, 3000}};
  for (const auto& [set, read] : limits) {
    options.setMaxUsers(set);
    EXPECT_EQ(options.maxUsers(), read) << set;
  }
  // Translating no options must give the same values as freshly built options: style 0, a limit of
  // 200, confirmation on and an empty text.
  const tenvik::XQMucSetting defaults = quaro::translateGroupSetting(std::nullopt);
  EXPECT_EQ(defaults.mStyle, 0);
  EXPECT_EQ(defaults.mMaxUsers, 200);
  EXPECT_TRUE(defaults.mInviteNeedConfirm);
  EXPECT_EQ(defaults.ext(), "");
  options.setStyle(QuaroChatGroupStyle::PublicOpenJoin);
  options.setExt("e");
  options.setIsInviteNeedConfirm(false);
  const tenvik::XQMucSetting given = quaro::translateGroupSetting(options);
  EXPECT_EQ(given.mStyle, 3);
  EXPECT_EQ(given.mMaxUsers, 3000);
  EXPECT_FALSE(given.mInviteNeedConfirm);
  EXPECT_EQ(given.ext(), "e");

  // A shared file reads its record; its setters keep their values to themselves.
  EXPECT_EQ(quaro::fileWithSharedFilePtr(nullptr), nullptr);
  // The time 123 and the size 456 differ from each other and from the values passed to the
  // setters, so a swapped field or a setter that took effect would show.
  auto file = quaro::fileWithSharedFilePtr(std::make_shared<tenvik::XQMucSharedFile>("f1", "n", "o", 123, 456));
  file->setFileSize(1);
  file->setCreatedAt(2);
  EXPECT_EQ(file->fileSize(), 456);
  EXPECT_EQ(file->createdAt(), 123);
  EXPECT_EQ(file->fileId(), "f1");
  EXPECT_EQ(file->fileOwner(), "o");
}

TEST(QuaroChatGroupModelTest, TextsThatAreNotUtf8ReadAsNoneAndEmptyTextsAsEmpty) {
  // The byte C3 announces one continuation byte, but the string ends there, so the whole text is
  // invalid although its first three letters are plain ASCII.
  const std::string broken = "caf\xc3";  // a cut two-byte sequence
  auto core = filledCoreGroup();
  tenvik::XQMucPrivate& record = core->mucPrivate();
  record.mMucSubject = broken;
  record.mMucDescription = broken;
  // An empty text is valid UTF-8 and must stay an empty string, apart from the broken texts that
  // read as no value. The bridge differs here: it passes an empty announcement on as no value.
  record.mMucAnnouncement = "";
  record.setOwner(broken);
  auto group = quaro::groupWithCoreImpl(core);
  // One broken field does not spoil the others, so the valid id still reads.
  EXPECT_EQ(group->groupId(), "g1");
  EXPECT_EQ(group->groupName(), std::nullopt);
  EXPECT_EQ(group->subject(), std::nullopt);
  EXPECT_EQ(group->description(), std::nullopt);
  EXPECT_EQ(group->announcement(), "");
  EXPECT_EQ(group->owner(), std::nullopt);

  auto file = quaro::fileWithSharedFilePtr(std::make_shared<tenvik::XQMucSharedFile>(broken, broken, broken, 1, 2));
  EXPECT_EQ(file->fileId(), std::nullopt);
  EXPECT_EQ(file->fileName(), std::nullopt);
  EXPECT_EQ(file->fileOwner(), std::nullopt);
}

// Records the delegate calls of the bridge as text lines.
class BridgeRecorder : public QuaroChatGroupManagerDelegate {
 public:
  // The group name and the message are left unnamed and out of the line, so the table below checks
  // only the group id and the inviter.
  void groupInvitationDidReceive(const std::string& groupId, const std::string&, const std::string& inviter,
                                 const std::string&) override {
    add("invited " + groupId + " " + inviter);
  }
  // The reason is written as its number, which lets the table show how core reasons map: core
  // reason 1 arrives as 2.
  void didLeaveGroup(const QuaroChatGroupPtr& group, QuaroChatGroupLeaveReason reason) override {
    add("left " + group->groupId().value_or("") + " " + std::to_string(static_cast<int>(reason)));
  }
  // The three overloads write different tags, 2, 3 and 4 after their number of arguments, so the
  // test can tell which were called and in which order.
  void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason) override {
    add("declined2 " + groupId + " " + reason);
  }
  void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason,
                                  const std::string& applicant) override {
    add("declined3 " + groupId + " " + reason + " " + applicant);
  }
  // The decliner comes before the applicant here, whereas in the three-argument form the third
  // text is the applicant.
  void joinGroupRequestDidDecline(const std::string& groupId, const std::string& reason, const std::string& decliner,
                                  const std::string& applicant) override {
    add("declined4 " + groupId + " " + reason + " " + decliner + " " + applicant);
  }
  void groupListDidUpdate(const std::vector<QuaroChatGroupPtr>& groups) override {
    add("list " + std::to_string(groups.size()));
  }
  void groupMuteListDidUpdateAddedMutedMembers(const QuaroChatGroupPtr&, const std::vector<std::string>& members,
                                               int64_t expire) override {
    std::string line = "muted";
    for (const auto& member : members) line += " " + member;
    add(line + " " + std::to_string(expire));
  }
  void groupOwnerDidUpdate(const QuaroChatGroupPtr&, const std::string& newOwner, const std::string& oldOwner) override {
    add("owner " + newOwner + " " + oldOwner);
  }
  // No value is written as "(none)", so it cannot be mistaken for an empty announcement.
  void groupAnnouncementDidUpdate(const QuaroChatGroupPtr&, const std::optional<std::string>& text) override {
    add("announcement " + text.value_or("(none)"));
  }
  void onAttributesChangedOfGroupMember(const std::string& groupId, const std::string& userId,
                                        const std::map<std::string, std::string>& attributes,
                                        const std::string& operatorId) override {
    std::string line = "attributes " + groupId + " " + userId + " " + operatorId;
    // The map iterates in key order, so the line does not depend on the order in which the
    // attributes were given.
    for (const auto& [key, value] : attributes) line += " " + key + "=" + value;
    add(line);
  }

  // Returns a copy taken under the lock, so the caller can go through it while later calls append.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
  }
  std::mutex mMutex;
  std::vector<std::string> mLines;
};

TEST(QuaroChatGroupBridgeTest, CoreEventsBecomeDelegateCallsOrNoneForEmptyGroups) {
  // Delivery on a queue of the test's own that it drains itself.
  auto pending = std::make_shared<std::vector<std::function<void()>>>();
  // The executor below captures both shared pointers by value, so the task list and its mutex live
  // as long as the queue may still use them.
  auto pendingMutex = std::make_shared<std::mutex>();
  auto queue = std::make_shared<quaro::QuaroChatDispatchQueue>("group-bridge-test", [=](std::function<void()> task) {
    std::lock_guard<std::mutex> lock(*pendingMutex);
    pending->push_back(std::move(task));
  });
  // The queue hands its pump to the executor at once, so after an event everything to deliver
  // is pending here.
  auto drain = [&] {
    // Running a task can put further ones on the list, so this repeats until a pass finds nothing
    // pending.
    for (;;) {
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(*pendingMutex);
        // The tasks are swapped out and run after the lock is released. Running them under it
        // would deadlock as soon as one handed a new task to the executor, which takes the same
        // mutex.
        tasks.swap(*pending);
      }
      if (tasks.empty()) return;
      for (auto& task : tasks) task();
    }
  };
  xqsdk::QuaroChatGroupManagerListener bridge;
  auto recorder = std::make_shared<BridgeRecorder>();
  bridge.addDelegate(recorder, queue);
  auto group = std::make_shared<tenvik::XQGroup>("g9");

  // Each row holds an event and the exact lines it must add, with an empty list meaning no
  // delegate call. Some filters work on entries and some on the whole event: an empty mute list
  // gives no call, but a list holding only an empty name still gives one, with no members in it.
  const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> cases = {
      {[&] { bridge.onReceiveInviteFromGroup("", "n", "alice", "m"); }, {}},
      {[&] { bridge.onReceiveInviteFromGroup("g9", "n", "alice", "m"); }, {"invited g9 alice"}},
      {[&] { bridge.onLeaveGroup(group, tenvik::XQMuc::XQMucLeaveReason(0)); }, {"left g9 0"}},
      {[&] { bridge.onLeaveGroup(group, tenvik::XQMuc::XQMucLeaveReason(1)); }, {"left g9 2"}},
      {[&] { bridge.onLeaveGroup(nullptr, tenvik::XQMuc::XQMucLeaveReason(1)); }, {}},
      {[&] { bridge.onReceiveRejectionFromGroup("g9", "full", "bob", "carol"); },
       {"declined2 g9 full", "declined3 g9 full carol", "declined4 g9 full bob carol"}},
      {[&] { bridge.onUpdateMyGroupList({nullptr}); }, {"list 0"}},
      {[&] { bridge.onAddMutesFromGroup(group, {"", "carol"}, 77); }, {"muted carol 77"}},
      {[&] { bridge.onAddMutesFromGroup(group, {""}, 77); }, {"muted 77"}},
      {[&] { bridge.onAddMutesFromGroup(group, {}, 77); }, {}},
      {[&] { bridge.onAssignOwnerFromGroup(group, "bob", ""); }, {}},
      {[&] { bridge.onAssignOwnerFromGroup(group, "bob", "alice"); }, {"owner bob alice"}},
      {[&] { bridge.onUpdateAnnouncementFromGroup(group, ""); }, {"announcement (none)"}},
      {[&] { bridge.onUpdateAnnouncementFromGroup(group, "hi"); }, {"announcement hi"}},
      {[&] { bridge.onUpdateMemberAttributesFromGroup("g9", "bob", {{"k", "v"}}, "alice"); },
       {"attributes g9 bob alice k=v"}},
      {[&] { bridge.onUpdateMemberAttributesFromGroup("", "bob", {{"k", "v"}}, "alice"); }, {}},
      // Entries whose key or value is not UTF-8 are left out, not read as "" (a shared key, or a
      // value that reads as a removal).
      {[&] {
         // FF and FE never occur in UTF-8, and C0 AF is an overlong form that a strict decoder
         // refuses. Two entries have a broken key and one a broken value, so only k=v is left.
         bridge.onUpdateMemberAttributesFromGroup(
             "g9", "bob", {{"k", "v"}, {"a\xff", "1"}, {"b\xc0\xaf", "2"}, {"c", "x\xfe"}}, "alice");
       },
       {"attributes g9 bob alice k=v"}},
  };
  // The recorder's log only grows, so this marks where the lines of the current row begin.
  size_t seen = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].first();
    // The event only queues its delivery, so without draining first the log would show nothing
    // new.
    drain();
    const auto lines = recorder->lines();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    EXPECT_EQ(added, cases[i].second) << "case " << i;
    seen = lines.size();
  }
  bridge.removeDelegate(recorder.get());
  // The same event gave a line in the table above, so silence now can only come from the removal.
  // Draining again makes sure that a call still queued would be seen.
  bridge.onReceiveInviteFromGroup("g9", "n", "alice", "m");
  drain();
  EXPECT_EQ(recorder->lines().size(), seen);
}

}  // namespace
}  // namespace quarochat::test
