// The group manager's helpers of event handling: shared-file records of upload events, the gate
// that refuses details changes older than one applied, and the member count.
#include <gtest/gtest.h>

#include "src/group/XQGroupManager.h"
#include "tests/core/group/GroupManagerTestSupport.h"

namespace tenvik::test {
namespace {

TEST(GroupSharedFileTest, RecordNeedsIdNameOwnerAndCreationTime) {
  struct Case {
    const char* json;
    bool made;
    uint64_t size;
  };
  const Case cases[] = {
      {R"({"data": {"file_id": "f", "file_name": "n", "file_owner": "o", "created": 5, "file_size": 9}})", true, 9},
      {R"({"data": {"file_id": "f", "file_name": "n", "file_owner": "o", "created": 5}})", true, 0},
      {R"({"data": {"file_id": "f", "file_name": "n", "file_owner": "o", "created": "5"}})", false, 0},
      {R"({"data": {"file_id": "f", "file_name": "n", "file_owner": "o", "created": 0}})", false, 0},
      {R"({"data": {"file_id": "f", "file_name": "", "file_owner": "o", "created": 5}})", false, 0},
      {R"({"data": {"file_id": "f", "file_name": "n", "file_owner": "o", "created": -5}})", false, 0},
      {R"({"data": [{"file_id": "f"}]})", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    auto file = XQGroupManager::sharedFileFromJsonString(c.json);
    EXPECT_EQ(file != nullptr, c.made) << c.json;
    if (file) {
      EXPECT_EQ(file->mFileId, "f");
      EXPECT_EQ(file->mFileOwner, "o");
      EXPECT_EQ(file->mCreateTime, 5u);
      EXPECT_EQ(file->mFileSize, c.size);
    }
  }
}

TEST_F(GroupManagerTest, ChangesOlderThanTheNewestAppliedAreRefusedPerGroupAndField) {
  struct Step {
    const char* group;
    const char* field;
    unsigned long long time;
    bool apply;
  };
  const Step steps[] = {
      {"g1", "name", 100, true},        // first check of a field: any time
      {"g1", "name", 99, false},        // older than the recorded one
      {"g1", "name", 100, true},        // as old as the recorded one
      {"g1", "name", 200, true},        // newer: recorded
      {"g1", "name", 150, false},       // older than 200, the newest let through
      {"g1", "name", 200, true},        // 150 was not recorded
      {"g1", "name", 0, false},         // a change without time after timed ones
      {"g1", "description", 0, true},   // other field
      {"g1", "description", 0, true},   // as old as the recorded one
      {"g2", "name", 1, true},          // other group
  };
  for (const auto& s : steps) {
    EXPECT_EQ(groupManager->checkAndSaveSpecificationChangedTimestamp(s.group, s.field, s.time), s.apply)
        << s.group << " " << s.field << " " << s.time;
  }
}

TEST_F(GroupManagerTest, MemberCountRefusesNegativeCounts) {
  std::shared_ptr<XQGroup> group = groupManager->groupWithId("g1");
  groupManager->changeGroupMemberCount(group, 4);
  groupManager->changeGroupMemberCount(group, -1);
  EXPECT_EQ(group->groupMembersCount(), 4);
  groupManager->changeGroupMemberCount(group, 0);
  EXPECT_EQ(group->groupMembersCount(), 0);
  groupManager->changeGroupMemberCount(nullptr, 3);
  EXPECT_FALSE(groupManager->createChatroomWithId("r1"));
  EXPECT_EQ(groupManager->loginUser(), "alice");
}

}  // namespace
}  // namespace tenvik::test
