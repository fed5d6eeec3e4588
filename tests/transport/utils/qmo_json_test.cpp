/*
 * Checks the JSON helpers from parsing through typed reads, text conversion and deletion to
 * destruction. The fixture parses one object with a member of each tested kind and frees it after
 * each test. A separate test feeds the same calls an array and a null pointer, where they must
 * fall back to defaults.
 */
#include "transport/utils/qmo_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class QmoJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    value_ = qmo_json_from_string(R"({"a":5,"b":2.5,"c":true,"d":"x","e":[1],"f":false})");
    ASSERT_NE(value_, nullptr);
  }
  void TearDown() override { qmo_json_destroy(value_); }
  json_t* value_ = nullptr;
};

TEST_F(QmoJsonTest, TypedGettersReturnMemberOrDefault) {
  EXPECT_EQ(qmo_json_get_integer(value_, "a"), 5);
  // Numbers aren't converted between kinds: the real 2.5 read as an integer gives the default -1,
  // not 2, and below the integer 5 read as a real gives 0.0.
  EXPECT_EQ(qmo_json_get_integer(value_, "b"), -1);
  EXPECT_EQ(qmo_json_get_real(value_, "b"), 2.5);
  EXPECT_EQ(qmo_json_get_real(value_, "a"), 0.0);
  EXPECT_TRUE(qmo_json_get_boolean(value_, "c"));
  EXPECT_FALSE(qmo_json_get_boolean(value_, "f"));
  EXPECT_FALSE(qmo_json_get_boolean(value_, "d"));
  EXPECT_STREQ(qmo_json_get_string(value_, "d"), "x");
  EXPECT_STREQ(qmo_json_get_string(value_, "a"), "");
  EXPECT_TRUE(qmo_json_is_key_exist(value_, "e"));
  EXPECT_FALSE(qmo_json_is_key_exist(value_, "z"));
  EXPECT_TRUE(qmo_json_check_integrity(value_));
}

TEST_F(QmoJsonTest, ToStringAllocatesOnlyForContainers) {
  // Starts as the opposite of what some calls must store, so a flag left unwritten would be
  // noticed; it is set again before "a" for that reason.
  bool allocated = true;
  const char* text = qmo_json_to_string(value_, "e", &allocated);
  EXPECT_TRUE(allocated);
  EXPECT_STREQ(text, "[1]");
  // A true flag hands the text to the caller, who frees it. The text of "d" comes with false and
  // must not be freed.
  std::free(const_cast<char*>(text));
  EXPECT_STREQ(qmo_json_to_string(value_, "d", &allocated), "x");
  EXPECT_FALSE(allocated);
  allocated = true;
  EXPECT_STREQ(qmo_json_to_string(value_, "a", &allocated), "");
  EXPECT_FALSE(allocated);
  // Without a flag the caller couldn't learn that it owns the text, so a container gives an empty
  // one.
  EXPECT_STREQ(qmo_json_to_string(value_, "e", nullptr), "");
}

TEST_F(QmoJsonTest, DeleteKeyReportsWhetherItExisted) {
  EXPECT_FALSE(qmo_json_del_key(value_, "z"));
  EXPECT_TRUE(qmo_json_del_key(value_, "a"));
  EXPECT_FALSE(qmo_json_del_key(value_, "a"));
  EXPECT_EQ(qmo_json_get_integer(value_, "a"), -1);
}

TEST(QmoJsonDefaultsTest, NullArrayAndMalformedInputsGiveDefaults) {
  EXPECT_EQ(qmo_json_from_string(nullptr), nullptr);
  EXPECT_EQ(qmo_json_from_string(""), nullptr);
  EXPECT_EQ(qmo_json_from_string("{\"a\":"), nullptr);
  json_t* array = qmo_json_from_string("[1,2]");
  // A value that isn't an object has no members, so both inputs must behave like an object lacking
  // "a".
  for (json_t* value : {array, static_cast<json_t*>(nullptr)}) {
    EXPECT_EQ(qmo_json_get_integer(value, "a"), -1);
    EXPECT_EQ(qmo_json_get_real(value, "a"), 0.0);
    EXPECT_FALSE(qmo_json_get_boolean(value, "a"));
    EXPECT_STREQ(qmo_json_get_string(value, "a"), "");
    EXPECT_FALSE(qmo_json_is_key_exist(value, "a"));
    EXPECT_FALSE(qmo_json_del_key(value, "a"));
  }
  EXPECT_FALSE(qmo_json_check_integrity(nullptr));
  qmo_json_destroy(array);
  qmo_json_destroy(nullptr);
}

}  // namespace
