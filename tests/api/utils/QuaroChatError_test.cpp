#include "api/utils/QuaroChatCoreError.h"

#include <gtest/gtest.h>

#include "foundation/XQError.h"

namespace quaro {
namespace {

TEST(QuaroChatErrorTest, CoreErrorsKeepTheirCodeAndText) {
  EXPECT_EQ(errorFromCore(std::shared_ptr<tenvik::XQError>()), std::nullopt);
  EXPECT_EQ(errorFromCore(tenvik::XQError(0, "all fine")), std::nullopt);

  tenvik::XQError noText(303);
  noText.mDescription.clear();
  const std::vector<std::pair<tenvik::XQError, std::string>> cases = {
      {tenvik::XQError(201), tenvik::XQError::defaultDescription(201)},  // the core's default text
      {tenvik::XQError(700, "Chat room ID is invalid"), "Chat room ID is invalid"},
      {noText, ""},
      {tenvik::XQError(-5, "negative"), "negative"},
      {tenvik::XQError(110, "bad \xff text"), ""},
  };
  for (const auto& [core, text] : cases) {
    const auto error = errorFromCore(core);
    ASSERT_TRUE(error.has_value()) << core.mErrorCode;
    EXPECT_EQ(error->rawCode(), core.mErrorCode);
    EXPECT_EQ(error->errorDescription(), text) << core.mErrorCode;
  }
  EXPECT_EQ(errorFromCore(std::make_shared<tenvik::XQError>(4, "limit"))->rawCode(), 4);
}

}  // namespace
}  // namespace quaro
