/*
 * Checks how core errors turn into public ones, and that public errors and page results own what
 * they are given. A null core error and one with code 0 both convert to a null pointer, so null
 * stands for success; the non-zero codes tried here, a negative one among them, give an object
 * with the same code.
 */
#include "api/QuaroChatError.h"

#include <gtest/gtest.h>

#include "api/QuaroChatCursorResult.h"
#include "api/QuaroChatPageResult.h"
#include "src/utils/XQError.h"

namespace quaro {
namespace {

TEST(QuaroChatErrorTest, CoreErrorsKeepTheirCodeAndText) {
  EXPECT_EQ(QuaroChatError::errorWithCoreError(static_cast<const tenvik::XQError*>(nullptr)), nullptr);
  EXPECT_EQ(QuaroChatError::errorWithCoreError(std::shared_ptr<tenvik::XQError>()), nullptr);
  const tenvik::XQError success(0, "all fine");
  EXPECT_EQ(QuaroChatError::errorWithCoreError(&success), nullptr);

  tenvik::XQError noText(303);
  // A core error made from a code alone gets a default text, so the text is cleared afterwards to
  // see that the conversion does not put it back.
  noText.mDescription.clear();
  // The byte 0xff cannot occur in UTF-8: the last text comes out empty as a whole, while its code
  // 110 is kept.
  const std::vector<std::pair<tenvik::XQError, std::string>> cases = {
      {tenvik::XQError(201), tenvik::XQError::defaultDescription(201)},  // the core's default text
      {tenvik::XQError(700, "Chat room ID is invalid"), "Chat room ID is invalid"},
      {noText, ""},
      {tenvik::XQError(-5, "negative"), "negative"},
      {tenvik::XQError(110, "bad \xff text"), ""},
  };
  for (const auto& [core, text] : cases) {
    const auto error = QuaroChatError::errorWithCoreError(&core);
    ASSERT_NE(error, nullptr) << core.mErrorCode;
    EXPECT_EQ(error->code(), core.mErrorCode);
    EXPECT_EQ(error->errorDescription(), text) << core.mErrorCode;
  }
  EXPECT_EQ(QuaroChatError::errorWithCoreError(std::make_shared<tenvik::XQError>(4, "limit"))->code(), 4);
}

TEST(QuaroChatErrorTest, OwnErrorsKeepTheirOwnCopyOfTheText) {
  std::string text = "Not login";
  const auto error = QuaroChatError::errorWithDescription(text, 201);
  // An error that held only a reference to the text would show this change.
  text += " changed";
  EXPECT_EQ(error->errorDescription(), "Not login");
  EXPECT_EQ(error->code(), 201);
}

TEST(QuaroChatErrorTest, PageResultsHoldTheirListAndPosition) {
  std::string cursor = "next";
  const auto page = QuaroChatCursorResult<std::string>::cursorResultWithList({"a", "b"}, cursor);
  cursor = "changed";
  EXPECT_EQ(page->cursor(), "next");
  EXPECT_EQ(page->list(), (std::vector<std::string>{"a", "b"}));
  const auto counted = QuaroChatPageResult<int>::pageResultWithList({1}, 40);
  // The count is independent of the list's length: 40 beside one element.
  EXPECT_EQ(counted->count(), 40);
  EXPECT_EQ(counted->list().size(), 1u);
}

}  // namespace
}  // namespace quaro
