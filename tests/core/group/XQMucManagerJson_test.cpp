// The readers that turn one group or chat-room JSON object into settings, a record or a listed
// object: the style rule, the accepted types, the id rule and the admin list.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/XQJsonReader.h"
#include "src/group/XQMucManager.h"
#include "tests/core/group/MucRestTestSupport.h"

namespace tenvik::test {
namespace {

// Fixture for the JSON readers, which need no host: each test parses a text and hands the value to
// a reader of one of two managers. The managers are built alike except for the second argument,
// false for groups and true for rooms, and both get the same creator, so a test can compare what a
// reader returns with what the creator holds.
class MucJsonTest : public ::testing::Test {
 protected:
  // The returned reference points into a document that the fixture keeps, so a test can use
  // several parsed values side by side. The documents are held by pointer because growing the
  // vector must not move one that an earlier reference points into.
  const rapidjson::Value& parse(const std::string& text) {
    documents.push_back(std::make_unique<XQJsonReader::Document>());
    EXPECT_TRUE(XQJsonReader::parse(text, *documents.back())) << text;
    return documents.back()->root();
  }

  // Declared before the managers because they are given its address: members are destroyed in
  // reverse order, so it outlives both.
  MemoryMucCreator creator;
  XQMucManager groups{nullptr, false, &creator};
  XQMucManager rooms{nullptr, true, &creator};
  std::vector<std::unique_ptr<XQJsonReader::Document>> documents;
};

struct StyleCase {
  const char* json;
  int style;
};

class MucStyleTest : public MucJsonTest, public ::testing::WithParamInterface<StyleCase> {};

// No existing settings are passed, so the flags in the JSON alone decide the style.
TEST_P(MucStyleTest, StyleFollowsTheThreeFlags) {
  EXPECT_EQ(groups.mucSettingFromJsonObject(parse(GetParam().json), nullptr)->mStyle, GetParam().style);
}

// "public" picks the pair of styles and a second flag picks within it. Without it, "allowinvites"
// decides between 1 and 0, and "membersonly" changes nothing. With it, "membersonly" decides
// between 2 and 3, even when "allowinvites" is set too. In the last case "public" is a string, not
// a boolean, so it counts as not given and "allowinvites" leads to 1.
INSTANTIATE_TEST_SUITE_P(
    Flags, MucStyleTest,
    ::testing::Values(StyleCase{R"({})", 0}, StyleCase{R"({"public": false, "membersonly": true})", 0},
                      StyleCase{R"({"allowinvites": true, "membersonly": true})", 1},
                      StyleCase{R"({"public": true, "membersonly": true, "allowinvites": true})", 2},
                      StyleCase{R"({"public": true})", 3},
                      StyleCase{R"({"public": "true", "allowinvites": true})", 1}));

TEST_F(MucJsonTest, SettingsKeepOnlyValuesOfTheirTypes) {
  // A fraction, a string and a number above the int limit of 2147483647 are each passed over,
  // which leaves 0 in newly made settings.
  for (const char* json : {R"({"maxusers": 2.5})", R"({"maxusers": "200"})", R"({"maxusers": 3000000000})"}) {
    EXPECT_EQ(groups.mucSettingFromJsonObject(parse(json), nullptr)->mMaxUsers, 0) << json;
  }
  const auto made = groups.mucSettingFromJsonObject(
      parse(R"({"maxusers": 200, "invite_need_confirm": true, "custom": "x"})"), nullptr);
  EXPECT_EQ(made->mMaxUsers, 200);
  EXPECT_TRUE(made->mInviteNeedConfirm);
  EXPECT_EQ(made->ext(), "x");
}

TEST_F(MucJsonTest, ExistingSettingsGetTheStyleAlwaysAndOtherValuesOnlyWhenGiven) {
  auto existing = std::make_shared<XQMucSetting>(3, 500, true, "ext");
  // The JSON has no flags, so the style falls from 3 to 0, while the string "9" is no usable
  // number and 500 stays.
  const auto updated = groups.mucSettingFromJsonObject(parse(R"({"maxusers": "9"})"), existing);
  EXPECT_EQ(updated->mStyle, 0);
  EXPECT_EQ(updated->mMaxUsers, 500);
  EXPECT_TRUE(updated->mInviteNeedConfirm);
  EXPECT_EQ(updated->ext(), "ext");
  // Starts from the same existing object as the call before, which is why the checks at the end
  // can show that neither call wrote into it.
  const auto given = groups.mucSettingFromJsonObject(
      parse(R"({"public": true, "maxusers": 9, "invite_need_confirm": false, "custom": "new"})"), existing);
  EXPECT_EQ(given->mStyle, 3);
  EXPECT_EQ(given->mMaxUsers, 9);
  EXPECT_FALSE(given->mInviteNeedConfirm);
  EXPECT_EQ(given->ext(), "new");
  // The settings a reader already holds stay as they were.
  EXPECT_EQ(existing->mStyle, 3);
  EXPECT_EQ(existing->mMaxUsers, 500);
  EXPECT_EQ(existing->ext(), "ext");
}

// A list read refreshes the live group that other threads read without its lock: a reader sees
// the settings of one reply or of the other, never a mix (the thread sanitizer sees settings
// written under a reader).
TEST_F(MucJsonTest, SettingsRefreshedByAListReadAreNeverSeenHalfWritten) {
  const std::shared_ptr<XQGroup> group = creator.createGroupWithId("g1");
  const rapidjson::Value& open = parse(
      R"({"id": "g1", "public": true, "maxusers": 300, "invite_need_confirm": true, "custom": "open"})");
  const rapidjson::Value& closed = parse(
      R"({"id": "g1", "public": false, "maxusers": 200, "invite_need_confirm": false, "custom": "closed"})");
  // One read before the writer starts gives the group its settings; the loop below dereferences
  // them without a null check.
  ASSERT_TRUE(groups.groupFromJsonObject(closed));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Odd passes apply the open reply and even ones the closed reply, so the settings keep
    // flipping between two known states.
    for (int i = 0; i < 20000; ++i) groups.groupFromJsonObject(i % 2 ? open : closed);
    done = true;
  });
  int mixed = 0;
  while (!done) {
    // The pointer is taken once per pass and the four values are read through it. Asking the group
    // again for each value could pair values of two replies and count a mix that no single
    // settings object ever had.
    const std::shared_ptr<XQMucSetting> setting = group->groupSetting();
    // The style tells which reply this object came from; the other three values must then belong
    // to the same reply.
    const bool isOpen = setting->mStyle == XQMucSetting::PUBLIC_OPEN_JOIN;
    if (setting->mMaxUsers != (isOpen ? 300 : 200) || setting->mInviteNeedConfirm != isOpen ||
        setting->ext() != (isOpen ? "open" : "closed")) {
      ++mixed;
    }
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

// The settings object is shared by every holder of its record: a confirmed extension change
// replacing its text on one thread never frees the text that another thread is copying, and a
// list fetch leaves the shared object alone (the address and thread sanitizers see a text freed
// under a reader).
TEST_F(MucJsonTest, AnExtensionTextReplacedWhileAnotherThreadReadsItStaysWhole) {
  auto shared = std::make_shared<XQMucSetting>(0, 0, false, "start");
  const rapidjson::Value& shortText = parse(R"({"custom": ")" + std::string(200, 'a') + R"("})");
  const rapidjson::Value& longText = parse(R"({"custom": ")" + std::string(300, 'b') + R"("})");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // The result is dropped on purpose: the call matters because it reads the shared object as
      // its starting point while the other thread reads it too.
      groups.mucSettingFromJsonObject(i % 2 ? shortText : longText, shared);
      // Both texts are too long for a string's inline buffer, and their lengths differ, so
      // replacing one can free or reallocate the memory a careless reader would still be copying.
      shared->setExt(i % 2 ? std::string(200, 'a') : std::string(300, 'b'));
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    // Whole copies can only be the start text or one of the two replacements; anything else counts
    // as torn.
    const std::string text = shared->ext();
    if (text != "start" && text != std::string(200, 'a') && text != std::string(300, 'b')) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(MucJsonTest, UpdateAppliesOnlyTheRecordsOwnObject) {
  XQGroup group("g1");
  XQMucPrivate& muc = group.mucPrivate();
  muc.mMucSubject = "old";
  // A foreign id and a missing id are both refused before anything is applied: the subject stays
  // "old" and no settings object is made.
  EXPECT_FALSE(groups.updateFromJsonObject(&muc, parse(R"({"id": "g2", "name": "new"})")));
  EXPECT_FALSE(groups.updateFromJsonObject(&muc, parse(R"({"name": "new"})")));
  EXPECT_EQ(group.groupSubject(), "old");
  EXPECT_EQ(group.groupSetting(), nullptr);

  EXPECT_TRUE(groups.updateFromJsonObject(&muc, parse(R"({"id": "g1", "name": "new", "description": "d",
      "owner": "bob", "permission": "admin", "shieldgroup": true, "affiliations_count": 7, "mute": true,
      "disabled": true, "public": true, "maxusers": 50})")));
  EXPECT_EQ(group.groupSubject(), "new");
  EXPECT_EQ(group.groupDescription(), "d");
  EXPECT_EQ(group.groupOwner(), "bob");
  EXPECT_EQ(group.groupMemberType(), 1);
  EXPECT_TRUE(group.isMessageBlocked());
  EXPECT_EQ(group.groupMembersCount(), 7);
  EXPECT_TRUE(group.groupAllMembersMuted());
  EXPECT_TRUE(group.isDisabled());
  EXPECT_EQ(group.groupSetting()->mStyle, 3);
  EXPECT_EQ(group.groupSetting()->mMaxUsers, 50);

  // Absent keys leave their fields; the settings are made anew.
  const auto before = group.groupSetting();
  // The fraction 1.5 is no usable count, so 7 stays. The settings do not build on the previous
  // ones: without "maxusers" the limit is 0 again, not 50.
  EXPECT_TRUE(groups.updateFromJsonObject(&muc, parse(R"({"id": "g1", "affiliations_count": 1.5})")));
  EXPECT_EQ(group.groupSubject(), "new");
  EXPECT_EQ(group.groupMembersCount(), 7);
  EXPECT_NE(group.groupSetting(), before);
  EXPECT_EQ(group.groupSetting()->mMaxUsers, 0);
}

TEST_F(MucJsonTest, PermissionWordsGiveTheRole) {
  // The words are matched exactly, including case, and an unknown or empty word gives -1. The
  // cases share the id "p", so "Owner" also shows that an unknown word replaces the role 0 left by
  // "member".
  const std::vector<std::pair<const char*, int>> cases = {
      {"owner", 2}, {"admin", 1}, {"member", 0}, {"Owner", -1}, {"", -1}};
  for (const auto& [word, role] : cases) {
    const auto group =
        groups.groupFromJsonObject(parse(std::string(R"({"id": "p", "permission": ")") + word + R"("})"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->groupMemberType(), role) << word;
  }
}

TEST_F(MucJsonTest, ObjectsWithoutUsableIdGiveNothing) {
  for (const char* json : {R"({"id": ""})", R"({"id": 5})", R"({})", R"([])"}) {
    EXPECT_EQ(groups.groupFromJsonObject(parse(json)), nullptr) << json;
    EXPECT_EQ(groups.publicGroupFromJsonObject(parse(json)), nullptr) << json;
    EXPECT_EQ(rooms.chatroomFromJsonObject(parse(json)), nullptr) << json;
  }
  // The id is checked before the creator is asked for an object, so a refused object leaves no
  // empty entry behind.
  EXPECT_TRUE(creator.groups.empty());
  EXPECT_TRUE(creator.rooms.empty());
}

TEST_F(MucJsonTest, RolesReplaceTheAdminsOnlyWhenGiven) {
  // Entries that are no object, have no "admin" key or hold a non-string there are skipped one by
  // one, and the usable ones keep their order: "a" and "d" remain of five.
  auto group = groups.groupFromJsonObject(
      parse(R"({"id": "g", "roles": [{"admin": "a"}, "b", {"owner": "c"}, {"admin": 3}, {"admin": "d"}]})"));
  EXPECT_EQ(group->groupAdmins(), (std::vector<std::string>{"a", "d"}));
  groups.groupFromJsonObject(parse(R"({"id": "g", "name": "x"})"));
  EXPECT_EQ(group->groupAdmins(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(group->groupSubject(), "x");
  // An empty array is a given list, unlike an absent key, so it clears the admins.
  groups.groupFromJsonObject(parse(R"({"id": "g", "roles": []})"));
  EXPECT_TRUE(group->groupAdmins().empty());
}

TEST_F(MucJsonTest, ListedObjectsLandInTheCreatorsObject) {
  // "shieldgroup" and "mute" are in the text but stay unapplied here, although
  // updateFromJsonObject takes both.
  auto joined = groups.groupFromJsonObject(parse(R"({"id": "g", "owner": "o", "name": "n", "description": "d",
      "disabled": true, "affiliations_count": 3, "shieldgroup": true, "mute": true, "maxusers": 9})"));
  EXPECT_EQ(joined, creator.groups["g"]);
  EXPECT_EQ(joined->groupOwner(), "o");
  EXPECT_EQ(joined->groupDescription(), "d");
  EXPECT_EQ(joined->groupMembersCount(), 3);
  EXPECT_EQ(joined->groupSetting()->mMaxUsers, 9);
  EXPECT_FALSE(joined->isMessageBlocked());
  EXPECT_FALSE(joined->groupAllMembersMuted());

  // A public listing applies the name and the disabled flag only; owner, member count and settings
  // keep the values of a new group.
  auto listed = groups.publicGroupFromJsonObject(
      parse(R"({"id": "p", "owner": "o", "name": "pub", "disabled": true, "affiliations_count": 3})"));
  EXPECT_EQ(listed->groupSubject(), "pub");
  EXPECT_TRUE(listed->isDisabled());
  EXPECT_EQ(listed->groupOwner(), "");
  EXPECT_EQ(listed->groupMembersCount(), 0);
  EXPECT_EQ(listed->groupSetting(), nullptr);

  // A listed room takes its name and owner but not its description.
  auto room = rooms.chatroomFromJsonObject(parse(R"({"id": "r", "owner": "o", "name": "room", "description": "d"})"));
  EXPECT_EQ(room, creator.rooms["r"]);
  EXPECT_EQ(room->chatroomSubject(), "room");
  EXPECT_EQ(room->owner(), "o");
  EXPECT_EQ(room->chatroomDescription(), "");
}

}  // namespace
}  // namespace tenvik::test
