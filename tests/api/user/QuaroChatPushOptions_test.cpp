// The push records of the public API: the ignored lists of the push options saved to the user
// defaults file, and silent-mode results made from core items.
#include "api/user/QuaroChatPushOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/platform/QuaroChatUserDefaults.h"
#include "api/user/QuaroChatPushManager.h"
#include "foundation/XQAtomicFile.h"
#include "src/message/XQPushConfigs.h"
#include "tests/support/TempDir.h"

namespace quaro::test {
namespace {

// Fixture for the saved ignored lists. The save functions of QuaroChatPushOptions are static and
// take no store, so SetUp installs one backed by a file in a temporary directory as the shared
// standard defaults. TearDown takes it out again, or the next test would still write through it.
class PushOptionsDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults = std::make_shared<QuaroChatUserDefaults>(path());
    QuaroChatUserDefaults::setStandardUserDefaults(defaults);
  }
  void TearDown() override { QuaroChatUserDefaults::setStandardUserDefaults(nullptr); }
  std::string path() const { return work.file("defaults.json"); }
  // The file as a later start would read it.
  std::optional<std::string> stored(const std::string& key) const {
    // Reads through a second, short-lived store on the same path, so a value seen here has reached
    // the file and isn't just held in memory by the installed store.
    return QuaroChatUserDefaults(path()).stringForKey(key);
  }

  // Declared before the store, so it is destroyed after the fixture lets go of its reference to
  // that store.
  xqtest::TempDir work;
  std::shared_ptr<QuaroChatUserDefaults> defaults;
};

TEST_F(PushOptionsDefaultsTest, SavedListsAreJoinedUnderTheUsersKeys) {
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g1", "g2"}, "ann");
  QuaroChatPushOptions::saveIgnoredUIds(std::vector<std::string>{"u1"}, "ann");
  EXPECT_EQ(stored("ann_IgnoredGroupIds"), "g1,g2");
  EXPECT_EQ(stored("ann_IgnoredUIds"), "u1");
}

TEST_F(PushOptionsDefaultsTest, EmptyListRemovesOnlyAStoredText) {
  // The first save gives the empty list something to remove; without it the absent key below would
  // prove nothing.
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g1", "g2"}, "ann");
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{}, "ann");
  EXPECT_EQ(stored("ann_IgnoredGroupIds"), std::nullopt);

  // An absent entry: nothing is written, not even the file.
  const std::string otherPath = work.file("other.json");
  // A fresh path is needed because the save above has already created the fixture's own file.
  // Reading this one must fail, which shows that the empty list didn't write an empty object
  // either.
  QuaroChatUserDefaults::setStandardUserDefaults(std::make_shared<QuaroChatUserDefaults>(otherPath));
  QuaroChatPushOptions::saveIgnoredUIds(std::vector<std::string>{}, "ann");
  std::string text;
  EXPECT_FALSE(tenvik::XQAtomicFile::read(otherPath, text));
}

TEST_F(PushOptionsDefaultsTest, NothingIsSavedWithoutAUserOrAList) {
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g"}, "");
  // No list differs from an empty list: std::nullopt leaves the defaults alone, while an empty
  // vector removes the stored entry.
  QuaroChatPushOptions::saveIgnoredGroupIds(std::nullopt, "ann");
  QuaroChatPushOptions::saveIgnoredUIds(std::nullopt, "ann");
  std::string text;
  EXPECT_FALSE(tenvik::XQAtomicFile::read(path(), text));
  // With no standard store installed a save has nowhere to go and must simply return. The
  // fixture's file still doesn't exist, so the last check would catch a write that went there.
  QuaroChatUserDefaults::setStandardUserDefaults(nullptr);
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g"}, "ann");
  EXPECT_FALSE(tenvik::XQAtomicFile::read(path(), text));
}

TEST(UserDefaultsFileTest, ReadsOnlyAnObjectOfTextsBooleansAndIntegers) {
  using Values = std::map<std::string, QuaroChatUserDefaults::Value>;
  struct Case {
    const char* text;
    bool parses;
    // What the map must hold after parsing; empty where the text is refused.
    Values values;
  };
  // In the first text "e" (a fraction) and "f" (null) are skipped without failing the parse, so
  // four of six entries remain. An array, a cut-off object and an empty text are refused as a
  // whole.
  for (const Case& c :
       {Case{R"({"a":"1","b":2,"c":"x,y","d":true,"e":1.5,"f":null})", true,
             Values{{"a", std::string("1")}, {"b", int64_t{2}}, {"c", std::string("x,y")}, {"d", true}}},
        Case{"[]", false, {}}, Case{"{", false, {}}, Case{"", false, {}}}) {
    // The stale entry shows that parse replaces the map's content rather than adding to it, and
    // that a refused text leaves the map empty.
    Values values{{"stale", std::string("v")}};
    EXPECT_EQ(QuaroChatUserDefaults::parse(c.text, values), c.parses) << c.text;
    EXPECT_EQ(values, c.values) << c.text;
  }
}

TEST(UserDefaultsFileTest, TypedValuesSurviveAWriteAndAReadBack) {
  xqtest::TempDir dir;
  const std::string file = dir.file("defaults.json");
  {
    QuaroChatUserDefaults defaults(file);
    defaults.setBool(true, "flag");
    // Too large for 32 bits, so a narrowing anywhere on the way to the file and back would change
    // it.
    defaults.setInteger(1765000000123, "when");
    defaults.setString("text", "name");
    // The write must have succeeded before the second store below reads the file.
    ASSERT_TRUE(defaults.synchronize());
  }
  QuaroChatUserDefaults again(file);
  EXPECT_TRUE(again.boolForKey("flag"));
  EXPECT_EQ(again.integerForKey("when"), 1765000000123);
  EXPECT_EQ(again.stringForKey("name"), "text");
  // A key of another kind reads as absent, false or zero.
  EXPECT_EQ(again.stringForKey("flag"), std::nullopt);
  // The stored integer is not zero, yet it isn't converted to true.
  EXPECT_FALSE(again.boolForKey("when"));
  EXPECT_EQ(again.integerForKey("name"), 0);
}

// One core remind type with the two API values it becomes. The flag is needed because DEFAULT and
// ALL both give Remind::All; only the flag tells whether the conversation has a setting of its
// own.
struct RemindCase {
  tenvik::XQPushConfigs::XQPushRemindType core;
  quarochat::QuaroChatPushRemindType api;
  bool enabled;
};

using Remind = quarochat::QuaroChatPushRemindType;

class SilentModeResultRemindTest : public ::testing::TestWithParam<RemindCase> {};

TEST_P(SilentModeResultRemindTest, ConvertsTheCoreRemindType) {
  tenvik::XQSilentModeItem item;
  item.remindType = GetParam().core;
  const auto result = QuaroChatPushManager::resultOf(item);
  EXPECT_EQ(result.remindType, GetParam().api);
  EXPECT_EQ(result.isConversationRemindTypeEnabled, GetParam().enabled);
}

// The last row casts 9, a value outside the named types, and expects the same result as DEFAULT:
// Remind::All with the flag off.
INSTANTIATE_TEST_SUITE_P(Types, SilentModeResultRemindTest,
                         ::testing::Values(RemindCase{tenvik::XQPushConfigs::DEFAULT, Remind::All, false},
                                           RemindCase{tenvik::XQPushConfigs::ALL, Remind::All, true},
                                           RemindCase{tenvik::XQPushConfigs::AT, Remind::MentionOnly, true},
                                           RemindCase{tenvik::XQPushConfigs::NONE, Remind::None, true},
                                           RemindCase{static_cast<tenvik::XQPushConfigs::XQPushRemindType>(9),
                                                      Remind::All, false}));

TEST(SilentModeResultTest, FilledFromACoreItem) {
  tenvik::XQSilentModeItem item;
  item.conversationId = "group1";
  item.conversationType = 1;
  // The result holds this as a double. The value is below 2^53, so the milliseconds survive
  // exactly and the equality check below is sound.
  item.expireTimestamp = 1'700'000'000'123;
  item.silentModeStartTime = std::make_shared<tenvik::XQSilentModeTime>(22, 30);
  // A null time becomes std::nullopt, not a time of 0:00.
  item.silentModeEndTime = nullptr;
  const auto result = QuaroChatPushManager::resultOf(item);
  EXPECT_EQ(result.conversationID, "group1");
  EXPECT_EQ(result.conversationType, quarochat::QuaroChatConversationType::GroupChat);
  EXPECT_EQ(result.expireTimestamp, 1700000000123.0);
  // The outer parentheses keep the preprocessor from splitting the braced value at its comma into
  // two macro arguments.
  EXPECT_EQ(result.silentModeStartTime, (quarochat::QuaroChatSilentModeTime{22, 30}));
  EXPECT_EQ(result.silentModeEndTime, std::nullopt);
}

// The texts of the push records as the core holds them: one that is not valid UTF-8 reads as the
// empty text, a valid one unchanged.
TEST(PushRecordConversionTest, TextsThatAreNotValidUtf8ReadEmpty) {
  // Each reader puts the text into a core record, converts the record and returns the text as the
  // API shows it.
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> read;
  };
  const Case cases[] = {
      {"silent-mode conversation",
       [](const std::string& t) {
         tenvik::XQSilentModeItem item;
         item.conversationId = t;
         return QuaroChatPushManager::resultOf(item).conversationID;
       }},
      {"display name",
       [](const std::string& t) {
         tenvik::XQPushConfigs configs;
         configs.setDisplayName(t);
         return QuaroChatPushManager::optionsOf(configs).displayName;
       }},
      // The ignored lists go to the host and, joined, into the user defaults.
      {"ignored group id",
       [](const std::string& t) {
         tenvik::XQPushConfigs configs;
         configs.setIgnoredGroupIds({t});
         const auto ids = QuaroChatPushManager::optionsOf(configs).ignoredGroupIds;
         // The marker text separates a dropped entry from an emptied one: an invalid id must stay
         // in the list as an empty text, so the size remains 1.
         return ids.size() == 1 ? ids[0] : "not one id";
       }},
      {"ignored user id",
       [](const std::string& t) {
         tenvik::XQPushConfigs configs;
         configs.setIgnoreUIds({t});
         const auto ids = QuaroChatPushManager::optionsOf(configs).ignoreUIds;
         return ids.size() == 1 ? ids[0] : "not one id";
       }},
  };
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one.
  const std::string valid = "b\xC3\xB6" "b";
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(valid), valid) << c.what;
    // C3 opens a two-byte sequence, and the text ends before its second byte.
    EXPECT_EQ(c.read("caf\xC3"), "") << c.what;
    EXPECT_EQ(c.read("\xED\xA0\x80"), "") << c.what;  // a surrogate
  }
}

}  // namespace
}  // namespace quaro::test
