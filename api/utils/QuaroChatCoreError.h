#pragma once
// The public error of a core error: the same code and text (empty when the text is not valid
// UTF-8). Used by every API class that calls the core; a core error with code 0 is success and
// gives no error.
#include <memory>
#include <optional>
#include <string>

#include "api/utils/QuaroChatStringUtil.h"
#include "foundation/XQError.h"
#include "quarochat/QuaroChatError.h"

namespace quaro {

// The public form of |error|: none for code 0, otherwise its code and text unchanged (a text that
// is not valid UTF-8 becomes the empty text, never a broken string).
inline std::optional<quarochat::QuaroChatError> errorFromCore(const tenvik::XQError& error) {
  if (error.mErrorCode == tenvik::XQError::EM_NO_ERROR) return std::nullopt;
  return quarochat::QuaroChatError::errorWithDescription(
      QuaroChatStringUtil::stdToNSString(error.mDescription),
      quarochat::QuaroChatError::translateErrorCode(static_cast<int32_t>(error.mErrorCode)));
}
inline std::optional<quarochat::QuaroChatError> errorFromCore(const std::shared_ptr<tenvik::XQError>& error) {
  if (!error) return std::nullopt;
  return errorFromCore(*error);
}

}  // namespace quaro
