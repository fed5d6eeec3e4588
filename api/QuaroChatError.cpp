// Conversion of core errors into API errors.
#include "api/QuaroChatError.h"

#include "src/utils/XQError.h"

namespace quaro {

std::shared_ptr<QuaroChatError> QuaroChatError::errorWithDescription(const std::string& description, int64_t code) {
  return std::make_shared<QuaroChatError>(description, code);
}

std::shared_ptr<QuaroChatError> QuaroChatError::errorWithCoreError(const tenvik::XQError* error) {
  if (error == nullptr || error->mErrorCode == 0) return nullptr;
  return errorWithDescription(error->mDescription, translateErrorCode(error->mErrorCode));
}

}  // namespace quaro
