/*
 * Runs a table of ids through the splitter: "123__456" still gives "123" because empty pieces do
 * not count, while one piece, three pieces or none return the id whole.
 */
#include "foundation/XQMessageIdUtil.h"

#include <gtest/gtest.h>

namespace tenvik {
namespace {

TEST(XQMessageIdUtilTest, TakesFirstOfExactlyTwoNonEmptyPieces) {
  struct Case {
    const char* id;
    const char* expected;
  } cases[] = {{"123_456", "123"}, {"123__456", "123"}, {"_123_456_", "123"}, {"1_2_3", "1_2_3"},
               {"123", "123"},     {"", ""},            {"123_", "123_"},     {"__", "__"}};
  for (const Case& c : cases) EXPECT_EQ(XQMessageIdUtil::seperateMessageId(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace tenvik
