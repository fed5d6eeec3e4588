// The push configuration reply read into a record, the settings written back as request
// parameters, and the silent-mode records' defaults and range checks.
#include "src/message/XQPushConfigs.h"

#include <gtest/gtest.h>

#include <map>

namespace tenvik::test {
namespace {

// The initial values are what a record reports when the reply leaves the fields out: status 2 is
// off, and -1 means no hour was given.
struct Expected {
  std::string name;
  int style = 0;
  int status = 2;
  int start = -1;
  int end = -1;
  std::vector<std::string> groups;
  std::vector<std::string> users;
};

// One entity and the record it should produce. The label becomes the test's name, so it must be
// unique and made of characters valid in one.
struct ReplyCase {
  const char* label;
  const char* entity;  // the first element of "entities"
  Expected expected;
};

// Puts one entity into the reply's outer shape: "{}" becomes {"entities":[{}]}.
std::string entitiesReply(const std::string& entity) { return R"({"entities":[)" + entity + "]}"; }

class PushConfigsReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PushConfigsReplyTest, ReadsTheFirstEntity) {
  const auto configs = XQPushConfigs::pushConfigsFromString(entitiesReply(GetParam().entity));
  // Stops here on null, since the checks below dereference the record.
  ASSERT_TRUE(configs);
  const Expected& expected = GetParam().expected;
  EXPECT_EQ(configs->getDisplayName(), expected.name);
  EXPECT_EQ(configs->getDisplayStyle(), expected.style);
  EXPECT_EQ(configs->getDisplayStatus(), expected.status);
  EXPECT_EQ(configs->getNoDisturbingStartHour(), expected.start);
  EXPECT_EQ(configs->getNoDisturbingEndHour(), expected.end);
  // A group id is whatever follows "notification_ignore_" in a key whose value is the boolean
  // true. The bare prefix would give an empty id and is dropped, as are false and the string
  // "true". The key "notification_ignored_users" doesn't match, because it has a "d" where the
  // prefix has its last underscore.
  EXPECT_EQ(configs->getIgnoredGroupIds(), expected.groups);
  // Empty strings and non-strings in the array are skipped one by one: "u1", "", 7, "u2" gives u1
  // and u2.
  EXPECT_EQ(configs->getIgnoreUIds(), expected.users);
}

// Status follows from the switch and the hours. On with 0 to 24 gives 0, on with 22 to 7 gives 1,
// and on without hours also gives 1 with both hours at -1. A switch that isn't a boolean counts as
// off, so the start hour of 3 beside it is ignored. A value of the wrong type, such as style "1"
// or 1.0, leaves its own field at the default instead of rejecting the reply. Style 4294967296 is
// 2 to the power of 32, beyond an int, and also reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, PushConfigsReplyTest,
    ::testing::Values(
        ReplyCase{"AllDay",
                  R"({"notification_no_disturbing":true,"notification_no_disturbing_start":0,
                      "notification_no_disturbing_end":24})",
                  {"", 0, 0, 0, 24, {}, {}}},
        ReplyCase{"Hours",
                  R"({"nickname":"Ann","notification_display_style":1,"notification_no_disturbing":true,
                      "notification_no_disturbing_start":22,"notification_no_disturbing_end":7})",
                  {"Ann", 1, 1, 22, 7, {}, {}}},
        ReplyCase{"OnWithoutHours", R"({"notification_no_disturbing":true})", {"", 0, 1, -1, -1, {}, {}}},
        // Off ignores whatever hours follow.
        ReplyCase{"Off",
                  R"({"notification_no_disturbing":false,"notification_no_disturbing_start":1,
                      "notification_no_disturbing_end":5})",
                  {"", 0, 2, -1, -1, {}, {}}},
        ReplyCase{"SwitchNotBoolean", R"({"notification_no_disturbing":1,"notification_no_disturbing_start":3})",
                  {"", 0, 2, -1, -1, {}, {}}},
        ReplyCase{"StyleAsString", R"({"notification_display_style":"1"})", {"", 0, 2, -1, -1, {}, {}}},
        ReplyCase{"StyleAsFloat", R"({"notification_display_style":1.0})", {"", 0, 2, -1, -1, {}, {}}},
        ReplyCase{"StyleBeyond32Bits", R"({"notification_display_style":4294967296})",
                  {"", 0, 2, -1, -1, {}, {}}},
        ReplyCase{"IgnoredGroupsAndUsers",
                  R"({"notification_ignore_g1":true,"notification_ignore_g2":false,"notification_ignore_":true,
                      "notification_ignore_g3":"true","notification_ignored_users":["u1","",7,"u2"],
                      "notification_ignore_g4":true})",
                  {"", 0, 2, -1, -1, {"g1", "g4"}, {"u1", "u2"}}},
        ReplyCase{"IgnoredUsersNotArray", R"({"notification_ignored_users":"u1"})", {"", 0, 2, -1, -1, {}, {}}},
        ReplyCase{"NicknameNotString", R"({"nickname":5})", {"", 0, 2, -1, -1, {}, {}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PushConfigsReplyShapeTest, MissingEntitiesGiveDefaultsAndNonObjectsGiveNull) {
  for (const char* text : {R"({})", R"({"entities":[]})", R"({"entities":{}})", R"({"entities":[5]})",
                           R"({"entities":[{}]})", R"({"entities":[[1]]})"}) {
    // Adds the text being tried to any failure message, as the loop runs several inputs through
    // the same checks.
    SCOPED_TRACE(text);
    const auto configs = XQPushConfigs::pushConfigsFromString(text);
    // A record comes back as long as the outer text is a JSON object, so a non-null result doesn't
    // prove that an entity was found.
    ASSERT_TRUE(configs);
    EXPECT_EQ(configs->getDisplayStatus(), XQPushConfigs::NO_DISTURB_OFF);
    EXPECT_EQ(configs->getNoDisturbingStartHour(), -1);
    EXPECT_TRUE(configs->getDisplayName().empty());
  }
  // The last text is a valid object followed by " x"; anything after the object makes the whole
  // reply invalid.
  for (const char* text : {"", "[]", "\"text\"", "{", "null", "{\"entities\":[{}]} x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(XQPushConfigs::pushConfigsFromString(text), nullptr);
  }
}

TEST(PushConfigsReplyShapeTest, OnlyTheFirstEntityIsRead) {
  const auto configs = XQPushConfigs::pushConfigsFromString(R"({"entities":[{"nickname":"a"},{"nickname":"b"}]})");
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->getDisplayName(), "a");
}

// A parameter map as "key=typecode:text" lines, so that both the type and the value show.
std::map<std::string, std::string> describe(const XQMap<std::string, XQAttributeValue>& parameters) {
  // A std::map compares by key and value, so the order inside the parameter map doesn't affect the
  // result.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : parameters.copy()) {
    // The type code in front keeps the integer 1 and the string "1" apart, which the text alone
    // would not.
    out[key] = std::to_string(value.typeCode()) + ":" + value.text();
  }
  return out;
}

// Style and status are plain integers so that a case can use -1, a value meant to keep the setting
// out of the request.
struct ParameterCase {
  const char* label;
  std::string name;
  int style;
  int status;
  int start;
  int end;
  std::map<std::string, std::string> expected;
};

class PushConfigsParametersTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(PushConfigsParametersTest, WritesTheSettingsToSend) {
  const ParameterCase& c = GetParam();
  XQPushConfigs configs;
  configs.setDisplayName(c.name);
  configs.setDisplayStyle(c.style);
  configs.setDisplayStatus(static_cast<XQPushConfigs::XQPushNoDisturbStatus>(c.status));
  configs.setNoDisturbingStartHour(c.start);
  configs.setNoDisturbingEndHour(c.end);
  // Groups and users are filled in, yet no expected map mentions them: this call leaves out both,
  // not only the groups its name speaks of.
  configs.setIgnoredGroupIds({"g"});
  configs.setIgnoreUIds({"u"});
  EXPECT_EQ(describe(configs.toParametersWithoutIgnoredGroupIds()), c.expected);
}

// Built from the type codes themselves, so the expected texts follow if those numbers change.
const std::string kInt = std::to_string(XQAttributeValue::INT) + ":";
const std::string kString = std::to_string(XQAttributeValue::STRING) + ":";

// Statuses 0 and 1 both send the switch as 1, while status 2 sends 0 and stops, so its hours 1 and
// 5 are dropped. Hours go out only as a pair: both must lie in 0 to 24 and they must differ. So 24
// and 0 are sent, 8 and 8 are not, and 25 with 3 or 3 with -1 drops the good hour too. An empty
// name adds no nickname.
INSTANTIATE_TEST_SUITE_P(
    Settings, PushConfigsParametersTest,
    ::testing::Values(
        ParameterCase{"OffStopsBeforeHours", "", 0, 2, 1, 5,
                      {{"notification_display_style", kInt + "0"}, {"notification_no_disturbing", kInt + "0"}}},
        ParameterCase{"EqualHoursAreNotSent", "Ann", 1, 1, 8, 8,
                      {{"nickname", kString + "Ann"},
                       {"notification_display_style", kInt + "1"},
                       {"notification_no_disturbing", kInt + "1"}}},
        ParameterCase{"HoursAtTheEdgesAreSent", "", 0, 0, 24, 0,
                      {{"notification_display_style", kInt + "0"},
                       {"notification_no_disturbing", kInt + "1"},
                       {"notification_no_disturbing_start", kInt + "24"},
                       {"notification_no_disturbing_end", kInt + "0"}}},
        ParameterCase{"HourOutOfRange", "", 0, 1, 25, 3,
                      {{"notification_display_style", kInt + "0"}, {"notification_no_disturbing", kInt + "1"}}},
        ParameterCase{"NegativeHour", "", 0, 1, 3, -1,
                      {{"notification_display_style", kInt + "0"}, {"notification_no_disturbing", kInt + "1"}}},
        // A negative style and status leave both out, but the hours are still written.
        ParameterCase{"NegativeStyleAndStatus", "", -1, -1, 22, 7,
                      {{"notification_no_disturbing_start", kInt + "22"},
                       {"notification_no_disturbing_end", kInt + "7"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SilentModeRecordsTest, TimeRangeCheck) {
  struct Case {
    bool isHour;
    int value;
    bool legal;
  };
  // Both upper limits are included, 24 for hours and 60 for minutes, and so is 0. One step past
  // either limit is refused, as is a negative value.
  for (const Case& c : {Case{true, 24, true}, Case{false, 60, true}, Case{true, 0, true}, Case{true, -1, false},
                        Case{false, 61, false}, Case{true, 25, false}, Case{false, -60, false}}) {
    EXPECT_EQ(XQSilentModeTime::timeDataIegal(c.isHour, c.value), c.legal) << c.isHour << " " << c.value;
  }
}

TEST(SilentModeRecordsTest, NewItemHasDefaultsAndTwoDistinctTimes) {
  XQSilentModeItem item;
  EXPECT_EQ(item.remindType, XQPushConfigs::DEFAULT);
  EXPECT_EQ(item.expireTimestamp, 0);
  ASSERT_TRUE(item.silentModeStartTime && item.silentModeEndTime);
  // Each end needs its own object; with a shared one, setting the start would move the end as
  // well.
  EXPECT_NE(item.silentModeStartTime, item.silentModeEndTime);
  EXPECT_EQ(item.silentModeStartTime->hours + item.silentModeStartTime->minutes, 0);
  EXPECT_EQ(item.silentModeEndTime->hours + item.silentModeEndTime->minutes, 0);

  item.conversationId = "c";
  item.conversationType = 1;
  item.remindType = XQPushConfigs::NONE;
  item.expireTimestamp = 9;
  // Holding the old object keeps its memory in use, so the new one can't land at the same address
  // and make the comparison below fail by chance.
  const auto oldStart = item.silentModeStartTime;
  // Resets the remind type, the expiry and the times, but leaves the conversation's id and type,
  // so the item still refers to the same conversation.
  item.resultDefaultData();
  EXPECT_EQ(item.remindType, XQPushConfigs::DEFAULT);
  EXPECT_EQ(item.expireTimestamp, 0);
  EXPECT_NE(item.silentModeStartTime, oldStart);
  EXPECT_EQ(item.conversationId, "c");
  EXPECT_EQ(item.conversationType, 1);

  const XQSilentModeParam param;
  // Unlike an item, a new parameter record has no time objects, so they must be assigned before
  // they are dereferenced.
  EXPECT_EQ(param.silentModeStartTime, nullptr);
  EXPECT_EQ(param.silentModeEndTime, nullptr);
}

}  // namespace
}  // namespace tenvik::test
