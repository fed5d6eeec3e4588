/*
 * Base64-encodes bytes through the core helper, clamping the wrap width into int range first: -5
 * becomes 0.
 */
#include "api/QuaroChatDataUtil.h"

#include <climits>

#include "src/platform/XQEncryptUtil.h"

namespace quaro {

std::string QuaroChatDataUtil::base64EncodedString(const std::string& data, long wrapWidth) {
  const int width = wrapWidth > INT_MAX ? INT_MAX : wrapWidth < 0 ? 0 : static_cast<int>(wrapWidth);
  return tenvik::XQEncryptUtil::base64Encode(data, width);
}

}  // namespace quaro
