/*
 * Passes Base64 work in both directions to the core's helper.
 */
#include "api/utils/QuaroChatDataUtil.h"

#include "foundation/XQEncryptUtil.h"

namespace quaro {

std::string QuaroChatDataUtil::base64EncodedString(std::string_view data, int wrapWidth) {
  return tenvik::XQEncryptUtil::base64Encode(data, wrapWidth);
}

std::optional<std::string> QuaroChatDataUtil::dataWithBase64EncodedString(std::string_view text) {
  std::string out = tenvik::XQEncryptUtil::base64DecodeSkipping(text);
  // Empty output is the only sign of failure, so an empty |text| also gives nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quaro
