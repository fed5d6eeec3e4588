#include "api/utils/QuaroChatDataUtil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/utils/QuaroChatStringUtil.h"

namespace quaro {
namespace {

TEST(QuaroChatDataUtilTest, EncodingWrapsAfterWholeGroupsOfTheRoundedWidth) {
  const std::string bytes57(57, '\x5a');
  const std::string line = QuaroChatDataUtil::base64EncodedString(bytes57, 0);
  ASSERT_EQ(line.size(), 76u);
  struct Case {
    std::string data;
    int width;
    std::string expected;
  };
  const Case cases[] = {
      {bytes57, 76, line + "\r\n"},                     // an exact multiple ends with a break
      {bytes57, 0, line},                               // below 4: no breaks
      {bytes57, 3, line},
      {"abcdef", 6, "YWJj\r\nZGVm\r\n"},                // 6 rounds down to 4
      {"abcd", 4, "YWJj\r\nZA=="},                      // the padded group never gets a break
      {"a", 76, "YQ=="},
      {"", 76, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuaroChatDataUtil::base64EncodedString(c.data, c.width), c.expected) << c.data.size() << "/" << c.width;
  }
}

TEST(QuaroChatDataUtilTest, DecodingSkipsEveryCharacterOutsideTheAlphabet) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"YWJjZGVm", "abcdef"},
      {"YWJj\r\nZGVm\r\n", "abcdef"},          // line breaks
      {" Y W J j ZA ", "abcd"},                // spaces, no padding
      {"YQ==YQ==", std::string("a\x06\x10", 3)},  // "=" is skipped: "YQYQ" is read on
      {"YWI", "ab"},                           // three trailing characters give two bytes
      {"YWJjZ", "abc"},                        // a single trailing character is dropped
      {"caf\xc3\xa9Y", "q\xa7\xd8"},             // bytes outside ASCII are skipped
      {"Y", std::nullopt},                     // nothing results
      {"====\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(QuaroChatDataUtil::dataWithBase64EncodedString(text), expected) << text;
    EXPECT_EQ(QuaroChatStringUtil::base64DecodedData(text), expected) << text;
  }
}

TEST(QuaroChatDataUtilTest, WrappedEncodingDecodesToTheSameBytes) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7));
  for (const int width : {0, 4, 64, 76}) {
    EXPECT_EQ(QuaroChatDataUtil::dataWithBase64EncodedString(QuaroChatDataUtil::base64EncodedString(bytes, width)),
              bytes)
        << width;
  }
}

}  // namespace
}  // namespace quaro
