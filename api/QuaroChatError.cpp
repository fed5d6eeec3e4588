/*
 * Makes public errors, either directly or from a core error whose text and code are translated.
 */
#include "api/QuaroChatError.h"

#include "api/QuaroChatStringUtil.h"
#include "src/utils/XQError.h"

namespace quaro {

std::shared_ptr<QuaroChatError> QuaroChatError::errorWithDescription(const std::string& description,
                                                                     long code) {
  return std::make_shared<QuaroChatError>(description, code);
}

std::shared_ptr<QuaroChatError> QuaroChatError::errorWithCoreError(const tenvik::XQError* error) {
  // Null stands for success, so code 0 gives null even when the core error carries a description.
  if (error == nullptr || error->mErrorCode == 0) return nullptr;
  return errorWithDescription(QuaroChatStringUtil::stdToNSString(error->mDescription),
                              translateErrorCode(error->mErrorCode));
}

}  // namespace quaro
