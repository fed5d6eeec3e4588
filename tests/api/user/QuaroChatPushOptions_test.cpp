// The push value classes of the public API: options taken from the core settings and their
// ignored lists saved to the user defaults file, silent-mode results made from core items, and
// results and times archived and read back.
#include "api/user/QuaroChatPushOptions.h"

#include <gtest/gtest.h>

#include "api/platform/QuaroChatUserDefaults.h"
#include "api/user/QuaroChatSilentModeParam.h"
#include "api/user/QuaroChatSilentModeResult.h"
#include "foundation/XQAtomicFile.h"
#include "tests/support/TempDir.h"

namespace quaro::test {
namespace {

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
    return QuaroChatUserDefaults(path()).stringForKey(key);
  }

  xqtest::TempDir work;
  std::shared_ptr<QuaroChatUserDefaults> defaults;
};

TEST_F(PushOptionsDefaultsTest, SavedListsAreJoinedUnderTheUsersKeys) {
  QuaroChatPushOptions options;
  options.setIgnoredGroupIds(std::vector<std::string>{"g1", "g2"});
  options.setIgnoreUsers(std::vector<std::string>{"u1"});
  options.saveIgnoredGroupIdsWithUserName("ann");
  options.saveIgnoredUIdsWithUserName("ann");
  EXPECT_EQ(stored("ann_IgnoredGroupIds"), "g1,g2");
  EXPECT_EQ(stored("ann_IgnoredUIds"), "u1");
}

TEST_F(PushOptionsDefaultsTest, EmptyListRemovesOnlyAStoredText) {
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g1", "g2"}, "ann");
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{}, "ann");
  EXPECT_EQ(stored("ann_IgnoredGroupIds"), std::nullopt);

  // An absent entry: nothing is written, not even the file.
  const std::string otherPath = work.file("other.json");
  QuaroChatUserDefaults::setStandardUserDefaults(std::make_shared<QuaroChatUserDefaults>(otherPath));
  QuaroChatPushOptions::saveIgnoredUIds(std::vector<std::string>{}, "ann");
  std::string text;
  EXPECT_FALSE(tenvik::XQAtomicFile::read(otherPath, text));
}

TEST_F(PushOptionsDefaultsTest, NothingIsSavedWithoutAUserOrAList) {
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g"}, "");
  QuaroChatPushOptions::saveIgnoredGroupIds(std::nullopt, "ann");
  QuaroChatPushOptions().saveIgnoredUIdsWithUserName("ann");
  std::string text;
  EXPECT_FALSE(tenvik::XQAtomicFile::read(path(), text));
  QuaroChatUserDefaults::setStandardUserDefaults(nullptr);
  QuaroChatPushOptions::saveIgnoredGroupIds(std::vector<std::string>{"g"}, "ann");
  EXPECT_FALSE(tenvik::XQAtomicFile::read(path(), text));
}

TEST(UserDefaultsFileTest, ReadsOnlyAnObjectOfTextsBooleansAndIntegers) {
  using Values = std::map<std::string, QuaroChatUserDefaults::Value>;
  struct Case {
    const char* text;
    bool parses;
    Values values;
  };
  for (const Case& c :
       {Case{R"({"a":"1","b":2,"c":"x,y","d":true,"e":1.5,"f":null})", true,
             Values{{"a", std::string("1")}, {"b", int64_t{2}}, {"c", std::string("x,y")}, {"d", true}}},
        Case{"[]", false, {}}, Case{"{", false, {}}, Case{"", false, {}}}) {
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
    defaults.setInteger(1765000000123, "when");
    defaults.setString("text", "name");
    ASSERT_TRUE(defaults.synchronize());
  }
  QuaroChatUserDefaults again(file);
  EXPECT_TRUE(again.boolForKey("flag"));
  EXPECT_EQ(again.integerForKey("when"), 1765000000123);
  EXPECT_EQ(again.stringForKey("name"), "text");
  // A key of another kind reads as absent, false or zero.
  EXPECT_EQ(again.stringForKey("flag"), std::nullopt);
  EXPECT_FALSE(again.boolForKey("when"));
  EXPECT_EQ(again.integerForKey("name"), 0);
}

TEST(PushOptionsTest, TakesTheCoreSettings) {
  QuaroChatPushOptions options;
  EXPECT_EQ(options.displayName(), std::nullopt);
  EXPECT_EQ(options.ignoredGroupIds(), std::nullopt);
  options.updateWithCorePtr(nullptr);
  EXPECT_EQ(options.displayName(), std::nullopt);

  auto configs = std::make_shared<tenvik::XQPushConfigs>();
  configs->setDisplayName("Ann");
  configs->setDisplayStyle(1);
  configs->setIgnoreUIds({"u2", "u1"});
  options.updateWithCorePtr(configs);
  EXPECT_EQ(options.displayName(), "Ann");
  EXPECT_EQ(options.displayStyle(), 1);
  EXPECT_EQ(options.ignoreUIds(), (std::vector<std::string>{"u2", "u1"}));
  // No ignored groups gives an empty list, not a missing one.
  ASSERT_TRUE(options.ignoredGroupIds());
  EXPECT_TRUE(options.ignoredGroupIds()->empty());
}

struct RemindCase {
  tenvik::XQPushConfigs::XQPushRemindType core;
  long api;
  bool enabled;
};

class SilentModeResultRemindTest : public ::testing::TestWithParam<RemindCase> {};

TEST_P(SilentModeResultRemindTest, ConvertsTheCoreRemindType) {
  auto item = std::make_shared<tenvik::XQSilentModeItem>();
  item->remindType = GetParam().core;
  QuaroChatSilentModeResult result;
  result.setIsConversationRemindTypeEnabled(!GetParam().enabled);
  result.dateWithCorePtr(item);
  EXPECT_EQ(result.remindType(), GetParam().api);
  EXPECT_EQ(result.isConversationRemindTypeEnabled(), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(Types, SilentModeResultRemindTest,
                         ::testing::Values(RemindCase{tenvik::XQPushConfigs::DEFAULT, 0, false},
                                           RemindCase{tenvik::XQPushConfigs::ALL, 0, true},
                                           RemindCase{tenvik::XQPushConfigs::AT, 1, true},
                                           RemindCase{tenvik::XQPushConfigs::NONE, 2, true},
                                           RemindCase{static_cast<tenvik::XQPushConfigs::XQPushRemindType>(9), 0,
                                                      false}));

TEST(SilentModeResultTest, FilledFromACoreItem) {
  auto item = std::make_shared<tenvik::XQSilentModeItem>();
  item->conversationId = "group1";
  item->conversationType = 1;
  item->expireTimestamp = 1'700'000'000'123;
  item->silentModeStartTime = std::make_shared<tenvik::XQSilentModeTime>(22, 30);
  item->silentModeEndTime = nullptr;
  QuaroChatSilentModeResult result;
  result.dateWithCorePtr(item);
  EXPECT_EQ(result.conversationID(), "group1");
  EXPECT_EQ(result.conversationType(), 1);
  EXPECT_EQ(result.expireTimestamp(), 1700000000123.0);
  ASSERT_TRUE(result.silentModeStartTime());
  EXPECT_EQ(result.silentModeStartTime()->hours(), 22);
  EXPECT_EQ(result.silentModeStartTime()->minutes(), 30);
  EXPECT_EQ(result.silentModeEndTime(), nullptr);
}

void expectSameResult(const QuaroChatSilentModeResult& a, const QuaroChatSilentModeResult& b) {
  EXPECT_EQ(a.expireTimestamp(), b.expireTimestamp());
  EXPECT_EQ(a.remindType(), b.remindType());
  EXPECT_EQ(a.conversationID(), b.conversationID());
  EXPECT_EQ(a.conversationType(), b.conversationType());
  EXPECT_EQ(a.isConversationRemindTypeEnabled(), b.isConversationRemindTypeEnabled());
  for (const auto& [x, y] : {std::pair{a.silentModeStartTime(), b.silentModeStartTime()},
                             std::pair{a.silentModeEndTime(), b.silentModeEndTime()}}) {
    ASSERT_EQ(x == nullptr, y == nullptr);
    if (x) {
      EXPECT_EQ(x->hours(), y->hours());
      EXPECT_EQ(x->minutes(), y->minutes());
    }
  }
}

TEST(SilentModeResultTest, ArchiveReadsBackTheSameValues) {
  QuaroChatSilentModeResult result;
  result.setExpireTimestamp(1700000000123.0);
  result.setRemindType(2);
  result.setSilentModeStartTime(std::make_shared<QuaroChatSilentModeTime>(8, 5));
  result.setConversationID("c\"1\u00e9");
  result.setConversationType(2);
  result.setIsConversationRemindTypeEnabled(true);

  QuaroChatCoder coder;
  result.encodeWithCoder(coder);
  EXPECT_EQ(coder.keys(), (std::vector<std::string>{"remindType", "expireTimestamp", "silentModeStartTime",
                                                    "conversationID", "conversationType",
                                                    "isConversationRemindTypeEnabled"}));
  const auto archived = QuaroChatCoder::fromArchivedText(coder.archivedText());
  ASSERT_TRUE(archived);
  const auto decoded = QuaroChatSilentModeResult::initWithCoder(*archived);
  expectSameResult(*decoded, result);

  const auto copy = result.copy();
  expectSameResult(*copy, result);
  EXPECT_EQ(copy->silentModeStartTime(), result.silentModeStartTime());  // shared, not copied
}

TEST(SilentModeTimeTest, CopyAndArchive) {
  QuaroChatSilentModeTime time(23, 59);
  const auto copy = time.copy();
  time.setHours(1);
  EXPECT_EQ(copy->hours(), 23);
  EXPECT_EQ(copy->minutes(), 59);
  QuaroChatCoder coder;
  copy->encodeWithCoder(coder);
  EXPECT_EQ(coder.archivedText(), R"({"hours":{"i":23},"minutes":{"i":59}})");
  const auto decoded = QuaroChatSilentModeTime::initWithCoder(*QuaroChatCoder::fromArchivedText(coder.archivedText()));
  EXPECT_EQ(decoded->hours(), 23);
  EXPECT_EQ(decoded->minutes(), 59);
}

TEST(SilentModeTimeTest, MalformedArchivesAreRefused) {
  for (const char* text : {"", "[]", R"({"hours":5})", R"({"hours":{"i":1.5}})", R"({"hours":{"x":1}})",
                           R"({"hours":{"i":1,"d":2}})", R"({"t":{"o":{"h":{"i":"1"}}}})", "{} {}"}) {
    EXPECT_EQ(QuaroChatCoder::fromArchivedText(text), nullptr) << text;
  }
  const auto wrongKinds = QuaroChatCoder::fromArchivedText(R"({"hours":{"s":"7"},"minutes":{"b":true}})");
  ASSERT_TRUE(wrongKinds);
  const auto time = QuaroChatSilentModeTime::initWithCoder(*wrongKinds);
  EXPECT_EQ(time->hours(), 0);
  EXPECT_EQ(time->minutes(), 0);
}

TEST(SilentModeParamTest, StartsWithoutTimes) {
  QuaroChatSilentModeParam param(QuaroChatSilentModeParam::QuaroChatSilentModeParamTypeInterval);
  EXPECT_EQ(param.paramType(), 2);
  EXPECT_EQ(param.silentModeStartTime, nullptr);
  EXPECT_EQ(param.silentModeEndTime, nullptr);
}

}  // namespace
}  // namespace quaro::test
