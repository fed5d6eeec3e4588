/*
 * Checks how stored values of mixed kinds are read from a dictionary as text, integers and
 * doubles, and how a value travels to JSON and back. One table runs the typed readers over the
 * same stored value, so a row shows side by side how each conversion treats that kind. The JSON
 * test covers the exact output, texts that parsing refuses and values that cannot be written.
 */
#include "api/utils/QuaroChatDictionaryUtil.h"

#include <gtest/gtest.h>

#include <climits>

namespace quaro {

using namespace quarochat;
namespace {

TEST(QuaroChatDictionaryUtilTest, TypedReadsTolerateAbsentNullAndWrongKinds) {
  struct Case {
    const char* name;
    std::optional<QuaroChatValue> value;  // nothing: key absent
    std::string text;
    long long integer;
    int int32;
    double number;
  };
  // Text gives the number it starts with, after any spaces: "  -7 apples" reads as -7, and "2.75"
  // as the integer 2. Numbers too large for the result are clamped, not wrapped, so 5000000000
  // fits the long long column but gives INT_MAX in the int32 one.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "", 0, 0, 0},
      {"null", QuaroChatValue(nullptr), "", 0, 0, 0},
      {"list", QuaroChatValue(QuaroChatList{QuaroChatValue(1L)}), "", 0, 0, 0},
      {"dictionary", QuaroChatValue(QuaroChatDictionary{{"a", "1"}}), "", 0, 0, 0},
      {"string", QuaroChatValue("42"), "42", 42, 42, 42},
      {"padded string", QuaroChatValue("  -7 apples"), "  -7 apples", -7, -7, -7},
      {"decimal string", QuaroChatValue("2.75"), "2.75", 2, 2, 2.75},
      {"word", QuaroChatValue("abc"), "abc", 0, 0, 0},
      {"huge string", QuaroChatValue("99999999999999999999"), "99999999999999999999", LLONG_MAX, INT_MAX, 1e20},
      {"bool", QuaroChatValue(true), "1", 1, 1, 1},
      {"int64", QuaroChatValue(5000000000LL), "5000000000", 5000000000LL, INT_MAX, 5e9},
      {"negative", QuaroChatValue(int32_t{-3}), "-3", -3, -3, -3},
      {"uint64", QuaroChatValue(ULLONG_MAX), "18446744073709551615", LLONG_MAX, INT_MAX, 18446744073709551615.0},
      {"double", QuaroChatValue(-2.5), "-2.5", -2, -2, -2.5},
      {"float", QuaroChatValue(0.1f), "0.1", 0, 0, static_cast<double>(0.1f)},
  };
  for (const Case& c : cases) {
    QuaroChatDictionary dictionary;
    // A row without a value leaves the key out, which tests an absent key separately from a key
    // that holds null.
    if (c.value) dictionary.emplace("k", *c.value);
    EXPECT_EQ(QuaroChatDictionaryUtil::safeStringValueForKey(dictionary, "k"), c.text) << c.name;
    EXPECT_EQ(QuaroChatDictionaryUtil::safeLongLongValueForKey(dictionary, "k"), c.integer) << c.name;
    EXPECT_EQ(QuaroChatDictionaryUtil::safeIntegerValueForKey(dictionary, "k"), c.integer) << c.name;
    EXPECT_EQ(QuaroChatDictionaryUtil::safeIntValueForKey(dictionary, "k"), c.int32) << c.name;
    EXPECT_DOUBLE_EQ(QuaroChatDictionaryUtil::safeDoubleValueForKey(dictionary, "k"), c.number) << c.name;
    const QuaroChatValue* object = QuaroChatDictionaryUtil::safeObjectForKey(dictionary, "k");
    // A list or dictionary reads as empty text and zero, yet its object is still returned; only
    // absent and null give a null pointer.
    EXPECT_EQ(object != nullptr, c.value && !c.value->isNull()) << c.name;
  }
}

TEST(QuaroChatValueTest, JsonRoundTripsAndRefusesWhatJsonCannotCarry) {
  const QuaroChatValue value(QuaroChatDictionary{
      {"list", QuaroChatList{QuaroChatValue(1L), "two", 3.5, nullptr, false}},
      {"nested", QuaroChatDictionary{{"big", QuaroChatValue(ULLONG_MAX)}}}});
  const std::optional<std::string> json = value.toJson();
  ASSERT_TRUE(json);
  // The largest uint64 must keep all its digits; a detour through double would turn it into
  // 18446744073709551616.
  EXPECT_EQ(*json, R"({"list":[1,"two",3.5,null,false],"nested":{"big":18446744073709551615}})");
  EXPECT_EQ(QuaroChatValue::fromJson(*json), value);
  EXPECT_EQ(QuaroChatValue::fromJson("\"fragment\""), QuaroChatValue("fragment"));
  EXPECT_FALSE(QuaroChatValue::fromJson("{\"a\":"));
  EXPECT_FALSE(QuaroChatValue::fromJson("\"broken \xc0 text\""));
  // An escaped lone surrogate decodes to no UTF-8 text, in a value or in a member name; a pair does.
  EXPECT_FALSE(QuaroChatValue::fromJson(R"({"t":"a\ude00b"})"));
  EXPECT_FALSE(QuaroChatValue::fromJson(R"({"\udc00":1})"));
  EXPECT_FALSE(QuaroChatValue::fromJson(R"([["\udfff"]])"));
  EXPECT_EQ(QuaroChatValue::fromJson(R"("\ud83d\ude00")"), QuaroChatValue("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(QuaroChatValue(QuaroChatList{std::numeric_limits<double>::infinity()}).toJson());

  QuaroChatValue deep("leaf");
  for (int i = 0; i < 200; ++i) deep = QuaroChatValue(QuaroChatList{deep});
  EXPECT_FALSE(deep.toJson());  // deeper than any reader accepts
}

}  // namespace
}  // namespace quaro
